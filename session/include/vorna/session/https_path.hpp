#pragma once
// One attempt of a TLS-over-TCP phase: HTTPS direct (the receiver listens on a TCP port and
// announces its addresses, the sender dials them) or the rendezvous relay (the receiver parks
// at the relay, the sender joins it there by the shared token). Both sides first commit to
// their SAS key over signaling, then exchange offer and answer, make the pinned lanes
// connection, check the peer's key against its commitment and derive the SAS.
//
// A peer that leaves the room before it has committed does not end the attempt: it may be a
// follower still closing its previous phase, which joins again and is asked once more.
//
// States: committing -> offered (sender) / answered (receiver) -> peer offer vetted ->
// connecting (sender) or listening (receiver; grace once the peer left) -> verifying -> done.
// Every failure releases what the attempt holds; nothing carries over to a retry.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/session/https_limits.hpp"
#include "vorna/session/negotiate.hpp"
#include "vorna/session/offer_wait.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/session/records.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session {

inline constexpr std::string_view kCommitClosedText = "https: signal closed before the peer's SAS commit";
inline constexpr std::string_view kCommitTimeoutText = "https: timed out waiting for the peer's SAS commit";
inline constexpr std::string_view kBadPeerFingerprintText = "https: peer sent an invalid fingerprint";
inline constexpr std::string_view kNoDirectEndpointText =
    "the other peer did not offer a reachable HTTPS endpoint \u2014 select HTTPS on both sides and ensure the "
    "receiver is reachable (LAN, port-forward, or public IP), or turn on Force relay on both";
inline constexpr std::string_view kNoRelayEndpointText =
    "the other peer is not using the HTTPS relay \u2014 turn on Force relay (and HTTPS) on BOTH sides";
inline constexpr std::string_view kSenderNeverConnectedText =
    "https: the sender never connected (this receiver may be unreachable on the LAN \u2014 try Force relay)";
inline constexpr std::string_view kSenderNeverPairedText = "https relay: the sender never paired via the relay";
inline constexpr std::string_view kSenderLeftText = "https: the sender abandoned the direct attempt (peer left)";
inline constexpr std::string_view kCommitMismatchText =
    "https: SAS commitment mismatch \u2014 possible man-in-the-middle; aborting";

// What one attempt needs from its caller.
struct HttpsAttempt {
  std::shared_ptr<signal::SignalClient> session;  // the joined room; this attempt alone reads it
  std::string room;                               // the SAS context; "t#..." marks an @tag room
  TlsIdentity identity;
  std::string signal_url;                          // source of the default relay address
  std::vector<InterfaceBinding> bond_interfaces;   // empty in the relay phase
  PhaseContext phase;
  uint8_t role = kRoleSender;
  bool via_relay = false;
  bool mobile = false;
};

rt::Task<Result<SessionLink>> connect_https(HttpsAttempt attempt, HttpsLimits limits = {});

// The lanes road of the phase walk: each call one connect_https attempt with these limits.
HttpsRoad https_road(HttpsLimits limits = {});
HttpsAttempt https_attempt_for(HttpsPhaseCall call);

// The receiver's listen phase around a started listener: its result, or limit_text once the
// limit passes; other events are dropped, except that a Bye or the end of the events starts a
// grace (peer_left_grace) that ends at the listener's result or the limit; it is held open
// while the counter shows a connection in progress and runs afresh once it drops back to zero.
// When it passes: the listener's result if it has one, else kSenderLeftText. An event taken
// together with the listener's result goes to put_back.
rt::Task<Result<transport::SharedLaneConn>> run_listen_phase(
    SignalEventSource events, EventPutBack put_back, rt::JoinHandle<Result<transport::SharedLaneConn>>& listener,
    transport::InProgressCounter counter, std::chrono::milliseconds limit, std::string limit_text,
    HttpsLimits limits = {});

}  // namespace vorna::session
