#pragma once
// The QUIC transport configuration of the peer connections and the client and server
// configurations built from it.
//
// This QUIC library (ngtcp2 0.12) fixes some of what the configuration describes: loss
// detection thresholds (3 packets, 9/8 RTT), the persistent-congestion threshold (3), the
// built-in controllers' initial windows (CUBIC's is 12000 bytes with 1200-byte packets; BBR
// starts from the same), the path-MTU discovery ceiling (1452, probe sizes chosen by the
// library) and the crypto buffer. It has no ACK-frequency extension: the ACK-eliciting
// threshold and maximum ACK delay become this side's own acknowledgement policy (both peers run
// the same configuration), and the reordering threshold is not carried.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/transport/quic/cc.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/tls/config.hpp"

namespace vorna::transport {

inline constexpr uint16_t kDefaultMtuCeiling = 1452;
inline constexpr uint16_t kLibraryMtuCeiling = 1452;  // the largest size this library probes
inline constexpr size_t kMaxEndpointUdpPayload = 9188;

struct QuicTransportConfig {
  uint64_t max_concurrent_bidi_streams = 36;
  uint64_t max_concurrent_uni_streams = 16;
  std::chrono::milliseconds idle_timeout{60000};
  uint64_t stream_receive_window = 16 * 1024 * 1024;
  uint64_t receive_window = 64 * 1024 * 1024;
  // Bytes written to streams and not yet acknowledged, over all streams of the connection.
  uint64_t send_window = 64 * 1024 * 1024;
  std::chrono::milliseconds initial_rtt{333};
  size_t initial_packet_size = 1200;
  bool mtu_discovery = false;
  uint16_t mtu_ceiling = kDefaultMtuCeiling;  // requested; this library stops at 1452
  std::chrono::seconds mtu_probe_interval{600};
  std::chrono::seconds mtu_black_hole_cooldown{60};
  uint16_t mtu_min_change = 20;
  // Acknowledge after this many ACK-eliciting packets at the latest.
  size_t ack_eliciting_threshold = 10;
  // Longest delay before acknowledging; nullopt keeps the library's (25 ms).
  std::optional<std::chrono::milliseconds> max_ack_delay = std::chrono::milliseconds(5);
  // A PING after this much quiet; zero sends none.
  std::chrono::milliseconds keep_alive_interval{10000};
  size_t datagram_receive_buffer = 16 * 1024 * 1024;
  size_t datagram_send_buffer = 8 * 1024 * 1024;
  CcChoice congestion;
  bool segmentation_offload = true;
  // Start a 1-RTT key update after this many packets under one key (0: only when the
  // library's AEAD limits ask for it).
  uint64_t key_update_interval = 0;
};

// The maximum ACK delay a VORNA_QUIC_ACK_DELAY_MS value asks for (value trimmed first): unset
// or no number gives 5 ms, 0 gives nullopt (the library's own), 1 to 25 that many, above 25 25.
std::optional<std::chrono::milliseconds> ack_delay_from_value(std::optional<std::string_view> value);
// VORNA_NO_GSO: offload stays on when unset, empty or exactly "0" (trimmed).
bool segmentation_offload_from_value(std::optional<std::string_view> value);
// VORNA_MTU_CEIL (trimmed, decimal, a leading "+" allowed): unset, empty, no number or above
// 65535 gives 1452; up to 1200 gives 1200; above 9188 gives 9188.
uint16_t mtu_ceiling_from_value(std::optional<std::string_view> value);

// The peer connections' configuration, reading VORNA_QUIC_ACK_DELAY_MS, VORNA_NO_GSO and
// VORNA_CC now. Never fails.
QuicTransportConfig build_quic_transport_config();
// The same with path-MTU discovery on, up to VORNA_MTU_CEIL (read now): for QUIC over real UDP
// sockets.
QuicTransportConfig speedtest_transport_config();

// One side's TLS configuration (its quic flag set; its transport parameters are filled in by
// the connection) and transport configuration.
struct QuicServerConfig {
  tls::Config crypto;
  QuicTransportConfig transport;
};

struct QuicClientConfig {
  tls::Config crypto;
  QuicTransportConfig transport;
};

// The peer configurations: quic_server_crypto / quic_client_crypto with
// speedtest_transport_config attached; their error texts unchanged.
Result<QuicServerConfig> peer_quic_server_config(const SessionCert& cert, std::span<const uint8_t> peer_fp);
Result<QuicClientConfig> peer_quic_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp);

}  // namespace vorna::transport
