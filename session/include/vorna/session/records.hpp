#pragma once
// The records every step of session establishment passes around: the options of one
// transfer's connection, the transport phases (rungs) with their codes and names, the plan of a
// phase walk, the outcome of one attempted phase, the result of an establishment, one local
// interface chosen for bonding and one TURN server.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/nat/signal_pump.hpp"
#include "vorna/session/security.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::signal {
class SignalClient;
}

namespace vorna::session {

// One TURN server for the ICE agent.
struct TurnServer {
  std::string url;  // as the user wrote it (trimmed); syntax not checked here
  std::string username;
  std::string credential;
  bool operator==(const TurnServer&) const = default;
};

// Where the TURN servers of a session come from when the signaling server names none. Called
// once per connection attempt, so that time-limited credentials are fresh for each attempt;
// empty means "use SessionOptions::turn_servers as they are".
using TurnSource = std::function<std::vector<TurnServer>()>;

// Transport setting of SessionOptions::transport.
inline constexpr uint8_t kTransportAuto = 0;
inline constexpr uint8_t kTransportQuic = 1;
inline constexpr uint8_t kTransportHttps = 2;

// The connection options of one transfer, handed by value to connect_session and
// establish_session.
struct SessionOptions {
  std::vector<boost::asio::ip::address> bond_addrs;  // local addresses to bond; may be empty
  std::vector<TurnServer> turn_servers;
  // How long to wait for the peer; none: 20 s for the room join, 30 s for LAN discovery.
  std::optional<std::chrono::milliseconds> peer_wait;
  bool relay_only = false;          // route policy "relay only"
  bool no_relay_fallback = false;   // route policy "direct only"
  bool vizezaradare = false;        // bond several network interfaces
  bool allow_fanout = false;        // sender only: the room may serve several receivers
  bool turn_relay_only = false;     // route policy "TURN relay only"
  bool lan_mode = false;            // find the peer on the local network, no signaling
  bool mobile = false;              // this device is a mobile one
  uint8_t transport = kTransportAuto;
  // Handed through to the QUIC path unchanged (its receive rate limit in bytes per second,
  // 0 for none).
  uint64_t quic_rate_limit = 0;
  // Fresh TURN servers per attempt (see TurnSource); unset: turn_servers unchanged.
  TurnSource turn_source;
};

// The TURN servers for one attempt: the source's fresh list when there is a source, else the
// options' list.
std::vector<TurnServer> turn_servers_for_attempt(const SessionOptions& options);

// ---------------------------------------------------------------- transport phases (rungs)

enum class Phase : uint8_t {
  Ice = 0,         // QUIC over ICE, no fallback to the signaling relay
  Https = 1,       // TLS-over-TCP lanes, direct
  HttpsRelay = 2,  // TLS-over-TCP lanes through the rendezvous relay
  Relay = 3,       // QUIC over the signaling server's datagram relay (the WS relay)
};
inline constexpr size_t kPhaseCount = 4;

// "ice", "https", "https-relay", "relay": travels in the sender's announcement.
std::string_view phase_short_name(Phase phase);
// "UDP/ICE", "HTTPS direct", "the HTTPS rendezvous relay", "the WS relay".
std::string_view phase_diagnostic_name(Phase phase);
// The phase with this short name (exact match), none for any other text.
std::optional<Phase> phase_from_short_name(std::string_view name);
// The phase with this code, none above 3.
std::optional<Phase> phase_from_code(uint8_t code);

using Ladder = std::vector<Phase>;

// Local network interface chosen for bonding.
struct InterfaceBinding {
  std::string name;  // friendly name
  std::optional<uint32_t> index;
  boost::asio::ip::address addr;  // the local address that selected it
  bool operator==(const InterfaceBinding&) const = default;
};

// What a phase walk receives.
struct PhasePlan {
  Ladder ladder;
  std::string label;  // "auto" or "https"
  std::vector<InterfaceBinding> bond_interfaces;
  std::optional<std::chrono::milliseconds> https_budget;  // per TLS-over-TCP phase; none: no limit
};

// One attempted phase.
struct RungOutcome {
  std::string rung;                // the phase's short name
  uint64_t ms = 0;                 // duration of the attempt
  std::optional<std::string> err;  // none on success, else the failure kind's name
  bool operator==(const RungOutcome&) const = default;
};

// ---------------------------------------------------------------- the link

// Link role and transport values.
inline constexpr uint8_t kRoleSender = 0;
inline constexpr uint8_t kRoleReceiver = 1;
inline constexpr uint8_t kLinkQuic = 1;   // 0 counts as QUIC too
inline constexpr uint8_t kLinkLanes = 2;  // TLS-over-TCP lanes
inline constexpr uint8_t kNativeIpv6No = 0;
inline constexpr uint8_t kNativeIpv6Yes = 1;
inline constexpr uint8_t kNativeIpv6NotApplicable = 2;

using SharedCounter = nat::SharedCounter;

// The result of a successful establishment. Move-only: dropping it drops the connection handle
// and releases the post-quantum hold it carries.
struct SessionLink {
  std::string peer_fingerprint;  // 64 lower-case hex characters; the connection is pinned to it
  std::string sas;               // the 8-digit security code
  std::vector<RungOutcome> rungs;
  std::optional<std::string> peer_identity_key;
  transport::SharedPeerConn conn;
  SharedCounter shared_counter = std::make_shared<std::atomic<uint64_t>>(0);
  uint8_t role = kRoleSender;
  bool relayed = false;
  bool bonded = false;
  bool verify_requested = false;
  bool peer_mobile = false;
  bool turn = false;
  uint8_t transport = kLinkQuic;
  uint8_t native_ipv6 = kNativeIpv6NotApplicable;  // always 2 on a relayed link
  uint8_t pq_mode = core::pq::kPrefer;
  PqHold pq_hold;  // released when the link is dropped

  SessionLink() = default;
  SessionLink(SessionLink&&) noexcept = default;
  SessionLink& operator=(SessionLink&&) noexcept = default;
};

// Transport kinds counted as QUIC (0 and 1).
inline bool is_quic_transport(uint8_t transport) { return transport != kLinkLanes; }

// ---------------------------------------------------------------- establishment inputs

// This side's TLS identity (certificate, key, fingerprint), shared by all attempts.
using TlsIdentity = std::shared_ptr<const transport::SessionCert>;

// The parameters of one transfer's connection, kept by a reconnecting caller.
struct SessionParams {
  std::string signal_url;
  std::string room_code;
  TlsIdentity identity;
  SessionOptions options;
  uint8_t role = kRoleSender;
};

// The transport kind and relayed flag of the last connection, for a reconnect.
struct LastPathHint {
  uint8_t transport = kLinkQuic;
  bool relayed = false;
};

// The phase a reconnect starts with: QUIC direct ice, QUIC relayed relay, lanes direct https,
// lanes relayed https-relay.
Phase start_phase_for(const LastPathHint& hint);

// A room join that is done: the signaling session (shared with the attempt's tasks) and the
// room code finally joined (a sub-room after an assignment).
struct JoinedRoom {
  std::shared_ptr<signal::SignalClient> session;
  std::string room;
};

// The sender's announcement handed to an attempt, and the peer's commitment when it already
// arrived with the peer's announcement.
struct PhaseLabel {
  std::string phase;  // short name
  uint32_t epoch = 0; // rung number, from 1
  bool operator==(const PhaseLabel&) const = default;
};
struct PhaseContext {
  std::optional<PhaseLabel> label;
  std::optional<std::array<uint8_t, 32>> peer_commit;
};

}  // namespace vorna::session
