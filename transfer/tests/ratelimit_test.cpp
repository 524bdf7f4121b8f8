#include "vorna/transfer/ratelimit.hpp"

#include <gtest/gtest.h>

#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  RateLimiter::Now fn() {
    return [this] { return t; };
  }
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

TEST(RateLimiter, BucketArithmetic) {
  {
    FakeClock c;
    RateLimiter r(c.fn());
    RateLimiter::Ticket t;
    EXPECT_FALSE(r.active());
    EXPECT_FALSE(r.try_take(uint64_t{1} << 40, t).has_value()) << "no limit: everything passes";
    r.set_rate(1'000'000);
    EXPECT_FALSE(r.try_take(1'000'000, t).has_value()) << "the bucket starts full";
    auto w = r.try_take(500'000, t);
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(seconds(*w), 0.5, 1e-6);
    c.t += *w;
    EXPECT_FALSE(r.try_take(500'000, t).has_value());
  }
  {
    // A request above one second's worth passes after one wait for all of it.
    FakeClock c;
    RateLimiter r(c.fn());
    RateLimiter::Ticket t;
    r.set_rate(100'000);
    ASSERT_FALSE(r.try_take(100'000, t).has_value());
    auto w = r.try_take(4'194'304, t);
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(seconds(*w), 41.94304, 1e-6);
    c.t += *w;
    EXPECT_FALSE(r.try_take(4'194'304, t).has_value());
  }
  {
    // Two writers asking for a second's worth from a full bucket: one waits about a second.
    FakeClock c;
    RateLimiter r(c.fn());
    RateLimiter::Ticket a, b;
    r.set_rate(250'000);
    EXPECT_FALSE(r.try_take(250'000, a).has_value());
    auto w = r.try_take(250'000, b);
    ASSERT_TRUE(w.has_value());
    EXPECT_NEAR(seconds(*w), 1.0, 1e-6);
  }
}

// A large request keeps what it has collected while small requests come and go: it is never
// clamped back to one second's worth. Simulates the writers in fake time and counts how long
// the large one needs.
TEST(RateLimiter, SmallRequestsDoNotStarveALargeOne) {
  struct Case {
    const char* what;
    uint64_t rate;     // bytes per second
    uint64_t large;    // the request that must get through
    uint64_t small;    // requested over and over by another writer
    double small_gap;  // seconds between the small requests
  };
  for (Case k : {Case{"FEC batch under 35 Mbit/s", 35'000'000 / 8, 4'405'752, 1053, 0.3},
                 Case{"lane slice under 2 Mbit/s", 2'000'000 / 8, 262'144, 51, 0.001}}) {
    FakeClock c;
    RateLimiter r(c.fn());
    r.set_rate(k.rate);
    RateLimiter::Ticket big, tiny;
    // Drain the bucket first.
    ASSERT_FALSE(r.try_take(k.rate, tiny).has_value());
    auto start = c.t;
    auto next_big = c.t;
    auto next_small = c.t;
    bool done = false;
    for (int steps = 0; steps < 10'000'000 && !done; ++steps) {
      if (next_big <= next_small) {
        c.t = next_big;
        auto w = r.try_take(k.large, big);
        if (!w) {
          done = true;
        } else {
          next_big = c.t + *w;
        }
      } else {
        c.t = next_small;
        auto w = r.try_take(k.small, tiny);
        next_small = c.t + (w ? *w : std::chrono::nanoseconds(0)) +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(k.small_gap));
      }
    }
    ASSERT_TRUE(done) << k.what;
    double took = std::chrono::duration<double>(c.t - start).count();
    double alone = static_cast<double>(k.large) / static_cast<double>(k.rate);
    // Sharing the bucket with the small writer costs a little, never unbounded time.
    EXPECT_LT(took, alone * 3 + 1) << k.what;
  }
}

// A cancelled waiter owes nothing and leaves no reservation behind: afterwards the bucket
// holds one second's worth again, not the cancelled request's size.
TEST(RateLimiter, CancelledWaiterLeavesNoReservation) {
  rt::Runtime run(2, 2);
  FakeClock c;
  RateLimiter r(c.fn());
  r.set_rate(1000);
  RateLimiter::Ticket t;
  ASSERT_FALSE(r.try_take(1000, t).has_value());
  auto h = run.spawn(r.acquire(1'000'000));  // sleeps about 1000 s of real time
  // Two takes of one second's worth at one instant both pass only when the bucket could grow
  // beyond one second's worth, which it may while the large request waits.
  auto both_pass = [&] {
    RateLimiter::Ticket probe;
    c.t += 100s;
    bool first = !r.try_take(1000, probe).has_value();
    bool second = !r.try_take(1000, probe).has_value();
    r.withdraw(probe);
    return first && second;
  };
  ASSERT_TRUE(testsupport::eventually(both_pass));
  h.abort();
  ASSERT_TRUE(testsupport::eventually([&] { return !both_pass(); }))
      << "after the cancel the bucket is back to one second of the rate";
  RateLimiter::Ticket probe;
  // Turning the limit off lets everything through at once.
  r.set_rate(0);
  EXPECT_FALSE(r.try_take(1'000'000, probe).has_value());
}

TEST(RateLimiter, AcquireWaitsForItsTokens) {
  rt::Runtime run(2, 2);
  auto p = TransferProgress::create();
  EXPECT_FALSE(p->rate_limit_active());
  p->set_rate_limit(1'000'000);
  EXPECT_TRUE(p->rate_limit_active());
  auto t0 = Clock::now();
  run.block_on([](ProgressHandle p) -> rt::Task<void> {
    co_await p->rate_limit_take(1'000'000);  // the full bucket
    co_await p->rate_limit_acquire(100'000);  // a tenth of a second more
  }(p));
  // Waiting less than the shortfall would break the cap; only a lower bound is checked.
  EXPECT_GE(Clock::now() - t0, 99ms);
}

}  // namespace
}  // namespace vorna::transfer
