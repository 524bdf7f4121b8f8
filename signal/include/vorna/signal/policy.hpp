#pragma once
// Signaling server URLs and the rule for where the bearer token may go: the rule of every
// token-carrying request (vorna/base/bearer.hpp: loopback hosts over either scheme, never
// cleartext elsewhere), narrowed for signaling to the two built-in endpoints and the hosts
// listed in VORNA_SIGNAL_TRUSTED_HOSTS over wss://.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>

namespace vorna::signal {

inline constexpr std::string_view kDefaultSignalUrl = "wss://signal.vorna.app/ws";
inline constexpr std::string_view kLegacySignalUrl = "wss://rendezvous.vorna.app/ws";

// A parsed signaling URL: scheme "://" [userinfo "@"] host [":" port] [path] ["?" query].
struct SignalUrl {
  std::string scheme;               // as written ("ws", "wss", ...), case kept
  std::string authority;            // as written
  std::string host;                 // as written; an IPv6 literal keeps its brackets
  std::optional<uint16_t> port;     // explicit port
  std::string target;               // path and query; "/" when the URL has no path
  bool operator==(const SignalUrl&) const = default;

  // The host without the brackets of an IPv6 literal (for resolving and the TLS server name).
  std::string bare_host() const;
  // The explicit port, else 443 for the scheme "wss", else 80.
  uint16_t port_or_default() const;
  // scheme "://" authority target
  std::string text() const;
};

// Fails with a short reason ("no host", "invalid port", "invalid uri character", ...).
// The scheme is not judged here.
Result<SignalUrl> parse_signal_url(std::string_view url);

// True when the bearer token may be sent to this URL. Reads the environment at every call.
bool is_trusted_signal_url(const SignalUrl& url);

// Lower-case hosts of the built-in endpoints (nothing when the URL does not parse).
std::optional<std::string> default_signal_host();
std::optional<std::string> legacy_signal_host();
// VORNA_SIGNAL_TRUSTED_HOSTS split at ",", each piece trimmed of Unicode white space and
// lower-cased, empty pieces dropped; empty when the variable is absent or not UTF-8.
std::vector<std::string> trusted_signal_hosts();

}  // namespace vorna::signal
