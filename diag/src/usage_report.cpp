/*
 * Sends periodic usage figures for a running transfer over a signalling connection of its own.
 * Spawning captures the byte count as a baseline and starts a coroutine, which reports the bytes
 * moved since the previous message at each interval. The handle and the coroutine share a oneshot
 * signal: sending or dropping it ends the loop, after which a last report and a bye go out.
 * Failure to connect ends the task quietly.
 */
#include "vorna/diag/usage_report.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "vorna/crypto/secure.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::diag {

UsageReportHandle::~UsageReportHandle() {
  done_ = {};      // the report's loop sees the signal dropped and ends on its own
  task_.detach();  // and runs on to its final message and bye
}

// Unlike the destructor, this waits for the task, including its final report and the pause before
// closing.
rt::Task<void> UsageReportHandle::finish() {
  done_.send();
  (void)co_await task_.join();
}

std::string clip_usage_text(std::string_view text) {
  if (text.size() <= kUsageTextMax) return std::string(text);
  size_t end = kUsageTextMax;
  // Back to a character boundary: byte `end` must not be a UTF-8 continuation byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::vector<signal::RungOutcome> usage_rungs(const std::vector<UsageRung>& rungs) {
  std::vector<signal::RungOutcome> out;
  for (size_t i = 0; i < rungs.size() && i < kUsageMaxRungs; ++i)
    out.push_back({clip_usage_text(rungs[i].rung), std::min(rungs[i].ms, kUsageMaxMs), clip_usage_text(rungs[i].err)});
  return out;
}

std::string usage_room_code(uint64_t v) {
  char buf[17];
  // Zero padding keeps the length fixed: 255 gives live-00000000000000ff. The buffer holds 16
  // digits and the terminator.
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return "live-" + std::string(buf);
}

namespace {

// Parameters are taken by value because the coroutine outlives the call that starts it.
rt::Task<void> usage_report_task(std::string url, signal::SignalRole role, std::string label,
                                 std::shared_ptr<const UsageSource> progress, std::vector<signal::RungOutcome> rungs,
                                 uint64_t last, rt::OneshotReceiver<void> done, UsageTiming timing) {
  std::array<uint8_t, 8> r{};
  crypto::random_bytes(r);
  uint64_t v = 0;
  for (uint8_t b : r) v = v << 8 | b;
  auto client = co_await signal::signal_connect(std::move(url), usage_room_code(v), role, false);
  if (!client) co_return;

  auto report = [&](std::vector<signal::RungOutcome> with) {
    signal::StatsReport s;
    s.transport = progress->speedtest_running() ? std::string("speedtest") : label;
    const uint64_t now = progress->transferred_bytes();
    // A counter that falls back reports 0 and keeps the old high mark: after 100, a reading of 80
    // sends 0 and a later 120 sends 20.
    s.bytes = now > last ? now - last : 0;
    last = std::max(last, now);
    s.rungs = std::move(with);
    (void)signal::send_stats(*client, s);  // a closed connection only loses the message
  };
  // Rungs go out with the first report only; later ones carry an empty list.
  report(std::move(rungs));
  auto next = rt::Clock::now() + timing.interval;
  for (;;) {
    auto ended = co_await rt::select_until(next, done.recv());
    if (ended) break;  // the signal was sent or its sender dropped
    // With an interval of 10, a deadline of 30 and a wake-up at 55, the next deadline is 60. The
    // interval must be above zero for this to end.
    const auto now = rt::Clock::now();
    while (next <= now) next += timing.interval;  // missed ticks are skipped
    report({});
  }
  report({});
  (void)client->sender().send_bye();
  co_await rt::sleep_for(timing.close_pause);
}

}  // namespace

std::optional<UsageReportHandle> spawn_usage_report(const boost::asio::any_io_executor& ex, std::string signal_url,
                                                    signal::SignalRole role, std::string transport,
                                                    std::shared_ptr<const UsageSource> progress,
                                                    std::vector<UsageRung> rungs, UsageTiming timing,
                                                    UsageSharing sharing) {
  if (!sharing.usage || !progress) return std::nullopt;
  std::vector<signal::RungOutcome> sent;
  if (sharing.diagnostics) sent = usage_rungs(rungs);
  // Read before the source is moved into the task, so bytes moved while connecting count towards
  // the first report.
  const uint64_t baseline = progress->transferred_bytes();
  auto [tx, rx] = rt::oneshot<void>();
  auto task = rt::spawn(ex, usage_report_task(std::move(signal_url), role, std::move(transport), std::move(progress),
                                              std::move(sent), baseline, std::move(rx), timing));
  return UsageReportHandle(std::move(tx), std::move(task));
}

}  // namespace vorna::diag
