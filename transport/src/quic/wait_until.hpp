#pragma once
// The waiting loop of every blocking QUIC operation: try under the mutex; when the attempt
// gives nothing it has put a waiter into the guard, and the next attempt follows the wake.
#include <mutex>
#include <optional>
#include <utility>

#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::transport::quic_detail {

// attempt: (rt::WaitGuard&) -> std::optional<T>, called with m held. Callers co_await
// the result at once and let attempt capture only references and trivial values: g++ 12 may
// destroy a coroutine argument's captures twice. hand_on: called with m held when the task was
// cancelled after a wake_one meant for it; it wakes the next waiter of the list the attempt
// used, so the item that wake stood for is not left unclaimed.
template <class T, class Attempt, class HandOn>
rt::Task<T> wait_until(std::mutex& m, Attempt attempt, HandOn hand_on) {
  for (;;) {
    rt::WaitGuard g;
    {
      std::lock_guard lk(m);
      if (std::optional<T> v = attempt(g)) co_return std::move(*v);
    }
    co_await g.wait([&] {
      std::lock_guard lk(m);
      hand_on();
    });
  }
}

// For waiters that are all woken together: nothing to hand on.
template <class T, class Attempt>
rt::Task<T> wait_until(std::mutex& m, Attempt attempt) {
  return wait_until<T>(m, std::move(attempt), [] {});
}

}  // namespace vorna::transport::quic_detail
