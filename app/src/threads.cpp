/*
 * Runs a body on a detached thread and reports its end through an optional shared outcome, or
 * returns false when no thread was started.
 */
#include "vorna/app/threads.hpp"

#include <atomic>
#include <system_error>
#include <thread>

namespace vorna::app {

void thread_main(const std::function<void()>& body, const std::shared_ptr<ThreadOutcome>& outcome) {
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (outcome) {
    // Both fields change under one lock, so a reader holding it never sees done without its
    // failure.
    std::lock_guard lk(outcome->mu);
    outcome->done = true;
    outcome->failure = failure;
  }
}

namespace {
std::atomic<int> refusing{0};
}  // namespace

// A count rather than a flag, so overlapping guards refuse until the last one is gone.
RefuseThreads::RefuseThreads() { refusing.fetch_add(1); }
RefuseThreads::~RefuseThreads() { refusing.fetch_sub(1); }

bool spawn_detached(std::function<void()> body, std::shared_ptr<ThreadOutcome> outcome) {
  if (refusing.load() > 0) return false;
  try {
    // On failure the body never ran and the outcome stays untouched, so only the return value
    // tells.
    std::thread([body = std::move(body), outcome = std::move(outcome)] { thread_main(body, outcome); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vorna::app
