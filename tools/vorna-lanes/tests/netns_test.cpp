// vorna-lanes between network namespaces made by the test (root only; skipped otherwise):
//  - a dialler with two links to the listener, whose service address both links reach (the
//    first link by the preferred route): the lanes leave by the interface --bind names, by
//    both when it names both, and the other link stays idle;
//  - the relay path, in a third namespace, when an nftables rule in the listener's namespace
//    drops the dialler's direct TCP connection.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vorna/testsupport/netns.hpp"
#include "lanes_fixture.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::lanes_tool {
namespace {

using testing::Child;
using testing::LanePeers;
using testing::link_bytes;
using testing::report_fields;
using testsupport::NetnsLab;
using namespace std::chrono_literals;

constexpr uint64_t kBytes = 4 << 20;  // per lane and direction
constexpr uint64_t kIdle = 64 << 10;  // what an idle link may still send (neighbour discovery and such)

#define SKIP_WITHOUT_NETNS()                                                          \
  do {                                                                                \
    std::string why;                                                                  \
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "no network namespaces: " << why; \
  } while (0)

// A veth pair between namespaces a and b, addressed ("10.0.0.1/24") and up.
bool veth(NetnsLab& lab, const std::string& a, const std::string& if_a, const std::string& addr_a, const std::string& b,
          const std::string& if_b, const std::string& addr_b) {
  return lab.sh("ip -n " + a + " link add " + if_a + " type veth peer name " + if_b + " netns " + b) &&
         lab.sh("ip -n " + a + " addr add " + addr_a + " dev " + if_a) &&
         lab.sh("ip -n " + b + " addr add " + addr_b + " dev " + if_b) &&
         lab.sh("ip -n " + a + " link set " + if_a + " up") && lab.sh("ip -n " + b + " link set " + if_b + " up");
}

// An interface's byte counter in namespace ns ("tx_bytes", "rx_bytes").
uint64_t counter(const std::string& ns, const std::string& iface, const std::string& which) {
  auto r = testsupport::run_command("ip netns exec " + ns + " cat /sys/class/net/" + iface + "/statistics/" + which);
  EXPECT_TRUE(r.ok()) << ns << " " << iface;
  return r.ok() ? std::stoull(r.out) : 0;
}

TEST(LanesToolNetns, LanesLeaveByTheBoundInterface) {
  SKIP_WITHOUT_NETNS();
  NetnsLab lab;
  const std::string d = lab.ns("dial"), l = lab.ns("listen");
  // va: 10.61.1.0/24, vb: 10.61.2.0/24; the listener's service address 10.61.9.9 is routed
  // over both, over va by preference.
  ASSERT_TRUE(veth(lab, d, "va", "10.61.1.1/24", l, "la", "10.61.1.2/24") &&
              veth(lab, d, "vb", "10.61.2.1/24", l, "lb", "10.61.2.2/24") &&
              lab.sh("ip -n " + l + " addr add 10.61.9.9/32 dev lo") && lab.sh("ip -n " + l + " link set lo up") &&
              lab.sh("ip -n " + d + " route add 10.61.9.9 via 10.61.1.2 dev va metric 10") &&
              lab.sh("ip -n " + d + " route add 10.61.9.9 via 10.61.2.2 dev vb metric 20"))
      << lab.errors();

  LanePeers peers;
  const struct {
    const char* bind;  // "" for none
    std::vector<std::string> busy, idle;
  } rows[] = {
      {"vb", {"vb"}, {"va"}},
      {"va", {"va"}, {"vb"}},
      {"", {"va"}, {"vb"}},  // unbound lanes take the preferred route, so the rows above mean something
      {"va,vb", {"va", "vb"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("--bind ") + row.bind);
    std::optional<Child> listener;
    const uint16_t port = peers.start_listener(listener, {}, l);
    ASSERT_NE(port, 0) << listener->transcript();
    std::map<std::string, uint64_t> tx0, rx0;
    for (const char* i : {"va", "vb"}) tx0[i] = counter(d, i, "tx_bytes"), rx0[i] = counter(d, i, "rx_bytes");

    std::vector<std::string> extra = {
        "--connect", "10.61.9.9:" + std::to_string(port), "--lanes", "4", "--bytes", std::to_string(kBytes),
        "--reverse"};
    if (*row.bind) extra.insert(extra.end(), {"--bind", row.bind});
    Child dialler(peers.dial_args(extra, d), peers.dir.path(), "dialler");
    ASSERT_EQ(dialler.wait_exit_code(), 0) << dialler.transcript() << listener->transcript();
    ASSERT_EQ(listener->wait_exit_code(), 0) << listener->transcript();
    EXPECT_EQ(report_fields(dialler.out(), "ok")["bytes"], std::to_string(2 * 4 * kBytes));

    std::map<std::string, uint64_t> tx, rx;
    for (const char* i : {"va", "vb"})
      tx[i] = counter(d, i, "tx_bytes") - tx0[i], rx[i] = counter(d, i, "rx_bytes") - rx0[i];
    // The lanes share the busy links; each carries at least its share both ways.
    const uint64_t share = 4 * kBytes / row.busy.size();
    for (const auto& i : row.busy) {
      EXPECT_GE(tx[i], share) << i << " sent too little";
      EXPECT_GE(rx[i], share) << i << " received too little";
    }
    for (const auto& i : row.idle) {
      EXPECT_LT(tx[i], kIdle) << i << " should have stayed idle";
      EXPECT_LT(rx[i], kIdle) << i << " should have stayed idle";
    }
    // Link counters: one per bound interface, counting what its data lanes sent, which the
    // interface's own counter confirms.
    const auto links = link_bytes(dialler.out());
    EXPECT_EQ(links.size(), *row.bind ? row.busy.size() : 0u) << dialler.out();
    for (const auto& [label, bytes] : links) {
      EXPECT_GE(bytes, share) << label;
      EXPECT_LE(bytes, tx[label]) << label << ": counted more than the interface sent";
    }
  }
}

TEST(LanesToolNetns, RelayCarriesTheSessionWhenDirectTcpIsDropped) {
  SKIP_WITHOUT_NETNS();
  NetnsLab lab;
  const std::string d = lab.ns("dial"), l = lab.ns("listen"), r = lab.ns("relay");
  // Direct: 10.62.1.1 (dialler) - 10.62.1.2 (listener). The relay: 10.62.2.2 seen from the
  // dialler, 10.62.3.2 from the listener.
  ASSERT_TRUE(veth(lab, d, "d0", "10.62.1.1/24", l, "l0", "10.62.1.2/24") &&
              veth(lab, d, "d1", "10.62.2.1/24", r, "r0", "10.62.2.2/24") &&
              veth(lab, l, "l1", "10.62.3.1/24", r, "r1", "10.62.3.2/24"))
      << lab.errors();

  LanePeers peers;
  const std::vector<std::string> load = {"--lanes", "4", "--bytes", std::to_string(kBytes), "--reverse"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  // Direct works while nothing blocks it.
  std::optional<Child> listener;
  const uint16_t port = peers.start_listener(listener, {}, l);
  ASSERT_NE(port, 0) << listener->transcript();
  const std::string direct = "10.62.1.2:" + std::to_string(port);
  {
    Child dialler(peers.dial_args(with({"--connect", direct}, load), d), peers.dir.path(), "direct-open");
    ASSERT_EQ(dialler.wait_exit_code(), 0) << dialler.transcript() << listener->transcript();
    ASSERT_EQ(listener->wait_exit_code(), 0) << listener->transcript();
  }

  // Then the listener's namespace drops TCP from the dialler to the listener's port.
  listener.emplace(peers.listen_args({"--port", std::to_string(port)}, l), peers.dir.path(), "listener-blocked");
  ASSERT_TRUE(listener->wait_out("listening " + std::to_string(port))) << listener->transcript();
  ASSERT_TRUE(
      lab.sh("ip netns exec " + l + " nft add table inet vlanes") &&
      lab.sh("ip netns exec " + l + " nft add chain inet vlanes input '{ type filter hook input priority 0; }'") &&
      lab.sh("ip netns exec " + l + " nft add rule inet vlanes input ip saddr 10.62.1.1 tcp dport " +
             std::to_string(port) + " counter drop"))
      << lab.errors();
  {
    // A later --timeout overrides the fixture's.
    Child dialler(peers.dial_args(with({"--connect", direct, "--timeout", "3"}, load), d), peers.dir.path(),
                  "direct-blocked");
    EXPECT_EQ(dialler.wait_exit_code(), 1) << dialler.transcript();
    EXPECT_NE(dialler.err().find("vorna-lanes: timed out after 3 s"), std::string::npos) << dialler.transcript();
  }
  const std::string rules = testsupport::run_command("ip netns exec " + l + " nft list table inet vlanes").out;
  EXPECT_EQ(rules.find("counter packets 0 "), std::string::npos) << "the rule dropped the dial:\n" << rules;
  EXPECT_TRUE(listener->wait_exit_code(0s) == std::nullopt) << "the listener still waits: " << listener->transcript();
  listener.reset();

  // Through the relay in the third namespace, with the rule still in place.
  std::optional<Child> relay;
  const std::string relay_at = peers.start_relay(relay, "0.0.0.0", r);
  ASSERT_FALSE(relay_at.empty()) << relay->transcript();
  const std::string relay_port = relay_at.substr(relay_at.rfind(':') + 1);
  listener.emplace(peers.listen_args({"--relay", "10.62.3.2:" + relay_port}, l), peers.dir.path(), "listener-relay");
  ASSERT_TRUE(listener->wait_out("parking at relay")) << listener->transcript();
  Child dialler(peers.dial_args(with({"--relay", "10.62.2.2:" + relay_port}, load), d), peers.dir.path(), "relayed");
  ASSERT_EQ(dialler.wait_exit_code(), 0) << dialler.transcript() << listener->transcript() << relay->transcript();
  ASSERT_EQ(listener->wait_exit_code(), 0) << listener->transcript();
  EXPECT_EQ(report_fields(dialler.out(), "ok")["bytes"], std::to_string(2 * 4 * kBytes));
  auto served = report_fields(listener->out(), "served");
  EXPECT_EQ(served["bytes_in"], std::to_string(4 * kBytes));
  EXPECT_EQ(served["bytes_out"], std::to_string(4 * kBytes));
}

}  // namespace
}  // namespace vorna::lanes_tool
