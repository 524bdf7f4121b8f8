#pragma once
// Connection set-up across NATs. Both sides commit to their SAS key and certificate
// fingerprint over the signaling room, then exchange one offer each, check that the offer
// matches the commitment, and only then look for a datagram path: ICE (host, server-reflexive,
// peer-reflexive and TURN relay candidates, trickled over the room), or datagrams relayed by the
// signaling server when ICE finds none and the caller allows it, or at once on the relay-only
// road. The result names the peer's fingerprint for pinning the QUIC handshake and the SAS.
//
// Stages of ice_connect: configuring -> committing -> offering -> verifying -> connecting ->
// one of connected over ICE, relayed over the signaling server, or failed. relay_connect:
// committing -> offering -> verifying -> relayed, or failed. Every failure is one line of text.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include <vorna/nat/candidate_exchange.hpp>
#include <vorna/nat/datagram_link.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/nat/ice_url.hpp>
#include <vorna/nat/signal_pump.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/signal/session.hpp>

namespace vorna::nat {

inline constexpr std::string_view kFallbackDisabledText = "ICE connectivity failed and relay fallback is disabled";
inline constexpr std::string_view kNoHostCandidatesText =
    " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to "
    "pair with)";

struct TurnServerEntry {
  std::string url;
  std::string username;
  std::string credential;
};

// The transport phase the commitment belongs to, and the peer's commitment when the session
// already has it.
struct SasPhase {
  std::string phase;
  uint32_t epoch = 0;
  std::optional<SasCommitBytes> peer_commit;
};

// The waits of the exchange; the defaults are the product's, tests shorten them.
struct SetupTimings {
  std::chrono::milliseconds commit_wait{15000};  // ICE road: the peer's commitment
  std::chrono::milliseconds offer_wait{15000};   // ICE road: the peer's offer or answer
  std::chrono::milliseconds tick{1000};          // the own messages are repeated at each tick
  uint32_t relay_ticks = 15;                     // relay-only road: ticks per wait
  // Looking up the STUN and TURN hosts (all at once): a server not resolved by then is left out.
  std::chrono::milliseconds resolve_wait{2000};
};

using IceAgentFactory = std::function<Result<SharedIceAgent>(IceAgentConfig)>;

struct IceConnectRequest {
  SharedSignalClient signal;  // the session's; read only by the set-up's pump while it runs
  std::chrono::milliseconds connect_timeout{20000};
  std::string local_fingerprint;  // 64 lowercase hexadecimal characters
  std::string stun_url;           // empty: no STUN server
  std::vector<TurnServerEntry> turn_servers;
  std::optional<SasPhase> sas_phase;
  bool answering = false;  // answers and accepts; the other side offers and dials
  bool relay_only = false;
  bool relay_fallback = false;
  bool relay_candidates_only = false;
  bool require_verify = false;
  bool mobile = false;
  uint16_t mc_udp_port = 0;
  uint8_t mc_paths = 0;
  IceAgentFactory make_agent;  // empty: make_ice_agent
  IceHostLookup lookup_host;   // empty: system_host_lookup
  SetupTimings timings;
};

struct NatConnection {
  std::string peer_fingerprint;  // normalised; the QUIC handshake is pinned to it
  std::array<uint8_t, 32> sas{};
  std::optional<std::string> peer_identity;  // a verified @tag identity key
  // The selected ICE pair's socket addresses; absent on a relayed path.
  std::optional<boost::asio::ip::udp::endpoint> local_addr;
  std::optional<boost::asio::ip::udp::endpoint> remote_addr;
  // The remote candidate's related address (the peer's own base behind its NAT), for labels.
  std::optional<boost::asio::ip::udp::endpoint> remote_related_addr;
  SharedDatagramLink link;  // an IceLink or a RelayLink
  SharedCounter relay_limited;
  uint16_t peer_mc_udp_port = 0;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  uint8_t peer_mc_paths = 0;
  bool relayed = false;   // through TURN or the signaling server
  bool via_turn = false;  // the selected pair uses a TURN relay candidate
};

// The SAS as the 8 digits both people compare.
std::string sas_digits(const std::array<uint8_t, 32>& sas);

rt::Task<Result<NatConnection>> ice_connect(IceConnectRequest req);
rt::Task<Result<NatConnection>> relay_connect(IceConnectRequest req);

// The environment switches, read once per call of ice_connect.
struct IceEnvSettings {
  std::chrono::milliseconds disconnected_timeout{5000};  // 0: the agent's own default
  std::chrono::milliseconds failed_timeout{13000};       // 0: the agent's own default
  // Read for completeness: the agent accepts peer-reflexive pairs at once and has no such
  // wait, so a value other than 0 cannot be honoured.
  std::chrono::milliseconds prflx_wait{0};
  bool force_relay_fallback = false;
};

// A whole number: trimmed, decimal digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> parse_env_number(std::string_view text);
// A positive number n gives n ms, exactly 0 gives 0 (the agent's default), anything else def.
std::chrono::milliseconds ice_timeout_from_value(std::optional<std::string_view> value, std::chrono::milliseconds def);
// Any number n gives n ms, anything else 0.
std::chrono::milliseconds prflx_wait_from_value(std::optional<std::string_view> value);
IceEnvSettings read_ice_env();

}  // namespace vorna::nat
