#pragma once
// A watched value: a cell whose every change wakes the tasks waiting on it. The owner sets it;
// observers wait for a predicate or for the next change. Closing the cell (or destroying it)
// ends every wait with a "watch closed" error; receivers from subscribe() stay usable after
// the cell is gone.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

inline constexpr std::string_view kWatchClosed = "watch closed";

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex m;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;

  // The first value that satisfies pred (checked now and after every change), with its version.
  template <class Pred>
  static Task<Result<std::pair<T, std::uint64_t>>> wait_for(std::shared_ptr<WatchState> st,
                                                              Pred pred) {
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (pred(std::as_const(st->value))) co_return std::pair<T, std::uint64_t>(st->value, st->version);
        if (st->closed) co_return fail(ErrorKind::BrokenPipe, std::string(kWatchClosed));
        g = WaitGuard(st->waiters.add());
      }
      co_await g.wait();
    }
  }

  // The first version other than seen.
  static Task<Result<std::uint64_t>> changed(std::shared_ptr<WatchState> st, std::uint64_t seen) {
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (st->version != seen) co_return st->version;
        if (st->closed) co_return fail(ErrorKind::BrokenPipe, std::string(kWatchClosed));
        g = WaitGuard(st->waiters.add());
      }
      co_await g.wait();
    }
  }
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  // Counts the changes made so far (0 for the initial value).
  std::uint64_t version() const {
    std::lock_guard lk(st_->m);
    return st_->version;
  }
  // Stores v and wakes every waiter (also when v equals the old value).
  void set(T v) {
    modify([&](T& cur) { cur = std::move(v); });
  }
  // Runs f on the value under the cell's lock, then wakes every waiter; gives f's result.
  // f must not touch the cell itself.
  template <class F>
  auto modify(F&& f) -> std::invoke_result_t<F&, T&> {
    std::lock_guard lk(st_->m);
    ++st_->version;
    struct Wake {
      detail::WatchState<T>* st;
      ~Wake() { st->waiters.wake_all(); }
    } wake{st_.get()};
    return f(st_->value);
  }

  // The current value if it satisfies pred, else the first later value that does.
  template <class Pred>
  Task<Result<T>> wait_for(Pred pred) const {
    return first_of(detail::WatchState<T>::wait_for(st_, std::move(pred)));
  }
  // Waits until the version differs from seen and gives the new version.
  Task<Result<std::uint64_t>> changed(std::uint64_t seen) const {
    return detail::WatchState<T>::changed(st_, seen);
  }

  WatchReceiver<T> subscribe() const;

  void close() {
    std::lock_guard lk(st_->m);
    st_->closed = true;
    st_->waiters.wake_all();
  }
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
  }

 private:
  static Task<Result<T>> first_of(Task<Result<std::pair<T, std::uint64_t>>> t) {
    auto r = co_await std::move(t);
    if (!r) co_return tl::unexpected(std::move(r).error());
    co_return std::move(r->first);
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

// An observer that remembers the last version it has seen. It must outlive its own waits.
template <class T>
class WatchReceiver {
 public:
  T get() const {
    std::lock_guard lk(st_->m);
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->m);
    return st_->version != seen_;
  }
  // Waits for a change not seen yet and marks it seen; "watch closed" once the cell is closed.
  Task<Result<void>> changed() {
    auto v = co_await detail::WatchState<T>::changed(st_, seen_);
    if (!v) co_return tl::unexpected(std::move(v).error());
    seen_ = *v;
    co_return Result<void>{};
  }
  template <class Pred>
  Task<Result<T>> wait_for(Pred pred) {
    auto r = co_await detail::WatchState<T>::wait_for(st_, std::move(pred));
    if (!r) co_return tl::unexpected(std::move(r).error());
    seen_ = r->second;
    co_return std::move(r->first);
  }
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->closed;
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> Watch<T>::subscribe() const {
  std::lock_guard lk(st_->m);
  return WatchReceiver<T>(st_, st_->version);
}

}  // namespace vorna::rt
