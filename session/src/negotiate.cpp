#include "vorna/session/negotiate.hpp"

#include <algorithm>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/session/room.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session {

namespace {

using core::FailureKind;
using signal::SignalEvent;

constexpr size_t kPeerTextLimit = 256;

bool is_fatal(std::string_view err) {
  FailureKind k = core::classify_error_text(err);
  return k == FailureKind::VersionMismatch || k == FailureKind::PqMismatch;
}

bool in_ladder(const Ladder& ladder, Phase p) { return std::find(ladder.begin(), ladder.end(), p) != ladder.end(); }

RoomJoiner joiner_for(const WalkEnv& env, const SessionParams& params) {
  if (env.join) return env.join;
  return [url = params.signal_url, options = params.options, role = params.role,
          limits = env.limits.room](std::string room) {
    return wait_for_peer_join(url, std::move(room), options, role, limits);
  };
}

Result<SessionLink> no_road(Phase p) {
  return fail(std::string(phase_diagnostic_name(p)) + ": no connection road is wired for this phase");
}

// What the receiver's wait for the announcement found.
struct Announcement {
  bool arrived = false;
  std::array<uint8_t, 32> commit{};
  std::optional<std::string> phase;  // none: the commitment announced no phase
};

rt::Task<Announcement> wait_for_announcement(signal::SignalClient& session, std::chrono::milliseconds wait,
                                             size_t keep) {
  Announcement found;
  std::vector<SignalEvent> held;
  const auto deadline = rt::deadline_after(wait);
  for (;;) {
    auto next = co_await rt::select_until(deadline, session.recv());
    if (!next || !*next) break;
    SignalEvent& ev = **next;
    if (auto* c = std::get_if<SignalEvent::SasCommit>(&ev.value)) {
      found.arrived = true;
      found.commit = c->commit;
      if (c->announcement) found.phase = c->announcement->phase;
      break;
    }
    if (ev.is<SignalEvent::PeerJoined>() || ev.is<SignalEvent::Bye>()) continue;
    if (held.size() < keep) held.push_back(std::move(ev));
  }
  session.put_back(std::move(held));
  co_return found;
}

}  // namespace

RungOutcome rung_outcome(Phase phase, rt::Clock::time_point start, const std::optional<std::string>& err,
                         rt::Clock::time_point end) {
  RungOutcome o;
  o.rung = std::string(phase_short_name(phase));
  if (end > start) o.ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  if (err) o.err = std::string(core::failure_kind_name(core::classify_error_text(*err)));
  return o;
}

void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome, size_t limit) {
  if (list.size() < limit) list.push_back(std::move(outcome));
}

Ladder reorder_for_hint(const Ladder& ladder, std::optional<Phase> hint, bool announce,
                        const std::optional<std::string>& first_rung_env) {
  Ladder out = ladder;
  if (!announce || !hint) return out;
  if (first_rung_env && utf8::trim_space(*first_rung_env) == "0") return out;
  size_t k = static_cast<size_t>(std::count_if(out.begin(), out.end(), [](Phase p) { return p != Phase::Relay; }));
  auto end = out.begin() + static_cast<std::ptrdiff_t>(std::min(k, out.size()));
  auto it = std::find(out.begin(), end, *hint);
  if (it != end && it != out.begin()) std::rotate(out.begin(), it, it + 1);
  return out;
}

constexpr std::chrono::milliseconds kFailedPhaseFlush{1000};

rt::Task<Result<SessionLink>> flushed_on_failure(std::shared_ptr<signal::SignalClient> session,
                                                 rt::Task<Result<SessionLink>> attempt) {
  auto r = co_await std::move(attempt);
  if (!r && session) co_await session->flush(kFailedPhaseFlush);
  co_return r;
}

namespace {

rt::Task<Result<SessionLink>> run_transport_phase_inner(WalkEnv env, SessionParams params, JoinedRoom joined,
                                                        PhasePlan plan, PhaseContext context, Phase phase) {
  if (phase == Phase::Ice || phase == Phase::Relay) {
    if (!env.quic_ice) co_return no_road(phase);
    QuicPhaseCall a{std::move(joined), params.options, params.identity, std::move(context), params.role};
    a.options.relay_only = phase == Phase::Relay;
    a.options.no_relay_fallback = phase == Phase::Ice;
    auto task = env.quic_ice(std::move(a));
    co_return co_await std::move(task);
  }
  if (!env.https) co_return no_road(phase);
  HttpsPhaseCall a;
  a.joined = std::move(joined);
  a.identity = params.identity;
  a.signal_url = params.signal_url;
  a.via_relay = phase == Phase::HttpsRelay;
  if (!a.via_relay) a.bond_interfaces = plan.bond_interfaces;
  a.context = std::move(context);
  a.role = params.role;
  a.mobile = params.options.mobile;
  auto task = env.https(std::move(a));
  if (!plan.https_budget) co_return co_await std::move(task);
  std::string timed_out = std::string(phase_diagnostic_name(phase)) + " timed out";
  auto limited = rt::with_timeout(*plan.https_budget, std::move(task), std::move(timed_out));
  co_return co_await std::move(limited);
}

}  // namespace

rt::Task<Result<SessionLink>> run_transport_phase(WalkEnv env, SessionParams params, JoinedRoom joined,
                                                  PhasePlan plan, PhaseContext context, Phase phase) {
  auto phase_task = run_transport_phase_inner(std::move(env), std::move(params), joined, std::move(plan),
                                              std::move(context), phase);
  co_return co_await flushed_on_failure(joined.session, std::move(phase_task));
}

rt::Task<Result<SessionLink>> walk_phase_ladder(WalkEnv env, SessionParams params, WalkInputs in) {
  const PhasePlan& plan = in.plan;
  const std::string& label = plan.label;
  std::string last_error = label + ": no fallback path connected";
  Ladder ladder = reorder_for_hint(plan.ladder, in.hint, in.announce, env_get("VORNA_RECONNECT_FIRST_RUNG"));
  if (!ladder.empty() && ladder.front() != plan.ladder.front())
    diag::line("[" + label + "] reconnecting: trying " + std::string(phase_diagnostic_name(ladder.front())) +
               " first (the path the last connection was on)");
  RoomJoiner join = joiner_for(env, params);
  std::vector<RungOutcome> outcomes = std::move(in.outcomes);
  for (size_t i = 0; i < ladder.size(); ++i) {
    const Phase rung = ladder[i];
    if (i > 0) co_await rt::sleep_for(env.limits.walk.rung_pause);
    const auto start = rt::Clock::now();
    JoinedRoom joined;
    if (i == 0 && in.joined) {
      joined = std::move(*in.joined);
      in.joined.reset();
    } else {
      auto joining = join(params.room_code);
      auto j = co_await std::move(joining);
      if (!j) {
        if (is_fatal(j.error().text)) co_return tl::unexpected(j.error());
        push_rung_outcome(outcomes, rung_outcome(rung, start, j.error().text), env.limits.walk.retained_outcomes);
        last_error = j.error().text;
        continue;
      }
      joined = std::move(*j);
    }
    PhaseContext ctx;
    if (in.announce)
      ctx.label = PhaseLabel{std::string(phase_short_name(rung)), static_cast<uint32_t>(i + 1)};
    else
      ctx.peer_commit = in.context.peer_commit;
    auto attempt = run_transport_phase(env, params, std::move(joined), plan, std::move(ctx), rung);
    auto r = co_await std::move(attempt);
    if (r) {
      push_rung_outcome(outcomes, rung_outcome(rung, start, std::nullopt), env.limits.walk.retained_outcomes);
      r->rungs = std::move(outcomes);
      co_return r;
    }
    const std::string err = r.error().text;
    if (is_fatal(err)) co_return tl::unexpected(r.error());
    push_rung_outcome(outcomes, rung_outcome(rung, start, err), env.limits.walk.retained_outcomes);
    std::string line = "[" + label + "] " + std::string(phase_diagnostic_name(rung)) + " did not connect (" + err + ")";
    if (i + 1 < ladder.size()) line += "; trying " + std::string(phase_diagnostic_name(ladder[i + 1])) + "\u2026";
    diag::line(line);
    last_error = err;
  }
  co_return fail(std::move(last_error));
}

namespace {

rt::Task<Result<SessionLink>> follow_announced_phases(WalkEnv env, SessionParams params, PhasePlan plan) {
  const std::string label = plan.label;
  std::string last_error = label + ": the peer never announced which transport phase it was attempting";
  std::vector<RungOutcome> outcomes;
  std::string room = params.room_code;
  RoomJoiner join = joiner_for(env, params);
  const size_t passes = 2 * plan.ladder.size() + 1;
  for (size_t pass = 0; pass < passes; ++pass) {
    auto joining = join(room);
    auto j = co_await std::move(joining);
    if (!j) co_return tl::unexpected(j.error());
    JoinedRoom joined = std::move(*j);
    room = joined.room;
    auto waiting = wait_for_announcement(*joined.session, env.limits.walk.announce_wait,
                                         env.limits.walk.held_back_events);
    Announcement ann = co_await std::move(waiting);
    if (!ann.arrived) {
      last_error = label + ": timed out waiting for the peer to announce its transport phase";
      continue;  // the session closes with `joined`
    }
    if (!ann.phase) {
      diag::line("[" + label + "] the peer announces no transport phase (older build, or its transport is forced) "
                 "\u2014 walking the ladder on our own timers");
      WalkInputs in;
      in.plan = plan;
      in.joined = std::move(joined);
      in.outcomes = std::move(outcomes);
      in.context.peer_commit = ann.commit;
      in.announce = false;
      auto walk = walk_phase_ladder(env, params, std::move(in));
      co_return co_await std::move(walk);
    }
    auto phase = phase_from_short_name(*ann.phase);
    if (!phase || !in_ladder(plan.ladder, *phase)) {
      std::string name = core::sanitize_peer_text(*ann.phase, kPeerTextLimit);
      last_error = label + (phase ? ": the peer is attempting a transport phase this side is not configured for ("
                                  : ": the peer is attempting a transport phase this build does not know (") +
                   name + ")";
      diag::line("[" + label + "] " + last_error);
      continue;
    }
    const auto start = rt::Clock::now();
    PhaseContext ctx;
    ctx.peer_commit = ann.commit;
    auto attempt = run_transport_phase(env, params, std::move(joined), plan, std::move(ctx), *phase);
    auto r = co_await std::move(attempt);
    if (r) {
      push_rung_outcome(outcomes, rung_outcome(*phase, start, std::nullopt), env.limits.walk.retained_outcomes);
      r->rungs = std::move(outcomes);
      co_return r;
    }
    const std::string err = r.error().text;
    if (is_fatal(err)) co_return tl::unexpected(r.error());
    push_rung_outcome(outcomes, rung_outcome(*phase, start, err), env.limits.walk.retained_outcomes);
    diag::line("[" + label + "] " + std::string(phase_diagnostic_name(*phase)) + " did not connect (" + err +
               "); waiting for the peer's next phase\u2026");
    last_error = err;
    if (*phase == Phase::Relay) co_return fail(std::move(last_error));
    co_await rt::sleep_for(env.limits.walk.rung_pause);
  }
  co_return fail(std::move(last_error));
}

}  // namespace

rt::Task<Result<SessionLink>> negotiate_transport_phase(WalkEnv env, SessionParams params, PhasePlan plan,
                                                        std::optional<Phase> start) {
  if (params.role == kRoleSender) {
    WalkInputs in;
    in.plan = std::move(plan);
    in.announce = true;
    in.hint = start;
    auto walk = walk_phase_ladder(std::move(env), std::move(params), std::move(in));
    co_return co_await std::move(walk);
  }
  auto follow = follow_announced_phases(std::move(env), std::move(params), std::move(plan));
  co_return co_await std::move(follow);
}

}  // namespace vorna::session
