/*
 * Drives the rate and ETA estimator with made-up clock readings and byte counts, and the
 * bottleneck classifier with a table of stage figures, so nothing here waits on real time. Feed
 * holds one RateEstimator, which carries the averages from one call to the next; a sequence
 * therefore has to reuse one Feed and move forward in time. The ETA blending test skips the
 * warm-up by filling that state by hand and then makes a single call per case.
 */
#include "vorna/transfer/estimate.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace vorna::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Feeds the estimator at a fixed period; bytes(t) gives the moved bytes at t seconds and
// remaining(t) the bytes left.
struct Feed {
  RateEstimator st;
  Clock::time_point t0 = Clock::time_point{} + 100h;
  RateEstimate at(double s, int64_t moved, int64_t remaining) {
    // Fractional seconds do not convert implicitly to the clock's own duration, hence the cast,
    // which truncates to whole clock ticks.
    return smooth_transfer_rate(st, t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)),
                                moved, remaining);
  }
};

TEST(RateEstimate, FirstCallsAreZero) {
  Feed f;
  EXPECT_EQ(f.at(0, 1000, 5000), RateEstimate{});
  EXPECT_EQ(f.at(0.1, 2000, 5000), RateEstimate{});
}

TEST(RateEstimate, SteadyProgressWarmsUpThenShowsEta) {
  Feed f;
  constexpr double kRate = 10e6;
  constexpr double kTotal = 1e9;
  f.at(0, 0, static_cast<int64_t>(kTotal));
  double first_eta_at = -1;
  RateEstimate last;
  for (int i = 1; i <= 40; ++i) {
    double t = i * 0.5;
    int64_t moved = static_cast<int64_t>(kRate * t);
    last = f.at(t, moved, static_cast<int64_t>(kTotal) - moved);
    if (t <= 2.0) EXPECT_EQ(f.st.slow_time, 0) << "the first 2 s of progress do not count at t=" << t;
    if (last.eta_shown && first_eta_at < 0) first_eta_at = t;
    EXPECT_FALSE(last.stalled);
  }
  EXPECT_NEAR(last.rate, kRate, kRate * 0.01);
  EXPECT_NEAR(last.average, kRate, kRate * 0.01);
  // 40 samples of 0.5 s, all with progress, make 20 s of active time.
  EXPECT_NEAR(last.active, 20.0, 1e-9);
  // Slow average starts after 2 s; 1.5 s of it are needed before an ETA shows.
  EXPECT_GE(first_eta_at, 3.5);
  EXPECT_LE(first_eta_at, 4.5);
  // 200 MB are done after 20 s, so the remaining 800 MB at 10 MB/s should read as about 80 s.
  EXPECT_NEAR(last.eta, (kTotal - kRate * 20) / kRate, 5.0);
}

TEST(RateEstimate, StallHidesEtaUntilProgressReturns) {
  Feed f;
  f.at(0, 0, 1'000'000'000);
  int64_t moved = 0;
  double t = 0;
  for (int i = 0; i < 20; ++i) {
    t += 0.5;
    moved += 5'000'000;
    f.at(t, moved, 1'000'000'000 - moved);
  }
  RateEstimate r;
  // Seven seconds with an unchanged moved count while 900 MB remain.
  for (int i = 0; i < 14; ++i) {
    t += 0.5;
    r = f.at(t, moved, 1'000'000'000 - moved);
  }
  EXPECT_TRUE(r.stalled);
  EXPECT_FALSE(r.eta_shown);
  t += 0.5;
  moved += 5'000'000;
  r = f.at(t, moved, 1'000'000'000 - moved);
  EXPECT_FALSE(r.stalled);

  // Nothing remaining: never stalled, no ETA.
  Feed g;
  g.at(0, 0, 0);
  // Twice as long without movement as the stall above, but with 0 bytes left to move.
  for (int i = 1; i < 30; ++i) r = g.at(i * 0.5, 0, 0);
  EXPECT_FALSE(r.stalled);
  EXPECT_FALSE(r.eta_shown);
}

TEST(RateEstimate, NoEtaBeyondThirtyDays) {
  Feed f;
  f.at(0, 0, int64_t{1} << 50);
  RateEstimate r;
  // 2000 bytes per second against 2^50 bytes is about 5.6e11 s, or millions of days, so the rate
  // is reported while the ETA is withheld.
  for (int i = 1; i <= 20; ++i) r = f.at(i * 0.5, i * 1000, int64_t{1} << 50);
  EXPECT_FALSE(r.eta_shown);
  EXPECT_GT(r.rate, 0);
}

TEST(RateEstimate, EtaFollowsFastOnlyForLargeChanges) {
  struct Case {
    double from, to, tau;
  };
  for (Case c : {Case{100, 200, 1.5}, Case{100, 110, 6.0}}) {
    RateEstimator st;
    st.last = Clock::time_point{} + 1h;
    st.last_bytes = 0;
    st.started = true;
    st.started_at = -100;
    st.active = 100;
    st.last_move_at = 100;
    // Sum over weight gives a stored average of 1 MB/s; the 500'000 bytes in 500 ms fed below
    // match it, so the raw ETA depends on the remaining bytes alone.
    st.slow_num = 1e6;
    st.slow_weight = 1;
    st.slow_time = 100;
    st.fast_num = 1e6;
    st.fast_weight = 1;
    st.eta_valid = true;
    st.eta = c.from;
    // The slow average barely moves in 0.5 s at 1 MB/s; remaining bytes make the raw ETA `to`.
    int64_t remaining = static_cast<int64_t>(c.to * 1e6);
    auto r = smooth_transfer_rate(st, *st.last + 500ms, 500'000, remaining);
    // Read after the call, because the raw ETA is built from the average that already includes the
    // new sample.
    double slow = st.slow_num / st.slow_weight;
    double raw = remaining / slow;
    // The old ETA first counts down by the 0.5 s that passed, then moves part of the way to the
    // raw one. From 100 to 200: 99.5 + 100.5 * 0.283 is about 128.0; from 100 to 110: 99.5 + 10.5
    // * 0.080 is about 100.3.
    double g = c.from - 0.5;
    double want = g + (raw - g) * (1 - std::exp(-0.5 / c.tau));
    EXPECT_NEAR(r.eta, want, 1e-6) << c.from << " -> " << c.to;
  }
}

TEST(Bottleneck, Classes) {
  constexpr uint64_t MB = 1'000'000, S = 1'000'000'000;
  struct Case {
    const char* what;
    StageValues s;
    double rate;
    bool known;
    // Bytes per second, like rate; rows with known false pass 0.
    double peer;
    bool sending;
    Bottleneck want;
  };
  StageValues none;
  StageValues small;
  small.read_bytes = 8 * 1024 * 1024;
  small.read_ns = 10 * S;
  StageValues disk;
  // 100 MB in 2 s is 50 MB/s from the disk against 200 MB/s on the network, so the disk is the
  // stage close to the observed 45 MB/s.
  disk.read_bytes = 100 * MB;
  disk.read_ns = 2 * S;
  disk.cpu_ns = S / 10;
  disk.net_bytes = 100 * MB;
  disk.net_ns = S / 2;
  StageValues net = disk;
  net.read_ns = S / 5;  // 500 MB/s
  net.net_ns = 100 * S / 40;  // 40 MB/s
  StageValues cpu = net;
  cpu.net_ns = S / 5;
  // CPU work takes 2 s against 0.2 s each for reading and sending, and 1.8 s of it is compression.
  cpu.cpu_ns = 2 * S;
  cpu.compress_ns = S * 18 / 10;
  cpu.hash_ns = S / 10;
  StageValues hash = cpu;
  hash.compress_ns = 0;
  hash.hash_ns = 2 * S;
  StageValues write;
  write.write_bytes = 300 * MB;
  write.write_ns = 10 * S;  // 30 MB/s
  write.verify_ns = S / 2;
  StageValues verify;
  verify.write_bytes = 300 * MB;
  // Writing runs at 300 MB/s here and verifying the same bytes at 30 MB/s.
  verify.write_ns = S;
  verify.verify_ns = 10 * S;
  std::vector<Case> cases = {
      {"rate at most 1", disk, 1.0, false, 0, true, Bottleneck::None},
      {"nothing measurable", none, 45 * MB, false, 0, true, Bottleneck::None},
      {"below 8 MiB", small, 0.5 * MB, false, 0, true, Bottleneck::None},
      {"source disk", disk, 45 * MB, false, 0, true, Bottleneck::SourceDisk},
      {"network", net, 35 * MB, false, 0, true, Bottleneck::Network},
      {"receiver side", net, 35 * MB, true, 30 * MB, true, Bottleneck::ReceiverSide},
      {"receiver fast", net, 35 * MB, true, 300 * MB, true, Bottleneck::Network},
      {"compress", cpu, 45 * MB, false, 0, true, Bottleneck::SenderCompress},
      {"hash", hash, 45 * MB, false, 0, true, Bottleneck::SenderHash},
      {"destination disk", write, 28 * MB, false, 0, false, Bottleneck::DestDisk},
      {"verify", verify, 28 * MB, false, 0, false, Bottleneck::ReceiverVerify},
      {"receiver stages fast", verify, 2 * MB, false, 0, false, Bottleneck::SenderOrNetwork},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_bottleneck(c.s, c.rate, c.known, c.peer, c.sending), c.want) << c.what;
  EXPECT_EQ(bottleneck_key(Bottleneck::SenderCompress), "bn.sender-cpu");
  EXPECT_EQ(bottleneck_key(Bottleneck::SourceDisk), "bn.source-disk");
  EXPECT_EQ(bottleneck_key(Bottleneck::SenderOrNetwork), "bn.sender-or-network");
  EXPECT_EQ(bottleneck_key(Bottleneck::None), "");
}

}  // namespace
}  // namespace vorna::transfer
