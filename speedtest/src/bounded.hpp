#pragma once
// Waits that end at a deadline or as soon as the run's cancel flag is seen (polled every 50 ms),
// whichever comes first.
#include <atomic>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/time.hpp"
#include "vorna/speedtest/planes.hpp"

namespace vorna::speedtest::detail {

enum class Ended : uint8_t { Done, Cancelled, TimedOut };

template <class T>
struct Raced {
  Ended how = Ended::Done;
  std::optional<rt::detail::ValueOf<T>> value;  // with Done
};

// Ends once the flag is set or the deadline has passed.
inline rt::Task<void> watch_cancel(const std::atomic<bool>& cancel, rt::Clock::time_point deadline) {
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) co_return;
    const auto now = rt::Clock::now();
    if (now >= deadline) co_return;
    co_await rt::sleep_for(std::min<rt::Clock::duration>(kCancelPoll, deadline - now));
  }
}

// t's value when it ends first; otherwise t is cancelled (and has unwound) and the result says
// whether the flag or the deadline ended the wait.
template <class T>
rt::Task<Raced<T>> race_cancel(rt::Task<T> t, const std::atomic<bool>& cancel, rt::Clock::time_point deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::detail::ValueOf<T>> out;
  auto [order, e_task, e_watch] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, rt::detail::store_into(std::move(t), out), asio::deferred),
          asio::co_spawn(ex, watch_cancel(cancel, deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)e_watch;
  Raced<T> r;
  if (order[0] == 0) {
    if (out) {
      r.value = std::move(out);
      co_return r;
    }
    if (e_task) std::rethrow_exception(e_task);
  }
  r.how = cancel.load(std::memory_order_relaxed) ? Ended::Cancelled : Ended::TimedOut;
  co_return r;
}

// A Result-giving step under a limit: its result, "cancelled", or a TimedOut error with
// timeout_text.
template <class T>
rt::Task<Result<T>> bounded(rt::Task<Result<T>> t, const std::atomic<bool>& cancel, rt::Clock::time_point deadline,
                            std::string timeout_text) {
  auto r = co_await race_cancel(std::move(t), cancel, deadline);
  if (r.how == Ended::Cancelled) co_return fail(ErrorKind::Interrupted, std::string(kCancelled));
  if (r.how == Ended::TimedOut) co_return fail(ErrorKind::TimedOut, std::move(timeout_text));
  co_return std::move(*r.value);
}

inline bool is_cancelled(const Error& e) { return e.text == kCancelled; }

}  // namespace vorna::speedtest::detail
