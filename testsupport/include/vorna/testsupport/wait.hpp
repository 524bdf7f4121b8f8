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

}  // namespace vorna::testsupport
