#pragma once
// STUN and TURN server URLs: "stun:host[:port]" and "turn:host[:port][?transport=udp|tcp]",
// the host a name, an IPv4 literal or an IPv6 literal in brackets, the port 3478 when left out.
// "turns:" and "stuns:" are refused: the agent's TLS to a TURN server is plain TCP.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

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

// Looks a host name up: its addresses, or an error whose text is the resolver's reason.
using IceHostLookup =
    std::function<rt::Task<Result<std::vector<boost::asio::ip::address>>>(std::string host)>;

// The system resolver, run on a thread of its own so that giving up the wait leaves a slow
// lookup behind instead of holding the caller (or the runtime's threads) up.
rt::Task<Result<std::vector<boost::asio::ip::address>>> system_host_lookup(std::string host);

// The server entry for url: its host resolved (an IPv4 address preferred, as the agent's TURN
// client runs on IPv4), with the user name and credential for a TURN server. A literal is
// used as it is. The lookup (empty: system_host_lookup) is given up after wait. Errors:
// "resolve {host}: {reason}", "resolve {host}: no answer within {n} ms".
rt::Task<Result<IceServer>> resolve_ice_server(IceUrl url, std::string username = {}, std::string credential = {},
                                               IceHostLookup lookup = {},
                                               std::chrono::milliseconds wait = std::chrono::milliseconds::max());

struct IceServerRequest {
  IceUrl url;
  std::string username;
  std::string credential;
};

// Every entry resolved at the same time, each given up after wait: a server or why it has none,
// in the order given.
rt::Task<std::vector<Result<IceServer>>> resolve_ice_servers(std::vector<IceServerRequest> requests,
                                                             std::chrono::milliseconds wait, IceHostLookup lookup = {});

}  // namespace vorna::nat
