#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "sink_util.hpp"
#include "stream_feed.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/script_streams.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Frames = std::vector<std::pair<uint8_t, std::string>>;

StreamTag tag_of(uint8_t n) {
  StreamTag t{};
  t[15] = n;
  t[0] = 0xC0;
  return t;
}

Bytes frame_bytes(int64_t index, std::span<const uint8_t> payload, std::optional<uint64_t> announced = std::nullopt) {
  auto h = wire::encode_plain_stream_header(uint64_t(index), crypto::blake3(payload), announced.value_or(payload.size()));
  Bytes f(h.bytes().begin(), h.bytes().end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A scripted sender over the in-memory connection, the receiver's router and a lane context
// saving into a temporary folder; the control frames the lane writes are recorded.
struct LaneRig {
  rt::Runtime rt{4, 4};
  testsupport::TempDir area;
  std::shared_ptr<testsupport::MemoryConn> sender, receiver;
  RouterHandle router;
  test::LockedWriter control_out;
  std::shared_ptr<ControlSend> control = std::make_shared<ControlSend>(control_out);
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  std::unique_ptr<LaneContext> lane;
  std::vector<transport::BiStream> opened;

  explicit LaneRig(const std::function<void(LaneOptions&)>& tweak = {}) {
    auto [a, b] = testsupport::memory_conn_pair();
    sender = a;
    receiver = b;
    router = rt.block_on(spawn_stream_router(receiver));
    LaneOptions opt;
    opt.tick = 20ms;
    opt.chunk_timeout = 5s;
    if (tweak) tweak(opt);
    lane = std::make_unique<LaneContext>(rt.executor(), receiver, control, std::make_shared<FolderSink>(area.path()),
                                         router.router, progress, opt);
  }
  ~LaneRig() {
    lane.reset();
    receiver->close(0, "done");
    router = {};
  }
  void open(const StreamTag& tag, const Bytes& after) {
    opened.push_back(rt.block_on([&]() -> rt::Task<transport::BiStream> {
      auto s = co_await sender->open_bi();
      EXPECT_TRUE(s);
      Bytes b(tag.begin(), tag.end());
      b.insert(b.end(), after.begin(), after.end());
      EXPECT_TRUE(co_await rt::write_all(*s->send, b));
      co_return std::move(*s);
    }()));
  }
  tl::expected<void, LaneError> run(const core::FileManifest& m, uint32_t index, const StreamTag& tag, bool keep,
                                    bool lane_done) {
    LaneFile f{m, index, 0};
    return rt.block_on(lane->run_lane(std::move(f), tag, 0, keep, lane_done));
  }
  std::vector<SettledFile> drain() {
    EXPECT_TRUE(rt.block_on(lane->drain_file_saver()));
    std::vector<SettledFile> out;
    for (;;) {
      // Everything handed over has settled: what is left comes at once.
      if (lane->files_in_flight() != 0) break;
      auto s = rt.block_on(rt::select_timeout(50ms, lane->next_settled_file()));
      if (!s || !*s) break;
      out.push_back(std::move(**s));
    }
    return out;
  }
  Frames frames() { return test::control_frames(control_out.data()); }
  // Without the heartbeats, which a lane waiting longer than a tick sends at any point.
  Frames answers() {
    Frames out;
    for (auto& f : frames())
      if (!(f.first == 3 && f.second.starts_with("{\"index\":18446744073709551615,"))) out.push_back(std::move(f));
    return out;
  }
};

std::string done_json(std::string_view content) {
  auto b = byte_vector_of(content);
  return "{\"ok\":true,\"rootHash\":\"" + core::hash_hex(crypto::blake3(b)) + "\"}";
}
std::string proto(std::string_view code, std::string_view message) {
  return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}";
}
const std::string kResume = "{\"haveBitmap\":null}";

// Dropping a lane on a runtime worker does not wait there for its saver, which may be inside a
// slow flush: the drop returns at once and the saver is joined elsewhere once it ends.
TEST(ReceiveLane, DroppingTheLaneDoesNotWaitForTheSaverOnTheRuntime) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  LaneRig rig([&](LaneOptions& o) {
    o.saver.start_thread = [open, ended](const char* name, std::function<void()> fn) {
      const bool saver = std::string_view(name) == "vorna-saver";
      return start_named_thread(name, [fn = std::move(fn), open, ended, saver] {
        fn();
        if (!saver) return;
        open.wait();  // still busy with a file
        ended->store(true);
      });
    };
  });
  auto m = test::manifest_of("a.txt", "alpha", 1 << 20);
  rig.open(tag_of(1), frame_bytes(0, byte_vector_of("alpha")));
  ASSERT_TRUE(rig.run(m, 0, tag_of(1), false, false));
  auto dropped = std::async(std::launch::async, [&] {
    rig.rt.block_on([&]() -> rt::Task<void> {
      rig.lane.reset();
      co_return;
    }());
  });
  const bool returned = dropped.wait_for(testsupport::kHangBound) == std::future_status::ready;
  gate.set_value();
  dropped.wait();
  EXPECT_TRUE(returned) << "the drop waited for the saver on a runtime worker";
  EXPECT_TRUE(testsupport::eventually([&] { return ended->load(); }));
}

TEST(ReceiveLane, OwnStreamsAnsweredInFileOrder) {
  LaneRig rig;
  const std::vector<std::string> contents = {"alpha", std::string(70'000, 'b'), ""};
  const std::vector<std::string> names = {"a.txt", "sub/b.bin", "empty"};
  Frames want;
  for (size_t i = 0; i < contents.size(); ++i) {
    auto m = test::manifest_of(names[i], contents[i], 1 << 20);
    if (m.chunk_count > 0) rig.open(tag_of(uint8_t(i)), frame_bytes(0, byte_vector_of(contents[i])));
    auto r = rig.run(m, uint32_t(i), tag_of(uint8_t(i)), false, false);
    ASSERT_TRUE(r) << r.error().text;
    want.push_back({2, kResume});
    want.push_back({4, done_json(contents[i])});
  }
  auto settled = rig.drain();
  EXPECT_EQ(rig.answers(), want);
  ASSERT_EQ(settled.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(settled[i].kind, SettledFile::Kind::Saved);
    EXPECT_EQ(settled[i].catalog_index, i);
    EXPECT_EQ(test::slurp(rig.area.path() / names[i]), contents[i]);
  }
  // The tag of the file without chunks was released at once: its stream is refused.
  rig.open(tag_of(2), {});
  EXPECT_TRUE(testsupport::eventually([&] { return rig.router.router->stats().refused >= 1; }));
  EXPECT_FALSE(rig.lane->has_reader());
}

TEST(ReceiveLane, SharedStreamsSkipEarlierFramesAndGatherLaneDone) {
  LaneRig rig;
  const StreamTag run = tag_of(9);
  std::vector<std::string> contents = {"one", "two!", "three"};
  Bytes wire_bytes = frame_bytes(5, byte_vector_of("late duplicate of an earlier file"));
  for (size_t i = 0; i < 3; ++i) {
    auto b = byte_vector_of(contents[i]);
    wire_bytes = testsupport::streams::concat({wire_bytes, frame_bytes(int64_t(10 + i), b)});
  }
  rig.open(run, wire_bytes);
  for (size_t i = 0; i < 3; ++i) {
    auto m = test::manifest_of("r" + std::to_string(i), contents[i], 1 << 20);
    auto r = rig.run(m, uint32_t(10 + i), run, true, true);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(rig.lane->has_reader());
  }
  auto settled = rig.drain();
  ASSERT_EQ(settled.size(), 3u);
  // No ResumeState in a run; the roots in LaneDone records, in file order.
  std::vector<uint32_t> files;
  std::string roots;
  for (auto& [type, json] : rig.answers()) {
    ASSERT_EQ(type, 18) << json;
    auto ld = core::parse_lane_done(json);
    ASSERT_TRUE(ld) << json;
    files.insert(files.end(), ld->files.begin(), ld->files.end());
    roots += ld->roots;
    EXPECT_EQ(json.find("dwBps"), std::string::npos);
  }
  EXPECT_EQ(files, (std::vector<uint32_t>{10, 11, 12}));
  std::string want_roots;
  for (auto& c : contents) want_roots += core::hash_hex(crypto::blake3(byte_vector_of(c)));
  EXPECT_EQ(roots, want_roots);
  EXPECT_FALSE(rig.lane->has_reader());  // drained: the run's tag was released
}

// Saved run files feed the write figures, and the LaneDone that answers them carries the
// destination's write rate once enough was written to tell it.
TEST(ReceiveLane, LaneDoneCarriesTheWriteRate) {
  LaneRig rig;
  // As if 9 MiB had been written in 100 ms before this run.
  rig.progress->stage.write_bytes = 9u << 20;
  rig.progress->stage.write_ns = 100'000'000;
  const StreamTag run = tag_of(7);
  std::vector<std::string> contents = {"first", std::string(5000, 'x'), "third"};
  Bytes wire_bytes;
  for (size_t i = 0; i < contents.size(); ++i)
    wire_bytes = testsupport::streams::concat({wire_bytes, frame_bytes(int64_t(20 + i), byte_vector_of(contents[i]))});
  rig.open(run, wire_bytes);
  uint64_t sizes = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    auto r = rig.run(test::manifest_of("w" + std::to_string(i), contents[i], 1 << 20), uint32_t(20 + i), run, true, true);
    ASSERT_TRUE(r) << r.error().text;
    sizes += contents[i].size();
  }
  ASSERT_EQ(rig.drain().size(), contents.size());
  EXPECT_EQ(rig.progress->stage.write_bytes.load(), (9u << 20) + sizes);
  EXPECT_GT(rig.progress->stage.write_ns.load(), 100'000'000u);
  std::optional<int64_t> rate;
  std::vector<uint32_t> files;
  for (auto& [type, json] : rig.answers()) {
    ASSERT_EQ(type, 18) << json;
    auto ld = core::parse_lane_done(json);
    ASSERT_TRUE(ld) << json;
    files.insert(files.end(), ld->files.begin(), ld->files.end());
    if (ld->dw_bps && !rate) rate = ld->dw_bps;
  }
  EXPECT_EQ(files, (std::vector<uint32_t>{20, 21, 22}));
  ASSERT_TRUE(rate.has_value()) << "no LaneDone carried the write rate";
  // At most what 9 MiB in 100 ms makes; the saved files' writes only slow it.
  EXPECT_GT(*rate, 0);
  EXPECT_LE(*rate, int64_t((9u << 20) + sizes) * 10);
}

// A lane file's row runs from the lane's first look at the file to its save: a file whose
// frame came only after a heartbeat shows at least that wait, not a moment at its settling.
TEST(ReceiveLane, FinishedRowCoversTheWaitForTheFrame) {
  LaneRig rig;
  const std::string content = "late frame";
  auto m = test::manifest_of("dir/late.txt", content, 1 << 20);
  auto job = rt::spawn(rig.rt.executor(), rig.lane->run_lane(LaneFile{m, 3, 0}, tag_of(3), 0, false, false));
  ASSERT_TRUE(testsupport::eventually([&] {
    for (auto& f : rig.frames())
      if (f.first == 3) return true;
    return false;
  }));
  rig.open(tag_of(3), frame_bytes(0, byte_vector_of(content)));
  auto handed = rig.rt.block_on(job.join());
  ASSERT_TRUE(handed && *handed);
  ASSERT_EQ(rig.drain().size(), 1u);
  const auto rows = rig.progress->finished_files();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "dir/late.txt");
  EXPECT_EQ(rows[0].size, content.size());
  EXPECT_EQ(rows[0].sent, 0);
  EXPECT_GE(rows[0].elapsed_ms, 20u) << "the heartbeat came a tick (20 ms) after the lane began";
  EXPECT_EQ(rig.progress->bytes_done.load(), int64_t(content.size()));
}

TEST(ReceiveLane, FrameFaultsAreProtocolErrors) {
  const Bytes small = byte_vector_of("xyz");
  Bytes top_bit = frame_bytes(0, small);
  top_bit[1] |= 0x80;  // the index's top byte: a negative index
  struct Case {
    const char* name;
    bool keep;
    Bytes stream;
    std::string code, message;
  } cases[] = {
      {"shared: ahead of the expected file", true, frame_bytes(7, small), "bad_frame", "invalid frame index=7"},
      {"shared: not increasing", true, testsupport::streams::concat({frame_bytes(3, small), frame_bytes(3, small)}),
       "bad_frame", "invalid frame index=3"},
      {"shared: above 1 MiB", true, frame_bytes(5, small, (1u << 20) + 1), "bad_frame", "invalid frame (bad length)"},
      {"shared: above the chunk size", true, frame_bytes(5, Bytes(5000, 1)), "bad_frame", "invalid frame index=5 (bad length)"},
      {"shared: negative index", true, top_bit, "bad_frame", "invalid frame index=-9223372036854775808"},
      {"own: index 1", false, frame_bytes(1, small), "bad_frame", "invalid frame index=1"},
      {"own: above the chunk size", false, frame_bytes(0, Bytes(5000, 1)), "bad_frame", "invalid frame (bad length)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaneRig rig;
    rig.open(tag_of(1), c.stream);
    auto m = test::manifest_of("f", "xyz", 4096);
    auto r = rig.run(m, 5, tag_of(1), c.keep, c.keep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (LaneError{c.code, c.message, c.code + ": " + c.message}));
    rig.drain();
    Frames want;
    if (!c.keep) want.push_back({2, kResume});
    want.push_back({5, proto(c.code, c.message)});
    EXPECT_EQ(rig.answers(), want);
    EXPECT_EQ(rig.progress->bytes_done.load(), 0);
  }
}

TEST(ReceiveLane, DroppedStreamsThenTheConnectionCloses) {
  LaneRig rig;
  // On a file's own streams a stream that ends inside a frame's header only drops that stream;
  // so does one that ends inside its payload; the file stays incomplete until the connection
  // goes.
  Bytes headless = frame_bytes(0, Bytes(3000, 2));
  headless.resize(5);
  rig.open(tag_of(4), headless);
  Bytes cut = frame_bytes(0, Bytes(3000, 3));
  cut.resize(cut.size() - 1000);
  rig.open(tag_of(4), cut);
  rig.opened.back() = {};
  auto m = test::manifest_of("f", std::string(3000, char(3)), 4096);
  LaneFile f{m, 0, 0};
  auto running = rig.rt.spawn(rig.lane->run_lane(std::move(f), tag_of(4), 0, false, false));
  ASSERT_TRUE(testsupport::eventually([&] { return rig.router.router->stats().routed == 2 && rig.frames().size() >= 2; }));
  rig.receiver->close(0, "gone");
  auto r = rig.rt.block_on(running.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text, "incomplete transfer");
  rig.drain();
  auto frames = rig.frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front(), (std::pair<uint8_t, std::string>{2, kResume}));
  EXPECT_EQ(frames.back(), (std::pair<uint8_t, std::string>{5, proto("incomplete", "the receiver is still missing chunks (incomplete transfer)")}));
  // Heartbeats in between, none counting the dropped partial frame.
  for (size_t i = 1; i + 1 < frames.size(); ++i)
    EXPECT_EQ(frames[i], (std::pair<uint8_t, std::string>{3, "{\"index\":18446744073709551615,\"highWater\":0,\"rx\":0}"}));
  EXPECT_EQ(rig.progress->bytes_done.load(), 0);
}

TEST(ReceiveLane, HeartbeatsCarryTheFrameSoFarAndSilenceStalls) {
  testsupport::DiagCapture diag;
  ::setenv("VORNA_STALL_TIMEOUT_SECS", "1", 1);
  LaneRig rig;
  Bytes half = frame_bytes(0, Bytes(4000, 7));
  half.resize(half.size() - 1500);  // 2,500 payload bytes in, then silence
  rig.open(tag_of(6), half);
  auto m = test::manifest_of("f", std::string(4000, char(7)), 4096);
  auto r = rig.run(m, 0, tag_of(6), false, false);
  ::unsetenv("VORNA_STALL_TIMEOUT_SECS");
  ASSERT_FALSE(r);
  rig.drain();
  EXPECT_EQ(r.error().code, "stalled");
  EXPECT_EQ(r.error().message, "connection lost: no data received for 1s");
  EXPECT_NE(diag.text().find("[recv] no data for 1s with the transfer incomplete"), std::string::npos);
  auto frames = rig.frames();
  ASSERT_GE(frames.size(), 3u);
  // Once the frame's first 2,500 bytes are in, the heartbeats report them.
  const std::pair<uint8_t, std::string> beat{3, "{\"index\":18446744073709551615,\"highWater\":0,\"rx\":2500}"};
  EXPECT_NE(std::find(frames.begin(), frames.end(), beat), frames.end());
  EXPECT_EQ(frames.front(), (std::pair<uint8_t, std::string>{2, kResume}));
  EXPECT_EQ(frames.back(), (std::pair<uint8_t, std::string>{5, proto("stalled", "connection lost: no data received for 1s")}));
  EXPECT_EQ(rig.progress->bytes_done.load(), 0);  // taken back
}

}  // namespace
}  // namespace vorna::recv
