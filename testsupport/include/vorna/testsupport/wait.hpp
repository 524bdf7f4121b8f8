#pragma once
// Waiting in tests for an event caused on another thread or in another process: poll until the
// condition holds, with a bound that only a real hang reaches.
#include <chrono>
#include <thread>

namespace vorna::testsupport {

inline constexpr std::chrono::milliseconds kHangBound = std::chrono::seconds(60);

// True as soon as pred() holds; false only when the bound passed first.
template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds bound = kHangBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True as soon as pred() holds, for as long as work goes on: false only once moved() (a count
// that grows with the work, e.g. bytes received) has stood still for the bound. For waits whose
// length is the machine's speed, not a hang.
template <class Pred, class Moved>
bool eventually_while_moving(Pred&& pred, Moved&& moved, std::chrono::milliseconds bound = kHangBound) {
  auto last = moved();
  auto moved_at = std::chrono::steady_clock::now();
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto n = moved(); n != last) {
      last = n;
      moved_at = now;
    } else if (now - moved_at > bound) {
      return pred();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vorna::testsupport
