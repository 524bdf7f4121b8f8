#pragma once
// Time on the runtime: sleeps, a select of an awaitable against a deadline, with_timeout,
// a resettable Deadline for hot loops, and Interval. Every duration is clamped: negative
// means now, and a deadline that would overflow the clock means no deadline.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/detail/value_of.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::rt {

using Clock = std::chrono::steady_clock;

// d as a clock duration, clamped to [0, max].
template <class Rep, class Period>
constexpr Clock::duration clamp_duration(std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d <= D::zero()) return Clock::duration::zero();
  if (d >= std::chrono::duration_cast<D>(Clock::duration::max())) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(d);
}

// now + d, or Clock::time_point::max() when that would overflow.
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  auto now = Clock::now();
  auto c = clamp_duration(d);
  if (c > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + c;
}

Task<void> sleep_until(Clock::time_point t);

template <class Rep, class Period>
Task<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  return sleep_until(deadline_after(d));
}

// The result of a race against a deadline: the value, or nothing when the deadline came first
// (for T = void: true when t finished).
template <class T>
using Timed = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
Task<void> store_into(Task<T> t, std::optional<ValueOf<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    out.emplace();
  } else {
    out.emplace(co_await std::move(t));
  }
}

template <class T>
Timed<T> timed_value(std::optional<ValueOf<T>>& out) {
  if constexpr (std::is_void_v<T>) {
    return out.has_value();
  } else {
    return std::move(out);
  }
}

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<tl::expected<U, Error>> : std::true_type {
  using Inner = U;
};

// The outcome of a race that has been run: t's value or failure when t ended first, nothing
// when the deadline came first. Then t was cancelled, and whatever it ended with after that
// (a read completing with operation_aborted, a Result carrying that, a value too late) is
// dropped: a task that lost is never the winner. rt's own waits take nothing once cancelled,
// so no item, permit or notification is lost that way.
template <class T>
Timed<T> race_outcome(bool deadline_first, std::optional<ValueOf<T>>& out,
                      const std::exception_ptr& e_task) {
  if (deadline_first) return Timed<T>{};
  if (out) return timed_value<T>(out);
  if (e_task) std::rethrow_exception(e_task);
  return Timed<T>{};
}

}  // namespace detail

// Runs t until the deadline: t's value if t ends first, or nothing once the deadline passes
// (t is then cancelled, and awaited until it has unwound). An exception t ends with first is
// rethrown; so is the cancellation of the whole select.
template <class T>
Task<Timed<T>> select_until(Clock::time_point deadline, Task<T> t) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  std::optional<detail::ValueOf<T>> out;
  auto [order, e_task, ec_timer] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::store_into(std::move(t), out), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return detail::race_outcome<T>(order[0] == 1 && !ec_timer, out, e_task);
}

template <class T, class Rep, class Period>
Task<Timed<T>> select_timeout(std::chrono::duration<Rep, Period> d, Task<T> t) {
  return select_until(deadline_after(d), std::move(t));
}

// The flattened result type of with_timeout: Result<U> for a Task<Result<U>>, else Result<T>.
template <class T>
using TimeoutResult =
    std::conditional_t<detail::IsResult<T>::value, T, Result<T>>;

// t's result, or an error of kind TimedOut with the given text when d passes first.
template <class T, class Rep, class Period>
Task<TimeoutResult<T>> with_timeout(std::chrono::duration<Rep, Period> d, Task<T> t,
                                    std::string msg = "timed out") {
  auto r = co_await select_until(deadline_after(d), std::move(t));
  if constexpr (std::is_void_v<T>) {
    if (!r) co_return fail(ErrorKind::TimedOut, std::move(msg));
    co_return Result<void>{};
  } else {
    if (!r) co_return fail(ErrorKind::TimedOut, std::move(msg));
    co_return std::move(*r);
  }
}

// A deadline that guards a task and can be moved at any time without a new timer: reset()
// only stores the new instant, and the one timer behind it re-arms itself lazily when it
// wakes early. Suited to an idle timeout reset on every read of a loop:
//
//   Deadline idle(ex);
//   idle.reset(30s);
//   auto r = co_await idle.run(read_loop(idle));   // read_loop calls idle.reset(30s) per read
//
// A Deadline belongs to one task: reset() and run() are called from that task's strand.
class Deadline {
 public:
  explicit Deadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  template <class Rep, class Period>
  void reset(std::chrono::duration<Rep, Period> d) {
    reset_at(deadline_after(d));
  }
  void reset_at(Clock::time_point t);
  // No deadline until the next reset.
  void disarm() { reset_at(Clock::time_point::max()); }
  Clock::time_point expiry() const { return deadline_; }
  bool expired() const { return Clock::now() >= deadline_; }

  // Runs t until it ends or the deadline (as it stands when the timer wakes) passes; as
  // select_until otherwise.
  template <class T>
  Task<Timed<T>> run(Task<T> t) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    std::optional<detail::ValueOf<T>> out;
    auto [order, e_task, e_watch] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, detail::store_into(std::move(t), out), asio::deferred),
            asio::co_spawn(ex, watch(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return detail::race_outcome<T>(order[0] == 1 && !e_watch, out, e_task);
  }

 private:
  // Ends normally once the deadline has passed.
  Task<void> watch();

  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  bool watching_ = false;
};

// Ticks at start, start + period, start + 2 period, ...; the first tick is due at once.
// Ticks missed by a slow consumer are skipped, not delivered in a burst.
class Interval {
 public:
  template <class Rep, class Period>
  Interval(const boost::asio::any_io_executor& ex, std::chrono::duration<Rep, Period> period)
      : Interval(ex, clamp_duration(period), 0) {}

  // Waits for the next tick and gives the instant it was due.
  Task<Clock::time_point> tick();
  // The next tick is due one period from now.
  void reset();
  Clock::duration period() const { return period_; }

 private:
  Interval(const boost::asio::any_io_executor& ex, Clock::duration period, int);
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace vorna::rt
