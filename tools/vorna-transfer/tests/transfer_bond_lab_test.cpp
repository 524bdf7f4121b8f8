// vorna-transfer end to end: a QUIC connection bonded over two links between two lab hosts
// (their LAN and a veth pair of their own), one subflow killed mid-file by the sender's hook.
#include <gtest/gtest.h>

#include <regex>

#include "e2e_support.hpp"
#include "vorna/testsupport/natlab.hpp"

namespace vorna::transfertool::e2e {
namespace {

using testsupport::Nat;
using testsupport::NatLab;
using testsupport::NatLabSpec;

// Bytes an interface of a lab host received.
int64_t rx_bytes(const NatLab& lab, const std::string& host, const std::string& dev) {
  auto r = lab.sh(host, "cat /sys/class/net/" + dev + "/statistics/rx_bytes");
  return r.ok() ? std::stoll(r.out) : -1;
}

// The interface that holds an address on a lab host.
std::string device_of(const NatLab& lab, const std::string& host, const std::string& addr) {
  auto r = lab.sh(host, "ip -o -4 addr show | awk '$4 ~ /^" + addr + "\\// {print $2}'");
  return r.ok() ? testsupport::trim_end(r.out) : "";
}

TEST(EndToEndBond, BothLinksCarryTheFileAndAKilledSubflowIsReplacedOnce) {
  // coturn as the STUN server only.
  NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}, .turn = true, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  // The second link: a veth pair straight between the two hosts. The sender's end has an
  // address of its own and reaches the receiver's LAN address through it for sockets bound
  // to that end; the receiver's end has no address, so the receiver is one address on two
  // links.
  const std::string n1 = lab.ns("lan-1"), n2 = lab.ns("lan-2"), peer = lab.address("lan-2");
  auto link = testsupport::run_command(
      "(ip link add e2ebond netns " + n1 + " type veth peer name e2ebond netns " + n2 + " && ip -n " + n1 +
      " addr add 10.77.0.1/24 dev e2ebond && ip -n " + n1 + " link set e2ebond up && ip -n " + n2 +
      " link set e2ebond up && ip -n " + n2 + " route add 10.77.0.0/24 dev e2ebond && ip -n " + n1 +
      " route add " + peer + "/32 dev e2ebond table 177 && ip -n " + n1 + " rule add oif e2ebond lookup 177 && ip -n " +
      n1 + " rule add from 10.77.0.1 lookup 177 && ip netns exec " + n1 +
      " sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.e2ebond.rp_filter=0) 2>&1");
  ASSERT_TRUE(link.ok()) << link.out;
  const std::string lan_dev = device_of(lab, "lan-2", lab.address("lan-2"));
  ASSERT_FALSE(lan_dev.empty());
  const int64_t lan_before = rx_bytes(lab, "lan-2", lan_dev), veth_before = rx_bytes(lab, "lan-2", "e2ebond");

  TransferFixture f(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT, &lab);
  f.common_args = {"--transport", "quic", "--timeout", "240"};
  const int64_t size = 10 * 4 * int64_t(kMiB) + 3;
  const fs::path file = testsupport::write_bytes(f.dir() / "src" / "bonded.bin", testsupport::pattern_bytes(size, 8));
  const std::string code = "E2E-BOND-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
  const std::vector<std::string> env = {"VORNA_TURN_URL=", "VORNA_STREAMS=8"};
  std::vector<std::string> send_env = env;
  send_env.push_back("VORNA_TEST_KILL_SUBFLOW_AFTER=5");
  ChildProcess& send = f.start_sender(
      {file}, code, side({"--bond", lab.address("lan-1"), "--bond", "10.77.0.1"}, send_env, "lan-1"));
  ChildProcess& recv = f.start_receiver(
      code, f.dir() / "dest", side({"--bond", peer}, env, "lan-2"));
  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::b3sum_hex(f.dir() / "dest" / "bonded.bin"), testsupport::b3sum_hex(file));

  const std::string err = send.err();
  size_t redials = 0;
  for (size_t at = err.find("re-dialing a replacement"); at != std::string::npos;
       at = err.find("re-dialing a replacement", at + 1))
    ++redials;
  EXPECT_EQ(redials, 1u) << send.transcript();
  // Each link carried at least a chunk's worth of the file.
  EXPECT_GT(rx_bytes(lab, "lan-2", lan_dev) - lan_before, int64_t(4 * kMiB)) << send.transcript();
  EXPECT_GT(rx_bytes(lab, "lan-2", "e2ebond") - veth_before, int64_t(4 * kMiB)) << send.transcript();
}

}  // namespace
}  // namespace vorna::transfertool::e2e
