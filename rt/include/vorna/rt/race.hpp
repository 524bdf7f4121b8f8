#pragma once
// Two tasks at once: the first to end wins and the other is cancelled and awaited until it has
// unwound. rt's waits take nothing once cancelled, so the loser loses no item; when the loser
// had ended all the same its value is kept too, so a caller whose loser took an item can put it
// back.
#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::rt {

template <class A, class B>
struct RaceOutcome {
  std::optional<detail::ValueOf<A>> first;
  std::optional<detail::ValueOf<B>> second;
};

// The winner's exception, when it ended with one, is rethrown; the loser's (its cancellation)
// is not.
template <class A, class B>
Task<RaceOutcome<A, B>> race(Task<A> a, Task<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  RaceOutcome<A, B> out;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, detail::store_into(std::move(a), out.first), asio::deferred),
                             asio::co_spawn(ex, detail::store_into(std::move(b), out.second), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 && !out.first && ea) std::rethrow_exception(ea);
  if (order[0] == 1 && !out.second && eb) std::rethrow_exception(eb);
  co_return out;
}

}  // namespace vorna::rt
