// vorna-transfer end to end: the receiver pauses (its --pause-at-* options), the session stays
// up while it waits, and a second request finishes the work, on QUIC and on TLS-over-TCP
// lanes: one large file paused part way, and a folder of small files paused among them.
#include <gtest/gtest.h>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

constexpr int64_t kChunk = 4 * kMiB;

class EndToEndPause : public ::testing::TestWithParam<std::string> {};

// Paused at about 40 %: the partial file and its journal stay on disk, the sender keeps the
// session, and the second request moves only the chunks the journal lacks.
TEST_P(EndToEndPause, SingleFilePausedAndAskedAgainSendsOnlyMissingChunks) {
  auto f = make_fixture(GetParam());
  const int64_t size = 10 * kChunk + 777;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "big.bin", testsupport::pattern_bytes(size, 5));
  const std::string code = unique_code("pause-file-" + GetParam());
  // One stream and a rate cap, so chunks settle in order and the pause lands inside the file.
  ChildProcess& send = f->start_sender({file}, code, side({"--rate", "4000000"}, {"VORNA_STREAMS=1"}));
  const fs::path dest = f->dir() / "dest";
  TransferSide receiver = side({"--pause-at-bytes", std::to_string(4 * kChunk)}, {"VORNA_STREAMS=1"});
  receiver.stdin_pipe = true;
  ChildProcess& recv = f->start_receiver(code, dest, receiver);
  ASSERT_TRUE(recv.wait_out("paused 1\n")) << recv.transcript() << send.transcript();

  EXPECT_TRUE(fs::exists(dest / "big.bin.vorna")) << "the partial file is kept";
  const int64_t kept = journal_chunks(dest / "big.bin.vorna-resume");
  EXPECT_GE(kept, 3) << "the journal holds the chunks done before the pause";
  EXPECT_LT(kept, 10);
  EXPECT_FALSE(fs::exists(dest / "big.bin"));
  EXPECT_EQ(send.out().find("session-end"), std::string::npos) << "the sender keeps the session:\n" << send.out();

  recv.send("go on\n");
  ASSERT_TRUE(recv.wait_out("resuming\n")) << recv.transcript();
  expect_clean_run(send, recv, GetParam());
  EXPECT_EQ(testsupport::b3sum_hex(dest / "big.bin"), testsupport::b3sum_hex(file));
  EXPECT_FALSE(fs::exists(dest / "big.bin.vorna-resume"));
  const auto s = only_stats(send);
  EXPECT_EQ(stat(s, "bytes_resumed"), kept * kChunk) << "the journal's chunks are passed over:\n" << send.out();
  // The first pass sent the kept chunks and at most the chunk in flight; the second pass the rest.
  EXPECT_LE(stat(s, "bytes_sent"), size + kChunk) << send.out();
}

// Paused once 300 of 2,000 small files are saved: the files the pause left are asked for
// again and the whole tree arrives, each file once.
TEST_P(EndToEndPause, PauseAmongManySmallFilesThenEverythingArrives) {
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "small";
  std::vector<TreeFile> files;
  for (int i = 0; i < 2000; ++i) files.push_back({"s" + std::to_string(i % 9) + "/" + std::to_string(i), 1 + uint64_t(i) * 131 % 9000});
  write_tree(src, files);
  const std::string code = unique_code("pause-run-" + GetParam());
  ChildProcess& send = f->start_sender({src}, code);
  const fs::path dest = f->dir() / "dest";
  TransferSide receiver = side({"--pause-at-files", "300"});
  receiver.stdin_pipe = true;
  ChildProcess& recv = f->start_receiver(code, dest, receiver);
  ASSERT_TRUE(recv.wait_out("paused ")) << recv.transcript() << send.transcript();
  EXPECT_EQ(send.out().find("session-end"), std::string::npos) << send.out();
  recv.send("go on\n");
  expect_clean_run(send, recv, GetParam());
  EXPECT_EQ(testsupport::diff_trees(src, dest / "small"), "");
  EXPECT_EQ(stat(only_stats(recv), "files"), int64_t(files.size())) << recv.out();
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndPause, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
