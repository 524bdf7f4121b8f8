#pragma once
// Bounded multi-producer multi-consumer channels. Senders and receivers are counted handles:
// when the last Sender is gone (or close() is called) receivers drain what is buffered and
// then get nullopt; when the last Receiver is gone, sends fail and buffered items are dropped.
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"

namespace vorna::rt {

enum class TrySend { Sent, Full, Closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> buf;
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  bool closed = false;
  WaitList recv_waiters;
  WaitList send_waiters;

  bool send_closed() const { return closed || receivers == 0; }
  bool recv_closed() const { return closed || senders == 0; }
  void close() {
    closed = true;
    recv_waiters.wake_all();
    send_waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues v, waiting while the channel is full; false (v dropped) when the channel is closed
  // or has no receiver left.
  Task<bool> send(T v) const { return send_on(st_, std::move(v)); }

  // Queues v without waiting; v is moved from only when Sent.
  TrySend try_send(T&& v) const {
    std::lock_guard lk(st_->m);
    if (st_->send_closed()) return TrySend::Closed;
    if (st_->buf.size() >= st_->capacity) return TrySend::Full;
    st_->buf.push_back(std::move(v));
    st_->recv_waiters.wake_one();
    return TrySend::Sent;
  }

  void close() const {
    std::lock_guard lk(st_->m);
    st_->close();
  }
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->send_closed();
  }
  bool valid() const { return static_cast<bool>(st_); }
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) st_->recv_waiters.wake_all();
    }
    st_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static Task<bool> send_on(std::shared_ptr<detail::ChannelState<T>> st, T v) {
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (st->send_closed()) co_return false;
        if (st->buf.size() < st->capacity) {
          st->buf.push_back(std::move(v));
          st->recv_waiters.wake_one();
          co_return true;
        }
        g = WaitGuard(st->send_waiters.add());
      }
      co_await g.wait([&] {
        std::lock_guard lk(st->m);
        st->send_waiters.wake_one();
      });
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->receivers;
    }
  }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item, waiting while the channel is empty; nullopt once it is closed and drained.
  Task<std::optional<T>> recv() const { return recv_on(st_); }

  // What recv_or_cancelled took: an item, nothing (closed), or nothing because it was cancelled.
  struct Taken {
    std::optional<T> item;
    bool cancelled = false;
  };
  // As recv(), for a task that may lose a race: once cancelled it takes nothing and ends with
  // `cancelled` set instead of unwinding by exception, which costs a throw per frame of the
  // task's stack each time it loses.
  Task<Taken> recv_or_cancelled() const { return recv_or_cancelled_on(st_); }

  // The next item if one is buffered.
  std::optional<T> try_recv() const {
    std::lock_guard lk(st_->m);
    if (st_->buf.empty()) return std::nullopt;
    T v = std::move(st_->buf.front());
    st_->buf.pop_front();
    st_->send_waiters.wake_one();
    return v;
  }

  void close() const {
    std::lock_guard lk(st_->m);
    st_->close();
  }
  // True once no item can arrive any more (items may still be buffered).
  bool is_closed() const {
    std::lock_guard lk(st_->m);
    return st_->recv_closed();
  }
  std::size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->buf.size();
  }
  bool valid() const { return static_cast<bool>(st_); }
  void reset() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock: items may own other handles
    {
      std::lock_guard lk(st_->m);
      if (--st_->receivers == 0) {
        dropped.swap(st_->buf);
        st_->send_waiters.wake_all();
      }
    }
    st_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> st) {
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (!st->buf.empty()) {
          std::optional<T> v(std::move(st->buf.front()));
          st->buf.pop_front();
          st->send_waiters.wake_one();
          co_return v;
        }
        if (st->recv_closed()) co_return std::nullopt;
        g = WaitGuard(st->recv_waiters.add());
      }
      co_await g.wait([&] {
        std::lock_guard lk(st->m);
        st->recv_waiters.wake_one();
      });
    }
  }

  static Task<Taken> recv_or_cancelled_on(std::shared_ptr<detail::ChannelState<T>> st) {
    for (;;) {
      WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (!st->buf.empty()) {
          Taken t{std::optional<T>(std::move(st->buf.front()))};
          st->buf.pop_front();
          st->send_waiters.wake_one();
          co_return t;
        }
        if (st->recv_closed()) co_return Taken{};
        g = WaitGuard(st->recv_waiters.add());
      }
      const bool woken = co_await g.wait_or_cancelled([&] {
        std::lock_guard lk(st->m);
        st->recv_waiters.wake_one();
      });
      if (!woken) co_return Taken{std::nullopt, true};
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel holding at most capacity items (capacity >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("rt::channel: capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace vorna::rt
