// The Nubra page's speed test: the gauge maximum, the phase and age texts, the HTTP mode
// choice, and one run against the Nubra test server that is stored, shown and forgotten.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "fixture.hpp"
#include "vorna/app/screens/cloud_speedtest.hpp"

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

TEST(CloudSpeedtest, RunIsStoredShownAndForgotten) {
  cloud::test::NubraServer srv({"--plain"});
  AppFixture f;
  CloudSpeedtestState& st = f.app->cloud_speedtest;
  st.client_factory = [&srv](const std::string&) { return srv.client(); };
  cloud_speedtest_step(*f.app);
  EXPECT_FALSE(st.stored);
  start_cloud_speedtest(*f.app);
  EXPECT_TRUE(st.open);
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
  ASSERT_TRUE(st.stored);
  EXPECT_EQ(st.stored->parallel, 4u);
  forget_cloud_speedtest(*f.app);
  cloud_speedtest_step(*f.app);
  EXPECT_FALSE(st.stored);
  close_cloud_speedtest(*f.app);
  EXPECT_FALSE(st.open);
}

}  // namespace
}  // namespace vorna::app
