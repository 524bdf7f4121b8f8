// The QUIC-over-ICE road between two processes in the NAT lab (root only; skipped otherwise):
// each row builds its own lab, runs both sides in their namespaces and checks the route label
// both report, one security code, the extra subflows each side ended with and their lines,
// and the BLAKE3 of every stream on both ends against the bytes the sender meant to send.
// Nothing may reach the placeholder address QUIC names its peer with.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/crypto/blake3.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::Nat;
using vorna::testsupport::NatLab;
using vorna::testsupport::NatLabSpec;
using vorna::testsupport::NatSite;
using vorna::testsupport::TempDir;

const std::string kPeer = VORNA_SESSION_QUIC_PEER;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string hex_of(const vorna::crypto::Blake3Hash& h) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : h) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

// What one side printed.
struct Report {
  std::string link, subflows;
  std::map<std::string, std::string> streams;     // number -> BLAKE3
  std::map<std::string, uint64_t> link_bytes;     // sender: bytes per subflow label
  bool done = false;
};

Report report_of(const std::string& out) {
  Report r;
  for (const auto& l : lines_of(out)) {
    std::smatch m;
    if (l.rfind("link ", 0) == 0) r.link = l;
    else if (l.rfind("subflows ", 0) == 0) r.subflows = l.substr(9);
    else if (std::regex_match(l, m, std::regex("stream (\\d+) ([0-9a-f]{64})"))) r.streams[m[1]] = m[2];
    else if (std::regex_match(l, m, std::regex("link-bytes (\\S+) (\\d+)"))) r.link_bytes[m[1]] = std::stoull(m[2]);
    else if (l == "done") r.done = true;
  }
  return r;
}

// None: the direct upgrade switched off; UpgradeRelayed: left on, on a path that takes none.
enum class Extra { None, Upgrade, UpgradeRelayed, UpgradeOccupiedPort, Bond };

struct Row {
  const char* name;
  std::vector<NatSite> sites;
  const char* send_host;
  const char* recv_host;
  bool turn;  // hand both sides the lab's TURN servers
  Extra extra;
  const char* route;
  const char* subflows;  // the sender's and the receiver's live subflows
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class NatLabQuicIce : public ::testing::TestWithParam<Row> {};

TEST_P(NatLabQuicIce, BothSidesReportTheRouteOneCodeTheSubflowsAndTheCheckedStreams) {
  const Row& row = GetParam();
  NatLabSpec spec{.sites = row.sites, .turn = true, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TempDir dir("vorna-quic-ice-lab");

  std::vector<std::string> common = {kPeer, "--signal", lab.signal_url(), "--code", std::string("QUICICE") + row.name,
                                     "--streams", "4", "--bytes", "1500000", "--no-fallback"};
  if (row.turn) {
    const auto creds = lab.turn_credentials("quic");
    for (const auto& url : lab.turn_urls()) {
      common.push_back("--turn");
      common.push_back(url + "," + creds.username + "," + creds.credential);
    }
  }
  std::vector<std::string> send_args = common, recv_args = common;
  send_args.insert(send_args.end(), {"--role", "send"});
  recv_args.insert(recv_args.end(), {"--role", "recv"});
  std::vector<std::string> env = {"VORNA_STUN_URL=" + lab.stun_url()};
  std::vector<std::string> send_env = env, recv_env = env;
  switch (row.extra) {
    case Extra::None:
      send_env.push_back("VORNA_QUIC_DIRECT_UPGRADE=off");
      recv_env.push_back("VORNA_QUIC_DIRECT_UPGRADE=off");
      break;
    case Extra::Upgrade:
      send_args.insert(send_args.end(), {"--expect-subflows", "2"});
      recv_args.insert(recv_args.end(), {"--expect-subflows", "2"});
      break;
    case Extra::UpgradeRelayed:
      break;
    case Extra::UpgradeOccupiedPort:
      // The receiver cannot bind its real UDP port: it announces none, the sender adds nothing.
      recv_env.push_back("VORNA_MC_UDP_PORT=47001");
      recv_args.push_back("--occupy-mc-port");
      break;
    case Extra::Bond: {
      // A second link between the two hosts, beside their LAN.
      const std::string peer_ns = lab.ns(row.recv_host);
      const auto made_link = lab.sh(row.send_host, "ip link add vq0 type veth peer name vq1 netns " + peer_ns +
                                                       " && ip addr add 10.77.0.1/24 dev vq0 && ip link set vq0 up");
      ASSERT_EQ(made_link.exit_code, 0) << made_link.out;
      const auto other_end = lab.sh(row.recv_host, "ip addr add 10.77.0.2/24 dev vq1 && ip link set vq1 up");
      ASSERT_EQ(other_end.exit_code, 0) << other_end.out;
      // ICE pairs over the LAN (the second link takes only the real UDP port), so the subflows
      // go to the receiver's LAN address: a socket tied to the second link reaches it over that
      // link, and the receiver answers it from that address.
      const std::string recv_addr = lab.address(row.recv_host);
      const std::string recv_net = recv_addr.substr(0, recv_addr.rfind('.')) + ".0/24";
      const auto routes = lab.sh(row.send_host, "ip route add " + recv_net + " via 10.77.0.2 dev vq0 metric 500");
      ASSERT_EQ(routes.exit_code, 0) << routes.out;
      const auto back = lab.sh(row.recv_host, "ip route add 10.77.0.1/32 dev vq1 src " + recv_addr +
                                                  " && nft add table ip vq && nft add chain ip vq in '{ type filter hook input priority 0; }'"
                                                  " && nft add rule ip vq in iifname vq1 udp dport != 47002 drop");
      ASSERT_EQ(back.exit_code, 0) << back.out;
      recv_env.push_back("VORNA_MC_UDP_PORT=47002");
      for (auto* a : {&send_args, &recv_args}) a->push_back("--viz");
      send_args.insert(send_args.end(), {"--bond", lab.address(row.send_host), "--bond", "10.77.0.1", "--expect-subflows", "3"});
      // The receiver too: it reports the most it saw, as the sender's close can end one first.
      recv_args.insert(recv_args.end(), {"--expect-subflows", "3"});
      break;
    }
  }
  auto opts = [&](const char* name) {
    auto o = vorna::testsupport::output_files(dir.path(), name);
    o.exit_wait = 300s;
    return o;
  };
  auto recv = lab.run(row.recv_host, recv_args, opts("recv"), recv_env);
  auto send = lab.run(row.send_host, send_args, opts("send"), send_env);
  const auto send_rc = send->wait_exit_code();
  const auto recv_rc = recv->wait_exit_code();
  ASSERT_EQ(send_rc, 0) << send->transcript() << recv->transcript();
  ASSERT_EQ(recv_rc, 0) << recv->transcript();
  const Report s = report_of(send->out()), r = report_of(recv->out());

  const std::regex link_line(std::string("link route=") + row.route + " relayed=([01]) turn=([01]) sas=([0-9]{8})");
  std::smatch ms, mr;
  ASSERT_TRUE(std::regex_match(s.link, ms, link_line)) << send->transcript();
  ASSERT_TRUE(std::regex_match(r.link, mr, link_line)) << recv->transcript();
  EXPECT_EQ(ms[3], mr[3]) << "both sides show one security code";
  EXPECT_EQ(s.subflows + "/" + r.subflows, row.subflows);
  EXPECT_TRUE(s.done && r.done);

  // Every stream arrived as the sender wrote it; the sender's hashes are checked against the
  // bytes it was meant to write, computed here.
  std::map<std::string, std::string> meant;
  for (size_t i = 0; i < 4; ++i) {
    auto bytes = vorna::testsupport::pattern_bytes(1500000, 100 + i);
    bytes[0] = uint8_t(i);
    meant[std::to_string(i)] = hex_of(vorna::crypto::blake3(bytes));
  }
  EXPECT_EQ(s.streams, meant);
  EXPECT_EQ(r.streams, meant);

  const std::string err_s = send->err(), err_r = recv->err();
  switch (row.extra) {
    case Extra::Upgrade:
      EXPECT_NE(err_s.find("[direct-upgrade] bonded a real-UDP subflow"), std::string::npos) << err_s;
      EXPECT_NE(err_r.find("[direct-upgrade] accepted a real-UDP subflow"), std::string::npos) << err_r;
      EXPECT_GE(s.link_bytes.count("direct-upgrade") ? s.link_bytes.at("direct-upgrade") : 0, 3u * 1500000u);
      break;
    case Extra::Bond:
      EXPECT_NE(err_s.find("[vizezaradare] QUIC bonded 2 extra subflow(s) (dialer)"), std::string::npos) << err_s;
      EXPECT_NE(err_r.find("[vizezaradare] QUIC bonded 2 extra subflow(s) (listener)"), std::string::npos) << err_r;
      // The streams after the control one went over both extra links.
      ASSERT_EQ(s.link_bytes.size(), 3u) << send->out();
      {
        size_t busy = 0;
        for (const auto& [label, bytes] : s.link_bytes)
          if (bytes >= 1500000u) ++busy;
        EXPECT_GE(busy, 2u) << send->out();
      }
      break;
    default:
      EXPECT_EQ(err_s.find("[direct-upgrade]"), std::string::npos) << err_s;
      EXPECT_EQ(err_r.find("[direct-upgrade]"), std::string::npos) << err_r;
      break;
  }
  EXPECT_EQ(lab.placeholder_packets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , NatLabQuicIce,
    ::testing::Values(
        Row{"DirectBetweenTwoNats", {{"a", Nat::PortRestricted}, {"b", Nat::PortRestricted}}, "a", "b", false, Extra::None,
            "quic-direct", "1/1"},
        Row{"CoturnWhenOneSideIsSymmetric", {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, "a", "b", true,
            Extra::UpgradeRelayed, "quic-turn", "1/1"},
        Row{"DirectUpgradeOnAFlatLan", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", false, Extra::Upgrade,
            "quic-direct", "2/2"},
        Row{"UpgradeWithoutTheReceiversPort", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", false,
            Extra::UpgradeOccupiedPort, "quic-direct", "1/1"},
        Row{"BondedSubflowsOverTwoLinks", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", false, Extra::Bond,
            "quic-direct", "3/3"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

TEST(NatLabQuicIceErrors, AReceiverWhosePeerNeverDialsGivesUpAfterItsWaitWithTheText) {
  NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}, .turn = true, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TempDir dir("vorna-quic-ice-lab");
  auto opts = [&](const char* name) {
    auto o = vorna::testsupport::output_files(dir.path(), name);
    o.exit_wait = 300s;
    return o;
  };
  const std::vector<std::string> common = {kPeer, "--signal", lab.signal_url(), "--code", "QUICICENEVERDIALS", "--no-fallback"};
  const std::vector<std::string> env = {"VORNA_STUN_URL=" + lab.stun_url()};
  auto recv_args = common, send_args = common;
  recv_args.insert(recv_args.end(), {"--role", "recv", "--accept-wait-ms", "1500"});
  send_args.insert(send_args.end(), {"--role", "send", "--ice-only"});
  auto recv = lab.run("lan-2", recv_args, opts("recv"), env);
  auto send = lab.run("lan-1", send_args, opts("send"), env);
  EXPECT_EQ(recv->wait_exit_code(), 1) << recv->transcript();
  // It gave up on its own shortened wait, while the sender still held the path (15 s).
  EXPECT_EQ(send->wait_exit_code(0ms), std::nullopt);
  EXPECT_NE(recv->err().find("error: quic: timed out waiting for the peer to dial (it may have failed its own connect)"),
            std::string::npos)
      << recv->transcript();
  // The path itself was made: the dial was what never came.
  EXPECT_TRUE(send->wait_out("ice only sas=")) << send->transcript();
  EXPECT_EQ(recv->out().find("link "), std::string::npos) << recv->transcript();
}

}  // namespace
