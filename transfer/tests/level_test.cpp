#include "vorna/transfer/level.hpp"

#include <gtest/gtest.h>

#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::transfer {
namespace {

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t S = 1'000'000'000;

// Counters after one 2 s tick: `sent` bytes on the wire in net_ns, `read` bytes read, and
// compression of all of them in compress_ns.
struct Tick {
  uint64_t read, sent, net_ns, compress_ns, read_ns;
};

StageValues add(StageValues v, const Tick& t) {
  v.read_bytes += t.read;
  v.cpu_bytes += t.read;
  v.net_bytes += t.sent;
  v.net_ns += t.net_ns;
  v.compress_ns += t.compress_ns;
  v.read_ns += t.read_ns;
  return v;
}

// Compression is the slow stage (40 MB/s over 2 s fully busy), the wire could do far more.
const Tick kCompressBound{80 * MiB, 40 * MiB, S / 10, 2 * S, S / 100};
// Compression has plenty of headroom and halves the data.
const Tick kHeadroom{80 * MiB, 40 * MiB, 2 * S, S / 10, S / 100};
// Too little sent to judge.
const Tick kTooLittle{80 * MiB, 256 * 1024, S / 10, 2 * S, S / 100};

std::vector<int> run(int setting, int start, const std::vector<Tick>& ticks, uint64_t lanes = 1) {
  LevelController c(setting, start, false);
  StageValues v;
  c.tick(v, 0, lanes);
  std::vector<int> levels;
  for (const auto& t : ticks) {
    v = add(v, t);
    auto l = c.tick(v, 2.0, lanes);
    levels.push_back(l ? *l : 0);
  }
  return levels;
}

TEST(LevelController, Steps) {
  struct Case {
    const char* what;
    int setting, start;
    std::vector<Tick> ticks;
    std::vector<int> want;  // 0: no change at that tick
  };
  std::vector<Tick> down(8, kCompressBound), up(14, kHeadroom);
  std::vector<Case> cases = {
      {"ceiling 1 never moves", 0, 1, {kCompressBound, kHeadroom, kHeadroom}, {0, 0, 0}},
      {"from 19 down, a tick apart at least", 2, 19, down, {15, 0, 12, 0, 9, 0, 6, 0}},
      {"back up to the ceiling", 2, 1, up, {3, 0, 6, 0, 9, 0, 12, 0, 15, 0, 19, 0, 0, 0}},
      {"up stops at the ceiling of 3", 1, 1, {kHeadroom, kHeadroom, kHeadroom, kHeadroom}, {3, 0, 0, 0}},
      {"too little sent decides nothing", 2, 19, {kTooLittle, kTooLittle}, {0, 0}},
      {"start above the ceiling is clamped", 1, 19, {kHeadroom}, {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.setting, c.start, c.ticks), c.want) << c.what;

  // A counter reset between ticks (negative change) is skipped.
  LevelController c(2, 19, false);
  StageValues v = add({}, kCompressBound);
  c.tick(v, 0, 1);
  EXPECT_FALSE(c.tick({}, 2.0, 1).has_value());
  EXPECT_EQ(c.current(), 19);
}

TEST(LevelController, RungsOfTheLadder) {
  struct Case {
    int from, down, up;
  };
  for (Case c : {Case{25, 19, 25}, Case{19, 15, 19}, Case{16, 15, 19}, Case{15, 12, 19}, Case{13, 12, 15},
                 Case{10, 9, 12}, Case{7, 6, 9}, Case{4, 3, 6}, Case{3, 1, 6}, Case{2, 1, 3}, Case{1, 1, 3},
                 Case{0, 0, 1}})
    EXPECT_EQ(std::make_pair(level_step_down(c.from), level_step_up(c.from)), std::make_pair(c.down, c.up))
        << c.from;
}

// The task writes the shared level as the counters move; with lanes 0 it counts one lane.
TEST(LevelController, TaskWritesTheSharedLevel) {
  rt::Runtime rt(2, 2);
  auto p = TransferProgress::create();
  auto shared = std::make_shared<LevelShared>();
  shared->level = 19;
  auto h = rt.spawn(zstd_level_controller(p, shared, 2, std::chrono::milliseconds(1100)));
  // Keep the counters looking compression-bound whatever the real elapsed time.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      p->stage.read_bytes += 64 * MiB;
      p->stage.cpu_bytes += 64 * MiB;
      p->stage.net_bytes += 32 * MiB;
      p->stage.net_ns += S / 100;
      p->stage.compress_ns += 4 * S;
      p->stage.read_ns += S / 100;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool fell = testsupport::eventually([&] { return shared->level.load() == 15; });
  stop = true;
  feeder.join();
  h.abort();
  EXPECT_TRUE(fell);
}

}  // namespace
}  // namespace vorna::transfer
