#pragma once
// The UDP road of a session: a datagram path from the ICE connect (ICE pair, TURN relay or the
// signaling server's relay), QUIC over it with the receiver accepting and the sender dialling,
// both pinned to the peer's certificate, and, on a direct path, extra subflows over real UDP
// sockets bonded with it (one straight to the peer for a direct upgrade, or one per local
// interface when bonding).
//
// One call is one attempt: preparing, ICE connecting, the QUIC handshake, shaping, done.
// Nothing survives from one attempt to the next; the environment is read afresh each time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include <vorna/base/result.hpp>
#include <vorna/platform/adapters.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/session/negotiate.hpp>
#include <vorna/session/quic_config.hpp>
#include <vorna/session/records.hpp>

namespace vorna::session {

inline constexpr std::string_view kNoIncomingText = "quic: no incoming";
inline constexpr std::string_view kPeerNeverDialledText =
    "quic: timed out waiting for the peer to dial (it may have failed its own connect)";
inline constexpr std::string_view kPeerHandshakeTimedOutText = "quic: the peer's handshake timed out";
inline constexpr std::string_view kNoCommittedSasText = "internal: QUIC connect produced no committed SAS";

struct QuicIceRequest {
  JoinedRoom room;
  std::vector<boost::asio::ip::address> bond_addrs;  // bonding: the local addresses to bond
  std::vector<TurnServer> turn_servers;              // used when the signaling server names none
  bool relay_only = false;                           // only the signaling server's relay
  bool no_relay_fallback = false;                    // a failed ICE check ends the attempt
  bool vizezaradare = false;                         // bond several interfaces
  bool turn_relay_only = false;                      // only TURN-relayed candidates
  bool mobile = false;
  TlsIdentity identity;
  PhaseContext phase;
  uint8_t role = kRoleSender;  // the receiver accepts, the sender dials
  QuicIceLimits limits;
  // Empty: the system's adapter list (tests hand a fixed one).
  platform::AdapterLister adapters;
};

// What an attempt decided before connecting, from the request and the environment.
struct QuicIceShape {
  bool sender_bonding = false;
  bool receiver_bonding = false;
  bool sender_upgrade = false;
  bool receiver_upgrade = false;
};
QuicIceShape quic_ice_shape(bool vizezaradare, bool relay_only, uint8_t role, bool upgrade_switch);

rt::Task<Result<SessionLink>> connect_quic_ice(QuicIceRequest req);

// The request of one QUIC attempt of the phase walk or the QUIC road: the options' TURN
// servers fresh for this attempt.
QuicIceRequest quic_ice_request(QuicPhaseCall call, const QuicIceLimits& limits);
// connect_quic_ice as the walk's QUIC road.
QuicIceRoad quic_ice_road(QuicIceLimits limits = {});

}  // namespace vorna::session
