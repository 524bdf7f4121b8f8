// vorna-transfer end to end: the sender's rate cap on the lanes and on pipelined runs, and the
// in-session speed test, on QUIC and on TLS-over-TCP lanes.
#include <gtest/gtest.h>

#include <tuple>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

constexpr int64_t kCap = 2 * kMiB;  // bytes per second

struct Load {
  const char* name;
  int files;      // of size bytes each
  int64_t size;
};

class EndToEndRateCap : public ::testing::TestWithParam<std::tuple<std::string, Load>> {};

// A token bucket of one second's worth cannot pass S bytes in less than S / cap - 1 seconds,
// however fast the machine: the sender's own stats show it took at least that long (a slower
// machine only makes it longer), and the output is whole.
TEST_P(EndToEndRateCap, CapHoldsTheSenderBackAndEverythingArrives) {
  const auto& [road, load] = GetParam();
  auto f = make_fixture(road);
  const fs::path src = f->dir() / "src" / "capped";
  std::vector<TreeFile> files;
  for (int i = 0; i < load.files; ++i) files.push_back({"f" + std::to_string(i), uint64_t(load.size)});
  write_tree(src, files);
  const int64_t total = int64_t(load.files) * load.size;
  const std::string code = unique_code(std::string("cap-") + load.name + "-" + road);
  ChildProcess& send = f->start_sender({src}, code, side({"--rate", std::to_string(kCap), "--compress", "none"}));
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest");
  expect_clean_run(send, recv, road);
  EXPECT_EQ(testsupport::diff_trees(src, f->dir() / "dest" / "capped"), "");
  const auto s = only_stats(send);
  EXPECT_EQ(stat(s, "bytes_sent"), total) << send.out();
  const double seconds = std::stod(s.at("seconds"));
  const double floor = double(total) / double(kCap) - 1.0;
  EXPECT_GE(seconds, floor * 0.98) << "the cap of " << kCap << " B/s was not applied:\n" << send.out();
}

const Load kLoads[] = {{"lanes", 1, 12 * int64_t(kMiB) + 3}, {"runs", 600, 20000}};

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndRateCap,
                         ::testing::Combine(::testing::Values("quic", "https"), ::testing::ValuesIn(kLoads)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Load>>& i) {
                           return std::get<0>(i.param) + "_" + std::get<1>(i.param).name;
                         });

class EndToEndSpeedTest : public ::testing::TestWithParam<std::string> {};

// The receiver measures the connection before it asks for the file: a rate is stored on
// both sides, nothing lands in the destination from the test, and the file is sent once.
TEST_P(EndToEndSpeedTest, RateStoredAndNoFileStateTouched) {
  auto f = make_fixture(GetParam());
  const int64_t size = 5 * kMiB + 1;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "after.bin", testsupport::pattern_bytes(size, 16));
  const std::string code = unique_code("speedtest-" + GetParam());
  ChildProcess& send = f->start_sender({file}, code);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest, side({"--speed-test"}));
  expect_clean_run(send, recv, GetParam());
  EXPECT_NE(recv.out().find("\nspeedtest "), std::string::npos) << recv.out();
  EXPECT_GT(stat(only_stats(recv), "speedtest_bps"), 0) << recv.out();
  EXPECT_GT(stat(only_stats(send), "speedtest_bps"), 0) << send.out();
  EXPECT_EQ(testsupport::b3sum_hex(dest / "after.bin"), testsupport::b3sum_hex(file));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dest)) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "after.bin");
  }
  EXPECT_EQ(entries, 1u);
  // The file went once over the lanes; the session's bytes are the file and the 128 MiB test.
  EXPECT_EQ(stat(only_stats(send), "wire_bytes"), size) << send.out();
  EXPECT_EQ(stat(only_stats(send), "bytes_sent"), size + 128 * int64_t(kMiB)) << send.out();
  EXPECT_EQ(stat(only_stats(recv), "files"), 1) << recv.out();
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndSpeedTest, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
