#pragma once
// Helpers shared by the rt tests.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "vorna/base/result.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::rt::testing {

// Counts live instances; a task keeps one in its frame to show when the frame is destroyed.
struct Probe {
  explicit Probe(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  Probe(const Probe&) = delete;
  ~Probe() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

inline std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

using testsupport::eventually;

// Blocks a thread until n threads have arrived; false if they did not within the bound.
inline bool arrive_and_wait(std::latch& l) {
  l.count_down();
  return eventually([&] { return l.try_wait(); });
}

}  // namespace vorna::rt::testing
