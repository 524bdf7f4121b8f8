#pragma once
// The small pieces of the TLS-over-TCP roads: the endpoint list and rendezvous-relay address a
// listening receiver announces, resolving a host:port text, the peer's token and SAS key out of
// its offer, the listening port setting, and telling native IPv6 from IPv4-mapped addresses.
//
// Every function that reads the environment has a pure twin taking the value (nullopt: unset),
// so the rules are tested without touching the process environment.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/wire/preamble.hpp"

namespace vorna::session {

inline constexpr uint16_t kDefaultRelayTcpPort = 8443;

inline constexpr std::string_view kBadSasKeyText = "https: peer offer/answer missing/invalid SAS ephemeral key";
inline constexpr std::string_view kMalformedTokenText = "https: peer sent a malformed token";
inline constexpr std::string_view kTokenLengthText = "https: peer token is not 32 bytes";

// An environment variable's value; nullopt when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// "192.0.2.7:9000", "[2001:db8::7]:9000" (an IPv6 scope id, if any, as "%id").
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& ep);
// An IP address as an announced entry with the port: v4 as is, v6 in brackets.
std::string host_port_text(const boost::asio::ip::address& addr, uint16_t port);

// The receiver's announced endpoints for its bound port: the entries of VORNA_ADVERTISE_IP
// when any, else the LAN interface addresses (at most 8), else "127.0.0.1:{port}".
std::string advertised_tcp_addresses(uint16_t port);
std::string advertised_tcp_addresses_from(uint16_t port, std::optional<std::string_view> advertise_ip,
                                          const std::vector<boost::asio::ip::address>& interfaces);

// The rendezvous relay: VORNA_RELAY_TCP (trimmed, when not blank), else the host of the
// signaling URL's authority (user info dropped, IPv6 brackets kept) with port 8443.
std::string relay_tcp_address(std::string_view signal_url);
std::string relay_tcp_address_from(std::string_view signal_url, std::optional<std::string_view> relay_tcp_env);

// A host:port text to its first socket address: a literal needs no lookup, a name goes to the
// system resolver on the blocking pool. "https: cannot resolve {}: {}", "https: no address for
// {}".
rt::Task<Result<boost::asio::ip::tcp::endpoint>> resolve_https_host(std::string host_port);

// Strict standard base64 of exactly 32 bytes, else kBadSasKeyText.
Result<std::array<uint8_t, 32>> decode_peer_sas_key(std::string_view epk);
// Standard base64 (kMalformedTokenText) of exactly 32 bytes (kTokenLengthText).
Result<wire::SessionToken> decode_peer_token(std::string_view token);

// VORNA_HTTPS_PORT: decimal 0..65535 with an optional "+", trimmed; anything else gives 0.
uint16_t https_listen_port();
uint16_t https_listen_port_from(std::optional<std::string_view> value);

// False for IPv4 and for IPv4-mapped IPv6 (::ffff:a.b.c.d); true for every other IPv6.
bool is_native_ipv6(const boost::asio::ip::address& addr);

}  // namespace vorna::session
