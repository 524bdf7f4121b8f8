#pragma once
// The received datagrams of one ICE connection between the agent's thread, which pushes them
// one by one, and the tasks that read them. Readers take the whole waiting batch at once, so a
// reader is woken once per batch, not once per datagram.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/stream.hpp>
#include <vorna/rt/wait_list.hpp>

namespace vorna::nat::ice {

class DatagramQueue {
 public:
  static constexpr size_t kCapacity = kIceRecvQueueLimit;
  static constexpr size_t kMaxPayload = kIceMaxDatagram;

  enum class Push { Queued, Full, TooLong, Closed };

  // Any thread; never waits.
  Push push(std::span<const uint8_t> datagram);
  // Ends every pending and later pop with BrokenPipe "ice agent closed"; what is queued is dropped.
  void close();
  bool is_closed() const;

  // The next datagram, cut to buf; the number of bytes copied.
  rt::Task<Result<size_t>> pop(std::span<uint8_t> buf);
  // The same without waiting: nullopt while nothing is queued.
  std::optional<Result<size_t>> try_pop(std::span<uint8_t> buf);

  size_t size() const { return queued_.load(std::memory_order_relaxed); }
  uint64_t dropped_full() const { return dropped_full_.load(std::memory_order_relaxed); }
  uint64_t dropped_long() const { return dropped_long_.load(std::memory_order_relaxed); }

 private:
  struct Batch {
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> ends;  // end offset of each datagram in bytes
    size_t next = 0;             // the first datagram not yet taken
    bool empty() const { return next >= ends.size(); }
    void clear() {
      bytes.clear();
      ends.clear();
      next = 0;
    }
  };

  // Under read_m_: moves the producer's batch over when out_ is drained, then takes one
  // datagram; nullopt when none is queued (wait: a waiter was put into g).
  std::optional<Result<size_t>> take(std::span<uint8_t> buf, rt::WaitGuard* g);

  // Lock order: read_m_ before m_. The producer takes only m_.
  std::mutex read_m_;
  Batch out_;  // under read_m_: the batch readers take from
  mutable std::mutex m_;
  Batch in_;   // under m_: the batch the producer fills
  bool closed_ = false;
  rt::WaitList waiters_;
  std::atomic<size_t> queued_{0};
  std::atomic<uint64_t> dropped_full_{0};
  std::atomic<uint64_t> dropped_long_{0};
};

}  // namespace vorna::nat::ice
