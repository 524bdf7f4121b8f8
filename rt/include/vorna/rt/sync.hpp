#pragma once
// Notify, closable Semaphore with RAII permits, and an asynchronous mutex. All are safe to use
// from any thread; waits are cancellable (a cancelled wait throws operation_aborted like any
// other asio operation).
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

namespace detail {
struct NotifyState;
struct SemaphoreState;
}  // namespace detail

// Wakes waiting tasks. notify_one() wakes one waiter, or, when none waits, lets the next
// notified() complete at once (at most one such permit is stored). notify_waiters() wakes every
// task waiting at that moment and stores nothing.
class Notify {
 public:
  Notify();
  ~Notify();  // waiters still waiting are cancelled
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  Task<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

class Semaphore;

// One permit of a Semaphore; returned when destroyed. Movable; may outlive the Semaphore.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : st_(std::move(o.st_)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Permit() { release(); }
  // Gives the permit back now.
  void release();
  // Drops the permit without giving it back (the semaphore shrinks by one).
  void forget() { st_.reset(); }
  bool valid() const { return static_cast<bool>(st_); }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::SemaphoreState> st_;
};

// A counting semaphore that can be closed: once closed, every waiting and later acquire() ends
// with no permit; permits already handed out stay valid.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();  // closes
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a free permit; nullopt once the semaphore is closed.
  Task<std::optional<Permit>> acquire();
  // A permit without waiting; nullopt when none is free or the semaphore is closed.
  std::optional<Permit> try_acquire();
  void add_permits(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  static Task<std::optional<Permit>> acquire_on(std::shared_ptr<detail::SemaphoreState> st);
  std::shared_ptr<detail::SemaphoreState> st_;
};

// An asynchronous lock, held while the returned permit lives. Waiters are served one at a
// time; it may be held across suspension points.
class AsyncMutex {
 public:
  AsyncMutex() : sem_(1) {}
  // Throws operation_aborted if the mutex is destroyed while waiting.
  Task<Permit> lock();
  std::optional<Permit> try_lock() { return sem_.try_acquire(); }

 private:
  Semaphore sem_;
};

}  // namespace vorna::rt
