/*
 * Builds notifications, counted permits and a mutex on WaitList. State is shared with waiting
 * tasks and permits, so it lives on while they still hold it. Wakes are made under the state's
 * mutex, and a single wake that reaches a cancelled task is passed to the next waiter.
 */
#include "vorna/rt/sync.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vorna::rt {

namespace detail {

struct NotifyState {
  std::mutex m;
  bool permit = false;
  WaitList waiters;
};

struct SemaphoreState {
  mutable std::mutex m;
  std::size_t available = 0;
  bool closed = false;
  WaitList waiters;
};

}  // namespace detail

Notify::Notify() : st_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
  std::lock_guard lk(st_->m);
  st_->waiters.wake_all(boost::asio::error::operation_aborted);
}

void Notify::notify_one() {
  std::lock_guard lk(st_->m);
  // With nobody waiting the notification is kept as one flag, so two such calls still let only one
  // later notified() through.
  if (!st_->waiters.wake_one()) st_->permit = true;
}

void Notify::notify_waiters() {
  std::lock_guard lk(st_->m);
  st_->waiters.wake_all();
}

namespace {

Task<void> wait_notified(std::shared_ptr<detail::NotifyState> st) {
  WaitGuard g;
  {
    std::lock_guard lk(st->m);
    if (st->permit) {
      st->permit = false;
      co_return;
    }
    g = WaitGuard(st->waiters.add());
  }
  // No loop here: the wake itself is the notification. Handing it on repeats notify_one, so it is
  // kept if no one else waits.
  co_await g.wait([&] {
    std::lock_guard lk(st->m);
    if (!st->waiters.wake_one()) st->permit = true;
  });
}

}  // namespace

Task<void> Notify::notified() { return wait_notified(st_); }

void Permit::release() {
  if (!st_) return;
  // Moving st_ out makes a second release do nothing, and the local, declared before the lock,
  // keeps the mutex alive until it is unlocked.
  auto st = std::move(st_);
  std::lock_guard lk(st->m);
  ++st->available;
  st->waiters.wake_one();
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>()) {
  st_->available = permits;
}

Semaphore::~Semaphore() { close(); }

Task<std::optional<Permit>> Semaphore::acquire() { return acquire_on(st_); }

Task<std::optional<Permit>> Semaphore::acquire_on(std::shared_ptr<detail::SemaphoreState> st) {
  for (;;) {
    WaitGuard g;
    {
      std::lock_guard lk(st->m);
      if (st->closed) co_return std::nullopt;
      if (st->available > 0) {
        --st->available;
        co_return Permit(st);
      }
      g = WaitGuard(st->waiters.add());
    }
    // A woken task competes again, as try_acquire may have taken the permit meanwhile. Handing on
    // only wakes another waiter, because available still counts the permit.
    co_await g.wait([&] {
      std::lock_guard lk(st->m);
      st->waiters.wake_one();
    });
  }
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lk(st_->m);
  if (st_->closed || st_->available == 0) return std::nullopt;
  --st_->available;
  return Permit(st_);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lk(st_->m);
  st_->available += n;
  for (std::size_t i = 0; i < n && st_->waiters.wake_one(); ++i) {
  }
}

void Semaphore::close() {
  std::lock_guard lk(st_->m);
  st_->closed = true;
  st_->waiters.wake_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->m);
  return st_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(st_->m);
  return st_->available;
}

Task<Permit> AsyncMutex::lock() {
  auto p = co_await sem_.acquire();
  if (!p) throw boost::system::system_error(boost::asio::error::operation_aborted, "AsyncMutex::lock");
  co_return std::move(*p);
}

}  // namespace vorna::rt
