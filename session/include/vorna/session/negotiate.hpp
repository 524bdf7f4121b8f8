#pragma once
// Transport phase negotiation: both sides try the same rung of a ladder at the same time.
//
// The sender drives (walk_phase_ladder with announce set): it announces every rung it starts
// in its SAS commitment (short name and rung number), and on a reconnect first tries the rung
// the last connection used. Walk states: reordering -> (pausing -> joining -> attempting)* ->
// connected, or failed with the last error; the fatal kinds VersionMismatch and PqMismatch
// end it at once.
//
// The receiver follows (negotiate_transport_phase with role 1). Each pass: joining -> waiting
// for the announcement (other events are held back and put back in order) -> attempting the
// announced rung -> pausing -> next pass, at most 2L+1 passes. An announcement without a phase
// hands over to the ladder walk on its own timers; a failed WS relay, a fatal kind or a join
// error ends the walk.
//
// The roads of the attempts and the room join are injected (WalkEnv), so the walk runs
// against scripted attempts in tests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/limits.hpp"
#include "vorna/session/records.hpp"

namespace vorna::session {

// One QUIC attempt (over ICE, or relay only when options.relay_only is set).
struct QuicPhaseCall {
  JoinedRoom joined;
  SessionOptions options;
  TlsIdentity identity;
  PhaseContext context;
  uint8_t role = kRoleSender;
};

// One TLS-over-TCP lanes attempt, direct or through the rendezvous relay.
struct HttpsPhaseCall {
  JoinedRoom joined;
  TlsIdentity identity;
  std::string signal_url;
  std::vector<InterfaceBinding> bond_interfaces;
  PhaseContext context;
  uint8_t role = kRoleSender;
  bool via_relay = false;
  bool mobile = false;
};

using QuicIceRoad = std::function<rt::Task<Result<SessionLink>>(QuicPhaseCall)>;
using HttpsRoad = std::function<rt::Task<Result<SessionLink>>(HttpsPhaseCall)>;
// Joins the given room with the session's URL, options and role.
using RoomJoiner = std::function<rt::Task<Result<JoinedRoom>>(std::string room)>;

struct WalkEnv {
  QuicIceRoad quic_ice;
  HttpsRoad https;
  RoomJoiner join;  // empty: wait_for_peer_join
  SessionLimits limits;
};

// The outcome of an attempt of `phase` that started at `start` and ended at `end`: the error
// text becomes the name of its failure kind.
RungOutcome rung_outcome(Phase phase, rt::Clock::time_point start, const std::optional<std::string>& err,
                         rt::Clock::time_point end = rt::Clock::now());
// Appends while the list holds fewer than `limit`, else drops.
void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome, size_t limit = 8);

// The ladder reordered for a reconnect hint: with the hint on and found among the rungs that
// are not the WS relay, it moves to the front. first_rung_env: VORNA_RECONNECT_FIRST_RUNG
// ("0", trimmed, turns the hint off).
Ladder reorder_for_hint(const Ladder& ladder, std::optional<Phase> hint, bool announce,
                        const std::optional<std::string>& first_rung_env);

// A failed attempt leaves the room only once what it sent is on its way (a side that gives up
// right after its offer, say on a post-quantum mismatch, still has that offer reach the peer,
// which then sees the mismatch instead of a peer that left). Bounded by a second.
rt::Task<Result<SessionLink>> flushed_on_failure(std::shared_ptr<signal::SignalClient> session,
                                                 rt::Task<Result<SessionLink>> attempt);

// One attempt of one phase; the TLS-over-TCP phases are limited by the plan's budget
// ("HTTPS direct timed out").
rt::Task<Result<SessionLink>> run_transport_phase(WalkEnv env, SessionParams params, JoinedRoom joined,
                                                  PhasePlan plan, PhaseContext context, Phase phase);

struct WalkInputs {
  PhasePlan plan;
  std::optional<JoinedRoom> joined;  // used for the first rung only
  std::vector<RungOutcome> outcomes;
  PhaseContext context;
  bool announce = false;
  std::optional<Phase> hint;
};

rt::Task<Result<SessionLink>> walk_phase_ladder(WalkEnv env, SessionParams params, WalkInputs in);

rt::Task<Result<SessionLink>> negotiate_transport_phase(WalkEnv env, SessionParams params, PhasePlan plan,
                                                        std::optional<Phase> start);

}  // namespace vorna::session
