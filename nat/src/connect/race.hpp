#pragma once
// Two waits at once: the first to finish wins and the other is cancelled and awaited until it
// has unwound. The loser's value is kept too when it had finished all the same, so that a
// caller whose loser took an item from a queue can put it back.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::nat::detail {

template <class A, class B>
struct RaceOutcome {
  std::optional<A> first;
  std::optional<B> second;
};

template <class T>
rt::Task<void> store_value(rt::Task<T> t, std::optional<T>& out) {
  out.emplace(co_await std::move(t));
}

template <class A, class B>
rt::Task<RaceOutcome<A, B>> race(rt::Task<A> a, rt::Task<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  RaceOutcome<A, B> out;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, store_value(std::move(a), out.first), asio::deferred),
                             asio::co_spawn(ex, store_value(std::move(b), out.second), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // The winner's failure is the race's; the loser's (its cancellation) is not.
  if (order[0] == 0 && !out.first && ea) std::rethrow_exception(ea);
  if (order[0] == 1 && !out.second && eb) std::rethrow_exception(eb);
  co_return out;
}

// Completes with true once the flag is true (at once when it already is). A flag whose setting
// end is gone can never turn true, so the wait then lasts until it is cancelled.
inline rt::Task<bool> flag_set(rt::WatchReceiver<bool> view) {
  auto r = co_await view.wait_for([](bool v) { return v; });
  if (r) co_return true;
  co_await rt::sleep_until(rt::Clock::time_point::max());
  co_return false;
}

}  // namespace vorna::nat::detail
