#pragma once
// The queues of a signaling connection: first in, first out, with two lanes that keep one
// common order, control messages and datagrams. Each lane has its own bound:
//   - a datagram that finds its lane full pushes out the oldest queued datagram (datagrams are
//     unreliable by nature; the newest is the most useful);
//   - a control message that finds its lane full is refused (Full), and the owner of the queue
//     decides (the inbound loop closes the session with a clear error).
// Senders are counted handles: once the last one is gone the receiver drains what is queued
// and then gets nothing. Once the receiver is gone, pushes fail with Closed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <vorna/rt/stream.hpp>
#include <vorna/rt/wait_list.hpp>

namespace vorna::signal {

struct QueueBounds {
  std::size_t max_control = std::numeric_limits<std::size_t>::max();
  std::size_t max_datagrams = std::numeric_limits<std::size_t>::max();
  std::size_t max_datagram_bytes = std::numeric_limits<std::size_t>::max();
};

enum class QueuePush { Queued, Full, Closed };

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(QueueBounds b) : bounds(b) {}

  struct Item {
    uint64_t seq;
    std::size_t bytes;
    T value;
  };

  std::mutex m;
  QueueBounds bounds;
  std::deque<Item> control;
  std::deque<Item> datagrams;
  std::size_t datagram_bytes = 0;
  uint64_t next_seq = 0;
  uint64_t dropped = 0;
  std::size_t senders = 1;
  bool receiver_gone = false;
  rt::WaitList waiters;
  // Items the receiver is done with (written, or pushed out unwritten), and who waits for that.
  uint64_t finished = 0;
  rt::WaitList flush_waiters;

  // The older of the two lane fronts. Caller holds m and knows one lane is not empty.
  T pop_front() {
    bool take_control = datagrams.empty() || (!control.empty() && control.front().seq < datagrams.front().seq);
    auto& lane = take_control ? control : datagrams;
    T v = std::move(lane.front().value);
    if (!take_control) datagram_bytes -= lane.front().bytes;
    lane.pop_front();
    return v;
  }
};

}  // namespace detail

template <class T>
class QueueReceiver;
template <class T>
class QueueSender;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(QueueBounds bounds);

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lk(st_->m);
      ++st_->senders;
    }
  }
  QueueSender(QueueSender&& o) noexcept : st_(std::move(o.st_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() { reset(); }

  // A control message. With force the bound does not apply (for a last word such as the
  // overflow error itself).
  QueuePush push_control(T v, bool force = false) const {
    if (!st_) return QueuePush::Closed;
    std::lock_guard lk(st_->m);
    if (st_->receiver_gone) return QueuePush::Closed;
    if (!force && st_->control.size() >= st_->bounds.max_control) return QueuePush::Full;
    st_->control.push_back({st_->next_seq++, 0, std::move(v)});
    st_->waiters.wake_one();
    return QueuePush::Queued;
  }

  // A datagram of the given size; the oldest queued datagrams make room when the lane is full.
  QueuePush push_datagram(T v, std::size_t bytes) const {
    if (!st_) return QueuePush::Closed;
    std::deque<T> evicted;  // destroyed after the lock
    std::unique_lock lk(st_->m);
    if (st_->receiver_gone) return QueuePush::Closed;
    auto& s = *st_;
    while (!s.datagrams.empty() &&
           (s.datagrams.size() >= s.bounds.max_datagrams ||
            s.datagram_bytes + bytes > s.bounds.max_datagram_bytes)) {
      s.datagram_bytes -= s.datagrams.front().bytes;
      evicted.push_back(std::move(s.datagrams.front().value));
      s.datagrams.pop_front();
      ++s.finished;
      ++s.dropped;
    }
    if (s.bounds.max_datagrams == 0 || bytes > s.bounds.max_datagram_bytes) {
      ++s.dropped;  // can never fit
      return QueuePush::Queued;
    }
    s.datagrams.push_back({s.next_seq++, bytes, std::move(v)});
    s.datagram_bytes += bytes;
    s.waiters.wake_one();
    return QueuePush::Queued;
  }

  // Ends once everything pushed so far is done with (written) or the receiver is gone.
  rt::Task<void> flushed() const { return flushed_on(st_); }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return st_->receiver_gone;
  }
  bool valid() const { return static_cast<bool>(st_); }
  void reset() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) st_->waiters.wake_all();
    }
    st_.reset();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(QueueBounds bounds);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  static rt::Task<void> flushed_on(std::shared_ptr<detail::QueueState<T>> st) {
    if (!st) co_return;
    uint64_t target = 0;
    {
      std::lock_guard lk(st->m);
      target = st->next_seq;
    }
    for (;;) {
      rt::WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (st->finished >= target || st->receiver_gone) co_return;
        g = rt::WaitGuard(st->flush_waiters.add());
      }
      co_await g.wait();
    }
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The next item, waiting while both lanes are empty; nothing once every sender is gone and
  // the queue is drained. A cancelled wait takes nothing.
  rt::Task<std::optional<T>> recv() const { return recv_on(st_); }

  std::optional<T> try_recv() const {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->m);
    if (st_->control.empty() && st_->datagrams.empty()) return std::nullopt;
    return st_->pop_front();
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->control.size() + st_->datagrams.size();
  }
  // Datagrams pushed out or refused for lack of room so far.
  uint64_t dropped_datagrams() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->m);
    return st_->dropped;
  }
  // The item taken last is written: senders waiting for a flush may go on.
  void mark_done() const {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->finished;
    st_->flush_waiters.wake_all();
  }
  // Gives up the receiving end: queued items are dropped, later pushes fail.
  void close() {
    if (!st_) return;
    std::deque<typename detail::QueueState<T>::Item> c, d;  // destroyed after the lock
    {
      std::lock_guard lk(st_->m);
      st_->receiver_gone = true;
      c.swap(st_->control);
      d.swap(st_->datagrams);
      st_->datagram_bytes = 0;
      st_->waiters.wake_all();
      st_->flush_waiters.wake_all();
    }
    st_.reset();
  }
  bool valid() const { return static_cast<bool>(st_); }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(QueueBounds bounds);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  static rt::Task<std::optional<T>> recv_on(std::shared_ptr<detail::QueueState<T>> st) {
    if (!st) co_return std::nullopt;
    for (;;) {
      rt::WaitGuard g;
      {
        std::lock_guard lk(st->m);
        if (!st->control.empty() || !st->datagrams.empty()) co_return st->pop_front();
        if (st->senders == 0 || st->receiver_gone) co_return std::nullopt;
        g = rt::WaitGuard(st->waiters.add());
      }
      co_await g.wait();
    }
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(QueueBounds bounds) {
  auto st = std::make_shared<detail::QueueState<T>>(bounds);
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

}  // namespace vorna::signal
