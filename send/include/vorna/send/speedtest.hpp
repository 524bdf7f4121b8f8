#pragma once
// The sender's answer to an in-session speed test: filler bytes over fresh streams of the same
// connection, drawn from the transfer's rate limit like every other writer, and the measured
// rate left in the progress record.
#include <cstdint>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

inline constexpr int64_t kSpeedTestMaxBytes = 1'073'741'824;
inline constexpr size_t kSpeedTestPiece = 262'144;

// Ignores a payload that does not read; an error only when a stream cannot be opened.
rt::Task<Result<void>> run_speed_test(transport::SharedPeerConn conn, transfer::ProgressHandle progress,
                                      std::string_view payload);

}  // namespace vorna::send
