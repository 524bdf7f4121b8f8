// The QUIC road's settings: the configuration of the ICE path against the real-UDP one, the
// attempt's switches and what they decide, the TURN list of an attempt and the time limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vorna/session/limits.hpp"
#include "vorna/session/quic_config.hpp"
#include "vorna/session/quic_ice.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

// Each call generates a new key pair, so two calls give the two sides different fingerprints to
// pin.
transport::SessionCert cert() {
  auto c = transport::generate_self_signed_cert();
  EXPECT_TRUE(c);
  return *c;
}

// Runs the same checks with the MTU ceiling unset, high and low, because no value of it may switch
// discovery on for ICE or off for real UDP.
TEST(QuicConfig, TheIcePathNeverProbesThePathMtuAndTheRealUdpPathAlwaysDoes) {
  const auto mine = cert();
  const auto peer = cert();
  // The cast gives the list a single element type; a bare nullptr beside string literals would not
  // deduce. The null entry stands for an unset variable.
  for (const char* ceiling : {static_cast<const char*>(nullptr), "9000", "1500"}) {
    ScopedEnv e("VORNA_MTU_CEIL", ceiling);
    ScopedEnv ack("VORNA_QUIC_ACK_DELAY_MS", "7");
    // All four configurations are built inside the loop, while the overrides are in scope, since
    // the environment is read as they are made.
    auto ice_s = ice_quic_server_config(mine, peer.fingerprint);
    auto ice_c = ice_quic_client_config(mine, peer.fingerprint);
    auto udp_s = udp_quic_server_config(mine, peer.fingerprint);
    auto udp_c = udp_quic_client_config(mine, peer.fingerprint);
    ASSERT_TRUE(ice_s && ice_c && udp_s && udp_c);
    for (const auto* t : {&ice_s->transport, &ice_c->transport}) {
      EXPECT_FALSE(t->mtu_discovery);
      EXPECT_EQ(t->max_ack_delay, 7ms);  // the environment reaches both sides alike
      EXPECT_EQ(t->ack_eliciting_threshold, 10u);
      // 1200 bytes is the smallest datagram size QUIC requires a path to carry, so it suits a path
      // that is never probed.
      EXPECT_EQ(t->initial_packet_size, 1200u);
      EXPECT_EQ(t->max_concurrent_bidi_streams, 36u);
      EXPECT_EQ(t->idle_timeout, 60s);
    }
    for (const auto* t : {&udp_s->transport, &udp_c->transport}) {
      EXPECT_TRUE(t->mtu_discovery);
      EXPECT_EQ(t->max_ack_delay, 7ms);
    }
    // Both sides of either path present this side's certificate and pin the peer.
    EXPECT_TRUE(ice_s->crypto.quic);
    EXPECT_TRUE(ice_c->crypto.quic);
  }
}

// The controller name is matched exactly: "BBR" in capitals and " bbr3 " with spaces both fall
// back to Cubic. The offload variable is a negative switch: unset or " 0 " keeps offload on, while
// "1" and even "false" turn it off.
TEST(QuicConfig, TheCongestionControllerAndOffloadFollowTheEnvironmentOnTheIcePath) {
  const auto mine = cert();
  const auto peer = cert();
  struct Case {
    const char* cc;
    const char* gso;
    transport::CcKind kind;
    bool offload;
  };
  for (const Case& c : {Case{"BBR", " 0 ", transport::CcKind::Cubic, true}, Case{" bbr3 ", "1", transport::CcKind::Cubic, false},
                        Case{"bbr3", "1", transport::CcKind::Bbr3, false},
                        Case{"bbr", "false", transport::CcKind::Bbr, false}, Case{nullptr, nullptr, transport::CcKind::Cubic, true}}) {
    SCOPED_TRACE(c.cc ? c.cc : "unset");
    ScopedEnv cc("VORNA_CC", c.cc);
    ScopedEnv gso("VORNA_NO_GSO", c.gso);
    auto s = ice_quic_server_config(mine, peer.fingerprint);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->transport.congestion.kind, c.kind);
    EXPECT_EQ(s->transport.segmentation_offload, c.offload);
  }
}

TEST(QuicConfig, DirectUpgradeSwitchAndSubflowPort) {
  struct Upgrade {
    std::optional<std::string_view> value;
    bool on;
  };
  // Only off, 0 and false disable the upgrade, whatever their case or surrounding spaces. Other
  // text leaves it on, including "no", the empty string and a value with a stray non-UTF-8 byte in
  // front.
  for (const Upgrade& u : {Upgrade{std::nullopt, true}, Upgrade{" OFF ", false}, Upgrade{"0", false}, Upgrade{"False", false},
                           Upgrade{"no", true}, Upgrade{"disabled", true}, Upgrade{"1", true}, Upgrade{"\xff" "off", true},
                           Upgrade{"", true}}) {
    EXPECT_EQ(direct_upgrade_from_value(u.value), u.on) << (u.value ? *u.value : "unset");
  }
  struct Port {
    std::optional<std::string_view> value;
    uint16_t port;
  };
  // Zero is the result for every unusable value. Out-of-range numbers must be rejected, not cut to
  // 16 bits: 70000 would otherwise become 4464 and -1 would become 65535. A leading plus and
  // surrounding spaces are accepted, but a plus alone is not a number.
  for (const Port& p : {Port{std::nullopt, 0}, Port{"+5000", 5000}, Port{" 5001 ", 5001}, Port{"65535", 65535}, Port{"70000", 0},
                        Port{"-1", 0}, Port{"abc", 0}, Port{"", 0}, Port{"+", 0}}) {
    EXPECT_EQ(mc_udp_port_from_value(p.value), p.port) << (p.value ? *p.value : "unset");
  }
}

TEST(QuicConfig, BondingRulesOutTheDirectUpgradeAndTheRelayRulesOutBoth) {
  struct Case {
    bool viz, relay;
    uint8_t role;
    bool upgrade_switch;
    QuicIceShape want;
  };
  // At most one flag is set in any row, and it belongs to the side given by the role. With bonding
  // requested and no relay, a sender gets only sender bonding although the upgrade switch is on;
  // adding the relay clears that too.
  const Case cases[] = {
      {false, false, kRoleSender, true, {false, false, true, false}},
      {false, false, kRoleReceiver, true, {false, false, false, true}},
      {false, false, kRoleSender, false, {false, false, false, false}},
      {true, false, kRoleSender, true, {true, false, false, false}},
      {true, false, kRoleReceiver, true, {false, true, false, false}},
      {true, true, kRoleSender, true, {false, false, false, false}},
      {false, true, kRoleReceiver, true, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    const QuicIceShape s = quic_ice_shape(c.viz, c.relay, c.role, c.upgrade_switch);
    EXPECT_EQ(s.sender_bonding, c.want.sender_bonding);
    EXPECT_EQ(s.receiver_bonding, c.want.receiver_bonding);
    EXPECT_EQ(s.sender_upgrade, c.want.sender_upgrade);
    EXPECT_EQ(s.receiver_upgrade, c.want.receiver_upgrade);
  }
}

TEST(QuicConfig, TheSignalingServersTurnConfigWinsOnlyWithAUrl) {
  const std::vector<TurnServer> configured = {{"turn:198.51.100.1:3478", "u", "p"}};
  EXPECT_EQ(turn_list_for_attempt(std::nullopt, configured), configured);
  // Credentials without a URL name no server, so the configured list stays in force.
  EXPECT_EQ(turn_list_for_attempt(signal::TurnConfig{{}, "x", "y"}, configured), configured);
  // Each URL becomes its own entry, in the order given, and all share the one username and
  // credential. The configured server is dropped, not added at the end.
  const auto two = turn_list_for_attempt(
      signal::TurnConfig{{"turn:203.0.113.20:3478?transport=udp", "turns:203.0.113.20:5349"}, "1700000000:a", "c"}, configured);
  EXPECT_EQ(two, (std::vector<TurnServer>{{"turn:203.0.113.20:3478?transport=udp", "1700000000:a", "c"},
                                          {"turns:203.0.113.20:5349", "1700000000:a", "c"}}));
}

// Pins the default limits, so changing one means changing it here as well.
TEST(QuicConfig, TimeLimitDefaults) {
  const QuicIceLimits l;
  EXPECT_EQ(l.ice_connect, 20s);
  EXPECT_EQ(l.accept_wait, 30s);
  EXPECT_EQ(l.accept_handshake, 30s);
  EXPECT_EQ(l.settle_wait, 1s);
  // At 25 ms a poll, the one-second settle wait leaves room for about 40 polls.
  EXPECT_EQ(l.settle_poll, 25ms);
  EXPECT_EQ(l.subflow_dial_window, 3s);
  EXPECT_EQ(l.subflow_accept_window, 3s);
  EXPECT_EQ(l.max_accepted_subflows, 16u);
  EXPECT_EQ(l.setup.commit_wait, 15s);
  EXPECT_EQ(l.setup.offer_wait, 15s);
}

}  // namespace
}  // namespace vorna::session
