/*
 * Tunes the zstd level while a transfer runs. LevelController compares the stage counters with
 * those of the previous tick: it steps down when compression holds the transfer back and up when
 * the compressor has plenty to spare, never above the ceiling of the user's setting.
 * zstd_level_controller runs the ticks on a timer and stores each new level in the shared atomic.
 */
#include "vorna/transfer/level.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transfer/compress.hpp"

namespace vorna::transfer {

// Falls to the top of the band below: 17 gives 15, 5 gives 3, and 3 gives 1. Level 1 stays.
int level_step_down(int c) {
  if (c > 19) return 19;
  if (c >= 16) return 15;
  if (c >= 13) return 12;
  if (c >= 10) return 9;
  if (c >= 7) return 6;
  if (c >= 4) return 3;
  return c >= 2 ? 1 : c;
}

int level_step_up(int c) {
  if (c <= 0) return 1;
  if (c <= 2) return 3;
  if (c <= 5) return 6;
  if (c <= 8) return 9;
  if (c <= 11) return 12;
  if (c <= 14) return 15;
  if (c <= 18) return 19;
  return c;
}

LevelController::LevelController(int setting, int start_level, bool debug)
    : ceiling_(zstd_level_for_setting(setting)), current_(std::min(ceiling_, start_level)), debug_(debug) {}

std::optional<int> LevelController::tick(const StageValues& now, double elapsed, uint64_t lanes) {
  // The counters may already hold earlier work, so the first tick only takes the snapshot to
  // measure from.
  if (first_) {
    first_ = false;
    snap_ = now;
    return std::nullopt;
  }
  // Converts before subtracting, so a counter that was reset shows as negative instead of wrapping
  // to a huge value. Such a tick is dropped below, and the new snapshot serves the next one.
  auto d = [](uint64_t a, uint64_t b) { return static_cast<double>(a) - static_cast<double>(b); };
  double d_read_ns = d(now.read_ns, snap_.read_ns), d_read = d(now.read_bytes, snap_.read_bytes);
  double d_net = d(now.net_bytes, snap_.net_bytes), d_cpu_bytes = d(now.cpu_bytes, snap_.cpu_bytes);
  double d_net_ns = d(now.net_ns, snap_.net_ns), d_comp_ns = d(now.compress_ns, snap_.compress_ns);
  snap_ = now;
  uint32_t before = since_change_;
  if (since_change_ < std::numeric_limits<uint32_t>::max()) since_change_ += 1;
  if (d_read_ns < 0 || d_read < 0 || d_net < 0 || d_cpu_bytes < 0 || d_net_ns < 0 || d_comp_ns < 0) return std::nullopt;
  if (!(d_read > 0) || d_net_ns < 20e6 || d_net < 524288 || elapsed < 1.0 || d_cpu_bytes < 2097152 || d_comp_ns < 20e6)
    return std::nullopt;
  double q = static_cast<double>(std::max<uint64_t>(lanes, 1));
  // s is the share of bytes left after compression, and dividing by it puts network speed in raw
  // bytes. With 100 MB read and 50 MB sent in a second, s is 0.5 and w is 100 MB/s.
  double s = std::clamp(d_net / d_read, 0.02, 1.0);
  // Stage times add up over all lanes, so the rate is multiplied by the lane count: 100 MB in 2
  // summed seconds on 4 lanes is 200 MB/s.
  double r = d_cpu_bytes / (d_comp_ns / 1e9) * q;
  double u = d_net / (d_net_ns / 1e9) * q / s;
  double w = d_net / elapsed / s;
  std::optional<double> disk;
  if (d_read_ns >= 20e6) disk = d_read / (d_read_ns / 1e9) * q;
  // The previous tick changed the level, so these figures mix work from before and after it.
  if (before == 0) return std::nullopt;
  int next = current_;
  // Steps down only when the compressor is near the achieved rate while network and disk could
  // each do twice as much; otherwise a lower level would win nothing.
  if (r < 1.3 * w && u > 2 * w && (!disk || *disk > 2 * w)) {
    if (current_ >= 2) next = level_step_down(current_);
  } else if (s < 0.9 && r > 3 * (std::isnan(w) ? u : std::max(u, w))) {
    int up = level_step_up(current_);
    // A step beyond the ceiling is refused, not shortened: from 3 with a ceiling of 5 the next
    // step is 6, so the level stays at 3.
    if (up <= ceiling_) next = up;
  }
  if (next == current_) return std::nullopt;
  current_ = next;
  since_change_ = 0;
  if (debug_) diag::linef("[compress] zstd level -> %d (ceiling %d)\n", next, ceiling_);
  return std::clamp(next, 1, 255);
}

rt::Task<void> zstd_level_controller(ProgressHandle progress, std::shared_ptr<LevelShared> shared, int setting,
                                     std::chrono::milliseconds period) {
  LevelController c(setting, shared->level.load(), env_get("VORNA_DEBUG_COMPRESS").has_value());
  auto last = std::chrono::steady_clock::now();
  c.tick(progress->stage_values(), 0, shared->lanes_alive.load());
  auto next = last + period;
  // The loop has no exit of its own; the coroutine's shared pointers keep both records alive while
  // it runs.
  for (;;) {
    co_await rt::sleep_until(next);
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;  // missed ticks are skipped
    double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    if (auto lv = c.tick(progress->stage_values(), elapsed, shared->lanes_alive.load()))
      shared->level.store(static_cast<uint8_t>(*lv));
  }
}

std::optional<rt::JoinHandle<void>> start_level_controller(bool automatic, const boost::asio::any_io_executor& ex,
                                                           ProgressHandle progress,
                                                           std::shared_ptr<LevelShared> shared, int setting) {
  if (!automatic) return std::nullopt;
  return rt::spawn(ex, zstd_level_controller(std::move(progress), std::move(shared), setting));
}

}  // namespace vorna::transfer
