// Files sent with forward error correction from fec_send_file to fec_receive_file over a QUIC
// connection on loopback, with datagrams discarded on the way; the result is checked with b3sum.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "fec_support.hpp"

namespace vorna::send::fec_test {
namespace {

class FecOverQuic : public transport::quic_test::QuicLoopback {
 protected:
  Outcome transfer(const SourceFile& src, Destination& dst, FecSettings settings, FecDropFilter filter = {},
                   std::chrono::seconds silence = 90s, std::shared_ptr<ChunkReadFailure> read_failure = nullptr) {
    auto p = connect();
    EXPECT_TRUE(p.client && p.server);
    if (!p.client || !p.server) return {};
    auto out = run_value(transfer_task(p, &src, &dst, settings, std::move(filter), silence, std::move(read_failure)), 900s);
    p.client->close(0, "done");
    return out;
  }
};

std::filesystem::path shm_or_tmp() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

TEST_F(FecOverQuic, LargeFileArrivesWholeAtEveryDropRate) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "big.bin", 256ull << 20, 4 << 20, 11);
  for (uint64_t drop : {0, 50, 20, 7}) {
    SCOPED_TRACE("drop every " + std::to_string(drop));
    const auto out_path = dir / ("out-" + std::to_string(drop) + ".bin");
    auto dst = make_destination(out_path, src.manifest);
    auto out = transfer(src, dst, FecSettings{2, drop});
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.paused);
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    // Above the 2 % overhead chunks can only be finished through repairs asked for.
    if (drop == 7) {
      EXPECT_GE(out.nacks->frames, 1u);
    }
    std::filesystem::remove(out_path);
  }
}

// Regressions of the repair rules: a chunk whose datagrams were all lost, and a burst of 100
// symbols lost inside one source block.
TEST_F(FecOverQuic, RecoversAWholeLostChunkAndABurstInOneBlock) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "src.bin", 5 * (4ull << 20) + 12345, 4 << 20, 12);
  struct Case {
    const char* name;
    FecDropFilter filter;
  };
  const Case cases[] = {
      {"chunk 1 lost whole", [](uint64_t c, bool repair, uint64_t) { return c == 1 && !repair; }},
      {"last chunk lost whole", [](uint64_t c, bool repair, uint64_t) { return c == 5 && !repair; }},
      {"symbols 101..200 of chunk 0 lost", [](uint64_t c, bool repair, uint64_t pos) {
         return c == 0 && !repair && pos > 100 && pos <= 200;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto out_path = dir / "out.bin";
    std::filesystem::remove(out_path);
    auto dst = make_destination(out_path, src.manifest);
    auto out = transfer(src, dst, FecSettings{2, 0}, k.filter, 30s);
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    if (std::string_view(k.name).starts_with("symbols")) {
      // Block 0 misses 100 symbols and had 11 spare: the first request is sized for that block
      // (at least its deficit of 91, times 8 blocks), so it is back within a round or two.
      auto asked = out.nacks->of(0);
      ASSERT_FALSE(asked.empty());
      EXPECT_GE(asked.front(), 91u * 8);
      EXPECT_LE(asked.size(), 3u);
    }
  }
}

// Most datagrams lost, repairs included: the receiver asks for more symbols in all than a
// chunk's budget of 2K + 64, the sender keeps serving them, and the file arrives whole.
TEST_F(FecOverQuic, FileArrivesWholeAtSixtyAndSeventyPercentLoss) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "src.bin", 3 * (4ull << 20) + 4321, 4 << 20, 13);
  for (double loss : {0.6, 0.7}) {
    SCOPED_TRACE(std::to_string(int(loss * 100)) + " % loss");
    const auto out_path = dir / "out.bin";
    std::filesystem::remove(out_path);
    auto dst = make_destination(out_path, src.manifest);
    struct Dice {
      std::mutex mu;
      std::mt19937_64 rng;
      uint64_t dropped = 0;
    };
    auto dice = std::make_shared<Dice>();
    dice->rng.seed(uint64_t(loss * 1000));
    FecDropFilter filter = [dice, loss](uint64_t, bool, uint64_t) {
      std::lock_guard lk(dice->mu);
      const bool drop = std::uniform_real_distribution<double>(0, 1)(dice->rng) < loss;
      dice->dropped += drop;
      return drop;
    };
    auto out = transfer(src, dst, FecSettings{2, 0}, filter);
    ASSERT_TRUE(out.sent) << out.sent.error().text;
    EXPECT_FALSE(out.failure) << out.failure->code << " " << out.failure->message;
    EXPECT_EQ(testsupport::b3sum(out_path), src.b3);
    // Each full chunk needs its 4096 symbols through the loss: more than its budget goes out.
    uint64_t asked = 0;
    for (uint32_t n : out.nacks->of(0)) asked += n;
    EXPECT_GT(asked + 4096 + 88, 2u * 4096 + 64) << "chunk 0 was asked for past its budget";
    std::lock_guard lk(dice->mu);
    EXPECT_GT(dice->dropped, 4u * 4096);
  }
}

// A file cut short after it was offered: the send stops on the first chunk it cannot read and
// names it, so that the file is passed over with that reason instead of the session ending.
TEST_F(FecOverQuic, AFileCutShortStopsOnTheChunkItCannotRead) {
  testsupport::TempDir dir("vorna-fec", shm_or_tmp());
  const auto src = make_source(dir / "src.bin", 3 * (4ull << 20) + 100, 4 << 20, 14);
  std::filesystem::resize_file(src.path, (4ull << 20) + 10);
  auto dst = make_destination(dir / "out.bin", src.manifest);
  auto failure = std::make_shared<ChunkReadFailure>();
  auto out = transfer(src, dst, FecSettings{2, 0}, {}, 5s, failure);
  EXPECT_FALSE(out.sent);
  const auto first = failure->first();
  ASSERT_TRUE(first) << (out.sent ? std::string("sent") : out.sent.error().text);
  EXPECT_EQ(first->rfind("chunk ", 0), 0u) << *first;
  EXPECT_NE(first->find("short chunk read"), std::string::npos) << *first;
  EXPECT_NE(*first, "chunk 0: short chunk read") << "chunk 0 is whole";
}

}  // namespace
}  // namespace vorna::send::fec_test
