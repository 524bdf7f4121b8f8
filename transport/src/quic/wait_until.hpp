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
// destroy a coroutine argument's captures twice.
template <class T, class Attempt>
rt::Task<T> wait_until(std::mutex& m, Attempt attempt) {
  for (;;) {
    rt::WaitGuard g;
    {
      std::lock_guard lk(m);
      if (std::optional<T> v = attempt(g)) co_return std::move(*v);
    }
    co_await g.wait();
  }
}

}  // namespace vorna::transport::quic_detail
