#pragma once
// One timed phase of a speed test (download or upload) over every link of the chosen plane at
// once: the streams dealt to the links, the per-link byte counts, the live window rate, and the
// phase's rate (the peak window rate) and per-link rates at its end.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/speedtest/links.hpp"
#include "vorna/speedtest/planes.hpp"
#include "vorna/speedtest/records.hpp"
#include "vorna/transport/quic/config.hpp"

namespace vorna::speedtest {

struct QuicPlane {
  std::vector<SpeedtestLink> links;
  boost::asio::ip::udp::endpoint server;
  std::shared_ptr<const transport::QuicClientConfig> config;
};

struct TlsPlane {
  std::string server_name;
  std::string pin;
  std::vector<SpeedtestLink> links;
  boost::asio::ip::tcp::endpoint server;
  uint64_t streams = 1;
};

using SpeedtestPlane = std::variant<QuicPlane, TlsPlane>;

struct PhaseResult {
  double rate = 0;                 // bytes per second
  std::vector<double> link_rates;  // per link, in link order
  std::vector<bool> link_used;     // a stream of the phase ran over the link
};

// The sampler's window: 16 samples when uploading or over more than one link, else 6.
size_t sample_window(bool upload, size_t links);

// The window rate over a ring of (instant, total) samples of at most W entries: (total now −
// total then) / span, once the total grew and the span is at least W × 0.1 × 0.75 s.
class WindowRate {
 public:
  explicit WindowRate(size_t window) : window_(window) {}
  // Adds a sample; the window rate when one can be computed.
  std::optional<double> add(double seconds, uint64_t total);
  double peak() const { return peak_; }

 private:
  size_t window_;
  std::vector<std::pair<double, uint64_t>> ring_;
  double peak_ = 0;
};

// Samples the total every 100 ms until stop is set, writing each window rate into live_bps;
// returns the peak.
rt::Task<double> sample_window_rate(std::shared_ptr<const PhaseCounters> counters, SharedLive live,
                                    std::shared_ptr<const std::atomic<bool>> stop, size_t window);

// Runs one phase of secs seconds. QUIC: the links are dialled afresh before the phase starts,
// one stream per connection. TLS: `streams` streams dealt in turn over the links that reach the
// server's address family (the default route when none does), each connecting inside the phase. The rate is the peak window rate, or total / elapsed when none was seen;
// link i's rate is its bytes / min(elapsed, secs). Errors: the dial's, "cancelled", the first
// failed stream's (in spawn order) when none succeeded, "all streams failed".
rt::Task<Result<PhaseResult>> run_speedtest_phase(SpeedtestPlane plane, uint64_t secs, bool upload, CancelFlag cancel,
                                                  SharedLive live, SpeedtestLimits limits = {});

}  // namespace vorna::speedtest
