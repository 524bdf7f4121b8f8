/*
 * Turns the VORNA_* environment variables into the settings of QUIC connections. The *_from_value
 * functions map a raw value to a setting and replace bad input by a default;
 * build_quic_transport_config collects the common ones, speedtest_transport_config adds path MTU
 * discovery, and the two peer_* functions pair that result with TLS settings.
 */
#include "vorna/transport/quic/config.hpp"

#include <algorithm>

#include "vorna/base/env.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {
namespace {

// The view points into the argument. With a temporary from env_get it lasts only to the end of the
// full expression, so pass it straight on and do not store it.
std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> ack_delay_from_value(std::optional<std::string_view> value) {
  constexpr std::chrono::milliseconds kDefault{5}, kMax{25};
  if (!value) return kDefault;
  const auto n = env_u64(value);
  if (!n) return kDefault;
  // Zero yields no value, and ConnDriver::setup then leaves the library's own delay in place.
  if (*n == 0) return std::nullopt;
  // 40 becomes 25 ms. The inner limit of 1000 keeps a huge number from overflowing the signed
  // milliseconds.
  return std::min(std::chrono::milliseconds(std::min<uint64_t>(*n, 1000)), kMax);
}

bool segmentation_offload_from_value(std::optional<std::string_view> value) {
  if (!value) return true;
  const std::string_view v = utf8::trim_space(*value);
  // The variable switches offload off, so any other text does that, even "false".
  return v.empty() || v == "0";
}

uint16_t mtu_ceiling_from_value(std::optional<std::string_view> value) {
  if (!value) return kDefaultMtuCeiling;
  const auto n = env_u64(value);
  // 70000 falls back to the default, whereas 900 is raised to 1200.
  if (!n || *n > 65535) return kDefaultMtuCeiling;
  return static_cast<uint16_t>(std::clamp<uint64_t>(*n, 1200, kMaxEndpointUdpPayload));
}

QuicTransportConfig build_quic_transport_config() {
  QuicTransportConfig c;
  c.max_ack_delay = ack_delay_from_value(view_of(env_get("VORNA_QUIC_ACK_DELAY_MS")));
  c.segmentation_offload = segmentation_offload_from_value(view_of(env_get("VORNA_NO_GSO")));
  c.congestion = cc_choice_from_env();
  return c;
}

QuicTransportConfig speedtest_transport_config() {
  QuicTransportConfig c = build_quic_transport_config();
  // Makes setup use mtu_ceiling in place of initial_packet_size.
  c.mtu_discovery = true;
  c.mtu_ceiling = mtu_ceiling_from_value(view_of(env_get("VORNA_MTU_CEIL")));
  c.mtu_probe_interval = std::chrono::seconds(600);
  c.mtu_black_hole_cooldown = std::chrono::seconds(60);
  c.mtu_min_change = 20;
  return c;
}

Result<QuicServerConfig> peer_quic_server_config(const SessionCert& cert, std::span<const uint8_t> peer_fp) {
  auto crypto = VORNA_TRY(quic_server_crypto(cert, peer_fp));
  return QuicServerConfig{std::move(crypto), speedtest_transport_config()};
}

Result<QuicClientConfig> peer_quic_client_config(const SessionCert& cert, std::span<const uint8_t> peer_fp) {
  auto crypto = VORNA_TRY(quic_client_crypto(cert, peer_fp));
  return QuicClientConfig{std::move(crypto), speedtest_transport_config()};
}

}  // namespace vorna::transport
