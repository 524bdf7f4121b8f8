// vorna-transfer end to end: one file of more chunks than a connection's stream cap, asked for
// over 32 data streams, on QUIC and on TLS-over-TCP lanes.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

class EndToEndStreams : public ::testing::TestWithParam<std::string> {};

// Eleven chunks (the last one short) over VORNA_STREAMS=32: more lanes asked for than there
// are chunks in flight at once; every byte arrives once and the file is identical.
TEST_P(EndToEndStreams, ThirtyTwoStreamsCarryAFileOfElevenChunks) {
  auto f = make_fixture(GetParam());
  const uint64_t size = 10 * 4 * kMiB + 4097;
  const fs::path file =
      testsupport::write_bytes(f->dir() / "src" / "random32.bin", testsupport::pattern_bytes(size, 32));
  const std::string code = unique_code("streams32-" + GetParam());
  const TransferSide streams = side({}, {"VORNA_STREAMS=32"});
  ChildProcess& send = f->start_sender({file}, code, streams);
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", streams);
  expect_clean_run(send, recv, GetParam());
  EXPECT_EQ(testsupport::b3sum_hex(f->dir() / "dest" / "random32.bin"), testsupport::b3sum_hex(file));
  const auto s = only_stats(send);
  EXPECT_EQ(stat(s, "bytes_sent"), int64_t(size)) << "nothing sent twice";
  EXPECT_EQ(stat(s, "bytes_done"), int64_t(size));
  EXPECT_EQ(stat(only_stats(recv), "bytes_done"), int64_t(size)) << recv.out();
  EXPECT_EQ(stat(only_stats(recv), "files"), 1);
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndStreams, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
