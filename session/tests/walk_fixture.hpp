#pragma once
// Scripted roads for the phase walk: each attempt is recorded, and answered by the next entry
// of its phase's script (an error text, success, or a hang until the attempt is dropped).
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/rt/time.hpp"
#include "vorna/session/negotiate.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session::test {

// "" success, "hang" never answers, anything else the error text.
using Script = std::map<Phase, std::deque<std::string>>;

struct AttemptRecord {
  Phase phase;
  PhaseContext context;
  SessionOptions options;  // QUIC attempts
  HttpsPhaseCall https;      // TLS-over-TCP attempts
  std::vector<std::string> candidates;  // candidate events the attempt found on its session
  size_t put_back = 0;                  // events waiting in the session's put-back queue at the start
};

class ScriptedRoads {
 public:
  explicit ScriptedRoads(Script s) : script_(std::move(s)) {}

  // How many queued candidate events each attempt drains from its session (0: none read).
  size_t read_candidates = 0;

  WalkEnv env(SessionLimits limits) {
    WalkEnv e;
    e.limits = limits;
    e.quic_ice = [this](QuicPhaseCall a) -> rt::Task<Result<SessionLink>> {
      AttemptRecord r{a.options.relay_only ? Phase::Relay : Phase::Ice, a.context, a.options, {}, {}};
      auto t = answer(std::move(r), a.joined);
      co_return co_await std::move(t);
    };
    e.https = [this](HttpsPhaseCall a) -> rt::Task<Result<SessionLink>> {
      AttemptRecord r{a.via_relay ? Phase::HttpsRelay : Phase::Https, a.context, {}, a, {}};
      r.https.joined = {};  // the record outlives the runtime; the session must not
      auto t = answer(std::move(r), a.joined);
      co_return co_await std::move(t);
    };
    return e;
  }

  std::vector<AttemptRecord> attempts() const {
    std::lock_guard lk(m_);
    return attempts_;
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (auto& a : attempts()) out.push_back(a.phase);
    return out;
  }

 private:
  rt::Task<Result<SessionLink>> answer(AttemptRecord r, JoinedRoom joined) {
    if (joined.session) r.put_back = joined.session->returned_count();
    if (read_candidates > 0 && joined.session) {
      while (r.candidates.size() < read_candidates) {
        auto ev = co_await rt::select_timeout(std::chrono::seconds(30), joined.session->recv());
        if (!ev || !*ev) break;
        if (auto* c = std::get_if<signal::SignalEvent::Candidate>(&(*ev)->value)) r.candidates.push_back(c->candidate);
      }
    }
    std::string reply;
    {
      std::lock_guard lk(m_);
      auto& q = script_[r.phase];
      reply = q.empty() ? std::string("no script left") : q.front();
      if (!q.empty()) q.pop_front();
      attempts_.push_back(r);
    }
    if (reply == "hang") {
      co_await rt::sleep_for(std::chrono::hours(24));
      co_return fail("hang ended");
    }
    if (!reply.empty()) co_return fail(reply);
    SessionLink link;
    link.peer_fingerprint = std::string(64, 'f');
    link.transport = (r.phase == Phase::Https || r.phase == Phase::HttpsRelay) ? kLinkLanes : kLinkQuic;
    link.relayed = r.phase == Phase::HttpsRelay || r.phase == Phase::Relay;
    co_return link;
  }

  mutable std::mutex m_;
  Script script_;
  std::vector<AttemptRecord> attempts_;
};

// Short pauses for tests; the waits that matter stay long enough that only a hang reaches them.
inline SessionLimits short_limits() {
  SessionLimits l;
  l.walk.rung_pause = std::chrono::milliseconds(5);
  l.room.retry_pause = std::chrono::milliseconds(5);
  return l;
}

}  // namespace vorna::session::test
