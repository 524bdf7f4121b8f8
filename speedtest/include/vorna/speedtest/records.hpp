#pragma once
// The records of a speed-test run: the request the screen fills, the live record the run writes
// and the screen reads every frame, the report of a finished run, and the shared upload payload.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/speedtest/http.hpp"
#include "vorna/speedtest/limits.hpp"

namespace vorna::speedtest {

enum class SpeedtestPhase : uint8_t { Idle = 0, Connecting = 1, Ping = 2, Download = 3, Upload = 4, Done = 5, Failed = 6 };

struct SpeedtestLinkRow {
  std::string label;
  double download_bps = 0;
  double upload_bps = 0;
  bool operator==(const SpeedtestLinkRow&) const = default;
};

// Written by the run, the phase driver's rate sampler and the task; read by the screen. One
// mutex guards it all, held only for short copies.
struct SpeedtestLive {
  mutable std::mutex m;
  std::optional<double> ping_ms;
  std::optional<double> download_bps;
  std::optional<double> upload_bps;
  std::string server;
  std::vector<SpeedtestLinkRow> links;
  std::optional<std::string> error;
  double live_bps = 0;
  SpeedtestPhase phase = SpeedtestPhase::Idle;
};
using SharedLive = std::shared_ptr<SpeedtestLive>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Stores the phase and zeroes live_bps.
void set_live_phase(SpeedtestLive& live, SpeedtestPhase phase);

struct SpeedtestRequest {
  std::string server_url;
  std::vector<boost::asio::ip::address> link_addrs;  // the links picked for Vizezaradare
  uint64_t streams = 4;
  uint64_t secs = 10;
  bool tls_plane = false;
  bool vizezaradare = false;
  SharedLive live = std::make_shared<SpeedtestLive>();
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  // How the run makes its HTTP client, and the echo service the public-address lookup asks.
  HttpGetterFactory http;
  std::string echo_url = std::string(kDefaultEchoUrl);
  SpeedtestLimits limits;
};

struct SpeedtestReport {
  std::optional<double> ping_ms;
  std::string server;
  std::vector<SpeedtestLinkRow> links;  // one per link when two or more were used
  std::optional<std::string> my_ip;
  std::optional<std::string> client_location;
  std::optional<std::string> server_location;
  uint64_t streams = 0;
  uint64_t secs = 0;
  double download_bps = 0;
  double upload_bps = 0;
  uint64_t finished_at = 0;  // Unix milliseconds
  bool tls_plane = false;
  bool vizezaradare = false;  // two or more links were used
  bool operator==(const SpeedtestReport&) const = default;
};

// The history the screen lists and exports, newest first.
struct SpeedtestHistory {
  mutable std::mutex m;
  std::vector<SpeedtestReport> reports;
};

// The 1 MiB every upload stream sends: BLAKE3 extendable output in key-derivation mode over an
// empty key, made once per process.
std::span<const uint8_t> speedtest_payload();
inline constexpr size_t kPayloadSize = 1 << 20;

}  // namespace vorna::speedtest
