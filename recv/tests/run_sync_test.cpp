/*
 * Drives receive_run over a folder-sync selection with a scripted sender and checks what it
 * records, what it answers and the error it ends with. SyncRun builds the catalog and the context.
 * Its run() writes the script into one pipe, lets control_reader_task turn those bytes into frames
 * on a channel, and runs the walk on the other end of that channel. What the walk sends back goes
 * through a second pipe, which replies() reads afterwards. Tests therefore change the catalog,
 * context, script and answers first, call run() next, and look at replies and recorded fields
 * last.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "sink_util.hpp"
#include "vorna/core/control.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;
constexpr int64_t MiB = 1024 * 1024;

wire::ControlFrame frame(FrameType t, std::string payload) {
  return wire::ControlFrame{t, std::vector<uint8_t>(payload.begin(), payload.end())};
}

// The nonce is fixed at "ff" because the lane test parses the same text to get the tag that starts
// its data stream. A change here has to be made there too.
core::Hello hello_of(const core::FileManifest& m, int64_t streams = 4) {
  core::Hello h;
  h.transfer_id = "t";
  h.manifest = m;
  h.streams = streams;
  h.file_nonce = "ff";
  return h;
}

// A folder-sync selection over a catalog, a scripted control stream read by the control reader
// and per-file receive that saves each file under /dest unless told otherwise.
struct SyncRun {
  rt::Runtime rt{2};
  std::pair<rt::PipeStream, rt::PipeStream> pipe = rt::duplex_pipe(1 << 20);
  // Writes into the first end of `pipe`; replies() reads the second end.
  ControlSend control{pipe.first};
  // The sender's side of the control stream: the script, then `tail` as it stands, then the
  // stream's end unless the sender stays.
  std::pair<rt::PipeStream, rt::PipeStream> from_sender = rt::duplex_pipe(1 << 20);
  std::deque<wire::ControlFrame> script;
  std::vector<uint8_t> tail;
  bool sender_stays = false;
  // Holds no channel until run() assigns one. The context keeps this member's address, so the
  // later assignment is what the walk sees.
  rt::Receiver<wire::ControlFrame> frames;
  ControlReadEndPtr read_end = std::make_shared<ControlReadEnd>();
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  core::Catalog catalog;
  std::vector<uint64_t> selection{10, 11, 12};
  std::map<uint64_t, std::optional<std::string>> outcomes;
  std::vector<std::string> saved;
  std::vector<uint64_t> saved_indices;
  std::atomic<uint64_t> largest{0}, lanes{0};
  std::vector<FileReceiveArgs> received;
  std::deque<Result<std::optional<std::string>>> answers;
  SyncRunContext ctx;

  SyncRun() {
    // Thirteen files make the selected indices 10 to 12 valid. The chunk count rounds up: 3 MiB in
    // 1 MiB chunks gives 3, and file 12 with 2 MiB chunks gives 2. Its larger chunk lets a test
    // see largest_chunk change, and the differing root hashes keep the manifests distinct.
    for (int i = 0; i < 13; ++i) {
      core::FileManifest m;
      m.name = "f" + std::to_string(i);
      m.rel_path = "s/" + m.name;
      m.size = 3 * MiB;
      m.chunk_size = i == 12 ? 2 * MiB : MiB;
      m.chunk_count = (m.size + m.chunk_size - 1) / m.chunk_size;
      m.root_hash.fill(static_cast<uint8_t>(i));
      catalog.files.push_back(m);
    }
    // The context points into this object and the callback below captures `this`, so a SyncRun
    // must stay where it was constructed.
    ctx.selection = &selection;
    ctx.catalog = &catalog;
    ctx.frames = &frames;
    ctx.read_end = read_end;
    ctx.control = &control;
    ctx.progress = progress.get();
    ctx.receive_file = [this](FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
      // The arguments are recorded before an answer is chosen, so a call that fails is still
      // listed. Answers are used up from the front, one for each call; once they run out, every
      // file counts as saved under its catalog path.
      received.push_back(a);
      if (answers.empty()) co_return std::optional<std::string>("/dest/" + a.hello.manifest.rel_path);
      auto r = std::move(answers.front());
      answers.pop_front();
      co_return r;
    };
    ctx.release_tag = [](const core::FileNonce&) {};
    ctx.skip_agreed = true;
    ctx.outcomes = &outcomes;
    ctx.saved = &saved;
    ctx.saved_indices = &saved_indices;
    ctx.largest_chunk = &largest;
    ctx.lanes = &lanes;
  }
  Result<void> run() {
    return rt.block_on([this]() -> rt::Task<Result<void>> {
      // The whole script is written before the reader is spawned, so it has to fit in the pipe
      // while nobody reads.
      for (const auto& f : script) EXPECT_TRUE(co_await wire::write_frame(from_sender.second, f.type, f.payload));
      EXPECT_TRUE(co_await rt::write_all(from_sender.second, tail));
      if (!sender_stays) EXPECT_TRUE(co_await from_sender.second.shutdown());
      auto [tx, rx] = rt::channel<wire::ControlFrame>(kControlQueue);
      frames = std::move(rx);
      // The shared_ptr has an empty owner and only points at the member, so the reader never
      // deletes the pipe end.
      auto reader = rt::spawn(co_await boost::asio::this_coro::executor,
                              control_reader_task(std::shared_ptr<rt::AsyncRead>(std::shared_ptr<void>(), &from_sender.first),
                                                  std::move(tx), nullptr, read_end));
      // A walk that never ends becomes a failed result here and does not block the test program.
      auto r = co_await rt::with_timeout(testsupport::kHangBound, receive_run(ctx), "the walk hung");
      // With sender_stays the reader can still be waiting for a frame when the walk is over.
      reader.abort();
      co_return r;
    }());
  }
  // Reads until 50 ms pass without a frame or reading fails. Frames that do not parse as a
  // ProtoError are dropped, so an empty result means that no error was sent, not that nothing was.
  std::vector<core::ProtoError> replies() {
    std::vector<core::ProtoError> out;
    for (;;) {
      auto r = rt.block_on(rt::select_timeout(50ms, wire::read_frame(pipe.second)));
      if (!r || !*r) break;
      if (auto e = core::parse_proto_error(core::as_text((*r)->payload))) out.push_back(*e);
    }
    return out;
  }
};

TEST(ReceiveRun, SavesSkipsAndReportsOutcomes) {
  SyncRun s;
  s.catalog.web_seeds.assign(13, "");
  s.catalog.web_seeds[10] = " https://10.0.0.1/f10?X-Amz-Signature=secret ";
  // Eleven entries end at index 10. File 12 lies past the end, and its mtime is expected to be 0.
  s.catalog.mtimes.assign(11, 0);
  s.catalog.mtimes[10] = 777;
  s.ctx.vet_web_seed = [](std::string) -> rt::Task<bool> { co_return false; };
  // The PeerInfo frame uses up no selected file: the Hello after it is still matched with file 10.
  s.script = {frame(FrameType::PeerInfo, "{\"pubIp\":\"1.2.3.4\"}"),
              frame(FrameType::Hello, core::hello_to_json(hello_of(s.catalog.files[10], 100))),
              frame(FrameType::Skip, core::skip_to_json(core::Skip{11, "io_error", "locked"})),
              frame(FrameType::Hello, core::hello_to_json(hello_of(s.catalog.files[12], 2)))};
  // Two answers serve three files, since a skipped file never reaches receive_file. The second
  // answer holds no path, so file 12 gets an outcome but no entry in `saved`.
  s.answers = {std::optional<std::string>("/dest/s/f10"), std::optional<std::string>()};
  testsupport::DiagCapture diag;
  auto r = s.run();
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(s.outcomes, (std::map<uint64_t, std::optional<std::string>>{
                            {10, "/dest/s/f10"}, {11, std::nullopt}, {12, std::nullopt}}));
  EXPECT_EQ(s.saved, std::vector<std::string>{"/dest/s/f10"});
  EXPECT_EQ(s.saved_indices, std::vector<uint64_t>{10});
  EXPECT_EQ(s.largest.load(), static_cast<uint64_t>(2 * MiB));
  // File 10 asked for 100 streams and was planned with 32 lanes, yet the value left is the 2 of
  // file 12: it follows the latest file and is not a maximum.
  EXPECT_EQ(s.lanes.load(), 2u);
  ASSERT_EQ(s.received.size(), 2u);
  EXPECT_EQ(s.received[0].plan.lanes, 32u);
  EXPECT_EQ(s.received[0].skip_index, 10);
  EXPECT_EQ(s.received[0].mtime_ms, 777);
  EXPECT_EQ(s.received[1].mtime_ms, 0);
  EXPECT_FALSE(s.received[0].web_seed);
  // The refused seed is logged without its query, which holds the signature.
  EXPECT_EQ(diag.lines(), (std::vector<std::string>{
                              "[receiver] ignoring web-seed URL (blocked target): https://10.0.0.1/f10",
                              "[receiver] s/f11: the sender could not send this file: locked"}));
  EXPECT_TRUE(s.replies().empty());
}

TEST(ReceiveRun, Refusals) {
  struct Case {
    const char* what;
    std::function<void(SyncRun&)> script;
    std::optional<core::ProtoError> reply;
    std::string text;
  } cases[] = {
      {"Skip while skip is not agreed",
       [](SyncRun& s) {
         s.ctx.skip_agreed = false;
         s.script.push_back(frame(FrameType::Skip, "{\"index\":10}"));
       },
       core::ProtoError{"bad_frame", "expected hello"}, "expected Hello"},
      {"a Catalog frame", [](SyncRun& s) { s.script.push_back(frame(FrameType::Catalog, "{}")); },
       core::ProtoError{"bad_frame", "expected hello"}, "expected Hello"},
      {"another file", [](SyncRun& s) {
         // The walk expects file 10 first, so a valid manifest from elsewhere in the catalog is
         // refused as well.
         s.script.push_back(frame(FrameType::Hello, core::hello_to_json(hello_of(s.catalog.files[11]))));
       },
       core::ProtoError{"bad_manifest", "hello does not match catalog"},
       "server shipped a file that differs from the catalog"},
      {"the stream ends", [](SyncRun&) {}, std::nullopt, "read hello: early eof"},
      // The reader's own error reaches the text, not only that the stream ended.
      {"a frame above the largest", [](SyncRun& s) { s.tail = {1, 0x01, 0x00, 0x00, 0x01}; }, std::nullopt,
       "read hello: BodyTooLarge(16777217)"},
      {"a frame of no known type", [](SyncRun& s) { s.tail = {0, 0, 0, 0, 2, '{', '}'}; }, std::nullopt,
       "read hello: UnknownType(0)"},
      {"the cv layer does not come",
       [](SyncRun& s) {
         // The flags announce a layer that follows the Hello. The script ends there, so the error
         // names the layer and not the Hello.
         auto h = hello_of(s.catalog.files[10]);
         h.cv = true;
         h.cv_layer = true;
         s.script.push_back(frame(FrameType::Hello, core::hello_to_json(h)));
       },
       std::nullopt, "read cv layer: early eof"},
      {"the cv layer is above the largest frame",
       [](SyncRun& s) {
         auto h = hello_of(s.catalog.files[10]);
         h.cv = true;
         h.cv_layer = true;
         s.script.push_back(frame(FrameType::Hello, core::hello_to_json(h)));
         // A type byte, then a big-endian length: 0x01000001 is 16777217, one above 16 MiB. The
         // length alone is refused, so no body follows.
         s.tail = {10, 0x01, 0x00, 0x00, 0x01};
       },
       std::nullopt, "read cv layer: BodyTooLarge(16777217)"},
      {"a pause ends the call", [](SyncRun& s) {
         // The error from receive_file comes back with its text unchanged, and the sender is told
         // nothing.
         s.answers.push_back(fail(std::string(kPausedText)));
         s.script.push_back(frame(FrameType::Hello, core::hello_to_json(hello_of(s.catalog.files[10]))));
       },
       std::nullopt, std::string(kPausedText)},
  };
  for (const auto& c : cases) {
    // Each case needs its own run, because the script, the pipes and the context are used up by
    // one walk.
    SyncRun s;
    c.script(s);
    auto r = s.run();
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
    auto replies = s.replies();
    if (c.reply) EXPECT_EQ(replies, std::vector<core::ProtoError>{*c.reply}) << c.what;
    else EXPECT_TRUE(replies.empty()) << c.what;
  }
}

// While lane files are in the saver the walk waits for whichever comes first, the next frame
// or the saver's next outcome: a lane file that could not be saved ends the selection while
// the sender has nothing more to say.
TEST(ReceiveRun, ALaneFileThatFailsToSaveEndsTheRunWhileTheSenderIsSilent) {
  SyncRun s;
  auto [sender, receiver] = testsupport::memory_conn_pair();
  testsupport::TempDir area;
  RouterHandle router = s.rt.block_on(spawn_stream_router(receiver));
  std::shared_ptr<ControlSend> control(std::shared_ptr<void>(), &s.control);
  std::unique_ptr<LaneContext> lane;
  // Replaced before the Hello is built from it, so the two agree and the walk gets as far as the
  // data.
  s.catalog.files[10] = test::manifest_of("s/a.txt", "alpha", 1 << 20);
  s.ctx.pipe = true;
  s.ctx.lane = &lane;
  s.ctx.make_lane = [&] {
    return std::make_unique<LaneContext>(s.rt.executor(), receiver, control, std::make_shared<FolderSink>(area.path()),
                                         router.router, s.progress);
  };
  s.script = {frame(FrameType::Hello, core::hello_to_json(hello_of(s.catalog.files[10], 1)))};
  // With the control stream left open, the walk cannot end through an early eof; only the saver's
  // outcome can end it.
  s.sender_stays = true;
  // The file's one frame on a stream of its tag, under a hash of other bytes.
  auto data = s.rt.block_on([&]() -> rt::Task<transport::BiStream> {
    auto st = co_await sender->open_bi();
    EXPECT_TRUE(st);
    const auto tag = core::parse_file_nonce("ff");
    const std::vector<uint8_t> payload = {'a', 'l', 'p', 'h', 'a'}, other = {'o', 't', 'h', 'e', 'r'};
    // Both texts are five bytes long, so the length in the header is right and the hash is the
    // only thing wrong.
    auto h = wire::encode_plain_stream_header(0, crypto::blake3(other), payload.size());
    // The order on the stream is the file's tag, the frame header, then the payload.
    std::vector<uint8_t> bytes(tag->begin(), tag->end());
    bytes.insert(bytes.end(), h.bytes().begin(), h.bytes().end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    EXPECT_TRUE(co_await rt::write_all(*st->send, bytes));
    // Returned so that `data` keeps the stream alive while the walk runs.
    co_return std::move(*st);
  }());
  auto r = s.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "hash_mismatch: chunk 0 hash mismatch");
  // The failure ends the run as its error and leaves no outcome for the file.
  EXPECT_TRUE(s.outcomes.empty());
  // The lane uses the receiver's connection and the router, so it goes before the connection is
  // closed.
  lane.reset();
  receiver->close(0, "done");
}

}  // namespace
}  // namespace vorna::recv
