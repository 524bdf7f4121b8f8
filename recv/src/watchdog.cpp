/*
 * Watches one file's receive from a timer loop. Each tick measures the live rate from the bytes in
 * the journal and in flight, sends a heartbeat ack on the control stream, and then checks how long
 * ago data last arrived. A failed heartbeat or too long a silence before the journal is complete
 * is stored as a failure, and the signal is raised after it. The loop ends when stop is raised or
 * its sender is gone. The timeout parsers here turn environment text into limits.
 */
#include "vorna/recv/watchdog.hpp"

#include <cmath>
#include <limits>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

namespace {

// Borrows the string's characters. In the callers below the temporary from env_get lives until the
// whole expression ends, which covers the parse.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

// No usable value gives 60 seconds, 0 turns the stall check off, and 15 gives 15 seconds.
std::optional<std::chrono::seconds> parse_stall_timeout(std::optional<std::string_view> value) {
  auto n = env_seconds(value);
  if (!n) return std::chrono::seconds(60);
  if (*n == std::chrono::seconds(0)) return std::nullopt;
  return n;
}

std::optional<std::chrono::seconds> stall_timeout_from_env() {
  return parse_stall_timeout(view(env_get("VORNA_STALL_TIMEOUT_SECS")));
}

// Unlike the stall limit this one cannot be turned off: 0 falls back to 90 seconds just as a
// missing value does.
std::chrono::seconds parse_chunk_timeout(std::optional<std::string_view> value) {
  auto n = env_seconds(value);
  if (!n || *n == std::chrono::seconds(0)) return std::chrono::seconds(90);
  return *n;
}

std::chrono::seconds chunk_timeout_from_env() { return parse_chunk_timeout(view(env_get("VORNA_CHUNK_TIMEOUT_SECS"))); }

std::string heartbeat_ack_json(int64_t high_water, int64_t rx) {
  core::Ack a;
  a.high_water = high_water;
  a.rx = rx;
  return core::ack_to_json(a);
}

rt::Task<void> run_stall_watchdog(WatchdogInputs in, rt::WatchReceiver<bool> stop) {
  auto& clock = in.clock;
  auto bytes_present = [&] {
    int64_t b = catalog::journal_bytes_present(*in.journal);
    if (in.bytes_in_flight) {
      const int64_t f = in.bytes_in_flight->load(std::memory_order_relaxed);
      if (f > 0) b += f;
    }
    return b;
  };
  auto record = [&](std::string message) -> rt::Task<void> {
    core::ProtoError e{"stalled", std::move(message)};
    // Fills only an empty slot, so a more exact failure stored earlier by a reader is kept.
    co_await in.failure->store_if_empty(std::move(e));
    in.signal->raise();
  };

  const auto start = clock.now();
  auto last_tick = start;
  int64_t last_bytes = bytes_present();
  auto next = rt::Clock::now() + in.tick;
  auto is_raised = [](bool v) { return v; };
  for (;;) {
    auto stop_wait = stop.wait_for(is_raised);
    auto raised = co_await rt::select_until(next, std::move(stop_wait));
    if (raised) co_return;  // raised, or the sending end is gone
    next = rt::Clock::now() + in.tick;  // a late tick delays the following ones
    if (stop.get()) co_return;

    const auto now = clock.now();
    const int64_t b = bytes_present();
    const double elapsed = seconds_between(last_tick, now);
    if (elapsed > 0) {
      // The byte count can fall when a reader gives back a dropped frame, so a negative difference
      // counts as 0. A gain of 3,000,000 bytes in 2 seconds gives 1,500,000.
      const double rate = double(std::max<int64_t>(b - last_bytes, 0)) / elapsed;
      if (rate > 0 && std::isfinite(rate)) {
        // Converting a double beyond the int64_t range is undefined, so such rates are capped
        // first.
        const int64_t r = rate >= 9.2e18 ? std::numeric_limits<int64_t>::max() : int64_t(rate);
        in.progress->raise_live_rate(r);
      }
      last_tick = now;
      last_bytes = b;
    }

    const std::string beat = heartbeat_ack_json(catalog::journal_chunks_present(*in.journal), b);
    const std::span<const uint8_t> beat_bytes(reinterpret_cast<const uint8_t*>(beat.data()), beat.size());
    Result<void> w;
    {
      auto hold = co_await in.control->lock.lock();
      w = co_await wire::write_frame(in.control->stream, wire::FrameType::Ack, beat_bytes);
    }
    if (!w) {
      // Once every chunk is in the journal, a closed control stream is no loss, and the loop ends
      // without a failure.
      if (catalog::journal_is_complete(*in.journal)) co_return;
      std::string why = "connection lost: control stream closed (" + w.error().text + ")";
      co_await record(std::move(why));
      co_return;
    }
    // Heartbeats go on after completion, but silence is then expected and is not measured.
    if (catalog::journal_is_complete(*in.journal)) continue;
    if (!in.stall_limit) continue;

    const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    std::chrono::milliseconds idle = ran;
    const uint64_t activity = in.progress->receive_activity_ms.load();
    // With no activity yet, the silence counts from the start of this loop. Otherwise it is the
    // smaller of the two: after 100 s of running with data 40 s ago it is 40 s, and a stamp 70 s
    // old after 5 s of running gives 5 s.
    if (activity != 0) {
      const uint64_t pm = clock.process_ms();
      const auto since = std::chrono::milliseconds(pm > activity ? int64_t(pm - activity) : 0);
      idle = std::min(since, ran);
    }
    if (idle >= *in.stall_limit) {
      const auto secs = std::to_string(in.stall_limit->count());
      diag::linef("[recv] no data for %ss with the transfer incomplete \xe2\x80\x94 treating the connection as lost\n",
                  secs.c_str());
      std::string why = "connection lost: no data received for " + secs + "s";
      co_await record(std::move(why));
      co_return;
    }
  }
}

}  // namespace vorna::recv
