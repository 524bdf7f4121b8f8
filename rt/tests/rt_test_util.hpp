#pragma once
// Helpers shared by the rt tests.
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

// Inside a coroutine returning a Result: co_return the error of a failed Result<void>.
#define RT_CO_CHECK(expr)                                       \
  do {                                                          \
    auto rt_check_r_ = (expr);                                  \
    if (!rt_check_r_) co_return ::tl::unexpected(rt_check_r_.error()); \
  } while (0)

namespace vorna::rt::testing {

// Counts live instances; a task keeps one in its frame to show when the frame is destroyed.
struct Probe {
  explicit Probe(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
  Probe(const Probe&) = delete;
  ~Probe() { --*count; }
  std::shared_ptr<std::atomic<int>> count;
};

inline std::shared_ptr<std::atomic<int>> counter() { return std::make_shared<std::atomic<int>>(0); }

// Polls until pred holds or a generous bound passes; for events caused on other threads.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Blocks a thread until n threads have arrived; false if they did not within the bound.
inline bool arrive_and_wait(std::latch& l) {
  l.count_down();
  return eventually([&] { return l.try_wait(); });
}

}  // namespace vorna::rt::testing
