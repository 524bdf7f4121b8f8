/*
 * Reads the server's speed test description from JSON and derives from it the endpoints to try and
 * the client's location text. Two environment variables can override the base URL and force the
 * alternative endpoint. The description's text fields are optional, and the helpers work with
 * whichever are set.
 */
#include "vorna/speedtest/info.hpp"

#include "vorna/base/env.hpp"
#include "vorna/core/json.hpp"

namespace vorna::speedtest {

Result<SpeedtestInfo> parse_speedtest_info(std::string_view text) {
  return core::json::read_document(text, [](core::json::Reader& r) -> Result<SpeedtestInfo> {
    // A key's position here is its position in texts, so both lists must change together. Slot 1
    // is the bool, which has no text pointer; the mask and the i == 1 test below rely on that
    // index too.
    static constexpr std::string_view keys[] = {"name",     "enabled",    "tcp",      "tcpAlt",
                                                "tcpAltSni", "quic",      "quicAlt",  "certSha256",
                                                "clientIp", "clientCountry", "clientCity", "serverLocation"};
    SpeedtestInfo info;
    std::optional<std::string>* texts[] = {&info.name,       nullptr,          &info.tcp,           &info.tcp_alt,
                                           &info.tcp_alt_sni, &info.quic,      &info.quic_alt,      &info.cert_sha256,
                                           &info.client_ip,  &info.client_country, &info.client_city, &info.server_location};
    auto ok = r.read_fields(keys, uint64_t{1} << 1, [&](size_t i) -> Result<void> {
      if (i == 1) {
        auto b = r.read_bool();
        if (!b) return tl::unexpected(std::move(b).error());
        info.enabled = *b;
        return {};
      }
      // A JSON null leaves the field unset, just as an absent key does.
      if (r.take_null()) return {};
      auto s = r.read_string();
      if (!s) return tl::unexpected(std::move(s).error());
      *texts[i] = std::move(*s);
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return info;
  });
}

std::string speedtest_base_url(std::string_view server_url) {
  std::string base;
  // A blank variable counts as unset. Trailing slashes are then stripped from either source, so
  // host// becomes host.
  if (auto env = env_get("VORNA_SPEEDTEST_URL"); env && !utf8::trim_space(*env).empty())
    base = std::string(utf8::trim_space(*env));
  else
    base = std::string(server_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string speedtest_info_url(std::string_view base_url) { return std::string(base_url) + std::string(kInfoPath); }

// The primary endpoint comes before the alternative one. Just the TLS alternative can carry its
// own SNI; the others use kServerName.
std::vector<SpeedtestEndpoint> speedtest_endpoints(const SpeedtestInfo& info, bool tls_plane, bool force_alt) {
  std::vector<SpeedtestEndpoint> out;
  const std::string name(kServerName);
  if (tls_plane) {
    if (info.tcp) out.push_back({*info.tcp, name});
    if (info.tcp_alt) out.push_back({*info.tcp_alt, info.tcp_alt_sni.value_or(name)});
  } else {
    if (info.quic) out.push_back({*info.quic, name});
    if (info.quic_alt) out.push_back({*info.quic_alt, name});
  }
  // Two entries mean that both primary and alternative exist. A lone entry stays even when forced,
  // so forcing can't empty the list.
  if (force_alt && out.size() == 2) out.erase(out.begin());
  return out;
}

bool force_alt_from_env() {
  auto v = env_get("VORNA_SPEEDTEST_FORCE_ALT");
  // The match is exact: "true" or " 1" doesn't count.
  return v && *v == "1";
}

std::optional<std::string> client_location(const SpeedtestInfo& info) {
  // Brno and CZ give "Brno, CZ"; with one of them missing the other stands alone, and with neither
  // the result is empty.
  if (info.client_city && info.client_country) return *info.client_city + ", " + *info.client_country;
  if (info.client_city) return info.client_city;
  return info.client_country;
}

}  // namespace vorna::speedtest
