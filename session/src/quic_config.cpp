#include "vorna/session/quic_config.hpp"

#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::session {
namespace {

std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// Unset, and a value that is not UTF-8, count alike; the rest is trimmed.
std::optional<std::string_view> usable(std::optional<std::string_view> value) {
  if (!value || !utf8::valid(*value)) return std::nullopt;
  return utf8::trim_space(*value);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<transport::QuicServerConfig> ice_quic_server_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint) {
  auto crypto = VORNA_TRY(transport::quic_server_crypto(cert, bytes_of(peer_fingerprint)));
  return transport::QuicServerConfig{std::move(crypto), transport::build_quic_transport_config()};
}

Result<transport::QuicClientConfig> ice_quic_client_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint) {
  auto crypto = VORNA_TRY(transport::quic_client_crypto(cert, bytes_of(peer_fingerprint)));
  return transport::QuicClientConfig{std::move(crypto), transport::build_quic_transport_config()};
}

Result<transport::QuicServerConfig> udp_quic_server_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint) {
  return transport::peer_quic_server_config(cert, bytes_of(peer_fingerprint));
}

Result<transport::QuicClientConfig> udp_quic_client_config(const transport::SessionCert& cert,
                                                           std::string_view peer_fingerprint) {
  return transport::peer_quic_client_config(cert, bytes_of(peer_fingerprint));
}

bool direct_upgrade_from_value(std::optional<std::string_view> value) {
  const auto v = usable(value);
  if (!v) return true;
  return !(*v == "0" || equals_ascii_nocase(*v, "off") || equals_ascii_nocase(*v, "false"));
}

bool direct_upgrade_from_env() { return direct_upgrade_from_value(view_of(env_get("VORNA_QUIC_DIRECT_UPGRADE"))); }

uint16_t mc_udp_port_from_value(std::optional<std::string_view> value) {
  const auto v = usable(value);
  if (!v) return 0;
  const auto n = nat::parse_env_number(*v);
  if (!n || *n > std::numeric_limits<uint16_t>::max()) return 0;
  return static_cast<uint16_t>(*n);
}

uint16_t mc_udp_port_from_env() { return mc_udp_port_from_value(view_of(env_get("VORNA_MC_UDP_PORT"))); }

std::vector<TurnServer> turn_list_for_attempt(const std::optional<signal::TurnConfig>& pushed,
                                                        std::span<const TurnServer> configured) {
  std::vector<TurnServer> out;
  if (pushed && !pushed->urls.empty()) {
    for (const auto& url : pushed->urls) out.push_back({url, pushed->username, pushed->credential});
    return out;
  }
  return {configured.begin(), configured.end()};
}

}  // namespace vorna::session
