#pragma once
// LAN mode: finding the other device on the local network with authenticated multicast
// beacons, then a direct QUIC connection on which each side pins the certificate fingerprint
// the other side's beacon carried.
//
// The receiving side listens: it announces its QUIC addresses every 500 ms until a claim
// arrives, then accepts. The sending side dials: it waits for an announcement, answers with
// five claims and dials the announced addresses in turn.
//
//   auto link = co_await lan_discovery(30s, code, cert, /*is_receiver=*/true);
//   if (link) use(link->conn, link->sas_code);
//
// A connection that fails the pin (another device that read the port from an announcement)
// is ignored; the listener goes on accepting until its 15 s accept limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/nat/lan_beacon.hpp"
#include "vorna/platform/adapters.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::nat {

inline constexpr uint8_t kLanProtocolVersion = 2;
inline constexpr std::string_view kLanServerName = "vorna";
inline constexpr size_t kLanMinCodeChars = 26;
inline constexpr double kLanMinCodeBits = 60.0;

inline constexpr std::string_view kLanWeakCodeText =
    "LAN code is too weak — use a generated code or a 12-word phrase (it is the only secret protecting a LAN "
    "transfer)";
inline constexpr std::string_view kNoLanInterfaceText = "no reachable LAN IPv4 interface for --lan discovery";

// The fixed values of an attempt; tests shorten them.
struct LanSettings {
  boost::asio::ip::udp::endpoint group{boost::asio::ip::make_address_v4("239.255.42.99"), 48999};
  size_t beacon_buffer = 512;  // a longer datagram is not a beacon
  std::chrono::milliseconds announce_interval{500};
  std::chrono::milliseconds listen_wait{300};  // longest wait for one datagram, listening
  std::chrono::milliseconds dial_wait{500};    // the same, dialling
  int claims = 5;
  std::chrono::milliseconds claim_gap{80};
  std::chrono::milliseconds accept_limit{15000};
  std::chrono::milliseconds handshake_limit{5000};  // per advertised address
  // The VORNA_LAN_ADVERTISE value, if set.
  std::optional<std::string> advertise;
  platform::AdapterLister adapters = platform::system_adapters();
  // Where the LAN key comes from: derived afresh for every attempt without a cache.
  LanKeyCache* key_cache = nullptr;
};

// The defaults, with VORNA_LAN_ADVERTISE read now.
LanSettings lan_settings_from_env();

// What session establishment turns into its connection record: the peer's fingerprint (from
// its beacon), the LAN security code, the connection over one QUIC connection, whether this
// side listened, and whether the remote address is native IPv6. The route is never relayed
// and never through TURN; the transport is QUIC.
struct LanLink {
  std::string peer_fingerprint;
  std::string sas_code;
  transport::SharedPeerConn conn;
  bool listener = false;
  bool ipv6 = false;
};

// The whole attempt on the calling task: cancelling it closes every socket it opened.
// time_limit bounds discovery only; key derivation comes before it, the accept and dial limits
// after it. The identity (and a key cache in the settings) must outlive the attempt.
rt::Task<Result<LanLink>> lan_discovery(std::chrono::milliseconds time_limit, std::string code,
                                        const transport::SessionCert& identity, bool is_receiver,
                                        LanSettings settings = lan_settings_from_env());

// --- the steps, for their tests

// At least 26 characters (Unicode scalar values) and length × Shannon entropy of the character
// frequencies at least 60 bits; else kLanWeakCodeText. Text that is not UTF-8 counts bytes.
Result<void> check_lan_code_strength(std::string_view code);

// The first IPv4 address of lan_interfaces, else the first usable IPv4 address of a physical
// adapter in ranked_local_addrs; else kNoLanInterfaceText.
Result<boost::asio::ip::address_v4> choose_lan_address(const platform::AdapterLister& adapters);

// The addresses to advertise: the IPv4 pieces of a set, non-blank advertise value (split at
// ",", trimmed, others skipped), else the IPv4 addresses of lan_interfaces; when that yields
// none, the LAN address alone.
std::vector<boost::asio::ip::address_v4> advertised_addresses(const std::optional<std::string>& advertise,
                                                              const platform::AdapterLister& adapters,
                                                              boost::asio::ip::address_v4 lan_address);

// "a.b.c.d:port" joined by ","; addresses that would take it past 255 bytes are left out.
std::string advertise_text(std::span<const boost::asio::ip::address_v4> addresses, uint16_t port);

// The pieces of an announcement's address text (split at ",", trimmed) that are IPv4 or
// bracketed IPv6 socket addresses, in order.
std::vector<boost::asio::ip::udp::endpoint> parse_announced_addresses(std::string_view text);

// An IPv6 address that is not an IPv4-mapped one.
bool is_native_ipv6(const boost::asio::ip::udp::endpoint& ep);

}  // namespace vorna::nat
