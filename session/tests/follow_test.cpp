// The receiver's follow loop against the test signaling server, the test playing the sender
// with a signaling session of its own; the attempts are scripted.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/signal/sascommit.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"
#include "walk_fixture.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using signal::test::NodeServer;
using test::Script;
using test::ScriptedRoads;

const Ladder kFull = {Phase::Ice, Phase::Https, Phase::HttpsRelay, Phase::Relay};

struct Follow {
  Follow(Script s, std::string room_code) : roads(std::move(s)), room(std::move(room_code)) {
    auto s2 = runtime.block_on(signal::signal_connect(server.url(), room, signal::SignalRole::Sender, false));
    if (!s2) throw std::runtime_error(s2.error().text);
    sender = std::make_unique<signal::SignalClient>(std::move(*s2));
  }
  NodeServer server;
  ScriptedRoads roads;
  rt::Runtime runtime{2, 1};
  std::string room;
  std::unique_ptr<signal::SignalClient> sender;

  rt::JoinHandle<Result<SessionLink>> start(Ladder ladder, SessionLimits limits = test::short_limits()) {
    SessionParams params;
    params.signal_url = server.url();
    params.room_code = room;
    params.role = kRoleReceiver;
    PhasePlan plan{std::move(ladder), "auto", {}, std::nullopt};
    return runtime.spawn(negotiate_transport_phase(roads.env(limits), params, plan, std::nullopt));
  }
  size_t receiver_joins() const {
    size_t n = 0;
    for (auto& e : server.log("kind=joined"))
      if (e.value("role", "") == "receiver") ++n;
    return n;
  }
  // Waits for the receiver's n-th join, then announces (nullopt: a commitment without phase).
  void announce_after_join(size_t n, std::optional<std::string> phase, std::vector<std::string> before = {}) {
    ASSERT_TRUE(testsupport::eventually([&] { return receiver_joins() >= n; }));
    auto tx = sender->sender();
    for (auto& c : before) ASSERT_TRUE(tx.send_candidate(c));
    std::array<uint8_t, 32> commit{};
    commit[0] = static_cast<uint8_t>(n);
    std::optional<signal::PhaseAnnouncement> ann;
    if (phase) ann = signal::PhaseAnnouncement{*phase, static_cast<uint32_t>(n)};
    ASSERT_TRUE(tx.send_envelope(signal::sas_commit_envelope(room, signal::SignalRole::Sender, commit, ann)));
  }
  Result<SessionLink> finish(rt::JoinHandle<Result<SessionLink>>& h) {
    auto r = signal::test::run(runtime, std::move(h).join());
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }
};

TEST(FollowLoop, AttemptsTheAnnouncedPhaseWithEventsThatCameFirst) {
  Follow f({{Phase::Https, {""}}}, "follow-https");
  f.roads.read_candidates = 3;
  auto h = f.start(kFull);
  f.announce_after_join(1, "https", {"cand-1", "cand-2", "cand-3"});
  auto r = f.finish(h);
  ASSERT_TRUE(r) << r.error().text;
  auto a = f.roads.attempts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].phase, Phase::Https);
  EXPECT_EQ(a[0].candidates, (std::vector<std::string>{"cand-1", "cand-2", "cand-3"}));
  EXPECT_FALSE(a[0].context.label);
  ASSERT_TRUE(a[0].context.peer_commit);
  EXPECT_EQ((*a[0].context.peer_commit)[0], 1);
  ASSERT_EQ(r->rungs.size(), 1u);
  EXPECT_EQ(r->rungs[0].rung, "https");
}

TEST(FollowLoop, HoldsBackAtMost256Events) {
  Follow f({{Phase::Ice, {""}}}, "follow-held-back");
  f.roads.read_candidates = 2;
  auto h = f.start(kFull);
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("c" + std::to_string(i));
  f.announce_after_join(1, "ice", many);
  auto r = f.finish(h);
  ASSERT_TRUE(r) << r.error().text;
  auto a = f.roads.attempts().at(0);
  EXPECT_EQ(a.put_back, 256u);
  EXPECT_EQ(a.candidates, (std::vector<std::string>{"c0", "c1"}));
}

TEST(FollowLoop, UnknownAndUnconfiguredPhasesUseUpPassesUntilTheLimit) {
  Follow f({}, "follow-unknown");
  testsupport::DiagCapture diag;
  auto h = f.start({Phase::Https});  // one rung: three passes
  f.announce_after_join(1, "https-relay");
  f.announce_after_join(2, "warp\n[auto] forged line\u202e");
  f.announce_after_join(3, "relay");
  auto r = f.finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "auto: the peer is attempting a transport phase this side is not configured for (relay)");
  EXPECT_TRUE(f.roads.attempts().empty());
  EXPECT_EQ(f.receiver_joins(), 3u);
  auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[auto] auto: the peer is attempting a transport phase this side is not configured for (https-relay)");
  // The peer's name reaches the line without its line break and direction mark.
  EXPECT_EQ(lines[1], "[auto] auto: the peer is attempting a transport phase this build does not know (warp[auto] forged line)");
}

TEST(FollowLoop, FailedAttemptsAllowTwoLPlusOnePasses) {
  Follow f({{Phase::Ice, std::deque<std::string>(5, "ice: timed out")}}, "follow-passes");
  testsupport::DiagCapture diag;
  auto h = f.start({Phase::Ice, Phase::Relay});  // 2 rungs: 5 passes
  for (size_t n = 1; n <= 5; ++n) f.announce_after_join(n, "ice");
  auto r = f.finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ice: timed out");
  EXPECT_EQ(f.roads.attempts().size(), 5u);
  EXPECT_EQ(f.receiver_joins(), 5u);
  EXPECT_TRUE(diag.wait_for("[auto] UDP/ICE did not connect (ice: timed out); waiting for the peer's next phase\u2026"));
}

TEST(FollowLoop, EndsOnAFailedRelayOrAFatalKind) {
  struct Case {
    const char* phase;
    const char* err;
  };
  int i = 0;
  for (const Case& c : {Case{"relay", "relay: quic handshake failed"}, Case{"ice", "post-quantum mismatch: off here"},
                        Case{"https", "server says UpgradeRequired"}}) {
    SCOPED_TRACE(c.phase);
    Script s;
    s[*phase_from_short_name(c.phase)] = {c.err};
    Follow f(s, "follow-end-" + std::to_string(i++));
    auto h = f.start(kFull);
    f.announce_after_join(1, c.phase);
    auto r = f.finish(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    EXPECT_EQ(f.roads.attempts().size(), 1u);
    EXPECT_EQ(f.receiver_joins(), 1u);
  }
}

TEST(FollowLoop, NoPhaseAnnouncedWalksTheLadderReusingTheJoin) {
  Follow f({{Phase::Ice, {"ice: timed out"}}, {Phase::Https, {""}}}, "follow-own-timers");
  testsupport::DiagCapture diag;
  // The sender stays in the room, so the walk's second rung can join again.
  auto h = f.start({Phase::Ice, Phase::Https});
  f.announce_after_join(1, std::nullopt);
  auto r = f.finish(h);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(f.roads.phases(), (std::vector<Phase>{Phase::Ice, Phase::Https}));
  auto a = f.roads.attempts();
  EXPECT_FALSE(a[0].context.label);
  ASSERT_TRUE(a[0].context.peer_commit);
  EXPECT_EQ((*a[0].context.peer_commit)[0], 1);
  EXPECT_EQ(f.receiver_joins(), 2u);  // the first rung reused the follow loop's join
  EXPECT_EQ(diag.lines().at(0),
            "[auto] the peer announces no transport phase (older build, or its transport is forced) \u2014 walking "
            "the ladder on our own timers");
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].err, "Timeout");
}

TEST(FollowLoop, AnnouncementWaitRunsOut) {
  Follow f({}, "follow-silent");
  SessionLimits limits = test::short_limits();
  limits.walk.announce_wait = 200ms;  // nothing is ever announced
  auto h = f.start({Phase::Ice}, limits);
  auto r = f.finish(h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "auto: timed out waiting for the peer to announce its transport phase");
  EXPECT_EQ(f.receiver_joins(), 3u);
}

}  // namespace
}  // namespace vorna::session
