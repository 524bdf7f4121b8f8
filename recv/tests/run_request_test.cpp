/*
 * Runs run_file_request against a scripted sender and checks how the request ends, what was
 * written back to the peer and which files were settled how. A test queues its control frames
 * first, then calls run(), which blocks until the request is over, and only then reads the
 * recorded calls and the replies. Saving is replaced by callbacks in the context, so no file data
 * moves. The last tests call the booking of small-file lane outcomes directly, with no frames at
 * all.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;
constexpr int64_t MiB = 1024 * 1024;

// The hash is filled with the first letter of the name, so files with different first letters
// never match each other, even at equal sizes.
core::FileManifest manifest(std::string name, int64_t size, int64_t chunk_size = MiB) {
  core::FileManifest m;
  m.name = name;
  m.rel_path = "d/" + name;
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = (size + chunk_size - 1) / chunk_size;
  m.root_hash.fill(static_cast<uint8_t>(name[0]));
  return m;
}

wire::ControlFrame frame(FrameType t, std::string payload) {
  return wire::ControlFrame{t, std::vector<uint8_t>(payload.begin(), payload.end())};
}

// The nonce is the same for every file, so released tags can be counted but not told apart.
core::Hello hello_of(const core::FileManifest& m) {
  core::Hello h;
  h.transfer_id = "t";
  h.manifest = m;
  h.streams = 4;
  h.file_nonce = "abc";
  return h;
}
wire::ControlFrame hello_frame(const core::Hello& h) { return frame(FrameType::Hello, core::hello_to_json(h)); }
// The index is the file's place in the catalog, not in the request: 11 names the second file of
// the rig.
wire::ControlFrame skip_frame(int64_t index, std::string msg) {
  return frame(FrameType::Skip, core::skip_to_json(core::Skip{index, "io_error", std::move(msg)}));
}

// The files of a request, a scripted sender feeding control frames, and per-file receive that
// records what it was given and answers as told.
struct Request {
  rt::Runtime rt{2};
  // Replies are written to the first end and read from the second. They are read only after run()
  // has returned, so they have to wait in the pipe until then.
  std::pair<rt::PipeStream, rt::PipeStream> pipe = rt::duplex_pipe(1 << 20);
  ControlSend control{pipe.first};
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  std::vector<RequestedFile> files;
  // A whole script is queued before anything reads it, so it must fit in 64 frames. The sending
  // end stays open unless a test closes it; a script that is too short therefore looks like a
  // silent sender, not a lost one.
  std::pair<rt::Sender<wire::ControlFrame>, rt::Receiver<wire::ControlFrame>> ch = rt::channel<wire::ControlFrame>(64);
  std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> pause = rt::channel<std::monostate>(4);
  std::vector<FileReceiveArgs> received;
  std::vector<std::tuple<size_t, SettleKind, std::string>> settled;
  std::vector<core::FileNonce> released;
  // Used up from the front. An empty optional means the file was received but not saved, and once
  // the list is empty each further file counts as saved under /dest.
  std::vector<Result<std::optional<std::string>>> answers;  // one per Hello handed over
  bool paused = false;
  // Holds raw pointers to the members above, and its callbacks capture this, so a Request must
  // stay where it was built and not be copied or moved.
  FileRequestContext ctx;

  Request() {
    for (int i = 0; i < 3; ++i) {
      RequestedFile f;
      f.manifest = make_entry(manifest(std::string(1, static_cast<char>('a' + i)) + ".bin", 3 * MiB));
      // Catalog indices start at 10 so that they cannot be mistaken for the positions 0 to 2.
      f.catalog_index = 10 + static_cast<uint64_t>(i);
      f.mtime_ms = 1000 + i;
      files.push_back(f);
    }
    ctx.files = &files;
    ctx.frames = &ch.second;
    ctx.pause = &pause.second;
    ctx.control = &control;
    ctx.progress = progress.get();
    ctx.paused = &paused;
    ctx.settle = [this](size_t pos, SettleKind k, const std::string& path) { settled.emplace_back(pos, k, path); };
    ctx.receive_file = [this](FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
      // Recorded before the answer is chosen, so a file whose receive fails is listed too.
      received.push_back(a);
      if (answers.empty()) co_return std::optional<std::string>("/dest/" + a.hello.manifest.name);
      auto r = answers.front();
      answers.erase(answers.begin());
      co_return r;
    };
    ctx.release_tag = [this](const core::FileNonce& t) { released.push_back(t); };
  }
  // A failed ASSERT_EQ leaves only this helper; the test that called it goes on.
  void send(wire::ControlFrame f) { ASSERT_EQ(ch.first.try_send(std::move(f)), rt::TrySend::Sent); }
  Result<RequestEnd> run() { return rt.block_on(run_file_request(ctx)); }
  // The ProtoErrors written, read back from the control stream.
  std::vector<core::ProtoError> replies() {
    std::vector<core::ProtoError> out;
    for (;;) {
      // Stops at the first 50 ms without a frame, so each call costs at least that wait while the
      // pipe stays open. Frames are taken out as they are read, and a second call would not see
      // them again.
      auto r = rt.block_on(rt::select_timeout(50ms, wire::read_frame(pipe.second)));
      if (!r || !*r) break;
      EXPECT_EQ((*r)->type, FrameType::ProtoError);
      auto e = core::parse_proto_error(core::as_text((*r)->payload));
      if (e) out.push_back(*e);
    }
    return out;
  }
};

// One request with the three ordinary outcomes: a file saved, one the sender skips and one
// received but not saved. All three count towards the 3 in RequestEnd, since the count is of files
// dealt with, not of files on disk.
TEST(RunFileRequest, FilesReceivedSkippedAndClosed) {
  Request q;
  q.send(frame(FrameType::PeerInfo, "{\"pubIp\":\"203.0.113.9\"}"));
  // An address that cannot be parsed is passed over and leaves the earlier one in place. Neither
  // it nor the Catalog frame takes the turn of a file.
  q.send(frame(FrameType::PeerInfo, "{\"pubIp\":\"not an address\"}"));
  q.send(frame(FrameType::Catalog, "{}"));
  q.send(hello_frame(hello_of(*q.files[0].manifest)));
  q.send(skip_frame(11, "gone\x07"));
  q.send(hello_frame(hello_of(*q.files[2].manifest)));
  // Two answers for three files, because the skipped one never reaches receive_file.
  q.answers = {std::optional<std::string>("/dest/a (1).bin"), std::optional<std::string>()};
  // Three files of 3 chunks and 3 MiB each. The skip of b.bin takes its share off, which leaves 6
  // and 6 MiB.
  q.progress->chunks_total = 9;
  q.progress->bytes_total = 9 * MiB;
  auto r = q.run();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::Complete, 3}));
  ASSERT_EQ(q.received.size(), 2u);
  EXPECT_EQ(q.received[0].catalog_index, 10u);
  EXPECT_EQ(q.received[0].skip_index, 10);
  EXPECT_EQ(q.received[0].mtime_ms, 1000);
  // The 4 streams of the Hello are kept although the file has only 3 chunks.
  EXPECT_EQ(q.received[0].plan.lanes, 4u);
  EXPECT_EQ(q.received[1].catalog_index, 12u);
  EXPECT_EQ(q.settled, (std::vector<std::tuple<size_t, SettleKind, std::string>>{
                           {0, SettleKind::Saved, "/dest/a (1).bin"},
                           {1, SettleKind::SkippedBySender, ""},
                           {2, SettleKind::NotSaved, ""}}));
  core::FileNonce abc{};
  abc[14] = 0x0a;
  abc[15] = 0xbc;
  // One release for each Hello that was received, also for the file that was not saved, and none
  // for the skipped file, which had no tag.
  EXPECT_EQ(q.released, (std::vector<core::FileNonce>{abc, abc}));
  EXPECT_EQ(q.progress->peer_ip(), "203.0.113.9");
  // The skipped file leaves the expected totals.
  EXPECT_EQ(q.progress->chunks_total.load(), 6);
  EXPECT_EQ(q.progress->bytes_total.load(), 6 * MiB);
  auto notices = q.progress->notices().first;
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, "d/b.bin");
  EXPECT_EQ(notices[0].text, "the sender could not send this file: gone");
  EXPECT_TRUE(q.replies().empty());
}

// Where reply is empty the peer must be told nothing: it has sent its own error, has gone away, or
// the fault is on this side. The other cases want exactly one ProtoError, and its wording may
// differ from the local text.
TEST(RunFileRequest, Refusals) {
  struct Case {
    const char* what;
    std::function<void(Request&)> script;
    std::optional<core::ProtoError> reply;
    std::string text;
  } cases[] = {
      {"another file's Hello", [](Request& q) { q.send(hello_frame(hello_of(*q.files[1].manifest))); },
       core::ProtoError{"bad_manifest", "hello does not match catalog"},
       "host shipped a file that differs from the one we requested"},
      {"Skip of another file", [](Request& q) { q.send(skip_frame(11, "x")); },
       core::ProtoError{"bad_frame", "skip names another file"},
       "the sender passed over a file that was not next (bad frame)"},
      {"SelectEnd without early close", [](Request& q) { q.send(frame(FrameType::SelectEnd, "{\"req\":1}")); },
       core::ProtoError{"bad_frame", "expected hello"}, "expected Hello"},
      {"unexpected frame", [](Request& q) { q.send(frame(FrameType::Ack, "{}")); },
       core::ProtoError{"bad_frame", "expected hello"}, "expected Hello"},
      {"a run while the lane is off",
       [](Request& q) {
         // The announcement itself is well formed and names the right file, so only the lane being
         // off can refuse it.
         q.send(frame(FrameType::LaneFiles, "{\"version\":2,\"transferId\":\"t\",\"fileNonce\":\"1\",\"files\":[10]}"));
       },
       core::ProtoError{"bad_frame", "a run was not expected"},
       "the sender announced a run of files this side cannot take (a run was not expected)"},
      {"a lane Hello while the lane is off",
       [](Request& q) {
         auto h = hello_of(*q.files[0].manifest);
         h.lane = true;
         q.send(hello_frame(h));
       },
       core::ProtoError{"bad_frame", "a file of a run was not expected"},
       "the sender put a file on the small-file lane that cannot ride it"},
      {"a malformed run", [](Request& q) { q.send(frame(FrameType::LaneFiles, "[2]")); },
       core::ProtoError{"bad_frame", "malformed run announcement"},
       "the sender announced a run of files this side cannot take (malformed run announcement)"},
      {"the sender's ProtoError", [](Request& q) { q.send(frame(FrameType::ProtoError, "{\"code\":\"io_error\",\"message\":\"disk\"}")); },
       std::nullopt, "peer error: io_error disk"},
      {"the sender goes away", [](Request& q) { q.ch.first.close(); }, std::nullopt,
       "connection lost: the sender went away in the middle of a request"},
      {"cv layer never comes",
       [](Request& q) {
         // cv_layer promises a CvLayer frame right after the Hello. Closing the channel leaves the
         // queued Hello readable, so the request gets as far as waiting for the layer.
         auto h = hello_of(*q.files[0].manifest);
         h.cv = true;
         h.cv_layer = true;
         q.send(hello_frame(h));
         q.ch.first.close();
       },
       std::nullopt, "connection lost: control closed before the cv layer"},
      {"per-file receive fails", [](Request& q) {
         // The text of the failure comes out of the request unchanged.
         q.answers = {fail("io: disk full")};
         q.send(hello_frame(hello_of(*q.files[0].manifest)));
       },
       std::nullopt, "io: disk full"},
  };
  for (const auto& c : cases) {
    // Each case needs its own rig, as a script may close the channel and leaves files, answers and
    // replies used.
    Request q;
    c.script(q);
    auto r = q.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
    auto replies = q.replies();
    if (c.reply) EXPECT_EQ(replies, std::vector<core::ProtoError>{*c.reply}) << c.what;
    else EXPECT_TRUE(replies.empty()) << c.what;
  }
}

TEST(RunFileRequest, EndsEarly) {
  {  // an empty selection is complete at once
    // No frame is queued, so run() can return here only if it finishes without waiting for the
    // sender.
    Request q;
    q.files.clear();
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::Complete, 0}));
  }
  {  // SelectEnd in place of the second file, with early close
    // The same frame is refused as "expected hello" when early_close is off. The 1 counts the file
    // settled before it.
    Request q;
    q.ctx.early_close = true;
    q.send(hello_frame(hello_of(*q.files[0].manifest)));
    q.send(frame(FrameType::SelectEnd, "{\"req\":1}"));
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::ClosedBySender, 1}));
  }
  {  // a pause waiting before the Hello: nothing is received or sent
    // Pause and Hello are both ready when the request starts, and the pause has to win. Taking the
    // frame first would start a file that the user has already stopped.
    Request q;
    ASSERT_EQ(q.pause.first.try_send(std::monostate{}), rt::TrySend::Sent);
    q.send(hello_frame(hello_of(*q.files[0].manifest)));
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::Paused, 0}));
    EXPECT_TRUE(q.received.empty());
    EXPECT_TRUE(q.replies().empty());
  }
  {  // a pause that comes while the Hello is handled stops before the file starts
    // The layer callback serves as a hook: it runs after the Hello was taken and before the file
    // starts, which is the gap where the pause has to be noticed. Its three hashes fit the three
    // chunks, so nothing else can end the request.
    Request q;
    auto h = hello_of(*q.files[0].manifest);
    h.cv = true;
    h.cv_layer = true;
    q.ctx.read_cv_layer = [&q](wire::ControlFrame, const core::FileManifest&) -> rt::Task<Result<std::vector<core::Hash32>>> {
      EXPECT_EQ(q.pause.first.try_send(std::monostate{}), rt::TrySend::Sent);
      co_return std::vector<core::Hash32>(3);
    };
    q.send(hello_frame(h));
    q.send(wire::ControlFrame{FrameType::CvLayer, {}});
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::Paused, 0}));
    EXPECT_TRUE(q.received.empty());
  }
  {  // per-file receive stops for a pause
    // A failure carrying kPausedText is turned into a normal Paused end instead of an error. The
    // interrupted file is not settled, so the count stays at 1 and the file is still open for a
    // later request.
    Request q;
    q.answers = {std::optional<std::string>("/dest/a.bin"), fail(std::string(kPausedText))};
    q.send(hello_frame(hello_of(*q.files[0].manifest)));
    q.send(hello_frame(hello_of(*q.files[1].manifest)));
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (RequestEnd{RequestEnd::Kind::Paused, 1}));
    EXPECT_TRUE(q.paused);
    EXPECT_EQ(q.settled.size(), 1u);
  }
  {  // a closed pause channel is no longer looked at
    // Closing must not be taken for a pause, nor keep the request from going on with the frames.
    Request q;
    q.pause.first.close();
    for (auto& f : q.files) q.send(hello_frame(hello_of(*f.manifest)));
    auto r = q.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, RequestEnd::Kind::Complete);
  }
  {  // a silent sender: the wait ends at the silence limit (no frame ever comes)
    // The channel stays open, so only the time limit can end this wait. The PeerInfo frame is read
    // but does not stand in for the Hello, and the text differs from the one for a sender that
    // went away.
    Request q;
    q.ctx.silence = 200ms;
    q.send(frame(FrameType::PeerInfo, "{\"pubIp\":\"::1\"}"));
    auto r = q.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "connection lost: the sender stopped answering in the middle of a request");
  }
}

// Covers the optional extras of a file, a cv layer sent after its Hello and a web seed that must
// be vetted. A seed that is turned down is left out and the file is still received from the
// sender.
TEST(RunFileRequest, CvLayerAndWebSeed) {
  Request q;
  auto h = hello_of(*q.files[0].manifest);
  h.cv = true;
  h.cv_layer = true;
  q.files[0].web_seed = "https://mirror.example/a.bin?sig=1";
  q.files[1].web_seed = "http://127.0.0.1/b.bin";
  std::vector<std::string> vetted;
  q.ctx.vet_web_seed = [&vetted](std::string url) -> rt::Task<bool> {
    vetted.push_back(url);
    // rfind with position 0 is a test for the prefix, so the mirror passes and the plain http
    // address does not.
    co_return url.rfind("https://", 0) == 0;
  };
  q.ctx.read_cv_layer = [](wire::ControlFrame f, const core::FileManifest& m) -> rt::Task<Result<std::vector<core::Hash32>>> {
    EXPECT_EQ(f.type, FrameType::CvLayer);
    auto l = core::parse_cv_layer(f.payload);
    if (!l) co_return fail("bad layer");
    EXPECT_EQ(static_cast<int64_t>(l->cvs.size()), m.chunk_count);
    co_return l->cvs;
  };
  // The 10 is the catalog index of the first file, and there is one hash for each of its 3 chunks.
  // The last hash differs from the others, so a layer that was lost or reordered would show.
  core::CvLayer layer{10, std::vector<core::Hash32>(3)};
  layer.cvs[2].fill(7);
  q.send(hello_frame(h));
  q.send(wire::ControlFrame{FrameType::CvLayer, core::cv_layer_to_bytes(layer)});
  q.send(hello_frame(hello_of(*q.files[1].manifest)));
  q.send(hello_frame(hello_of(*q.files[2].manifest)));
  auto r = q.run();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(q.received.size(), 3u);
  ASSERT_TRUE(q.received[0].cv_layer);
  EXPECT_EQ(*q.received[0].cv_layer, layer.cvs);
  EXPECT_EQ(q.received[0].web_seed, "https://mirror.example/a.bin?sig=1");
  EXPECT_FALSE(q.received[1].web_seed);
  EXPECT_FALSE(q.received[1].cv_layer);
  // The third file names no seed, so there is nothing to vet for it.
  EXPECT_EQ(vetted.size(), 2u);
}

// A file the lane saved counts as finished in the progress record, under its key; one the
// sender passed over or that failed does not, and an outcome out of turn is refused.
TEST(LaneOutcomes, BookedInHandOverOrder) {
  std::vector<RequestedFile> files(3);
  core::FileManifest a, b, c;
  a.name = "a.txt";
  a.rel_path = "dir/a.txt";
  a.size = 5;
  b.name = "b.txt";
  b.size = 7;
  c.name = "c.txt";
  files[0].manifest = make_entry(a);
  files[0].catalog_index = 4;
  files[1].manifest = make_entry(b);
  files[1].catalog_index = 5;
  files[2].manifest = make_entry(c);
  files[2].catalog_index = 6;
  // Positions in the order the files were handed to the lane. An outcome must carry the catalog
  // index of the file at the head: index 5 is refused while position 0, with index 4, is still
  // waiting.
  std::deque<size_t> order = {0, 1, 2};
  std::vector<std::pair<size_t, SettleKind>> settled;
  SettleFn settle = [&](size_t pos, SettleKind k, const std::string&) { settled.emplace_back(pos, k); };

  EXPECT_FALSE(settle_lane_outcome({SettledFile::Kind::Saved, "/d/b.txt", 5, 7}, files, order, settle))
      << "b is not at the head";
  // Filled again so that the next steps do not depend on what the refused call left in the queue.
  order = {0, 1, 2};
  ASSERT_TRUE(settle_lane_outcome({SettledFile::Kind::Saved, "/d/dir/a.txt", 4, 5}, files, order, settle));
  // Saved without a path is a file that was dealt with but not kept, so it is booked as NotSaved
  // and the queue moves on.
  ASSERT_TRUE(settle_lane_outcome({SettledFile::Kind::Saved, std::nullopt, 5, 7}, files, order, settle));
  // A failed file gives false just like one out of turn, and settle is not called for it, which is
  // why the list below has two entries.
  EXPECT_FALSE(settle_lane_outcome({SettledFile::Kind::Failed, "disk full", 6, 0}, files, order, settle));
  EXPECT_EQ(settled, (std::vector<std::pair<size_t, SettleKind>>{{0, SettleKind::Saved}, {1, SettleKind::NotSaved}}));
}

// A file the saver could not save, on the folder-sync road: its notice is the reason, and its
// chunk and bytes leave the totals, so the bar of what was saved reaches its end.
TEST(LaneOutcomes, ASyncSkipTakesTheFileOffTheTotals) {
  core::Catalog catalog;
  catalog.files.resize(2);
  catalog.files[0].name = "a.txt";
  catalog.files[0].size = 100;
  catalog.files[0].chunk_count = 1;
  catalog.files[1].name = "b.txt";
  catalog.files[1].rel_path = "dir/b.txt";
  catalog.files[1].size = 300;
  catalog.files[1].chunk_count = 1;
  auto progress = transfer::TransferProgress::create();
  progress->chunks_total = 2;
  progress->bytes_total = 400;
  // The saver has already counted a.txt as done, so booking it must not add it again. A second
  // count would give 200 done bytes against a total of 100.
  progress->chunks_done = 1;
  progress->bytes_done = 100;  // what the saver counted for a.txt
  std::map<uint64_t, std::optional<std::string>> outcomes;
  std::vector<std::string> saved;
  std::vector<uint64_t> saved_indices;
  SyncRunContext ctx;
  ctx.catalog = &catalog;
  ctx.progress = progress.get();
  ctx.outcomes = &outcomes;
  ctx.saved = &saved;
  ctx.saved_indices = &saved_indices;
  ASSERT_TRUE(book_sync_lane_outcome(ctx, {SettledFile::Kind::Saved, "/d/a.txt", 0, 100}));
  // No path but a reason: one chunk and 300 bytes leave the totals, 2 - 1 = 1 and 400 - 300 = 100,
  // which matches what is done.
  ASSERT_TRUE(book_sync_lane_outcome(ctx, {SettledFile::Kind::Saved, std::nullopt, 1, 300, "it cannot be saved here"}));
  EXPECT_EQ(progress->chunks_total.load(), 1);
  EXPECT_EQ(progress->bytes_total.load(), 100);
  const auto shown = progress->snapshot();
  EXPECT_EQ(shown.done_bytes, shown.total_bytes);
  EXPECT_EQ(progress->notices().first,
            (std::vector<transfer::Notice>{{"dir/b.txt", "it cannot be saved here", 1}}));
  EXPECT_EQ(saved, (std::vector<std::string>{"/d/a.txt"}));
  // at() throws if there is no entry, so this also proves that the skipped file was booked; the
  // empty value says it has no path.
  EXPECT_EQ(outcomes.at(1), std::nullopt);
}

}  // namespace
}  // namespace vorna::recv
