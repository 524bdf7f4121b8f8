// The sender's announced ladder walk, with scripted attempts and joins.
#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "walk_fixture.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptedRoads;

const Ladder kFull = {Phase::Ice, Phase::Https, Phase::HttpsRelay, Phase::Relay};

struct SenderWalk {
  explicit SenderWalk(Script s) : roads(std::move(s)) {}
  ScriptedRoads roads;
  rt::Runtime runtime{2, 1};
  std::vector<std::string> join_script;  // per join: "" ok, else the error
  size_t joins = 0;
  std::mutex m;

  Result<SessionLink> walk(Ladder ladder, std::optional<Phase> hint, SessionLimits limits = test::short_limits(),
                           std::optional<std::chrono::milliseconds> budget = std::nullopt) {
    WalkEnv env = roads.env(limits);
    env.join = [this](std::string room) -> rt::Task<Result<JoinedRoom>> {
      std::string reply;
      {
        std::lock_guard lk(m);
        reply = joins < join_script.size() ? join_script[joins] : "";
        ++joins;
      }
      if (!reply.empty()) co_return fail(reply);
      co_return JoinedRoom{nullptr, room};
    };
    SessionParams params;
    params.room_code = "walk-room";
    params.role = kRoleSender;
    PhasePlan plan{std::move(ladder), "auto", {}, budget};
    return signal::test::run(runtime, negotiate_transport_phase(env, params, plan, hint));
  }
};

TEST(LadderWalk, HintReordersTheNonRelayRungs) {
  struct Case {
    const char* name;
    std::optional<Phase> hint;
    std::optional<std::string> env;
    std::vector<Phase> order;
    const char* first_line;  // nullptr: no reconnect line
  };
  const Case cases[] = {
      {"https-relay first", Phase::HttpsRelay, std::nullopt, {Phase::HttpsRelay, Phase::Ice, Phase::Https, Phase::Relay},
       "[auto] reconnecting: trying the HTTPS rendezvous relay first (the path the last connection was on)"},
      {"ice stays", Phase::Ice, std::nullopt, kFull, nullptr},
      {"ws relay never moves", Phase::Relay, std::nullopt, kFull, nullptr},
      {"switch off", Phase::Https, std::string(" 0 "), kFull, nullptr},
      {"two zeros keep it on", Phase::Https, std::string("00"), {Phase::Https, Phase::Ice, Phase::HttpsRelay, Phase::Relay},
       "[auto] reconnecting: trying HTTPS direct first (the path the last connection was on)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signal::test::ScopedEnv env("VORNA_RECONNECT_FIRST_RUNG", c.env);
    SenderWalk w({{Phase::Ice, {"e1"}}, {Phase::Https, {"e2"}}, {Phase::HttpsRelay, {"e3"}}, {Phase::Relay, {"e4"}}});
    testsupport::DiagCapture diag;
    auto r = w.walk(kFull, c.hint);
    ASSERT_FALSE(r);
    EXPECT_EQ(w.roads.phases(), c.order);
    auto lines = diag.lines();
    bool has_line = !lines.empty() && lines[0].find("reconnecting") != std::string::npos;
    EXPECT_EQ(has_line, c.first_line != nullptr);
    if (c.first_line) EXPECT_EQ(lines[0], c.first_line);
  }
  // Not announcing (a receiver walking on its own timers): no reordering.
  EXPECT_EQ(reorder_for_hint(kFull, Phase::Https, false, std::nullopt), kFull);
}

TEST(LadderWalk, AnnouncesEachRungAndNamesTheNextOnFailure) {
  SenderWalk w({{Phase::Ice, {"ice failed: Timeout waiting"}}, {Phase::Https, {"https: could not reach"}},
                {Phase::HttpsRelay, {"quic handshake failed"}}});
  testsupport::DiagCapture diag;
  auto r = w.walk({Phase::Ice, Phase::Https, Phase::HttpsRelay}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "quic handshake failed");
  EXPECT_EQ(diag.lines(), (std::vector<std::string>{
                              "[auto] UDP/ICE did not connect (ice failed: Timeout waiting); trying HTTPS direct\u2026",
                              "[auto] HTTPS direct did not connect (https: could not reach); trying the HTTPS "
                              "rendezvous relay\u2026",
                              "[auto] the HTTPS rendezvous relay did not connect (quic handshake failed)"}));
  auto attempts = w.roads.attempts();
  ASSERT_EQ(attempts.size(), 3u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    ASSERT_TRUE(attempts[i].context.label);
    EXPECT_EQ(attempts[i].context.label->phase, phase_short_name(attempts[i].phase));
    EXPECT_EQ(attempts[i].context.label->epoch, i + 1);
  }
  EXPECT_EQ(w.joins, 3u);  // every rung joins again
}

TEST(LadderWalk, SuccessCarriesTheOutcomesOfEveryRungTried) {
  SenderWalk w({{Phase::Ice, {"ICE connectivity failed and relay fallback is disabled"}},
                {Phase::Https, {"connection timed out"}},
                {Phase::HttpsRelay, {""}}});
  w.join_script = {"", "", ""};
  auto r = w.walk(kFull, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->rungs.size(), 3u);
  EXPECT_EQ(r->rungs[0].rung, "ice");
  EXPECT_EQ(r->rungs[1].rung, "https");
  EXPECT_EQ(r->rungs[1].err, "Timeout");
  EXPECT_EQ(r->rungs[2], (RungOutcome{"https-relay", r->rungs[2].ms, std::nullopt}));
  for (auto& o : r->rungs)
    if (o.err) {
      EXPECT_EQ(o.err->find(' '), std::string::npos) << "a kind name, not the error text: " << *o.err;
    }
}

TEST(LadderWalk, FatalKindsStopTheWalk) {
  struct Case {
    const char* err;
    bool in_join;
  };
  for (const Case& c : {Case{"post-quantum mismatch: the peer requires it", false},
                        Case{"peer speaks wire version mismatch", false}, Case{"signal: UpgradeRequired", true}}) {
    SCOPED_TRACE(c.err);
    SenderWalk w({{Phase::Ice, {c.err}}, {Phase::Https, {""}}});
    if (c.in_join) w.join_script = {c.err};
    auto r = w.walk(kFull, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.err);
    EXPECT_EQ(w.roads.attempts().size(), c.in_join ? 0u : 1u);
  }
}

TEST(LadderWalk, OrdinaryJoinErrorIsRecordedAndTheNextRungTried) {
  SenderWalk w({{Phase::Ice, {"unused"}}, {Phase::Https, {""}}});
  w.join_script = {"timed out waiting for peer", ""};
  testsupport::DiagCapture diag;
  auto r = w.walk({Phase::Ice, Phase::Https}, std::nullopt);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(w.roads.phases(), std::vector<Phase>{Phase::Https});
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].err, "Timeout");
  EXPECT_TRUE(diag.lines().empty());
}

TEST(LadderWalk, EmptyLadderAndTheEightOutcomeCap) {
  SenderWalk w({});
  auto r = w.walk({}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "auto: no fallback path connected");

  // Nine failing rungs, then success: the list keeps the first eight.
  Ladder nine(9, Phase::Ice);
  nine.push_back(Phase::Https);
  SenderWalk many({{Phase::Ice, std::deque<std::string>(9, "ice: timed out")}, {Phase::Https, {""}}});
  auto ok = many.walk(nine, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->rungs.size(), 8u);
  EXPECT_EQ(ok->rungs.back().rung, "ice");
}

TEST(LadderWalk, BudgetLimitsOnlyTheLanesPhases) {
  SenderWalk w({{Phase::Https, {"hang"}}, {Phase::HttpsRelay, {"hang"}}, {Phase::Ice, {"ice said no"}}});
  testsupport::DiagCapture diag;
  auto r = w.walk({Phase::Https, Phase::HttpsRelay, Phase::Ice}, std::nullopt, test::short_limits(), 50ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ice said no");
  auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[auto] HTTPS direct did not connect (HTTPS direct timed out); trying the HTTPS rendezvous relay\u2026");
  EXPECT_EQ(lines[1], "[auto] the HTTPS rendezvous relay did not connect (the HTTPS rendezvous relay timed out); "
                      "trying UDP/ICE\u2026");
}

TEST(RunTransportPhase, EachPhaseGetsItsRoadAndFlags) {
  SenderWalk w({{Phase::Ice, {"x"}}, {Phase::Relay, {"x"}}, {Phase::Https, {"x"}}, {Phase::HttpsRelay, {"x"}}});
  SessionParams params;
  params.signal_url = "ws://127.0.0.1:1/ws";
  params.role = kRoleSender;
  params.options.relay_only = true;  // overridden per phase
  params.options.mobile = true;
  InterfaceBinding eth{"eth0", 2, boost::asio::ip::make_address("10.5.1.2")};
  PhasePlan plan{kFull, "https", {eth}, std::nullopt};
  WalkEnv env = w.roads.env(test::short_limits());
  for (Phase p : kFull) {
    auto r = w.runtime.block_on(run_transport_phase(env, params, JoinedRoom{}, plan, PhaseContext{}, p));
    EXPECT_FALSE(r);
  }
  auto a = w.roads.attempts();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_FALSE(a[0].options.relay_only);
  EXPECT_TRUE(a[0].options.no_relay_fallback);
  EXPECT_TRUE(a[1].phase == Phase::Https && !a[1].https.via_relay);
  EXPECT_EQ(a[1].https.bond_interfaces, std::vector<InterfaceBinding>{eth});
  EXPECT_TRUE(a[1].https.mobile);
  EXPECT_EQ(a[1].https.signal_url, params.signal_url);
  EXPECT_TRUE(a[2].https.via_relay);
  EXPECT_TRUE(a[2].https.bond_interfaces.empty());
  EXPECT_TRUE(a[3].options.relay_only);
  EXPECT_FALSE(a[3].options.no_relay_fallback);
}

TEST(RungOutcome, DurationAndKind) {
  auto t0 = rt::Clock::now();
  auto o = rung_outcome(Phase::HttpsRelay, t0, std::string("quic handshake failed"), t0 + 1500ms);
  EXPECT_EQ(o.rung, "https-relay");
  EXPECT_EQ(o.ms, 1500u);
  EXPECT_EQ(o.err, "Quic");
  auto back = rung_outcome(Phase::Ice, t0, std::nullopt, t0 - 5ms);
  EXPECT_EQ(back.ms, 0u);
  EXPECT_EQ(back.err, std::nullopt);
}

}  // namespace
}  // namespace vorna::session
