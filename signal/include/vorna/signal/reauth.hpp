#pragma once
// The two background tasks of every signaling connection besides its reader:
//   - signal_stream_task, the only writer: writes the queued messages in order, pings every
//     25 seconds whatever the traffic, and closes the write half when the queue ends;
//   - reauth_task, on connections whose upgrade carried the bearer token: re-sends the token
//     in an "auth" message at a quarter of the server's interval ("reauthSecs"), never more
//     often than every 30 seconds, and sooner (an eighth, at most 60 seconds) after an attempt
//     that had no token.
#include <chrono>
#include <cstdint>
#include <memory>

#include <vorna/rt/stream.hpp>
#include <vorna/rt/watch.hpp>
#include <vorna/signal/session_queue.hpp>
#include <vorna/signal/ws.hpp>

namespace vorna::signal {

// Bounds of the outgoing queue: text messages are never dropped; relayed datagrams beyond
// these push out the oldest queued one.
inline constexpr QueueBounds kOutgoingBounds{std::numeric_limits<std::size_t>::max(), 4096,
                                             8u << 20};

using OutSender = QueueSender<WsMessage>;
using OutReceiver = QueueReceiver<WsMessage>;

// Queues one text message; Closed when the writer has ended.
QueuePush queue_text(const OutSender& out, std::string text);
// Queues one relayed datagram as a binary message.
QueuePush queue_datagram(const OutSender& out, std::string bytes);

// The re-authentication interval of one connection, in seconds: published by the
// connection's reader, watched by reauth_task. Publishing the value it already holds wakes
// nobody; dropping the publisher ends the watcher's waits with "closed".
class ReauthInterval {
 public:
  ReauthInterval() : w_(std::make_unique<rt::Watch<uint64_t>>(0)) {}
  void publish(uint64_t secs) {
    if (w_->get() != secs) w_->set(secs);
  }
  uint64_t get() const { return w_->get(); }
  rt::WatchReceiver<uint64_t> watch() const { return w_->subscribe(); }

 private:
  std::unique_ptr<rt::Watch<uint64_t>> w_;
};

struct ReauthTiming {
  // The length of the interval's unit ("reauthSecs" are seconds) and the shortest wait in
  // such units. Tests shorten the unit; the rule stays the same.
  std::chrono::milliseconds unit{1000};
  uint64_t min_wait_units = 30;
};

// The wait in units before the next attempt: ⌊f/4⌋ (at least 1) after an attempt that sent a
// token, ⌊f/8⌋ (1 to 60) after one that had none; never below the minimum.
uint64_t reauth_wait_units(uint64_t interval, bool last_sent, uint64_t min_wait_units = 30);

rt::Task<void> reauth_task(rt::WatchReceiver<uint64_t> interval, OutSender out,
                           ReauthTiming timing = {});

inline constexpr std::chrono::milliseconds kPingPeriod{25000};

rt::Task<void> signal_stream_task(std::shared_ptr<WsConn> ws, OutReceiver queue,
                                  std::chrono::milliseconds ping_period = kPingPeriod);

}  // namespace vorna::signal
