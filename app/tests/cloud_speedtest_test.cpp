// The Nubra page's speed test: the gauge maximum, the phase and age texts, the HTTP mode
// choice, and the page's run against the Nubra test server that is stored, shown and forgotten.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "fixture.hpp"
#include "vorna/app/screens/cloud_speedtest.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/state.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;

TEST(CloudSpeedtest, GaugeMaximum) {
  struct Case {
    double up, down;
    std::optional<double> quic;
    RateUnit unit;
    float want;
  } cases[] = {
      {120e6, 0, std::nullopt, RateUnit::Bytes, 1000},  {120e6, 0, std::nullopt, RateUnit::Bits, 1000},
      {130e6, 0, std::nullopt, RateUnit::Bits, 10000},  {0, 0, 2e9, RateUnit::Bits, 100000},
      {0, 0, std::nan(""), RateUnit::Bits, 1000},       {0, 13e9, std::nullopt, RateUnit::Bits, 1000000},
      {0, 0, std::nullopt, RateUnit::Bytes, 1000},
  };
  for (const auto& c : cases) {
    cloud::SpeedtestRecord r;
    r.parallel_up_bps = c.up;
    r.parallel_down_bps = c.down;
    r.quic_up_bps = c.quic;
    EXPECT_EQ(speedtest_axis_max(r, c.unit), c.want) << c.up << " " << c.down;
  }
}

TEST(CloudSpeedtest, Texts) {
  const int64_t now = 1'700'000'000;
  struct Ago {
    int64_t at;
    std::string want;
  } ago[] = {{0, "earlier"}, {now - 59 * 60, "just now"}, {now + 100, "just now"},
             {now - 2 * 3600, "2 h ago"}, {now - 25 * 3600, "1 days ago"}};
  for (const auto& a : ago) EXPECT_EQ(speedtest_ago_text(a.at, now), a.want) << a.at;
  struct Phase {
    const char* slot;
    std::string want;
  } phases[] = {{"upn", "Measuring upload \u2014 4 parallel streams\u2026"},
                {"dn1", "Measuring download \u2014 1 stream\u2026"},
                {"", "testing\u2026"},
                {"what", "testing\u2026"}};
  for (const auto& p : phases) EXPECT_EQ(speedtest_phase_text(p.slot), p.want);
  cloud::SpeedtestRecord r;
  r.parallel = 0;
  r.at = now - 10;
  const std::string line = stored_speedtest_text(r, now);
  EXPECT_NE(line.find("over HTTPS"), std::string::npos) << line;
  EXPECT_NE(line.find(", 1\u00D7 "), std::string::npos) << "parallel 0 shows as 1: " << line;
  EXPECT_NE(line.find("QUIC not measured"), std::string::npos) << line;
  EXPECT_EQ(http_mode_change(kHttpModeUnset, 2), std::nullopt);
  EXPECT_EQ(http_mode_change(0, 0), std::nullopt);
  EXPECT_EQ(http_mode_change(kHttpModeUnset, 0), uint8_t{0});
}

// The page's Speedtest runs the one probe on the page's client (its token and HTTP mode), the
// page's stored measurement becomes that run's, and Forget drops it.
TEST(CloudSpeedtest, ThePagesRunUsesItsClientAndStoresItsMeasurement) {
  cloud::test::NubraServer srv;
  testsupport::ScopedEnv base{"VORNA_CLOUD_URL", srv.base()};
  AppFixture f;
  CloudPageState& page = f.app->cloud_tab;
  page.client_options = cloud::CloudClientOptions{cloud::test::fixed_token(cloud::test::kToken), srv.ca_file()};
  page.http_mode = 1;  // HTTP/2
  f.app->account->with([](AccountState& a) {
    a.user = "alice";
    ++a.generation;
  });
  apply_cloud_results(*f.app);
  EXPECT_FALSE(page.stored_record);
  const uint64_t seq = srv.last_seq();
  ASSERT_FALSE(apply_cloud_action(*f.app, ca::RunSpeedtest{}));
  CloudSpeedtestState& st = f.app->cloud_speedtest;
  EXPECT_TRUE(st.open);
  EXPECT_TRUE(st.running);
  {
    // While it runs the page keeps asking for frames, so its phases show as they come.
    std::lock_guard lk(f.repaint->mu);
    f.repaint->delays.clear();
  }
  page.status_loaded = true;  // nothing else of the page is busy
  cloud_frame_begin(*f.app);
  {
    std::lock_guard lk(f.repaint->mu);
    EXPECT_FALSE(f.repaint->delays.empty()) << "no repaint asked for while the speed test runs";
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (st.running && std::chrono::steady_clock::now() < end) {
    cloud_speedtest_step(*f.app);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(st.running);
  ASSERT_TRUE(st.result) << st.error.value_or("");
  EXPECT_EQ(st.result->parallel, 4u);
  EXPECT_GT(st.result->parallel_up_bps, 0);
  EXPECT_GT(st.result->single_down_bps, 0);
  EXPECT_FALSE(read_speedtest_phase(*st.phase).empty()) << "the probe reported its phases";
  int requests = 0;
  for (const auto& e : srv.log_since(seq)) {
    if (e.value("kind", "") != "nubra") continue;
    ++requests;
    EXPECT_EQ(e["httpVersion"], "2.0") << e.dump();
    EXPECT_EQ(e["headers"].value("authorization", ""), std::string("Bearer ") + cloud::test::kToken) << e.dump();
  }
  EXPECT_GT(requests, 8);

  // The page's Advanced line shows the stored run; Forget drops it.
  apply_cloud_results(*f.app);
  ASSERT_TRUE(page.stored_record);
  EXPECT_EQ(page.stored_record->parallel, 4u);
  EXPECT_EQ(page.stored_record->parallel_up_bps, st.result->parallel_up_bps);
  ASSERT_FALSE(apply_cloud_action(*f.app, ca::ForgetSpeedtest{}));
  apply_cloud_results(*f.app);
  EXPECT_FALSE(page.stored_record);
  close_cloud_speedtest(*f.app);
  EXPECT_FALSE(st.open);
}

}  // namespace
}  // namespace vorna::app
