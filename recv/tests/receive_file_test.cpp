// One file's receive against a sender scripted in the test over the in-memory connection:
// what the receiver answers (byte for byte), what it writes, and what it leaves for a resume.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "receive_file_support.hpp"
#include "sink_util.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/recv/publish_file.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Received;
using test::SenderCtx;
using test::SourceFile;
using test::texts;

std::string ack(int64_t index, int64_t high_water) {
  return "ack {\"index\":" + std::to_string(index) + ",\"highWater\":" + std::to_string(high_water) + "}";
}
std::string heartbeat(int64_t high_water, int64_t rx) {
  return "ack {\"index\":18446744073709551615,\"highWater\":" + std::to_string(high_water) +
         ",\"rx\":" + std::to_string(rx) + "}";
}
// Chunk Acks without the write rate that the first of them may carry.
std::vector<std::string> without_rate(std::vector<std::string> v) {
  for (auto& s : v) {
    const auto at = s.find(",\"dwBps\":");
    if (at != std::string::npos) s.erase(at, s.find('}', at) - at);
  }
  return v;
}

class ReceiveFile : public ::testing::Test {
 protected:
  ReceiveFileInput input(const SourceFile& f) {
    ReceiveFileInput in;
    in.sink = sink_;
    in.manifest = f.manifest;
    in.progress = progress_;
    in.tuning.wind_down = 300ms;
    in.tuning.watchdog_tick = 3600s;  // no heartbeats unless a test asks for them
    in.tuning.stall_limit = std::optional<std::chrono::seconds>{};
    in.tuning.accept_limit = 2s;
    return in;
  }
  Received receive(const SourceFile& f, ReceiveFileInput in, test::Script script,
              std::function<void(StreamRouter&)> before = {}) {
    auto [d, l] = testsupport::memory_conn_pair();
    return test::receive_one(rt_, d, l, f, std::move(in), std::move(script), std::move(before));
  }
  // A fresh receiving session on the same destination, as after a restart.
  void new_session() {
    sink_ = std::make_shared<FolderSink>(dest_);
    progress_ = transfer::TransferProgress::create();
  }
  std::vector<int64_t> journal_on_disk(const SourceFile& f) {
    auto j = catalog::open_resume_journal_at(dest_ / f.manifest.rel_path, f.manifest);
    std::vector<int64_t> out;
    if (!j) return out;
    for (int64_t i = 0; i < f.manifest.chunk_count; ++i)
      if (catalog::journal_has_chunk(**j, i)) out.push_back(i);
    return out;
  }
  static std::string error_of(const Received& r) { return r.result ? "no error" : r.result.error().text; }

  rt::Runtime rt_{4, 4};
  testsupport::TempDir dir_{"vorna-rfile"};
  fs::path dest_ = dir_.path() / "dest";
  std::shared_ptr<FolderSink> sink_ = std::make_shared<FolderSink>(dest_);
  transfer::ProgressHandle progress_ = transfer::TransferProgress::create();
};

// Tags and chunks are on the wire before the file claims its tag; duplicates are written once.
TEST_F(ReceiveFile, ChunksParkedBeforeTheClaimAreReceivedAndPublished) {
  struct Case {
    size_t size;
    int64_t chunk;
    size_t streams;
    bool duplicate;
  } cases[] = {{3 * 65536 - 100, 65536, 1, false}, {3 * 65536 - 100, 65536, 2, true}, {200 * 4096 - 5, 4096, 8, true}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.streams) + " streams");
    fs::remove_all(dest_);
    new_session();
    SourceFile f(dir_.path(), "sub/dir/file.bin", c.size, c.chunk);
    const auto chunks = f.manifest.chunk_count;
    auto script = [chunks, c](SenderCtx& s) -> rt::Task<void> {
      std::vector<transport::BiStream> open;
      for (size_t k = 0; k < c.streams; ++k) open.push_back(std::move(*co_await s.open_data()));
      for (int64_t i = 0; i < chunks; ++i) (void)co_await s.send_chunk(*open[size_t(i) % c.streams].send, i);
      // Chunk 1 again on the last stream: taken once.
      if (c.duplicate) (void)co_await s.send_chunk(*open.back().send, 1);
      for (auto& o : open) (void)co_await o.send->finish();
      (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::Done));
    };
    const size_t streams = c.streams;
    auto r = receive(f, input(f), script, [streams](StreamRouter& router) {
      EXPECT_TRUE(testsupport::eventually([&] { return router.stats().parked == streams; }));
    });
    ASSERT_TRUE(r.result) << r.result.error().text;
    ASSERT_TRUE(*r.result);
    EXPECT_EQ(**r.result, dest_ / "sub" / "dir" / "file.bin");
    EXPECT_EQ(testsupport::b3sum(**r.result), core::hash_hex(f.manifest.root_hash));
    auto t = without_rate(texts(r.frames));
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.front(), "resume {\"haveBitmap\":null}");
    EXPECT_EQ(t.back(), "done ok");
    if (c.streams == 1) {
      // One stream: an Ack per chunk in order, each with the chunks held so far.
      EXPECT_EQ(t, (std::vector<std::string>{"resume {\"haveBitmap\":null}", ack(0, 1), ack(1, 2), ack(2, 3), "done ok"}));
    } else {
      // Every frame but the first and last is a chunk Ack; the duplicate is acknowledged too.
      EXPECT_EQ(t.size(), size_t(chunks) + (c.duplicate ? 1 : 0) + 2);
      std::set<std::string> acked;
      for (size_t i = 1; i + 1 < t.size(); ++i) {
        auto a = core::parse_ack(t[i].substr(4));
        ASSERT_TRUE(a) << t[i];
        acked.insert(std::to_string(a->index));
      }
      EXPECT_EQ(acked.size(), size_t(chunks));
    }
    auto done = core::parse_done(core::as_text(r.frames.back().payload));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->root_hash, f.manifest.root_hash);
    EXPECT_FALSE(fs::exists(dest_ / "sub/dir/file.bin.vorna"));
    EXPECT_FALSE(fs::exists(dest_ / "sub/dir/file.bin.vorna-resume"));
    EXPECT_TRUE(progress_->file_rows().empty());
    EXPECT_EQ(progress_->chunks_done.load(), chunks + 0);
  }
}

// A chunk whose bytes do not match the value its frame carries ends the file; with the CV layer
// and a Skip index the sender hears Skip before the tag is released.
TEST_F(ReceiveFile, CorruptedChunkIsRefused) {
  struct Case {
    bool layer_and_skip;
    std::vector<std::string> answers;
    std::string error;
  } cases[] = {
      {false, {"resume {\"haveBitmap\":null}", ack(0, 1), "hash_mismatch/chunk 1 hash mismatch"},
       "hash_mismatch: chunk 1 hash mismatch"},
      {true, {"resume {\"haveBitmap\":null}", ack(0, 1), "skip 4 hash_mismatch/a chunk did not match the file's checksum"},
       "no error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.layer_and_skip ? "layer and skip" : "plain");
    fs::remove_all(dest_);
    new_session();
    SourceFile f(dir_.path(), "file.bin", 3 * 65536, 65536);
    auto in = input(f);
    if (c.layer_and_skip) {
      in.cv_layer = std::make_shared<std::vector<core::Hash32>>(f.cvs);
      in.skip_index = 4;
    }
    auto script = [](SenderCtx& s) -> rt::Task<void> {
      auto d = co_await s.open_data();
      (void)co_await s.send_chunk(*d->send, 0);
      (void)co_await s.heard->wait_chunk_acks(1);
      (void)co_await s.send_chunk(*d->send, 1, true);
      (void)co_await s.send_chunk(*d->send, 2);
      (void)co_await d->send->finish();
      (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError) | test::type_bit(wire::FrameType::Skip) | test::type_bit(wire::FrameType::Done));
    };
    testsupport::DiagCapture diag;
    auto r = receive(f, in, script);
    EXPECT_EQ(error_of(r), c.error);
    EXPECT_EQ(without_rate(texts(r.frames)), c.answers);
    if (c.layer_and_skip) {
      ASSERT_TRUE(r.result);
      EXPECT_FALSE(*r.result);
      EXPECT_FALSE(fs::exists(dest_ / "file.bin.vorna-resume"));  // a skipped file leaves nothing
    } else {
      EXPECT_EQ(journal_on_disk(f), (std::vector<int64_t>{0}));  // what arrived stays for a resume
    }
    EXPECT_FALSE(fs::exists(dest_ / "file.bin"));
  }
}

// A pause while chunks come: ProtoError "paused", the pause text, the journal flushed and an
// unfinished-download row; a pause asked for before the file does not pause it.
TEST_F(ReceiveFile, PauseStopsTheFileAndKeepsWhatArrived) {
  SourceFile f(dir_.path(), "file.bin", 3 * 65536, 65536);
  auto [ptx, prx] = rt::channel<std::monostate>(4);
  ASSERT_EQ(ptx.try_send(std::monostate{}), rt::TrySend::Sent);  // from before this file
  auto in = input(f);
  in.pause = prx;
  auto script = [&ptx](SenderCtx& s) -> rt::Task<void> {
    auto d = co_await s.open_data();
    (void)co_await s.send_chunk(*d->send, 0);
    (void)co_await s.heard->wait_chunk_acks(1);
    (void)co_await ptx.send(std::monostate{});
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError));
    (void)co_await d->send->finish();
  };
  auto r = receive(f, in, script);
  EXPECT_EQ(error_of(r), std::string(kPausedText));
  EXPECT_EQ(without_rate(texts(r.frames)),
            (std::vector<std::string>{"resume {\"haveBitmap\":null}", ack(0, 1), "paused/paused by client"}));
  EXPECT_EQ(journal_on_disk(f), (std::vector<int64_t>{0}));
  EXPECT_TRUE(fs::exists(dest_ / "file.bin.vorna"));
  auto rows = progress_->file_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].present, 65536u);
}

// A sender that goes silent mid-file: heartbeats carry what is held, then the stall ends it.
TEST_F(ReceiveFile, StalledSenderEndsWithStalledAfterHeartbeats) {
  SourceFile f(dir_.path(), "file.bin", 3 * 65536, 65536);
  auto in = input(f);
  in.tuning.watchdog_tick = 20ms;
  in.tuning.stall_limit = std::optional<std::chrono::seconds>{1s};
  auto script = [](SenderCtx& s) -> rt::Task<void> {
    auto d = co_await s.open_data();
    (void)co_await s.send_chunk(*d->send, 0);
    (void)co_await s.send_chunk(*d->send, 1);
    // Silent, with the stream open, until the receiver gives up.
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError));
  };
  testsupport::DiagCapture diag;
  auto r = receive(f, in, script);
  EXPECT_EQ(error_of(r), "stalled: connection lost: no data received for 1s");
  auto t = without_rate(texts(r.frames, true));
  ASSERT_GE(t.size(), 4u);
  EXPECT_EQ(t.back(), "stalled/connection lost: no data received for 1s");
  // The last heartbeat before the end holds both chunks.
  EXPECT_EQ(t[t.size() - 2], heartbeat(2, 2 * 65536));
  EXPECT_EQ(std::count(t.begin(), t.end(), ack(0, 1)) + std::count(t.begin(), t.end(), ack(1, 2)), 2);
  EXPECT_EQ(journal_on_disk(f), (std::vector<int64_t>{0, 1}));
}

// A journal that already holds every chunk: the full bitmap, nothing fetched, Done.
TEST_F(ReceiveFile, JournalCompleteBeforeIntake) {
  SourceFile f(dir_.path(), "file.bin", 3 * 65536 - 9, 65536);
  {
    auto comps = *rel_path_components("file.bin");
    ASSERT_TRUE(sink_->reserve(comps, f.manifest));
    auto j = sink_->load_journal(comps, f.manifest);
    ASSERT_TRUE(j);
    auto p = sink_->open_partial(comps);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->write_at(0, f.content));
    for (int64_t i = 0; i < 3; ++i) ASSERT_TRUE(catalog::mark_chunk_received(**j, i));
    ASSERT_TRUE(catalog::journal_flush(**j));
  }
  new_session();
  auto script = [](SenderCtx& s) -> rt::Task<void> { (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::Done)); };
  testsupport::DiagCapture diag;
  auto r = receive(f, input(f), script);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(texts(r.frames), (std::vector<std::string>{"resume {\"haveBitmap\":\"4A==\"}", "done ok"}));
  EXPECT_EQ(r.chunk_bytes, 0u);
  EXPECT_EQ(testsupport::b3sum(dest_ / "file.bin"), core::hash_hex(f.manifest.root_hash));
  EXPECT_NE(diag.text().find("[receiver] resuming file.bin: 3/3 chunks already present"), std::string::npos);
  EXPECT_EQ(progress_->bytes_resumed.load(), int64_t(f.content.size()));
}

// A file of one chunk keeps its journal in memory: a failure leaves no partial file and no
// unfinished-download row behind.
TEST_F(ReceiveFile, SingleChunkFileLeavesNothingBehindOnError) {
  SourceFile f(dir_.path(), "one.bin", 5000, 65536);
  auto script = [](SenderCtx& s) -> rt::Task<void> {
    auto d = co_await s.open_data();
    (void)co_await s.send_chunk(*d->send, 0, true);
    (void)co_await d->send->finish();
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError));
  };
  testsupport::DiagCapture diag;
  auto r = receive(f, input(f), script);
  EXPECT_EQ(error_of(r), "hash_mismatch: chunk 0 hash mismatch");
  EXPECT_EQ(texts(r.frames), (std::vector<std::string>{"resume {\"haveBitmap\":null}", "hash_mismatch/chunk 0 hash mismatch"}));
  EXPECT_TRUE(test::tree_of(dest_).empty());
  EXPECT_TRUE(progress_->file_rows().empty());
}

// A destination that cannot be reserved: without a Skip index the sink's text and nothing sent,
// with one a Skip and no path.
TEST_F(ReceiveFile, ReserveFailureWithAndWithoutSkip) {
  struct Case {
    std::optional<int64_t> skip;
    std::vector<std::string> answers;
  } cases[] = {{std::nullopt, {}}, {9, {"skip 9 io_error/the receiver cannot save a file at this path"}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.skip ? "with Skip" : "without Skip");
    fs::remove_all(dest_);
    new_session();
    fs::create_directories(dest_);
    testsupport::write_bytes(dest_ / "v", test::Bytes{1, 2, 3});  // a file where a folder must be
    SourceFile f(dir_.path(), "v/file.bin", 3 * 65536, 65536);
    auto in = input(f);
    in.skip_index = c.skip;
    auto script = [](SenderCtx&) -> rt::Task<void> { co_return; };
    testsupport::DiagCapture diag;
    auto r = receive(f, in, script);
    EXPECT_EQ(texts(r.frames), c.answers);
    if (c.skip) {
      ASSERT_TRUE(r.result) << r.result.error().text;
      EXPECT_FALSE(*r.result);
    } else {
      ASSERT_FALSE(r.result);
      auto direct = sink_->reserve(*rel_path_components("v/file.bin"), f.manifest);
      ASSERT_FALSE(direct);
      EXPECT_EQ(r.result.error().text, direct.error().text);
    }
  }
}

// An interrupted receive leaves its journal; the next one asks only for what is missing, and
// a chunk damaged on the disk meanwhile is found by the proof and fetched once more alone.
TEST_F(ReceiveFile, ResumeAndRepairFetchOnlyWhatIsMissing) {
  const int64_t chunk = 16384;
  SourceFile f(dir_.path(), "r/file.bin", size_t(40 * chunk - 77), chunk);
  auto layered = [&] {
    auto in = input(f);
    in.cv_layer = std::make_shared<std::vector<core::Hash32>>(f.cvs);
    return in;
  };
  // First: 25 chunks, then the connection goes.
  auto first = [](SenderCtx& s) -> rt::Task<void> {
    auto d = co_await s.open_data();
    for (int64_t i = 0; i < 25; ++i) (void)co_await s.send_chunk(*d->send, i);
    (void)co_await s.heard->wait_chunk_acks(25);
    s.conn->close(0, "gone");
  };
  testsupport::DiagCapture diag;
  auto r1 = receive(f, layered(), first);
  EXPECT_FALSE(r1.result);
  EXPECT_EQ(journal_on_disk(f).size(), 25u);

  // The disk spoils chunks 3 and 17 while nobody looks.
  for (int64_t bad : {3, 17}) {
    auto p = platform::FdFile::open_rw(dest_ / "r/file.bin.vorna");
    ASSERT_TRUE(p);
    uint8_t b = 0;
    ASSERT_TRUE(p->read_at(uint64_t(bad * chunk + 5), std::span(&b, 1)));
    b ^= 1;
    ASSERT_TRUE(p->write_at(uint64_t(bad * chunk + 5), std::span<const uint8_t>(&b, 1)));
  }

  // Second, in a new session: only the 15 missing chunks go over the wire; the proof fails and
  // names the two damaged chunks.
  new_session();
  auto rest = [](SenderCtx& s) -> rt::Task<void> {
    (void)co_await s.send_missing(3);
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError) | test::type_bit(wire::FrameType::Done));
  };
  auto r2 = receive(f, layered(), rest);
  EXPECT_EQ(r2.chunk_bytes, f.content.size() - 25 * chunk);
  EXPECT_EQ(error_of(r2), "whole-file root hash mismatch");
  auto t2 = texts(r2.frames);
  ASSERT_GE(t2.size(), 3u);
  EXPECT_EQ(t2.front(), "resume {\"haveBitmap\":\"////gAA=\"}");  // chunks 0..24
  EXPECT_EQ(std::vector<std::string>(t2.end() - 2, t2.end()),
            (std::vector<std::string>{"done fail root hash mismatch", "hash_mismatch/whole-file root hash mismatch"}));
  auto kept = journal_on_disk(f);
  EXPECT_EQ(kept.size(), 38u);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), 3) + std::count(kept.begin(), kept.end(), 17), 0);

  // Third: exactly the damaged chunks are fetched, and the file is whole.
  new_session();
  auto r3 = receive(f, layered(), rest);
  ASSERT_TRUE(r3.result) << r3.result.error().text;
  EXPECT_EQ(r3.chunk_bytes, uint64_t(2 * chunk));
  EXPECT_EQ(texts(r3.frames).front(), "resume {\"haveBitmap\":\"7/+///8=\"}");  // all but 3 and 17
  EXPECT_EQ(texts(r3.frames).back(), "done ok");
  EXPECT_EQ(testsupport::b3sum(dest_ / "r/file.bin"), core::hash_hex(f.manifest.root_hash));
}

// Without a stream router the file's streams are accepted from the connection, up to the lanes.
TEST_F(ReceiveFile, AcceptedStreamsWithoutARouter) {
  // A pause comes while the sender holds its streams open: the readers are aborted after the
  // wind-down time.
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused" : "complete");
    fs::remove_all(dest_);
    new_session();
    SourceFile f(dir_.path(), "file.bin", 5 * 65536 + 3, 65536);
    auto in = input(f);
    in.lane_streams = 2;
    in.router = nullptr;
    auto [ptx, prx] = rt::channel<std::monostate>(4);
    in.pause = prx;
    auto [d, l] = testsupport::memory_conn_pair();
    ReceiveFileResult result = fail("not run");
    std::vector<wire::ControlFrame> frames;
    rt_.block_on([](ReceiveFileInput& in, const SourceFile& f, transport::SharedPeerConn d, transport::SharedPeerConn l,
                    ReceiveFileResult& result, std::vector<wire::ControlFrame>& frames, rt::Sender<std::monostate>* pause)
                     -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The scripted sender's streams carry no tag on this road.
      auto sender = rt::spawn(ex, [](transport::SharedPeerConn d, const SourceFile& f, std::vector<wire::ControlFrame>& frames,
                                     rt::Sender<std::monostate>* pause) -> rt::Task<void> {
        auto ctl = co_await d->open_bi();
        auto rs = co_await wire::read_frame(*ctl->recv);
        if (!rs) co_return;
        frames.push_back(*rs);
        std::vector<transport::BiStream> open;
        for (int k = 0; k < 2; ++k) open.push_back(std::move(*co_await d->open_bi()));
        const int64_t sent = pause ? 1 : f.manifest.chunk_count;
        for (int64_t i = 0; i < sent; ++i) {
          auto c = f.chunk_bytes(i);
          auto h = wire::encode_plain_stream_header(uint64_t(i), crypto::chunk_hash(c), c.size());
          test::Bytes b(h.bytes().begin(), h.bytes().end());
          b.insert(b.end(), c.begin(), c.end());
          (void)co_await rt::write_all(*open[size_t(i % 2)].send, b);
        }
        if (!pause)
          for (auto& o : open) (void)co_await o.send->finish();
        for (;;) {
          auto fr = co_await wire::read_frame(*ctl->recv);
          if (!fr) break;
          const bool acked = fr->type == wire::FrameType::Ack;
          frames.push_back(std::move(*fr));
          if (pause && acked) (void)co_await pause->send(std::monostate{});
        }
      }(d, f, frames, pause));
      auto ctl = co_await l->accept_bi();
      in.conn = l;
      in.control = std::make_shared<ControlSend>(*ctl->send);
      result = co_await rt::with_timeout(testsupport::kHangBound, receive_file(std::move(in)));
      (void)co_await ctl->send->finish();
      (void)co_await sender.join();
    }(in, f, d, l, result, frames, pause ? &ptx : nullptr));
    auto t = without_rate(texts(frames));
    if (pause) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, std::string(kPausedText));
      EXPECT_EQ(t, (std::vector<std::string>{"resume {\"haveBitmap\":null}", ack(0, 1), "paused/paused by client"}));
      EXPECT_EQ(journal_on_disk(f), (std::vector<int64_t>{0}));
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(testsupport::b3sum(dest_ / "file.bin"), core::hash_hex(f.manifest.root_hash));
    ASSERT_EQ(t.size(), size_t(f.manifest.chunk_count) + 2);
    EXPECT_EQ(t.back(), "done ok");
  }
}

// Without the session's router a tagged file starts a router of its own.
TEST_F(ReceiveFile, TaggedFileWithoutASessionRouterRoutesItsOwnStreams) {
  SourceFile f(dir_.path(), "own.bin", 7 * 65536, 65536);
  auto script = [](SenderCtx& s) -> rt::Task<void> {
    (void)co_await s.send_missing(2);
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::Done) | test::type_bit(wire::FrameType::ProtoError));
  };
  auto [d, l] = testsupport::memory_conn_pair();
  auto r = test::receive_one(rt_, d, l, f, input(f), script, {}, false);
  ASSERT_TRUE(r.result) << r.result.error().text;
  EXPECT_EQ(testsupport::b3sum(dest_ / "own.bin"), core::hash_hex(f.manifest.root_hash));
  EXPECT_EQ(texts(r.frames).back(), "done ok");
}

// The receiving process of the hostile-sender test: hundreds of data streams with the file's
// tag, each announcing a 64 MiB frame and sending a little of it.
constexpr int kHostileStreams = 300;
constexpr int64_t kHostileChunk = 64ll << 20;

int hostile_child() {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  rt::Runtime rt(2, 2);
  testsupport::TempDir dir{"vorna-rfile-hostile"};
  auto link = std::make_shared<testsupport::MemoryLink>();
  link->capacity = 32 * 1024;
  auto dialler = std::make_shared<testsupport::MemoryConn>(link, 0);
  auto listener = std::make_shared<testsupport::MemoryConn>(link, 1);
  SourceFile f(dir.path(), "big.bin", 1000, 1000);
  f.manifest.size = 4 * kHostileChunk;
  f.manifest.chunk_size = kHostileChunk;
  f.manifest.chunk_count = 4;
  ReceiveFileInput in;
  in.sink = std::make_shared<FolderSink>(dir.path() / "dest");
  in.manifest = f.manifest;
  in.progress = transfer::TransferProgress::create();
  in.tuning.wind_down = 500ms;
  in.tuning.stall_limit = std::optional<std::chrono::seconds>{};
  auto script = [](SenderCtx& s) -> rt::Task<void> {
    std::vector<transport::BiStream> open;
    core::Hash32 value{};
    for (int i = 0; i < kHostileStreams; ++i) {
      auto d = co_await s.open_data();
      if (!d) break;
      auto h = wire::encode_plain_stream_header(uint64_t(i % 4), value, uint64_t(kHostileChunk));
      test::Bytes b(h.bytes().begin(), h.bytes().end());
      b.resize(b.size() + 24 * 1024, 0xAB);
      if (!co_await rt::write_all(*d->send, b)) break;
      open.push_back(std::move(*d));
    }
    (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ProtoError));
  };
  testsupport::DiagCapture diag;
  auto r = test::receive_one(rt, dialler, listener, f, std::move(in), script);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto t = texts(r.frames);
  std::cout << "outcome: " << (r.result ? std::string("no error") : r.result.error().text)
            << "\nlast frame: " << (t.empty() ? "" : t.back()) << "\ngrowth_kib: " << u.ru_maxrss - before.ru_maxrss
            << std::endl;
  return 0;
}

TEST(ReceiveFileHostile, ManyStreamsAnnouncingLargeFramesStayBoundedAndEndTheFile) {
  if (std::getenv("VORNA_TEST_RFILE_HOSTILE_CHILD")) {
#if !defined(__SANITIZE_ADDRESS__)
    rlimit lim{3ull << 30, 3ull << 30};
    setrlimit(RLIMIT_AS, &lim);
#endif
    std::exit(hostile_child());
  }
  testsupport::TempDir dir;
  const auto self = fs::read_symlink("/proc/self/exe");
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=1";
  testsupport::ChildProcess child(
      {"env", "VORNA_TEST_RFILE_HOSTILE_CHILD=1", asan_options, self.string(),
       "--gtest_filter=ReceiveFileHostile.ManyStreamsAnnouncingLargeFramesStayBoundedAndEndTheFile"},
      testsupport::output_files(dir.path(), "hostile"));
  ASSERT_EQ(child.wait_exit_code(), 0) << child.transcript();
  const std::string out = child.out();
  EXPECT_NE(out.find("outcome: bad_frame: too many data streams for one file (more than 16)"), std::string::npos) << out;
  EXPECT_NE(out.find("last frame: bad_frame/too many data streams for one file (more than 16)"), std::string::npos) << out;
  const auto at = out.find("growth_kib: ");
  ASSERT_NE(at, std::string::npos) << out;
  // 300 frames of 64 MiB would be 19 GiB; one file's readers may hold a few MiB.
  EXPECT_LT(std::stol(out.substr(at + 12)), 160 * 1024) << out;
}

}  // namespace
}  // namespace vorna::recv
