#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt_test_util.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

Task<int> after(std::chrono::milliseconds d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Task<int> forever(std::shared_ptr<std::atomic<int>> live) {
  Probe p(live);
  co_await sleep_for(1h);
  co_return 0;
}

TEST(Timeout, ValueOrTimedOut) {
  Runtime rt(2);
  auto live = testing::counter();

  auto fast = rt.block_on(with_timeout(10s, after(1ms, 5)));
  EXPECT_EQ(fast.value(), 5);

  auto slow = rt.block_on(with_timeout(20ms, forever(live), "connect: timeout"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::TimedOut);
  EXPECT_EQ(slow.error().text, "connect: timeout");
  EXPECT_EQ(live->load(), 0);  // the loser was cancelled and unwound before the result came back

  // No overflow: an enormous limit is no limit.
  EXPECT_EQ(rt.block_on(with_timeout(std::chrono::hours::max(), after(1ms, 6))).value(), 6);

  auto dflt = rt.block_on(with_timeout(1ms, forever(live)));
  EXPECT_EQ(dflt.error().text, "timed out");
}

TEST(Timeout, ResultsAreFlattened) {
  Runtime rt(2);
  auto inner_err = []() -> Task<Result<int>> { co_return fail(ErrorKind::InvalidData, "bad"); };
  auto inner_ok = []() -> Task<Result<int>> { co_return 3; };
  Result<int> e = rt.block_on(with_timeout(5s, inner_err()));
  EXPECT_EQ(e.error().text, "bad");
  EXPECT_EQ(e.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(rt.block_on(with_timeout(5s, inner_ok())).value(), 3);
  Result<void> v = rt.block_on(with_timeout(5s, sleep_for(1ms)));
  EXPECT_TRUE(v);
}

TEST(Timeout, AFailureBeforeTheDeadlineIsRethrown) {
  Runtime rt(2);
  auto boom = []() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(rt.block_on(with_timeout(10s, boom())), std::runtime_error);
}

TEST(Timeout, AbortingTheOuterTaskCancelsBothSides) {
  Runtime rt(3);
  auto live = testing::counter();
  auto h = rt.spawn(with_timeout(1h, forever(live)));
  ASSERT_TRUE(testing::eventually([&] { return live->load() == 1; }));
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "task aborted");
  EXPECT_EQ(live->load(), 0);
}

TEST(SelectUntil, APastDeadlineGivesNothing) {
  Runtime rt(2);
  auto live = testing::counter();
  auto r = rt.block_on(select_until(Clock::now() - 1s, forever(live)));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(rt.block_on(select_timeout(5s, sleep_for(1ms))));
  EXPECT_FALSE(rt.block_on(select_timeout(1ms, sleep_for(1h))));
}

// Waits an hour on a timer and reports how the wait ended, as a read does that completes
// with its error code: cancelled, it ends with operation_aborted as a value.
Task<boost::system::error_code> wait_reporting_the_end() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 1h);
  auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return ec;
}

Task<Result<void>> wait_failing_at_the_end() {
  auto ec = co_await wait_reporting_the_end();
  if (ec) co_return fail(ErrorKind::Other, ec.message());
  co_return Result<void>{};
}

TEST(SelectUntil, ATaskThatEndsOnlyBecauseTheDeadlineCancelledItHasTimedOut) {
  Runtime rt(2);
  struct Case {
    const char* name;
    std::function<Task<std::string>()> run;  // "timed out", or what the task was taken to give
  };
  const std::vector<Case> cases = {
      {"select_timeout",
       []() -> Task<std::string> {
         auto r = co_await select_timeout(20ms, wait_reporting_the_end());
         co_return r ? "value: " + r->message() : "timed out";
       }},
      {"select_until",
       []() -> Task<std::string> {
         auto r = co_await select_until(deadline_after(20ms), wait_reporting_the_end());
         co_return r ? "value: " + r->message() : "timed out";
       }},
      {"with_timeout of a Result",
       []() -> Task<std::string> {
         auto r = co_await with_timeout(20ms, wait_failing_at_the_end(), "read: timeout");
         if (r) co_return "value";
         co_return r.error().kind == ErrorKind::TimedOut ? "timed out" : "error: " + r.error().text;
       }},
      {"Deadline::run",
       []() -> Task<std::string> {
         Deadline dl(co_await boost::asio::this_coro::executor);
         dl.reset(20ms);
         auto r = co_await dl.run(wait_reporting_the_end());
         co_return r ? "value: " + r->message() : "timed out";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt.block_on(c.run()), "timed out");
  }
  // Before the deadline, the same task's own value still wins.
  auto quick = []() -> Task<boost::system::error_code> {
    co_await sleep_for(1ms);
    co_return boost::asio::error::eof;
  };
  auto r = rt.block_on(select_timeout(10s, quick()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, boost::asio::error::eof);
}

TEST(Time, DeadlinesClampInsteadOfOverflowing) {
  auto before = Clock::now();
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
  auto neg = deadline_after(-5s);
  EXPECT_GE(neg, before);
  EXPECT_LE(neg, Clock::now());
  auto d = deadline_after(5ms);
  auto later = Clock::now();
  EXPECT_GE(d, before + 5ms);
  EXPECT_LE(d, later + 5ms);
  EXPECT_EQ(clamp_duration(-1ms), Clock::duration::zero());
}

// Reads until the stream ends, resetting the idle deadline after every read.
Task<void> read_all(PipeStream& s, Deadline& idle, std::chrono::milliseconds per_read,
                    std::size_t& total) {
  uint8_t buf[256];
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) co_return;
    total += *n;
    idle.reset(per_read);
  }
}

TEST(Deadline, GuardsAReadLoopResetPerRead) {
  Runtime rt(3);
  auto [a, b] = duplex_pipe(64);
  auto writer = rt.spawn([](PipeStream& out) -> Task<Result<void>> {
    std::vector<uint8_t> data(10'000, 0x5a);
    VORNA_CO_CHECK(co_await write_all(out, data));
    co_return Result<void>{};  // no shutdown: the reader goes idle afterwards
  }(b));
  std::size_t total = 0;
  auto got = rt.block_on([](PipeStream& in, std::size_t& total) -> Task<Timed<void>> {
    Deadline idle(co_await boost::asio::this_coro::executor);
    idle.reset(5s);
    // Between two reads of a busy pipe there is never a whole second, however slow the machine.
    co_return co_await idle.run(read_all(in, idle, 1s, total));
  }(a, total));
  EXPECT_FALSE(got);  // the stream stayed silent past the idle limit
  EXPECT_EQ(total, 10'000u);
  EXPECT_TRUE(rt.block_on(writer.join()).value());

  // With the sender finishing, the same loop ends by itself.
  auto [c, d] = duplex_pipe(64);
  total = 0;
  auto done = rt.block_on([](PipeStream& in, PipeStream& out, std::size_t& total) -> Task<Timed<void>> {
    std::vector<uint8_t> data(64, 1);
    if (!co_await write_all(out, data)) co_return false;
    (void)co_await out.shutdown();
    Deadline idle(co_await boost::asio::this_coro::executor);
    idle.reset(5s);
    co_return co_await idle.run(read_all(in, idle, 5s, total));
  }(c, d, total));
  EXPECT_TRUE(done);
  EXPECT_EQ(total, 64u);
}

// Yields once so that the deadline's timer is already waiting when the task moves it.
Task<void> yield() { co_await boost::asio::post(boost::asio::use_awaitable); }

TEST(Deadline, MovesLaterLazilyAndEarlierAtOnce) {
  Runtime rt(2);
  auto r = rt.block_on(with_timeout(10s, []() -> Task<std::pair<Timed<int>, Timed<void>>> {
    Deadline dl(co_await boost::asio::this_coro::executor);
    // The timer wakes at 500 ms, finds the deadline moved to 10 s and sleeps on (the move comes
    // one yield after the start, far inside the 500 ms).
    dl.reset(500ms);
    auto later = co_await dl.run([](Deadline& dl) -> Task<int> {
      co_await yield();
      dl.reset(10s);
      co_await sleep_for(800ms);
      co_return 1;
    }(dl));
    // Disarmed, then pulled in from inside the guarded task.
    dl.disarm();
    auto sooner = co_await dl.run([](Deadline& dl) -> Task<void> {
      co_await yield();
      dl.reset(10ms);
      co_await sleep_for(1h);
    }(dl));
    // The same Deadline guards a further run.
    dl.reset(5s);
    auto again = co_await dl.run(after(1ms, 2));
    EXPECT_EQ(again, std::optional<int>(2));
    co_return std::pair{later, sooner};
  }()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, std::optional<int>(1));
  EXPECT_FALSE(r->second);
}

TEST(Interval, TicksOnItsGridAndSkipsMissedTicks) {
  Runtime rt(2);
  struct Seen {
    Clock::time_point start, built;
    std::vector<Clock::time_point> due;
  };
  auto s = rt.block_on([]() -> Task<Seen> {
    Seen s;
    s.start = Clock::now();
    Interval iv(co_await boost::asio::this_coro::executor, 10ms);
    s.built = Clock::now();
    for (int i = 0; i < 3; ++i) s.due.push_back(co_await iv.tick());
    co_await sleep_for(45ms);  // misses several ticks
    s.due.push_back(co_await iv.tick());
    s.due.push_back(co_await iv.tick());
    co_return s;
  }());
  ASSERT_EQ(s.due.size(), 5u);
  EXPECT_GE(s.due[0], s.start);  // the first tick is due at once
  EXPECT_LE(s.due[0], s.built);
  for (std::size_t i = 1; i < s.due.size(); ++i) {
    EXPECT_GT(s.due[i], s.due[i - 1]) << i;
    EXPECT_EQ((s.due[i] - s.due[0]) % 10ms, Clock::duration::zero()) << i;
  }
  // The late tick is delivered once, then the missed ones are skipped rather than burst.
  EXPECT_GE(s.due[4] - s.due[3], 40ms);
}

}  // namespace
}  // namespace vorna::rt
