#pragma once
// Background threads of the shell: unnamed, default stack, detached at once. A body that
// throws ends its own thread, never the process.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vorna::app {

// The outcome of one thread's body: done, or what it threw.
struct ThreadOutcome {
  std::mutex mu;
  bool done = false;
  std::exception_ptr failure;
};

// Runs the body and stores its outcome; anything thrown is caught here.
void thread_main(const std::function<void()>& body, const std::shared_ptr<ThreadOutcome>& outcome);

// Starts a detached thread running thread_main; false when the system refused the thread (the
// caller works on without the body's result).
bool spawn_detached(std::function<void()> body, std::shared_ptr<ThreadOutcome> outcome = nullptr);

// While one lives, spawn_detached refuses every thread as an exhausted system would (for tests).
class RefuseThreads {
 public:
  RefuseThreads();
  ~RefuseThreads();
  RefuseThreads(const RefuseThreads&) = delete;
  RefuseThreads& operator=(const RefuseThreads&) = delete;
};

}  // namespace vorna::app
