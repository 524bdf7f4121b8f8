// The receiver's repair requests against the sender's repair bookkeeping over a simulated link:
// a loss pattern, a delay for asked-for repairs, the test's clock. A block counts as decoded
// once it holds K_b symbols; the symbols taken by blocks still decoding must never pass the
// chunk's budget (2K + 64), which fails the file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "vorna/fec/chunk.hpp"
#include "vorna/recv/fec_asks.hpp"
#include "vorna/send/fec_send.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using Clock = FecChunkAsks::Clock;

struct Link {
  std::chrono::milliseconds repair_delay;  // from an ask to its repairs' arrival
  std::chrono::milliseconds rtt;           // what the connection reports
  // Whether the n-th datagram on the link (from 0), for block b, is lost.
  std::function<bool(uint64_t n, uint32_t b)> lost;
};

struct Outcome {
  bool decoded = false;
  bool exhausted = false;
  uint64_t most_taken = 0;  // symbols taken by blocks still decoding, at the end
  uint64_t sent = 0;           // datagrams the sender put on the link
  int asks = 0;
};

// One chunk of `length` bytes: its up-front batch (all sources, ceil(R / Z) repairs per
// block), then ticks of 300 ms until it decodes, the budget runs out or 120 s pass.
Outcome simulate(uint64_t length, uint32_t up_front_repairs, const Link& link) {
  const auto params = fec::fec_chunk_params(length);
  const uint32_t z = params.blocks;
  const auto tick = 300ms;
  send::FecRepairOffsets offsets;
  FecChunkAsks asks(params.symbols, z);
  FecRepairDelay delay;
  std::vector<uint32_t> have(z, 0);
  uint64_t received = 0, taken = 0, n = 0;
  Outcome out;
  // Arrival times of the datagrams on the link, with their block.
  std::multimap<Clock::duration, uint32_t> arriving;
  auto put = [&](Clock::duration at, uint32_t b) {
    ++out.sent;
    if (!link.lost(n++, b)) arriving.emplace(at, b);
  };
  const uint32_t per_block = (up_front_repairs + z - 1) / z;
  for (uint32_t b = 0; b < z; ++b)
    for (uint32_t i = 0; i < params.layout[b].symbols + per_block; ++i) put(link.rtt / 2, b);
  offsets.sent(0, up_front_repairs);

  auto done = [&] {
    for (uint32_t b = 0; b < z; ++b)
      if (have[b] < params.layout[b].symbols) return false;
    return true;
  };
  const Clock::time_point t0{};
  for (auto now = tick; now <= 120s; now += tick) {
    while (!arriving.empty() && arriving.begin()->first <= now) {
      const uint32_t b = arriving.begin()->second;
      if (have[b] < params.layout[b].symbols) ++taken;
      ++have[b];
      ++received;
      arriving.erase(arriving.begin());
    }
    out.most_taken = taken;
    if (taken > fec_symbol_budget(params.symbols)) return out;  // the receiver fails the file here
    if (done()) {
      out.decoded = true;
      return out;
    }
    uint32_t worst = 0;
    for (uint32_t b = 0; b < z; ++b)
      if (have[b] < params.layout[b].symbols)
        worst = std::max<uint32_t>(worst, params.layout[b].symbols + 2 - std::min(have[b], params.layout[b].symbols + 2));
    const auto wait = delay.wait(tick, link.rtt);
    const auto ask = asks.at_tick(t0 + now, wait, uint32_t(received), worst);
    if (ask.answered_after) delay.observe(*ask.answered_after);
    if (ask.exhausted) {
      out.exhausted = true;
      return out;
    }
    if (ask.symbols == 0) continue;
    ++out.asks;
    auto span = offsets.reserve(0, ask.symbols, params);
    if (!span) continue;
    for (uint32_t b = 0; b < z; ++b)
      for (uint32_t i = 0; i < (span->count + z - 1) / z; ++i) put(now + link.repair_delay, b);
  }
  return out;
}

std::function<bool(uint64_t, uint32_t)> random_loss(double p, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng, p](uint64_t, uint32_t) { return std::uniform_real_distribution<double>(0, 1)(*rng) < p; };
}

// The first `count` datagrams of block b are lost on top of `p`.
std::function<bool(uint64_t, uint32_t)> burst_in_block(uint32_t block, uint32_t count, double p, unsigned seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  auto left = std::make_shared<uint32_t>(count);
  return [=](uint64_t, uint32_t b) {
    if (b == block && *left > 0) {
      --*left;
      return true;
    }
    return std::uniform_real_distribution<double>(0, 1)(*rng) < p;
  };
}

TEST(FecAsksOverALink, StaysWithinTheSymbolBudgetUnderEveryLossPattern) {
  constexpr uint64_t k4MiB = 4 << 20;
  struct Case {
    const char* name;
    uint64_t length;
    Link link;
    bool decodes;
    int max_asks;
  };
  const Case cases[] = {
      {"2 % random, 40 ms", k4MiB, {40ms, 40ms, random_loss(0.02, 1)}, true, 2},
      {"5 % random, 40 ms", k4MiB, {40ms, 40ms, random_loss(0.05, 2)}, true, 2},
      {"20 % random", k4MiB, {40ms, 40ms, random_loss(0.20, 3)}, true, 4},
      {"400 lost in one block", k4MiB, {40ms, 40ms, burst_in_block(3, 400, 0.02, 4)}, true, 3},
      // Repairs queued far behind what the round trip shows: asking again while they wait
      // is what once passed the budget.
      {"repairs 2 s late, 2 %", k4MiB, {2000ms, 40ms, random_loss(0.02, 5)}, true, 4},
      {"repairs 2 s late, 400 lost in one block", k4MiB, {2000ms, 40ms, burst_in_block(3, 400, 0.02, 6)}, true, 3},
      {"repairs 6 s late, 5 %", k4MiB, {6000ms, 40ms, random_loss(0.05, 7)}, true, 6},
      {"1 MiB chunk, 3 s late, 500 lost in one block", 1 << 20, {3000ms, 40ms, burst_in_block(0, 500, 0.02, 8)}, true, 3},
      {"1 MiB chunk, 30 % random", 1 << 20, {40ms, 40ms, random_loss(0.30, 9)}, true, 6},
      // More lost than the budget can make up: the chunk ends, within the budget.
      {"70 % random", k4MiB, {40ms, 40ms, random_loss(0.70, 10)}, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = fec::fec_chunk_params(c.length);
    const uint32_t r = send::fec_repair_count(2, c.length);
    const auto out = simulate(c.length, r, c.link);
    const uint64_t budget = fec_symbol_budget(params.symbols);
    EXPECT_LE(out.most_taken, budget);
    EXPECT_EQ(out.decoded, c.decodes) << out.most_taken << " taken after " << out.asks << " asks";
    EXPECT_EQ(out.exhausted, !c.decodes);
    EXPECT_LE(out.asks, c.max_asks);
  }
}

TEST(FecChunkAsks, AsksOncePerWaitAndNeverPastTheBudget) {
  // A 4 MiB chunk: K = 4096, Z = 8, budget 8256.
  const Clock::time_point t{};
  FecChunkAsks a(4096, 8);
  EXPECT_EQ(a.at_tick(t, 300ms, 4000, 30).symbols, 0u) << "first sight: not stalled";
  auto first = a.at_tick(t + 300ms, 300ms, 4000, 30);
  EXPECT_EQ(first.symbols, 240u) << "the most starved block's 30, for each of 8 blocks";
  EXPECT_EQ(a.in_flight(), 240u);
  EXPECT_EQ(a.at_tick(t + 600ms - 1ns, 300ms, 4000, 30).symbols, 0u) << "in flight";
  // Nothing came by the time it was due: asked again, and the next wait is twice as long.
  EXPECT_EQ(a.at_tick(t + 600ms, 300ms, 4000, 30).symbols, 240u);
  EXPECT_EQ(a.at_tick(t + 1100ms, 300ms, 4000, 30).symbols, 0u);
  // Half of it comes: the arrival time is reported, the ask stays in flight until due.
  auto half = a.at_tick(t + 1150ms, 300ms, 4120, 15);
  ASSERT_TRUE(half.answered_after);
  EXPECT_EQ(*half.answered_after, 550ms);
  EXPECT_EQ(half.symbols, 0u);
  // The rest comes: what is still short is asked for at once.
  auto rest = a.at_tick(t + 1200ms, 300ms, 4240, 2);
  EXPECT_EQ(rest.symbols, 16u);
  EXPECT_FALSE(rest.answered_after) << "reported once per ask";

  // Near the budget an ask shrinks to whole symbols per block; once what was asked for fills
  // the budget (whether it came or not), the chunk is exhausted.
  FecChunkAsks b(4096, 8);
  (void)b.at_tick(t, 300ms, 8200, 20);
  auto near = b.at_tick(t + 300ms, 300ms, 8200, 20);
  EXPECT_EQ(near.symbols, 56u) << "7 per block fit in the 56 left";
  (void)b.at_tick(t + 900ms, 300ms, 8250, 3);
  auto full = b.at_tick(t + 1200ms, 300ms, 8250, 3);
  EXPECT_EQ(full.symbols, 0u);
  EXPECT_FALSE(full.exhausted) << "what was asked for may still come";
  EXPECT_FALSE(b.at_tick(t + 1200ms + 30s - 1ns, 300ms, 8250, 3).exhausted);
  // A symbol still comes: the longest wait starts again at the next stalled tick.
  EXPECT_FALSE(b.at_tick(t + 1200ms + 30s, 300ms, 8251, 3).exhausted);
  EXPECT_FALSE(b.at_tick(t + 1500ms + 30s, 300ms, 8251, 3).exhausted);
  EXPECT_FALSE(b.at_tick(t + 1500ms + 60s - 1ns, 300ms, 8251, 3).exhausted);
  auto gone = b.at_tick(t + 1500ms + 60s, 300ms, 8251, 3);
  EXPECT_EQ(gone.symbols, 0u);
  EXPECT_TRUE(gone.exhausted);
  EXPECT_EQ(gone.total, 8256u + 24) << "what was sent and an ask of 3 per block";

  // With a learnt wait of 3 s the longest wait is 16 of them, 48 s.
  FecChunkAsks slow(1, 1);
  (void)slow.at_tick(t, 3s, 66, 3);
  EXPECT_FALSE(slow.at_tick(t + 3s, 3s, 66, 3).exhausted);
  EXPECT_FALSE(slow.at_tick(t + 51s - 1ns, 3s, 66, 3).exhausted);
  EXPECT_TRUE(slow.at_tick(t + 51s, 3s, 66, 3).exhausted);

  // A one-symbol chunk asks for at least 4.
  FecChunkAsks one(1, 1);
  (void)one.at_tick(t, 300ms, 1, 0);
  EXPECT_EQ(one.at_tick(t + 300ms, 300ms, 1, 0).symbols, 4u);
}

TEST(FecRepairDelay, WaitsATickMoreThanTheSlowestAnswer) {
  FecRepairDelay d;
  EXPECT_EQ(d.wait(300ms, 40ms), 300ms);
  EXPECT_EQ(d.wait(300ms, 200ms), 400ms);
  d.observe(2100ms);
  EXPECT_EQ(d.wait(300ms, 40ms), 2400ms);
  d.observe(300ms);
  EXPECT_LT(d.wait(300ms, 40ms), 2400ms) << "quicker answers bring it down";
  EXPECT_GT(d.wait(300ms, 40ms), 2000ms) << "slowly";
}

}  // namespace
}  // namespace vorna::recv
