#include <vorna/signal/reauth.hpp>

#include <algorithm>
#include <utility>

#include <vorna/rt/time.hpp>
#include <vorna/signal/dial.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

QueuePush queue_text(const OutSender& out, std::string text) {
  return out.push_control(WsMessage{WsKind::Text, std::move(text)});
}

QueuePush queue_datagram(const OutSender& out, std::string bytes) {
  std::size_t n = bytes.size();
  return out.push_datagram(WsMessage{WsKind::Binary, std::move(bytes)}, n);
}

uint64_t reauth_wait_units(uint64_t f, bool last_sent, uint64_t min_wait_units) {
  uint64_t q = last_sent ? std::max<uint64_t>(f / 4, 1) : std::clamp<uint64_t>(f / 8, 1, 60);
  return std::max(q, min_wait_units);
}

rt::Task<void> reauth_task(rt::WatchReceiver<uint64_t> interval, OutSender out, ReauthTiming timing) {
  bool last_sent = true;
  for (;;) {
    // Read the interval and mark it seen.
    auto cur = co_await interval.wait_for([](const uint64_t&) { return true; });
    if (!cur) co_return;
    const uint64_t f = *cur;
    if (f == 0) {
      auto ch = co_await interval.changed();
      if (!ch) co_return;
      continue;
    }
    const auto wait = timing.unit * static_cast<long>(reauth_wait_units(f, last_sent, timing.min_wait_units));
    auto changed = co_await rt::select_timeout(wait, interval.changed());
    if (changed) {
      if (!*changed) co_return;  // the reader is gone
      continue;                  // a new interval: start the wait again
    }
    if (out.is_closed()) co_return;
    std::optional<std::string> token = co_await renewed_signal_token();
    if (!token) {
      last_sent = false;
      continue;
    }
    if (queue_text(out, write_envelope(auth_envelope(std::move(*token)))) == QueuePush::Closed) co_return;
    last_sent = true;
  }
}

rt::Task<void> signal_stream_task(std::shared_ptr<WsConn> ws, OutReceiver queue,
                                  std::chrono::milliseconds ping_period) {
  // The first tick is due at the start and taken at once; the first ping goes out one period
  // later. A tick missed while a write took long is served as soon as the task waits again.
  auto next_ping = rt::deadline_after(ping_period);
  for (;;) {
    if (rt::Clock::now() >= next_ping) {
      if (!co_await ws->ping()) break;
      next_ping += ping_period;
      continue;
    }
    // A message already waiting needs no timer.
    std::optional<WsMessage> m = queue.try_recv();
    if (!m) {
      auto item = co_await rt::select_until(next_ping, queue.recv());
      if (!item) continue;  // the timer came first
      if (!*item) break;    // every sender is gone and everything queued is written
      m = std::move(*item);
    }
    if (!co_await ws->write(*m)) break;
    queue.mark_done();
  }
  // Senders learn at once that nothing more will be written; then the close frame.
  queue.close();
  (void)co_await ws->close();
}

}  // namespace vorna::signal
