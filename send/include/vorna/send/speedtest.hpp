#pragma once
// The sender's answer to an in-session speed test: filler bytes over fresh streams of the same
// connection, drawn from the transfer's rate limit like every other writer, and the measured
// rate left in the progress record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

inline constexpr int64_t kSpeedTestMaxBytes = 1'073'741'824;
inline constexpr size_t kSpeedTestPiece = 262'144;

// How many speed tests a receiver may ask for: a few at once, then one more per interval;
// asks beyond that are dropped unanswered.
inline constexpr int kSpeedTestBurst = 4;
inline constexpr std::chrono::seconds kSpeedTestRefill{15};

class SpeedTestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // now: the clock the budget grows by (tests pass their own); full at first.
  explicit SpeedTestBudget(Now now = {});
  // One speed test from the budget: false when none is left.
  bool take();

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Now now_;
  std::mutex mu_;
  int left_ = kSpeedTestBurst;
  Clock::time_point refilled_at_;
};

// Ignores a payload that does not read; an error only when a stream cannot be opened.
rt::Task<Result<void>> run_speed_test(transport::SharedPeerConn conn, transfer::ProgressHandle progress,
                                      std::string_view payload);

}  // namespace vorna::send
