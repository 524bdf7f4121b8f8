/*
 * Passes datagrams through two batches: push appends to in_ under m_, and take swaps in_ with the
 * drained out_, then copies from out_ under read_m_ alone, so the copy never holds up the
 * producer. queued_ counts both batches, so the capacity covers both. close only sets a flag and
 * wakes every waiter; take checks that flag before it looks at either batch.
 */
#include "ice/datagram_queue.hpp"

#include <algorithm>
#include <cstring>

namespace vorna::nat::ice {

DatagramQueue::Push DatagramQueue::push(std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxPayload) {
    dropped_long_.fetch_add(1, std::memory_order_relaxed);
    return Push::TooLong;
  }
  std::lock_guard lk(m_);
  if (closed_) return Push::Closed;
  if (queued_.load(std::memory_order_relaxed) >= kCapacity) {
    dropped_full_.fetch_add(1, std::memory_order_relaxed);
    return Push::Full;
  }
  in_.bytes.insert(in_.bytes.end(), datagram.begin(), datagram.end());
  // An empty datagram still gets an end, equal to the one before it, and is read as 0 bytes.
  in_.ends.push_back(static_cast<uint32_t>(in_.bytes.size()));
  queued_.fetch_add(1, std::memory_order_relaxed);
  // A reader that found nothing is waiting; the first datagram wakes it, later ones join its batch.
  if (!waiters_.empty()) waiters_.wake_one();
  return Push::Queued;
}

void DatagramQueue::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  waiters_.wake_all();
}

bool DatagramQueue::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::optional<Result<size_t>> DatagramQueue::take(std::span<uint8_t> buf, rt::WaitGuard* g) {
  {
    std::lock_guard lk(m_);
    if (closed_) return fail(ErrorKind::BrokenPipe, "ice agent closed");
    if (out_.empty() && in_.ends.size() > 0) {
      out_.clear();
      std::swap(out_, in_);
    }
    if (out_.empty()) {
      // Registered under the same lock as the emptiness check, so no push can slip in between
      // unnoticed.
      if (g) *g = rt::WaitGuard(waiters_.add());
      return std::nullopt;
    }
  }
  // With ends {3, 8} and next 1, begin is 3 and len is 5: bytes 3 to 7.
  const size_t begin = out_.next == 0 ? 0 : out_.ends[out_.next - 1];
  const size_t len = out_.ends[out_.next] - begin;
  const size_t n = std::min(len, buf.size());
  if (n > 0) std::memcpy(buf.data(), out_.bytes.data() + begin, n);
  ++out_.next;
  // Done outside m_, so push may briefly see a count that is too high, never one too low.
  queued_.fetch_sub(1, std::memory_order_relaxed);
  return Result<size_t>(n);
}

std::optional<Result<size_t>> DatagramQueue::try_pop(std::span<uint8_t> buf) {
  std::lock_guard rk(read_m_);
  return take(buf, nullptr);
}

rt::Task<Result<size_t>> DatagramQueue::pop(std::span<uint8_t> buf) {
  for (;;) {
    rt::WaitGuard g;
    {
      std::lock_guard rk(read_m_);
      if (auto r = take(buf, &g)) co_return std::move(*r);
    }
    // After a wake another reader may already have emptied the queue, so the loop calls take
    // again.
    co_await g.wait([this] {
      std::lock_guard lk(m_);
      waiters_.wake_one();
    });
  }
}

}  // namespace vorna::nat::ice
