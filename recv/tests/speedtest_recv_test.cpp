#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorna/core/control.hpp"
#include "vorna/recv/receive_driver.hpp"
#include "vorna/recv/speedtest_recv.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/speedtest.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;

TEST(SpeedTestReceiver, StreamCount) {
  const std::pair<uint64_t, size_t> cases[] = {{0, 1}, {1, 1}, {4, 4}, {16, 16}, {17, 16}, {40, 16}};
  for (auto [asked, want] : cases) EXPECT_EQ(speed_test_stream_count(asked), want) << asked;
}

struct SpeedRig {
  rt::Runtime rt{4, 2};
  std::shared_ptr<testsupport::MemoryConn> sender, receiver;
  transfer::ProgressHandle send_progress = transfer::TransferProgress::create();
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  SpeedRig() {
    auto [a, b] = testsupport::memory_conn_pair();
    sender = a;
    receiver = b;
  }
  ~SpeedRig() { receiver->close(0, "done"); }
};

// The real sender's filler against the receiver, with a stream router alive on the same
// connection (as in a session) and without one.
TEST(SpeedTestReceiver, RealSenderWithAndWithoutALiveRouter) {
  for (bool with_router : {true, false}) {
    SCOPED_TRACE(with_router ? "router alive" : "no router");
    SpeedRig rig;
    const int64_t size = 6 * 1024 * 1024 + 5;
    const uint64_t streams = 4;
    RouterHandle handle;
    if (with_router) handle = rig.rt.block_on(spawn_stream_router(rig.receiver));
    // The window's Cancel of an earlier test left the sender's stop raised.
    if (!with_router) rig.send_progress->speedtest_stop = 1;
    auto payload = std::make_shared<std::string>(core::speed_test_to_json(core::SpeedTest{size, int64_t(streams)}));
    auto sending = rig.rt.spawn(send::run_speed_test(rig.sender, rig.send_progress, *payload));
    RateMeterOptions opt;
    opt.accept_wait = testsupport::kHangBound;  // every stream is expected
    rig.rt.block_on(spawn_rate_meters(size, streams, rig.receiver, rig.progress, handle.router, opt));
    auto sent = rig.rt.block_on(sending.join());
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ(rig.progress->bytes_done.load(), size);  // every filler byte counted, tags included
    EXPECT_EQ(rig.progress->snapshot().sel_bytes_done, size);
    EXPECT_EQ(rig.progress->bytes_total.load(), size);
    EXPECT_GT(rig.progress->speedtest_rate.load(), 0);
    EXPECT_EQ(rig.progress->batch_hidden.load(), 0);
    // Each side numbers its test and marks the number once its rate is in.
    EXPECT_EQ(rig.progress->speedtest_started.load(), 1u);
    EXPECT_EQ(rig.progress->speedtest_finished.load(), 1u);
    EXPECT_EQ(rig.send_progress->speedtest_started.load(), 1u);
    // The sender keeps a rate only for a test that took over 50 ms.
    EXPECT_EQ(rig.send_progress->speedtest_finished.load(), rig.send_progress->speedtest_rate.load() > 0 ? 1u : 0u);
    EXPECT_NE(rig.progress->receive_activity_ms.load(), 0u);
    if (with_router) {
      auto s = handle.router->stats();
      EXPECT_EQ(s.parked, 0u);
      EXPECT_EQ(s.refused, 0u);
      EXPECT_EQ(s.routed, streams);
    }
  }
}

// A sender that opens fewer streams than asked, writes `per_stream` bytes on each and ends them.
rt::Task<void> open_streams(std::shared_ptr<testsupport::MemoryConn> conn, int n, size_t per_stream,
                            std::shared_ptr<std::vector<transport::BiStream>> keep, bool finish) {
  const std::vector<uint8_t> filler(per_stream, 0x5A);
  for (int i = 0; i < n; ++i) {
    auto s = co_await conn->open_bi();
    if (!s) co_return;
    (void)co_await rt::write_all(*s->send, filler);
    if (finish) (void)co_await s->send->finish();
    keep->push_back(std::move(*s));
  }
}

TEST(SpeedTestReceiver, FewerStreamsThanAskedAndNegativeSize) {
  SpeedRig rig;
  auto keep = std::make_shared<std::vector<transport::BiStream>>();
  // Both streams are written (within the pipes' room) and ended before the test starts.
  rig.rt.block_on(open_streams(rig.sender, 2, 200'000, keep, true));
  RateMeterOptions opt;
  opt.accept_wait = 200ms;
  const auto start = std::chrono::steady_clock::now();
  rig.rt.block_on(spawn_rate_meters(-1, 4, rig.receiver, rig.progress, nullptr, opt));
  const double outer = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rig.progress->bytes_done.load(), 400'000);
  EXPECT_EQ(rig.progress->bytes_total.load(), 0);
  // Measured with the two streams; a rate over the whole test is at least bytes / outer time.
  EXPECT_GE(double(rig.progress->speedtest_rate.load()), 400'000 / outer * 0.99);
}

TEST(SpeedTestReceiver, CancelKeepsThePreviousResult) {
  SpeedRig rig;
  rig.progress->speedtest_rate = 12345;
  auto keep = std::make_shared<std::vector<transport::BiStream>>();
  (void)rig.rt.block_on(open_streams(rig.sender, 1, 1000, keep, false));  // stays open
  auto test = rig.rt.spawn(spawn_rate_meters(1 << 20, 1, rig.receiver, rig.progress, nullptr, RateMeterOptions{}));
  ASSERT_TRUE(testsupport::eventually([&] { return rig.progress->bytes_done.load() == 1000; }));
  EXPECT_EQ(rig.progress->snapshot().sel_bytes_done, 1000) << "each byte shown once";
  EXPECT_EQ(rig.progress->batch_hidden.load(), 1);
  rig.progress->speedtest_stop = 1;
  EXPECT_TRUE(rig.rt.block_on(test.join()));
  EXPECT_EQ(rig.progress->speedtest_rate.load(), 12345);
  EXPECT_EQ(rig.progress->batch_hidden.load(), 0);
  EXPECT_EQ(rig.progress->speedtest_started.load(), 1u);
  EXPECT_EQ(rig.progress->speedtest_finished.load(), 0u) << "a cancelled test leaves no result";
}

// The link's usage report, read back from the test signaling server (Node), says "speedtest" as
// transport while a real in-session test runs on the session's progress record, and the link's
// route label before and after.
TEST(SpeedTestReceiver, TheUsageReportSaysSpeedtestWhileATestRuns) {
  testsupport::TempDir dir("speedtest-usage");
  testsupport::ChildProcess server(
      {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"},
      testsupport::output_files(dir.path(), "signal"));
  ASSERT_TRUE(server.wait_out("\n")) << server.transcript();
  const std::string out = server.out();
  ASSERT_EQ(out.rfind("listening ", 0), 0u) << out;
  const auto port = uint16_t(std::stoul(out.substr(10)));
  // The transport of the report's last message, once it says `want`.
  auto says = [&](const std::string& want) {
    std::string last;
    const bool ok = testsupport::eventually([&] {
      auto r = testsupport::http_get("127.0.0.1", port, "/_test/usage-reports");
      if (!r || r->status != 200) return false;
      const auto reports = nlohmann::json::parse(r->body)["reports"];
      if (reports.size() != 1 || reports[0]["messages"].empty()) return false;
      last = reports[0]["messages"].back()["payload"].value("transport", "");
      return last == want;
    });
    EXPECT_TRUE(ok) << "last said " << last << ", not " << want;
    return ok;
  };

  SpeedRig rig;
  session::SessionLink link;
  link.transport = session::kLinkQuic;
  auto report = link_usage_handle(rig.rt.executor(), "ws://127.0.0.1:" + std::to_string(port) + "/ws",
                                  signal::SignalRole::Receiver, link, rig.progress, diag::UsageSharing{},
                                  diag::UsageTiming{20ms, 10ms});
  ASSERT_TRUE(report);
  ASSERT_TRUE(says("quic-direct"));

  auto keep = std::make_shared<std::vector<transport::BiStream>>();
  (void)rig.rt.block_on(open_streams(rig.sender, 1, 1000, keep, false));  // stays open: the test runs on
  auto test = rig.rt.spawn(spawn_rate_meters(1 << 20, 1, rig.receiver, rig.progress, nullptr, RateMeterOptions{}));
  ASSERT_TRUE(testsupport::eventually([&] { return rig.progress->bytes_done.load() == 1000; }));
  EXPECT_TRUE(says("speedtest"));
  rig.progress->speedtest_stop = 1;
  EXPECT_TRUE(rig.rt.block_on(test.join()));
  EXPECT_TRUE(says("quic-direct")) << "the session's own route once the test is over";
  rig.rt.block_on(report->finish());
}

TEST(SpeedTestReceiver, PeakNeedsASpanOfAtLeastTheMinimum) {
  rt::Runtime rt(2, 1);
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  RateMeterOptions opt;
  opt.sample_every = 10ms;
  opt.min_span = 24h;  // no span ever qualifies
  auto sampler = rt.spawn(sample_peak_rate(total, stop, opt));
  for (int i = 0; i < 20; ++i) {
    total->fetch_add(1 << 20);
    rt.block_on(rt::sleep_for(5ms));
  }
  stop->store(true);
  auto peak = rt.block_on(sampler.join());
  ASSERT_TRUE(peak);
  EXPECT_EQ(*peak, 0.0);

  // With a short minimum, growth between samples is rated.
  total->store(0);
  stop->store(false);
  opt.min_span = 1ms;
  auto sampler2 = rt.spawn(sample_peak_rate(total, stop, opt));
  for (int i = 0; i < 20; ++i) {
    total->fetch_add(1 << 20);
    rt.block_on(rt::sleep_for(5ms));
  }
  stop->store(true);
  auto peak2 = rt.block_on(sampler2.join());
  ASSERT_TRUE(peak2);
  EXPECT_GT(*peak2, 0.0);
}

}  // namespace
}  // namespace vorna::recv
