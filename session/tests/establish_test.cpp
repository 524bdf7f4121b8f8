// Choosing the road, with scripted roads and joins.
#include "vorna/session/establish.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"
#include "walk_fixture.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using test::Script;
using test::ScriptedRoads;
namespace ip = boost::asio::ip;

const std::deque<std::string> kFails(4, "some failure");

struct Establish {
  explicit Establish(Script s = {{Phase::Ice, kFails}, {Phase::Https, kFails}, {Phase::HttpsRelay, kFails},
                                 {Phase::Relay, kFails}})
      : roads(std::move(s)), policy(core::pq::kNotSet, published) {}
  ScriptedRoads roads;
  core::PqModeContext published;
  SecurityPolicy policy;
  rt::Runtime runtime{2, 1};
  std::atomic<size_t> joins{0};
  bool hang_join = false;
  std::string join_error;
  size_t resolver_calls = 0;
  std::vector<InterfaceBinding> local_ifaces;
  std::vector<std::string> ledger_rows;
  std::optional<std::string> budget_env;

  EstablishEnv env(SessionLimits limits = test::short_limits()) {
    EstablishEnv e;
    e.walk = roads.env(limits);
    e.walk.join = [this](std::string room) -> rt::Task<Result<JoinedRoom>> {
      ++joins;
      if (hang_join) co_await rt::sleep_for(24h);
      if (!join_error.empty()) co_return fail(join_error);
      co_return JoinedRoom{nullptr, room};
    };
    e.interfaces = [this](std::span<const ip::address> want) {
      ++resolver_calls;
      std::vector<InterfaceBinding> out;
      for (auto& b : local_ifaces)
        if (want.empty() || std::find(want.begin(), want.end(), b.addr) != want.end()) out.push_back(b);
      return out;
    };
    e.ledger = [this](const SessionLink& l, std::string_view role) {
      ledger_rows.push_back(std::string(role) + (l.relayed ? " relayed" : " direct"));
    };
    e.policy = &policy;
    e.auto_budget_env = [this] { return budget_env; };
    return e;
  }
  Result<SessionLink> run(SessionOptions o, uint8_t role = kRoleSender, std::optional<LastPathHint> hint = {},
                          SessionLimits limits = test::short_limits()) {
    SessionParams p;
    p.room_code = "est-room";
    p.role = role;
    p.options = std::move(o);
    return signal::test::run(runtime, establish_session(env(limits), p, hint));
  }
};

SessionOptions opts(uint8_t transport, bool relay_only = false, bool no_fallback = false, bool turn_only = false,
                    bool viz = false) {
  SessionOptions o;
  o.transport = transport;
  o.relay_only = relay_only;
  o.no_relay_fallback = no_fallback;
  o.turn_relay_only = turn_only;
  o.vizezaradare = viz;
  return o;
}

TEST(EstablishSession, RoadAndLadderByTransportAndRouteFlags) {
  using P = Phase;
  struct Case {
    const char* name;
    SessionOptions options;
    std::vector<Phase> phases;
    size_t joins;
  };
  const Case cases[] = {
      {"auto", opts(kTransportAuto), {P::Ice, P::Https, P::HttpsRelay, P::Relay}, 4},
      {"auto turn relay only", opts(kTransportAuto, false, false, true), {P::Ice}, 1},
      {"auto direct only", opts(kTransportAuto, false, true), {P::Ice, P::Https}, 2},
      {"auto relay only", opts(kTransportAuto, true, true), {P::Relay}, 1},
      {"quic", opts(kTransportQuic, false, true), {P::Ice}, 1},
      {"https", opts(kTransportHttps), {P::Https, P::HttpsRelay, P::Relay}, 3},
      {"https relay only", opts(kTransportHttps, true), {P::HttpsRelay, P::Relay}, 2},
      {"https direct only", opts(kTransportHttps, false, true), {P::Https}, 1},
      {"https turn relay only", opts(kTransportHttps, false, false, true), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Establish e;
    auto r = e.run(c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(e.roads.phases(), c.phases);
    EXPECT_EQ(e.joins.load(), c.joins);
  }
  Establish refuse;
  auto r = refuse.run(opts(kTransportHttps, false, false, true));
  EXPECT_EQ(r.error().text, kHttpsTurnRelayOnlyText);

  // The single QUIC attempts: relay only forces the relay flags; QUIC keeps the options.
  Establish relay, quic;
  (void)relay.run(opts(kTransportAuto, true, true));
  auto ra = relay.roads.attempts().at(0);
  EXPECT_TRUE(ra.options.relay_only);
  EXPECT_FALSE(ra.options.no_relay_fallback);
  EXPECT_FALSE(ra.context.label);
  (void)quic.run(opts(kTransportQuic));
  auto qa = quic.roads.attempts().at(0);
  EXPECT_FALSE(qa.options.relay_only);
  EXPECT_FALSE(qa.options.no_relay_fallback);  // ICE may still fall back inside the attempt
}

TEST(EstablishSession, AutoWithBondingTakesTheQuicRoadOnce) {
  Establish e;
  testsupport::DiagCapture diag;
  (void)e.run(opts(kTransportAuto, false, false, false, true));
  EXPECT_EQ(e.roads.phases(), std::vector<Phase>{Phase::Ice});
  EXPECT_EQ(diag.lines(), std::vector<std::string>{std::string(kVizezaradareAutoLine)});
}

TEST(EstablishSession, HttpsSenderResolvesBondedInterfaces) {
  const InterfaceBinding eth0{"eth0", 2, ip::make_address("10.5.1.2")};
  const InterfaceBinding wlan{"", std::nullopt, ip::make_address("10.5.2.2")};
  {
    Establish e;
    e.local_ifaces = {eth0};
    auto o = opts(kTransportHttps, false, true, false, true);
    o.bond_addrs = {ip::make_address("192.0.2.7"), ip::make_address("2001:db8::9")};
    auto r = e.run(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "vizezaradare: none of the requested interfaces [192.0.2.7, 2001:db8::9] are usable local addresses "
              "right now \u2014 run `vorna interfaces` to see what's available");
    EXPECT_EQ(e.joins.load(), 0u);
  }
  {
    Establish e;
    e.local_ifaces = {eth0};
    testsupport::DiagCapture diag;
    (void)e.run(opts(kTransportHttps, false, true, false, true));
    EXPECT_EQ(diag.lines().at(0),
              "[vizezaradare] only 1 usable interface(s) resolved \u2014 bonding needs \u22652 separate links to help; "
              "continuing on the available one(s)");
    EXPECT_EQ(e.roads.attempts().at(0).https.bond_interfaces, std::vector<InterfaceBinding>{eth0});
  }
  {
    Establish e;
    e.local_ifaces = {eth0, wlan};
    testsupport::DiagCapture diag;
    (void)e.run(opts(kTransportHttps, false, true, false, true));
    EXPECT_EQ(diag.lines().at(0), "[vizezaradare] bonding 2 interfaces: 10.5.1.2 [eth0 if#2], 10.5.2.2 [?]");
    EXPECT_EQ(e.roads.attempts().at(0).https.bond_interfaces.size(), 2u);
  }
  {
    Establish e;  // a receiver bonds nothing
    e.local_ifaces = {eth0, wlan};
    e.join_error = "timed out waiting for peer";
    testsupport::DiagCapture diag;
    auto r = e.run(opts(kTransportHttps, false, true, false, true), kRoleReceiver);
    EXPECT_EQ(r.error().text, "timed out waiting for peer");
    EXPECT_TRUE(diag.lines().empty());
    EXPECT_EQ(e.resolver_calls, 0u);
  }
}

TEST(EstablishSession, AutoHttpsBudgetFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::chrono::milliseconds> budget;
  };
  const Case cases[] = {
      {std::nullopt, 8000ms}, {" 2500 ", 2500ms}, {"+2500", 2500ms}, {"0", std::nullopt}, {"-5", 8000ms},
      {"abc", 8000ms},        {"", 8000ms},       {"+", 8000ms},     {"99999999999999999999999", 8000ms},
      {"12ms", 8000ms},       {"\xff", 8000ms},
  };
  for (const Case& c : cases) EXPECT_EQ(auto_https_budget(c.value, 8000ms), c.budget) << c.value.value_or("<unset>");

  // The budget reaches the auto walk's TLS-over-TCP phases; the HTTPS transport uses its own.
  Establish e({{Phase::Ice, {"ice: timed out"}}, {Phase::Https, {"hang"}}});
  e.budget_env = "40";
  auto r = e.run(opts(kTransportAuto, false, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "HTTPS direct timed out");
  Establish h({{Phase::Https, {"hang"}}});
  SessionLimits l = test::short_limits();
  l.establish.https_budget = 40ms;
  auto rh = h.run(opts(kTransportHttps, false, true), kRoleSender, std::nullopt, l);
  ASSERT_FALSE(rh);
  EXPECT_EQ(rh.error().text, "HTTPS direct timed out");
}

TEST(EstablishSession, ReconnectHintStartsTheWalkOnTheLastPath) {
  Establish e;
  (void)e.run(opts(kTransportAuto), kRoleSender, LastPathHint{kLinkLanes, true});
  EXPECT_EQ(e.roads.phases().at(0), Phase::HttpsRelay);
}

TEST(EstablishSession, LedgerRowOnSuccessOnly) {
  Establish sender({{Phase::Ice, {"ice: timed out"}}, {Phase::Https, {""}}});
  auto s = sender.run(opts(kTransportAuto));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(sender.ledger_rows, std::vector<std::string>{"sender direct"});
  Establish fails;
  (void)fails.run(opts(kTransportAuto));
  EXPECT_TRUE(fails.ledger_rows.empty());
}

TEST(EstablishSession, PostQuantumHoldLastsUntilTheResultOrTheDrop) {
  Establish e({{Phase::Ice, {""}}});
  e.policy.set_pq_setting(core::pq::kRequire);
  e.hang_join = true;
  SessionParams p;
  p.room_code = "est-room";
  p.options = opts(kTransportQuic);
  auto h = e.runtime.spawn(establish_session(e.env(), p, std::nullopt));
  ASSERT_TRUE(testsupport::eventually([&] { return e.joins.load() == 1; }));
  e.policy.set_pq_setting(core::pq::kOff);
  EXPECT_EQ(e.policy.current_pq_mode(), core::pq::kRequire);  // held by the waiting establishment
  h.abort();
  ASSERT_TRUE(testsupport::eventually([&] { return e.policy.live_counters()[2] == 0; }));
  EXPECT_EQ(e.policy.current_pq_mode(), core::pq::kOff);

  e.hang_join = false;
  auto r = e.run(opts(kTransportQuic));
  ASSERT_TRUE(r);
  EXPECT_EQ(e.policy.live_counters(), (std::array<uint64_t, 3>{0, 0, 0}));
}

TEST(EstablishSession, LanErrorsBecomePostQuantumAdvice) {
  const std::string err = "lan: handshake failed: NoKxGroupsInCommon";
  struct Case {
    std::string error;
    uint8_t mode;
    std::string expected;
  };
  const Case cases[] = {
      {err, core::pq::kRequire, std::string(kPqAdviceRequire) + " (" + err + ")"},
      {err, core::pq::kOff, std::string(kPqAdviceOff) + " (" + err + ")"},
      {"x nokxgroupsincommon", core::pq::kOff, std::string(kPqAdviceOff) + " (x nokxgroupsincommon)"},
      {err, core::pq::kPrefer, err},
      {"post-quantum mismatch: NOKXGROUPSINCOMMON", core::pq::kRequire, "post-quantum mismatch: NOKXGROUPSINCOMMON"},
      {"lan: timed out", core::pq::kRequire, "lan: timed out"},
  };
  for (const Case& c : cases) EXPECT_EQ(pq_advice_for_lan_error(c.error, c.mode), c.expected);

  Establish e;
  e.policy.set_pq_setting(core::pq::kRequire);
  std::chrono::milliseconds seen{0};
  auto env = e.env();
  env.lan = [&](std::chrono::milliseconds limit, std::string, TlsIdentity, uint8_t) -> rt::Task<Result<SessionLink>> {
    seen = limit;
    co_return fail(err);
  };
  SessionParams p;
  p.options.lan_mode = true;
  auto r = signal::test::run(e.runtime, establish_session(env, p, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, std::string(kPqAdviceRequire) + " (" + err + ")");
  EXPECT_EQ(seen, 30000ms);
  EXPECT_EQ(e.joins.load(), 0u);
}

}  // namespace
}  // namespace vorna::session
