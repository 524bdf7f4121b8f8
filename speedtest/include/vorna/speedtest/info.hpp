#pragma once
// The speed-test server's information document ("{base}/storage/speedtest-info") and the
// endpoint list a run tries in order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::speedtest {

inline constexpr std::string_view kInfoPath = "/storage/speedtest-info";
inline constexpr std::string_view kServerName = "vorna-cloud";  // TLS server name by default and on QUIC
inline constexpr std::string_view kTlsPlaneAlpn = "vorna-st/1";
inline constexpr std::string_view kQuicPlaneAlpn = "vorna-cloud/1";

// One JSON object; unknown keys are ignored, a key given twice is an error, every key but
// "enabled" may be absent or null.
struct SpeedtestInfo {
  std::optional<std::string> name;
  bool enabled = false;
  std::optional<std::string> tcp, tcp_alt, tcp_alt_sni, quic, quic_alt;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> client_ip, client_country, client_city, server_location;
};

// The JSON reader's message on failure.
Result<SpeedtestInfo> parse_speedtest_info(std::string_view text);

// VORNA_SPEEDTEST_URL trimmed when set and not blank, else the screen's URL; every trailing "/"
// removed. Then the document's URL.
std::string speedtest_base_url(std::string_view server_url);
std::string speedtest_info_url(std::string_view base_url);

struct SpeedtestEndpoint {
  std::string address;      // host:port
  std::string server_name;  // TLS server name
  bool operator==(const SpeedtestEndpoint&) const = default;
};
// TLS plane: "tcp" (server name "vorna-cloud"), then "tcpAlt" ("tcpAltSni" or "vorna-cloud");
// QUIC plane: "quic", then "quicAlt" (server name "vorna-cloud"). With force_alt and two
// entries only the second remains.
std::vector<SpeedtestEndpoint> speedtest_endpoints(const SpeedtestInfo& info, bool tls_plane, bool force_alt);
// VORNA_SPEEDTEST_FORCE_ALT is exactly "1".
bool force_alt_from_env();

// "City, Country", or the one that is present.
std::optional<std::string> client_location(const SpeedtestInfo& info);

}  // namespace vorna::speedtest
