/*
 * Checks the small conversions and rules around a session's records: phase codes and names, the
 * phase to start from, the TURN servers of an attempt, the post-quantum hold of a link, and the
 * default limits. No test needs a network or a runtime, and none depends on another.
 */
#include "vorna/session/records.hpp"

#include <gtest/gtest.h>

#include "vorna/session/limits.hpp"

namespace vorna::session {
namespace {

TEST(SessionRecords, PhaseNamesAndCodesRoundTrip) {
  struct Case {
    uint8_t code;
    const char* short_name;
    const char* diagnostic;
  };
  for (const Case& c : {Case{0, "ice", "UDP/ICE"}, Case{1, "https", "HTTPS direct"},
                        Case{2, "https-relay", "the HTTPS rendezvous relay"}, Case{3, "relay", "the WS relay"}}) {
    auto p = phase_from_code(c.code);
    ASSERT_TRUE(p);
    EXPECT_EQ(phase_short_name(*p), c.short_name);
    EXPECT_EQ(phase_diagnostic_name(*p), c.diagnostic);
    EXPECT_EQ(phase_from_short_name(c.short_name), p);
  }
  // Codes end at 3, and names must match exactly: neither capitals nor a trailing blank is
  // accepted. An unknown value gives no phase and not some default one.
  EXPECT_EQ(phase_from_code(4), std::nullopt);
  EXPECT_EQ(phase_from_short_name("ICE"), std::nullopt);
  EXPECT_EQ(phase_from_short_name("https "), std::nullopt);
}

// Transports 0 and 1 start alike, at ICE or, if relayed, at the WS relay. Transport 2 stays with
// HTTPS: {2, false} gives Https and {2, true} gives HttpsRelay.
TEST(SessionRecords, StartPhaseFromLastPath) {
  struct Case {
    uint8_t transport;
    bool relayed;
    Phase start;
  };
  for (const Case& c : {Case{0, false, Phase::Ice}, Case{1, false, Phase::Ice}, Case{0, true, Phase::Relay},
                        Case{1, true, Phase::Relay}, Case{2, false, Phase::Https}, Case{2, true, Phase::HttpsRelay}}) {
    EXPECT_EQ(start_phase_for({c.transport, c.relayed}), c.start) << int(c.transport) << c.relayed;
  }
}

TEST(SessionRecords, TurnServersComeFreshFromTheSourcePerAttempt) {
  SessionOptions o;
  o.turn_servers = {{"turn:192.0.2.1:3478", "u", "p"}};
  // Without a source, the fixed list is used as it stands.
  EXPECT_EQ(turn_servers_for_attempt(o), o.turn_servers);
  int calls = 0;
  // Once set, the source takes precedence over the fixed list. It puts its call count in the
  // username, so "1" followed by "2" shows that it was asked again and nothing was cached.
  o.turn_source = [&] {
    ++calls;
    return std::vector<TurnServer>{{"turn:192.0.2.2:3478", std::to_string(calls), "c"}};
  };
  EXPECT_EQ(turn_servers_for_attempt(o)[0].username, "1");
  EXPECT_EQ(turn_servers_for_attempt(o)[0].username, "2");
}

TEST(SessionRecords, LinkDropReleasesItsPostQuantumHold) {
  core::PqModeContext published;
  SecurityPolicy policy(core::pq::kNotSet, published);
  policy.set_pq_setting(core::pq::kRequire);
  {
    SessionLink link;
    link.pq_hold = PqHold::acquire(policy);
    link.pq_mode = link.pq_hold.mode();
    // The hold has to move along with the link. The emptied link stays in scope until the block
    // ends, and it must not release the hold a second time or early.
    SessionLink moved = std::move(link);
    policy.set_pq_setting(core::pq::kOff);
    // The setting is already kOff, but the mode stays at kRequire for as long as a link holds it.
    EXPECT_EQ(policy.current_pq_mode(), core::pq::kRequire);
    EXPECT_EQ(moved.native_ipv6, kNativeIpv6NotApplicable);
  }
  // The block's end destroyed the link and its hold, so the changed setting now takes effect.
  EXPECT_EQ(policy.current_pq_mode(), core::pq::kOff);
}

// Pins each default by value, so a changed limit has to be changed here too.
TEST(SessionLimits, DefaultsAreTheProductValues) {
  SessionLimits l;
  EXPECT_EQ(l.room.peer_wait, std::chrono::seconds(20));
  EXPECT_EQ(l.room.max_assignments, 2u);
  EXPECT_EQ(l.room.retry_pause, std::chrono::milliseconds(250));
  EXPECT_EQ(l.room.short_retries, 8u);
  EXPECT_EQ(l.room.long_retry_pause, std::chrono::seconds(1));
  EXPECT_EQ(l.room.keeper_pause, std::chrono::milliseconds(500));
  EXPECT_EQ(l.walk.announce_wait, std::chrono::seconds(45));
  EXPECT_EQ(l.walk.rung_pause, std::chrono::seconds(2));
  EXPECT_EQ(l.walk.held_back_events, 256u);
  EXPECT_EQ(l.walk.retained_outcomes, 8u);
  EXPECT_EQ(l.establish.lan_peer_wait, std::chrono::seconds(30));
  EXPECT_EQ(l.establish.auto_https_budget, std::chrono::seconds(8));
  EXPECT_EQ(l.establish.https_budget, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorna::session
