#pragma once
// The receiving end of the in-session speed test: takes the test streams the sender opens,
// counts every byte on them, samples the total every 100 ms for the best sustained rate and
// leaves the rate in the progress record. Nothing is written to disk or answered.
//
// While a stream router is alive it would take the test streams for itself, so with a router
// the test claims the streams of the filler's tag from it (their first 16 bytes, read by the
// router, count as test bytes); without one it accepts them from the connection.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "vorna/recv/router.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

struct RateMeterOptions {
  std::chrono::milliseconds accept_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds sample_every{100};
  std::chrono::milliseconds read_wait{300};
  // A rate counts only over a span at least this long.
  std::chrono::milliseconds min_span{400};
};

inline constexpr size_t kSpeedTestMaxStreams = 16;
inline constexpr size_t kSpeedTestReadBuffer = 262'144;

// The number of streams a test waits for: 1 for 0, at most 16.
size_t speed_test_stream_count(uint64_t streams);

// The best rate over the samples' spans (bytes per second) until stop is raised.
rt::Task<double> sample_peak_rate(std::shared_ptr<std::atomic<uint64_t>> total, std::shared_ptr<std::atomic<bool>> stop,
                                  RateMeterOptions opt = {});

// Runs the test to its end. Progress fields: batch_hidden is raised while it runs,
// speedtest_stop is the cancel flag, aux_done is set to 0, bytes_total shows the size, and
// speedtest_rate gets the result (left as it was when cancelled).
rt::Task<void> spawn_rate_meters(int64_t size, uint64_t streams, transport::SharedPeerConn conn,
                                 transfer::ProgressHandle progress, StreamRouterPtr router = nullptr,
                                 RateMeterOptions opt = {});

}  // namespace vorna::recv
