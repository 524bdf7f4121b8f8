// vorna-transfer end to end: a folder of many small files and the two files at the edge of a
// pipelined run, with runs on and with them switched off by VORNA_PIPELINE=0, on QUIC and on
// TLS-over-TCP lanes.
#include <gtest/gtest.h>

#include <tuple>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

constexpr int kSmallFiles = 2000;
constexpr uint64_t kRunEdge = 1'048'576;  // the largest file a run carries

class EndToEndRuns : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

// Every small file and the file of exactly 1 MiB go in runs (one chunk, at most 1 MiB), the
// file one byte larger goes on its own; with runs off nothing is announced in a run. The
// tree arrives whole either way.
TEST_P(EndToEndRuns, SmallFilesInRunsAndTheEdgeFileOnItsOwn) {
  const auto& [road, runs] = GetParam();
  auto f = make_fixture(road);
  const fs::path src = f->dir() / "src" / "many";
  std::vector<TreeFile> files;
  for (int i = 0; i < kSmallFiles; ++i)
    files.push_back({"d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".bin", uint64_t(i) * 7919 % 65537});
  files.push_back({"edge/exact.bin", kRunEdge});
  files.push_back({"edge/over.bin", kRunEdge + 1});
  write_tree(src, files);

  const std::string code = unique_code(std::string("runs-") + (runs ? "on-" : "off-") + road);
  TransferSide sender;
  TransferSide receiver;
  if (!runs) sender.env.push_back("VORNA_PIPELINE=0");
  ChildProcess& send = f->start_sender({src}, code, sender);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest, receiver);
  expect_clean_run(send, recv, road);
  EXPECT_EQ(testsupport::diff_trees(src, dest / "many"), "");
  for (const char* edge : {"edge/exact.bin", "edge/over.bin"})
    EXPECT_EQ(testsupport::b3sum_hex(dest / "many" / edge), testsupport::b3sum_hex(src / edge)) << edge;

  EXPECT_EQ(stat(only_stats(recv), "files"), int64_t(files.size())) << recv.out();
  const auto s = only_stats(send);
  int64_t total = 0;
  for (const auto& t : files) total += int64_t(t.size);
  EXPECT_EQ(stat(s, "bytes_sent"), total) << "each file sent once:\n" << send.out();
  if (!runs) {
    EXPECT_EQ(stat(s, "run_files"), 0) << send.out();
    return;
  }
  EXPECT_EQ(stat(s, "run_files"), int64_t(kSmallFiles + 1)) << send.out();
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndRuns,
                         ::testing::Combine(::testing::Values("quic", "https"), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, bool>>& i) {
                           return std::get<0>(i.param) + (std::get<1>(i.param) ? "_runs" : "_no_runs");
                         });

}  // namespace
}  // namespace vorna::transfertool::e2e
