// vorna-transfer end to end: one sender serving two receivers that join the same code, on
// QUIC and on TLS-over-TCP lanes.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

class EndToEndFanOut : public ::testing::TestWithParam<std::string> {};

// Both receivers are waiting before the first is served; each gets the whole tree, and the
// sender ends one session per receiver, each with its own figures.
TEST_P(EndToEndFanOut, TwoReceiversOnOneCodeBothComplete) {
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "shared";
  const std::vector<TreeFile> files = {{"a.bin", 5 * kMiB + 3}, {"sub/b.bin", 70000}, {"sub/deeper/c.bin", 1}};
  write_tree(src, files);
  int64_t total = 0;
  for (const auto& t : files) total += int64_t(t.size);

  const std::string code = unique_code("fanout-" + GetParam());
  ChildProcess& send = f->start_sender({src}, code, side({"--sessions", "2"}));
  const fs::path dest1 = f->dir() / "dest-1", dest2 = f->dir() / "dest-2";
  ChildProcess& r1 = f->start_receiver(code, dest1, {}, "recv-1");
  ChildProcess& r2 = f->start_receiver(code, dest2, {}, "recv-2");
  for (ChildProcess* r : {&r1, &r2}) {
    ASSERT_EQ(r->wait_exit_code(), 0) << r->transcript() << send.transcript();
    EXPECT_NE(r->out().find("\ndone\n"), std::string::npos) << r->out();
    EXPECT_NE(r->out().find("route " + direct_route(GetParam())), std::string::npos) << r->out();
    EXPECT_EQ(stat(only_stats(*r), "files"), int64_t(files.size())) << r->out();
  }
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::diff_trees(src, dest1 / "shared"), "");
  EXPECT_EQ(testsupport::diff_trees(src, dest2 / "shared"), "");

  const std::string so = send.out();
  size_t ends = 0;
  for (size_t at = so.find("session-end ok\n"); at != std::string::npos; at = so.find("session-end ok\n", at + 1))
    ++ends;
  EXPECT_EQ(ends, 2u) << so;
  const auto st = testsupport::stats_lines(so);
  ASSERT_EQ(st.size(), 2u) << so;
  for (const auto& s : st) {
    EXPECT_EQ(stat(s, "bytes_sent"), total) << "one record per receiver:\n" << so;
    EXPECT_EQ(stat(s, "files"), int64_t(files.size())) << so;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndFanOut, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
