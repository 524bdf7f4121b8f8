// The receiver's repair requests against the sender's repair bookkeeping over a simulated link:
// a loss pattern, a delay for asked-for repairs, the test's clock. A block counts as decoded
// once it holds K_b symbols; the symbols taken by blocks still decoding must never pass the
// chunk's budget (2K + 64), which fails the file, however much more was asked for and sent.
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
  // The sender's first batch goes out block by block with this pause before each block after
  // the first (a sender starved of processor time).
  std::chrono::milliseconds block_pause{0};
};

struct Outcome {
  bool decoded = false;
  uint64_t most_taken = 0;  // symbols taken by blocks still decoding, at the end
  uint64_t sent = 0;        // datagrams the sender put on the link
  int asks = 0;
  Clock::duration took{};  // until the chunk decoded
};

// One chunk of `length` bytes: its up-front batch (all sources, ceil(R / Z) repairs per
// block), then ticks of 300 ms until it decodes, the budget is passed or 120 s pass.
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
    for (uint32_t i = 0; i < params.layout[b].symbols + per_block; ++i) put(link.rtt / 2 + b * link.block_pause, b);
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
      out.took = now;
      return out;
    }
    uint32_t worst = 0;
    for (uint32_t b = 0; b < z; ++b)
      if (have[b] < params.layout[b].symbols)
        worst = std::max<uint32_t>(worst, params.layout[b].symbols + 2 - std::min(have[b], params.layout[b].symbols + 2));
    const auto ask = asks.at_tick(t0 + now, delay.wait(tick, link.rtt), uint32_t(received), worst);
    if (ask.answered_after) delay.observe(*ask.answered_after);
    if (ask.symbols == 0) continue;
    ++out.asks;
    auto span = offsets.reserve(0, ask.symbols, params);
    if (!span) continue;
    for (uint32_t b = 0; b < z; ++b)
      for (uint32_t i = 0; i < (span->count + z - 1) / z; ++i) put(now + link.repair_delay, b);
  }
  return out;
}

std::function<bool(uint64_t, uint32_t)> every_nth(uint64_t n) {
  return [n](uint64_t i, uint32_t) { return (i + 1) % n == 0; };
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

TEST(FecAsksOverALink, DecodesWithinTheSymbolBudgetUnderEveryLossPattern) {
  constexpr uint64_t k4MiB = 4 << 20;
  struct Case {
    const char* name;
    uint64_t length;
    Link link;
    int max_asks;  // 0: not bounded here
    uint32_t overhead = 2;  // percent of repairs sent up front
  };
  const Case cases[] = {
      {"2 % random, 40 ms", k4MiB, {40ms, 40ms, random_loss(0.02, 1)}, 2},
      {"5 % random, 40 ms", k4MiB, {40ms, 40ms, random_loss(0.05, 2)}, 2},
      {"20 % random", k4MiB, {40ms, 40ms, random_loss(0.20, 3)}, 4},
      {"400 lost in one block", k4MiB, {40ms, 40ms, burst_in_block(3, 400, 0.02, 4)}, 3},
      // Repairs queued far behind what the round trip shows: what is on its way is not asked
      // for at every tick again.
      {"repairs 2 s late, 2 %", k4MiB, {2000ms, 40ms, random_loss(0.02, 5)}, 4},
      {"repairs 2 s late, 400 lost in one block", k4MiB, {2000ms, 40ms, burst_in_block(3, 400, 0.02, 6)}, 4},
      {"repairs 6 s late, 5 %", k4MiB, {6000ms, 40ms, random_loss(0.05, 7)}, 6},
      {"1 MiB chunk, 3 s late, 500 lost in one block", 1 << 20, {3000ms, 40ms, burst_in_block(0, 500, 0.02, 8)}, 4},
      {"1 MiB chunk, 30 % random", 1 << 20, {40ms, 40ms, random_loss(0.30, 9)}, 0},
      // Far more lost than the up-front repairs make up: more symbols are asked for in all
      // than the budget, and the chunk decodes.
      {"60 % random", k4MiB, {40ms, 40ms, random_loss(0.60, 10)}, 0},
      {"70 % random", k4MiB, {40ms, 40ms, random_loss(0.70, 11)}, 0},
      {"70 % random, repairs 1 s late", k4MiB, {1000ms, 40ms, random_loss(0.70, 12)}, 0},
      {"70 % random, 1 MiB chunk", 1 << 20, {40ms, 40ms, random_loss(0.70, 13)}, 0},
      // Every 7th lost against 10 % sent up front, the sender pausing 700 ms between blocks: the
      // blocks still to come look stalled and are asked for during the pauses; once the rest
      // has come the chunk is still asked for and decodes.
      {"1 in 7 lost, 10 %, sender pausing between blocks", k4MiB, {40ms, 40ms, every_nth(7), 700ms}, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = fec::fec_chunk_params(c.length);
    const uint32_t r = send::fec_repair_count(c.overhead, c.length);
    const auto out = simulate(c.length, r, c.link);
    const uint64_t budget = fec_symbol_budget(params.symbols);
    EXPECT_LE(out.most_taken, budget);
    EXPECT_TRUE(out.decoded) << out.most_taken << " taken after " << out.asks << " asks";
    if (c.max_asks != 0) {
      EXPECT_LE(out.asks, c.max_asks);
    }
  }
  // Many seeds at the two heavy loss rates: every chunk decodes, in well under the 90 s of
  // silence a receiver allows.
  for (double loss : {0.6, 0.7}) {
    for (unsigned seed = 100; seed < 120; ++seed) {
      SCOPED_TRACE(std::to_string(loss) + " loss, seed " + std::to_string(seed));
      const auto out = simulate(k4MiB, send::fec_repair_count(2, k4MiB), {40ms, 40ms, random_loss(loss, seed)});
      EXPECT_TRUE(out.decoded) << out.most_taken << " taken after " << out.asks << " asks";
      EXPECT_LE(out.most_taken, fec_symbol_budget(4096));
      EXPECT_GT(out.sent, fec_symbol_budget(4096)) << "more was sent than a receiver takes";
      EXPECT_LT(out.took, 60s);
    }
  }
}

TEST(FecChunkAsks, AsksAStalledChunkOnceItsLastAskIsNoLongerAwaited) {
  // A 4 MiB chunk: K = 4096, Z = 8.
  const Clock::time_point t{};
  FecChunkAsks a(4096, 8);
  EXPECT_EQ(a.at_tick(t, 300ms, 4000, 5).symbols, 0u) << "first sight: not stalled";
  EXPECT_EQ(a.at_tick(t + 300ms, 300ms, 4000, 5).symbols, 98u) << "K + 2 - received";
  EXPECT_EQ(a.in_flight(), 104u) << "13 for each of the 8 blocks";
  EXPECT_EQ(a.at_tick(t + 600ms - 1ns, 300ms, 4000, 5).symbols, 0u) << "its repairs may still come";
  // Nothing came by the time it was due: asked again, and the next wait is twice as long.
  EXPECT_EQ(a.at_tick(t + 600ms, 300ms, 4000, 5).symbols, 98u);
  EXPECT_EQ(a.at_tick(t + 900ms, 300ms, 4000, 5).symbols, 0u);
  // Part of it comes: the time since the ask is reported; the ask is awaited until due.
  auto part = a.at_tick(t + 1150ms, 300ms, 4050, 30);
  ASSERT_TRUE(part.answered_after);
  EXPECT_EQ(*part.answered_after, 550ms);
  EXPECT_EQ(part.symbols, 0u);
  // Due, the rest lost, one block 30 short: 30 for each of the 8 blocks, more than K + 2 - received.
  auto starved = a.at_tick(t + 1200ms, 300ms, 4050, 30);
  EXPECT_EQ(starved.symbols, 240u);
  EXPECT_FALSE(starved.answered_after) << "reported once per ask";
  // All of it comes and a block is still 2 short: asked again at once.
  EXPECT_EQ(a.at_tick(t + 1300ms, 300ms, 4290, 2).symbols, 16u);
  // Still asked for past the budget (what the chunk may take is counted where symbols
  // arrive), at least 4.
  EXPECT_EQ(a.at_tick(t + 1600ms, 300ms, 9000, 0).symbols, 4u);

  // At heavy loss most of an ask is lost, but what comes keeps the wait from doubling: the
  // chunk is asked again at the next tick that brings nothing.
  FecChunkAsks lossy(4096, 8);
  (void)lossy.at_tick(t, 300ms, 1200, 600);
  EXPECT_EQ(lossy.at_tick(t + 300ms, 300ms, 1200, 600).symbols, 4096u) << "at most 4096 in one ask";
  EXPECT_EQ(lossy.at_tick(t + 600ms, 300ms, 2400, 250).symbols, 0u) << "a third of it came";
  EXPECT_EQ(lossy.at_tick(t + 900ms, 300ms, 2400, 250).symbols, 2000u);

  // A one-symbol chunk asks for at least 4; a chunk with nothing has no ask.
  FecChunkAsks one(1, 1);
  (void)one.at_tick(t, 300ms, 1, 0);
  EXPECT_EQ(one.at_tick(t + 300ms, 300ms, 1, 0).symbols, 4u);
  FecChunkAsks none(1, 1);
  (void)none.at_tick(t, 300ms, 0, 3);
  EXPECT_EQ(none.at_tick(t + 300ms, 300ms, 0, 3).symbols, 0u);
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
