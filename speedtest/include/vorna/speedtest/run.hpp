#pragma once
// One speed-test run: the server's information document, the plane and endpoint (proved with
// one connection), the ping, a timed download and a timed upload phase, and the report; and the
// task the speed-test screen starts, which keeps the live record and the history.
//
// The run stops at its next check when the request's cancel flag is set and then ends with
// exactly "cancelled".
#include <functional>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/speedtest/records.hpp"

namespace vorna::speedtest {

inline constexpr uint64_t kMaxStreams = 16;
inline constexpr uint64_t kMaxSecs = 20;

rt::Task<Result<SpeedtestReport>> run_speedtest(SpeedtestRequest request);

// Clears the cancel flag, resets the live record (phase 1), runs, stores the outcome (phase 5
// with the figures, 6 with the error, or 0 when cancelled), puts a successful report first in
// the history and asks for a repaint.
rt::Task<void> run_speedtest_task(SpeedtestRequest request, std::shared_ptr<SpeedtestHistory> history,
                                  std::function<void()> repaint);

}  // namespace vorna::speedtest
