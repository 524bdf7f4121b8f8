// vorna-transfer end to end: chunks sent as forward-error-corrected datagrams over QUIC
// (VORNA_FEC=1), with the sender's drop hook losing every Nth datagram, and the fallback to
// lanes when FEC is asked for over TLS-over-TCP. FEC chunks bypass the lanes, so the
// sender's wire_bytes (lane payloads) tell which road the chunks took.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

struct FecCase {
  const char* name;
  const char* road;
  const char* drop_every;  // VORNA_TEST_FEC_DROP_EVERY
  const char* overhead;    // VORNA_FEC_OVERHEAD, percent of repair symbols
  bool datagrams;          // the chunks go as datagrams (else over the lanes)
};

class EndToEndFec : public ::testing::TestWithParam<FecCase> {};

// Loss below and above the repair overhead: above it the receiver must ask for more symbols.
TEST_P(EndToEndFec, OutputIdenticalUnderDatagramLoss) {
  const FecCase& c = GetParam();
  auto f = make_fixture(c.road);
  const int64_t size = 3 * 4 * kMiB + 4321;
  const fs::path src = f->dir() / "src" / "fec";
  testsupport::write_bytes(src / "three.bin", testsupport::pattern_bytes(size_t(size), 70));
  testsupport::write_bytes(src / "small.bin", testsupport::pattern_bytes(100000, 71));
  const std::string code = unique_code(std::string("fec-") + c.name);
  const std::vector<std::string> env = {"VORNA_FEC=1", std::string("VORNA_TEST_FEC_DROP_EVERY=") + c.drop_every,
                                        std::string("VORNA_FEC_OVERHEAD=") + c.overhead};
  ChildProcess& send = f->start_sender({src}, code, side({"--compress", "none"}, env));
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", side({}, env));
  expect_clean_run(send, recv, c.road);
  EXPECT_EQ(testsupport::diff_trees(src, f->dir() / "dest" / "fec"), "");
  const auto s = only_stats(send);
  EXPECT_GE(stat(s, "bytes_sent"), size + 100000) << send.out();
  if (c.datagrams)
    EXPECT_EQ(stat(s, "wire_bytes"), 0) << "no chunk went over the lanes:\n" << send.out();
  else
    EXPECT_EQ(stat(s, "wire_bytes"), size + 100000) << "every chunk went over the lanes:\n" << send.out();
}

const FecCase kFecCases[] = {
    {"quic_no_loss_no_repair", "quic", "0", "0", true},
    {"quic_drop_50_overhead_2", "quic", "50", "2", true},
    {"quic_drop_20_overhead_2", "quic", "20", "2", true},
    {"quic_drop_7_overhead_10", "quic", "7", "10", true},
    {"https_falls_back_to_lanes", "https", "7", "2", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EndToEndFec, ::testing::ValuesIn(kFecCases),
                         [](const ::testing::TestParamInfo<FecCase>& i) { return std::string(i.param.name); });

// Every datagram dropped: no symbol of the file ever arrives, and the receiver's silence limit
// (VORNA_CHUNK_TIMEOUT_SECS) ends the file with its text instead of a wait without end.
TEST(EndToEndFecSilence, EveryDatagramDroppedEndsTheFileAtTheSilenceLimit) {
  auto f = make_fixture("quic");
  const fs::path src = f->dir() / "src" / "fec";
  testsupport::write_bytes(src / "lost.bin", testsupport::pattern_bytes(size_t(2 * 4 * kMiB), 72));
  const std::string code = unique_code("fec-drop-every-1");
  const std::vector<std::string> env = {"VORNA_FEC=1", "VORNA_TEST_FEC_DROP_EVERY=1", "VORNA_CHUNK_TIMEOUT_SECS=2"};
  ChildProcess& send = f->start_sender({src}, code, side({"--compress", "none"}, env));
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", side({}, env));
  const auto rc = recv.wait_exit_code();
  ASSERT_TRUE(rc.has_value()) << recv.transcript();
  EXPECT_NE(*rc, 0) << recv.transcript();
  const auto sc = send.wait_exit_code();
  ASSERT_TRUE(sc.has_value()) << send.transcript();
  EXPECT_NE(*sc, 0) << send.transcript();
  const std::string text = "fec: no datagrams for 2s; dropping the data plane";
  EXPECT_NE(recv.err().find("io_error: " + text), std::string::npos) << recv.transcript();
  EXPECT_NE(send.out().find("session-end peer error: io_error " + text), std::string::npos) << send.transcript();
  // Nothing was written, and the limit was not cut short.
  const auto r = only_stats(recv);
  EXPECT_EQ(stat(r, "files"), 0) << recv.out();
  EXPECT_EQ(stat(r, "bytes_done"), 0) << recv.out();
  EXPECT_FALSE(fs::exists(f->dir() / "dest" / "fec" / "lost.bin"));
  ASSERT_TRUE(r.count("seconds")) << recv.out();
  EXPECT_GE(std::stod(r.at("seconds")), 2.0) << recv.out();
}

}  // namespace
}  // namespace vorna::transfertool::e2e
