#pragma once
// The time limits of a speed-test run, in one record that the request carries.
#include <chrono>

namespace vorna::speedtest {

// Every time limit of a run. The defaults are the real ones; tests hand in their own.
struct SpeedtestLimits {
  std::chrono::milliseconds http{10'000};            // each request of the run's HTTP client
  std::chrono::milliseconds connect{10'000};         // TCP connect; the endpoint probe as a whole
  std::chrono::milliseconds tls_handshake{10'000};   // TLS plane
  std::chrono::milliseconds quic_handshake{10'000};  // QUIC plane, per link
  std::chrono::milliseconds stream_open{10'000};     // a new QUIC stream
  std::chrono::milliseconds header{10'000};          // writing and flushing a request header
  std::chrono::milliseconds status{10'000};          // the status byte of a data stream
  std::chrono::milliseconds ping{10'000};            // the byte of one ping round
  std::chrono::milliseconds refusal{10'000};         // the body after a refusal status
  std::chrono::milliseconds download_grace{3'000};   // reading on after a download's deadline
  std::chrono::milliseconds upload_grace{3'000};     // writing on after an upload's deadline
  std::chrono::milliseconds ack{15'000};             // one upload acknowledgement
  std::chrono::milliseconds ack_drain{5'000};        // the sending's end, then the acknowledgement reader
  bool operator==(const SpeedtestLimits&) const = default;
};

}  // namespace vorna::speedtest
