#pragma once
// The settings of a QUIC connection over ICE: its time limits, the configurations of the
// connection over the ICE link (no path-MTU discovery) and of the extra subflows over real
// UDP sockets (with it), and the environment switches read at the start of each attempt.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_connect.hpp>
#include <vorna/session/records.hpp>
#include <vorna/signal/records.hpp>
#include <vorna/transport/quic/config.hpp>
#include <vorna/transport/trust/cert.hpp>

namespace vorna::session {

// The time limits and counts of the QUIC-over-ICE road; the defaults are the product's.
struct QuicIceLimits {
  std::chrono::milliseconds ice_connect{20000};      // ICE connectivity step
  std::chrono::milliseconds accept_wait{30000};      // receiver: the peer's dial
  std::chrono::milliseconds accept_handshake{30000}; // receiver: its handshake
  std::chrono::milliseconds settle_wait{1000};       // bonding sender: first extra subflow
  std::chrono::milliseconds settle_poll{25};
  std::chrono::milliseconds subflow_dial_window{3000};   // one extra dial and its handshake
  std::chrono::milliseconds subflow_accept_window{3000}; // all accepts of the receiver
  size_t max_accepted_subflows = 16;
  nat::SetupTimings setup;  // the commitment and offer waits of the ICE connect
};

inline constexpr std::string_view kQuicServerName = "vorna";
inline constexpr std::string_view kSubflow0Label = "subflow0";

// The connection over the ICE link: build_quic_transport_config as it is, for both sides.
Result<transport::QuicServerConfig> ice_quic_server_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint);
Result<transport::QuicClientConfig> ice_quic_client_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint);
// Extra subflows over real UDP: the same with path-MTU discovery on.
Result<transport::QuicServerConfig> udp_quic_server_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint);
Result<transport::QuicClientConfig> udp_quic_client_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint);

// VORNA_QUIC_DIRECT_UPGRADE: off for "0", "off" or "false" (trimmed, any ASCII case); on for
// anything else, unset, or a value that is not UTF-8.
bool direct_upgrade_from_value(std::optional<std::string_view> value);
bool direct_upgrade_from_env();
// VORNA_MC_UDP_PORT: a trimmed decimal port with an optional "+"; anything else 0 (any port).
uint16_t mc_udp_port_from_value(std::optional<std::string_view> value);
uint16_t mc_udp_port_from_env();

// The TURN servers of one attempt: the signaling server's last configuration when it has a
// URL (one entry per URL, all with its user name and credential), else the configured ones.
std::vector<TurnServer> turn_list_for_attempt(const std::optional<signal::TurnConfig>& pushed,
                                                        std::span<const TurnServer> configured);

}  // namespace vorna::session
