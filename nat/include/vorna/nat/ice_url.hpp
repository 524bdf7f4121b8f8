#pragma once
// STUN and TURN server URLs: "stun:host[:port]" and "turn:host[:port][?transport=udp|tcp]",
// the host a name, an IPv4 literal or an IPv6 literal in brackets, the port 3478 when left out.
// "turns:" and "stuns:" are refused: the agent's TLS to a TURN server is plain TCP.
#include <cstdint>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/task.hpp>

namespace vorna::nat {

inline constexpr uint16_t kDefaultIcePort = 3478;

struct IceUrl {
  IceServer::Kind kind = IceServer::Kind::Stun;
  std::string host;  // as written, without brackets
  uint16_t port = kDefaultIcePort;
  bool operator==(const IceUrl&) const = default;
};

// Errors are InvalidInput with a short text ("unsupported scheme", "bad port", ...), made to
// follow "ignoring bad TURN url {url}: ".
Result<IceUrl> parse_ice_url(std::string_view url);

// The server entry for url: its host resolved (an IPv4 address preferred, as the agent's TURN
// client runs on IPv4), with the user name and credential for a TURN server. A literal is
// used as it is. Errors: "resolve {host}: {reason}".
rt::Task<Result<IceServer>> resolve_ice_server(IceUrl url, std::string username = {},
                                               std::string credential = {});

}  // namespace vorna::nat
