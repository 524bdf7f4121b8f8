#pragma once
// STUN and TURN server URLs: "stun:host[:port]" and "turn:host[:port][?transport=udp|tcp]"
// (port 3478 by default, IPv6 literals in brackets); "turns:" is refused. Resolution turns a
// parsed URL into the agent's server entry.
#include <cstdint>
#include <string>
#include <string_view>

#include <vorna/base/result.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/task.hpp>

namespace vorna::nat {

struct IceUrl {
  IceServer::Kind kind = IceServer::Kind::Stun;
  std::string host;  // without brackets
  uint16_t port = 3478;
};

Result<IceUrl> parse_ice_url(std::string_view text);
// The server entry with the address resolved; user name and credential for TURN.
rt::Task<Result<IceServer>> resolve_ice_url(IceUrl url, std::string username, std::string credential);

}  // namespace vorna::nat
