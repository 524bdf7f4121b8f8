// vorna-transfer end to end in the NAT lab: one transfer on each road of the connection
// ladder, both processes on lab hosts, checked with diff -r and b3sum.
#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "vorna/testsupport/natlab.hpp"

namespace vorna::transfertool::e2e {
namespace {

using testsupport::Nat;
using testsupport::NatLab;
using testsupport::NatLabSpec;
using testsupport::NatSite;

struct Road {
  const char* name;
  std::vector<NatSite> sites;
  const char* send_host;
  const char* recv_host;
  std::vector<std::string> args;  // both sides
  std::vector<std::string> env;   // both sides
  const char* route;
  bool turn = false;
  bool relay = false;
};
void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class EndToEndLabRoads : public ::testing::TestWithParam<Road> {};

TEST_P(EndToEndLabRoads, OneTransferArrivesWholeOnTheRoad) {
  const Road& road = GetParam();
  NatLabSpec spec{.sites = road.sites, .turn = road.turn, .signal = true, .relay = road.relay};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  TransferFixture f(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT, made->get());
  f.common_args = {"--timeout", "240"};
  f.common_args.insert(f.common_args.end(), road.args.begin(), road.args.end());
  const fs::path src = f.dir() / "src" / "road";
  const std::vector<TreeFile> files = {{"big.bin", 4 * kMiB + 17}, {"sub/small.txt", 3000}, {"sub/empty", 0}};
  write_tree(src, files);
  const std::string code = std::string("LABROAD-") + road.name + "-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
  ChildProcess& send = f.start_sender({src}, code, side({}, road.env, road.send_host));
  ChildProcess& recv = f.start_receiver(code, f.dir() / "dest", side({}, road.env, road.recv_host));
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript() << recv.transcript();
  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript();
  for (ChildProcess* c : {&send, &recv})
    EXPECT_NE(c->out().find(std::string("route ") + road.route + "\n"), std::string::npos) << c->transcript();
  EXPECT_NE(send.out().find("session-end ok\n"), std::string::npos) << send.out();
  EXPECT_NE(recv.out().find("\ndone\n"), std::string::npos) << recv.out();
  EXPECT_EQ(testsupport::diff_trees(src, f.dir() / "dest" / "road"), "");
  EXPECT_EQ(testsupport::b3sum_hex(f.dir() / "dest" / "road" / "big.bin"), testsupport::b3sum_hex(src / "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, EndToEndLabRoads,
    ::testing::Values(
        Road{"Lan", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {"--lan"}, {}, "quic-direct"},
        // coturn as the STUN server only, so the server-reflexive pair is the one nominated.
        Road{"IceDirect", {{"a", Nat::PortRestricted}, {"b", Nat::PortRestricted}}, "a", "b", {}, {"VORNA_TURN_URL="},
             "quic-direct", true},
        Road{"IceViaTurn", {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, "a", "b", {}, {}, "quic-turn", true},
        Road{"HttpsDirect", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {},
             {"VORNA_FORCE_RELAY_FALLBACK=1", "VORNA_AUTO_HTTPS_BUDGET_MS=0"}, "https-direct"},
        // The lab's resolver knows no STUN host: ICE goes on with the host candidates alone.
        Road{"IceFlatLanNoStunHost", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {},
             {"VORNA_STUN_URL=stun:stun.vorna-test.invalid"}, "quic-direct"},
        // Every rung before it fails on its own timers (the default budgets), the receiver
        // leaving its HTTPS-direct listen well after the sender gave up.
        Road{"HttpsRelay", {{"a", Nat::UdpBlocked}, {"b", Nat::UdpBlocked}}, "a", "b", {}, {}, "https-relay", false,
             true},
        Road{"HttpsRelayFromAnOpenUdpSite", {{"a", Nat::PortRestricted}, {"b", Nat::UdpBlocked}}, "a", "b", {}, {},
             "https-relay", false, true},
        Road{"WsRelay", {{"a", Nat::UdpBlocked}, {"b", Nat::UdpBlocked}}, "a", "b", {},
             {"VORNA_ICE_FAILED_MS=3000", "VORNA_AUTO_HTTPS_BUDGET_MS=2500"}, "ws-relay"}),
    [](const ::testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna::transfertool::e2e
