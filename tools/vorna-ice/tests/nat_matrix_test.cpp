// vorna-ice between hosts of the NAT lab (root only; skipped otherwise): each row builds a lab
// of its own, runs the two sides in their namespaces, and checks the route they report, that
// both show one security code and that the stream arrived intact. Nothing may reach the
// placeholder address the QUIC layer names its peer with.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::Nat;
using vorna::testsupport::NatLab;
using vorna::testsupport::NatLabSpec;
using vorna::testsupport::NatSite;
using vorna::testsupport::TempDir;

const std::string kTool = VORNA_ICE_TOOL;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

enum class Servers { Stun, StunAndTurn, ExpiredTurn, TurnsOnly };

struct Row {
  const char* name;
  std::vector<NatSite> sites;
  const char* send_host;
  const char* recv_host;
  Servers servers;
  bool fallback;
  const char* route;  // expected route; nullptr: the set-up fails
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class NatMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(NatMatrix, BothSidesReportTheRouteOneCodeAndTheCheckedStream) {
  const Row& row = GetParam();
  NatLabSpec spec{.sites = row.sites, .turn = true, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TempDir dir("vorna-ice-nat");

  const std::string code = std::string("NATMATRIX") + row.name;
  std::vector<std::string> servers = {"--stun", lab.stun_url()};
  const auto now = std::chrono::system_clock::now();
  switch (row.servers) {
    case Servers::Stun:
      break;
    case Servers::StunAndTurn:
    case Servers::ExpiredTurn: {
      // Expired: minted two hours ago for one hour.
      const auto creds = row.servers == Servers::ExpiredTurn ? lab.turn_credentials("matrix", 1h, now - 2h)
                                                            : lab.turn_credentials("matrix");
      for (const auto& url : lab.turn_urls()) {
        servers.push_back("--turn");
        servers.push_back(url + "," + creds.username + "," + creds.credential);
      }
      break;
    }
    case Servers::TurnsOnly: {
      const auto creds = lab.turn_credentials("matrix");
      servers.push_back("--turn");
      servers.push_back("turns:" + lab.turn_address() + ":5349," + creds.username + "," + creds.credential);
      break;
    }
  }
  auto args = [&](const char* role) {
    std::vector<std::string> a = {kTool, "--signal", lab.signal_url(), "--code", code, "--role", role,
                                  "--bytes", "2000000", "--timeout", "120"};
    a.insert(a.end(), servers.begin(), servers.end());
    if (!row.fallback) a.push_back("--no-fallback");
    return a;
  };
  auto opts = [&](const char* name) {
    auto o = vorna::testsupport::output_files(dir.path(), name);
    o.exit_wait = 300s;
    return o;
  };
  // Failed checks give up after a shortened failed time-out.
  const std::vector<std::string> env = {"VORNA_ICE_FAILED_MS=4000"};
  auto send = lab.run(row.send_host, args("send"), opts("send"), env);
  auto recv = lab.run(row.recv_host, args("recv"), opts("recv"), env);
  const auto send_rc = send->wait_exit_code();
  const auto recv_rc = recv->wait_exit_code();

  if (!row.route) {
    EXPECT_EQ(send_rc, 1) << send->transcript();
    EXPECT_EQ(recv_rc, 1) << recv->transcript();
    for (auto* c : {send.get(), recv.get()}) {
      EXPECT_NE(c->err().find("vorna-ice: ICE connectivity failed and relay fallback is disabled"), std::string::npos)
          << c->transcript();
      // The expired credentials got no relayed candidate.
      EXPECT_NE(c->err().find("[ice] no connectivity after"), std::string::npos) << c->transcript();
      EXPECT_NE(c->err().find(" relay=0 "), std::string::npos) << c->transcript();
    }
    EXPECT_EQ(lab.placeholder_packets(), 0u);
    return;
  }

  ASSERT_EQ(send_rc, 0) << send->transcript();
  ASSERT_EQ(recv_rc, 0) << recv->transcript();
  const auto s = lines_of(send->out());
  const auto r = lines_of(recv->out());
  ASSERT_EQ(s.size(), 3u) << send->transcript();
  ASSERT_EQ(r.size(), 3u) << recv->transcript();
  const std::regex ready(std::string("ready route=") + row.route + " local=(\\S+) remote=(\\S+) ms=([0-9]+)");
  std::smatch ms, mr;
  EXPECT_TRUE(std::regex_match(s[0], ms, ready)) << s[0];
  EXPECT_TRUE(std::regex_match(r[0], mr, ready)) << r[0];
  EXPECT_TRUE(std::regex_match(s[1], std::regex("sas [0-9]{8}"))) << s[1];
  EXPECT_EQ(s[1], r[1]) << "both sides show one security code";
  EXPECT_EQ(s[2], "sent 2000000 bytes blake3 ok");
  EXPECT_EQ(r[2], "received 2000000 bytes blake3 ok");
  if (std::string(row.route) == "ice" && ms.size() == 4 && mr.size() == 4) {
    // A direct path names the peer as this side's datagrams reach it: the peer's public
    // address across NATs, its own on one LAN.
    const bool one_lan = row.sites.size() == 1;
    auto seen_as = [&](const char* host) { return one_lan ? lab.address(host) : lab.public_address(host); };
    EXPECT_EQ(ms[2].str().rfind(seen_as(row.recv_host) + ":", 0), 0u) << s[0];
    EXPECT_EQ(mr[2].str().rfind(seen_as(row.send_host) + ":", 0), 0u) << r[0];
  }
  if (ms.size() == 4) RecordProperty("ready_ms_send", ms[3].str());
  if (mr.size() == 4) RecordProperty("ready_ms_recv", mr[3].str());
  if (row.servers == Servers::TurnsOnly) {
    for (auto* c : {send.get(), recv.get()})
      EXPECT_NE(c->err().find("[turn] ignoring bad TURN url turns:"), std::string::npos) << c->transcript();
  }
  EXPECT_EQ(lab.placeholder_packets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NatMatrix,
    ::testing::Values(
        Row{"FlatLan", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", Servers::Stun, false, "ice"},
        Row{"TwoPortRestrictedNats", {{"a", Nat::PortRestricted}, {"b", Nat::PortRestricted}}, "a", "b", Servers::Stun,
            false, "ice"},
        Row{"SymmetricNatViaTurn", {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, "a", "b",
            Servers::StunAndTurn, false, "turn"},
        Row{"UdpBlockedViaSignalingRelay", {{"a", Nat::UdpBlocked}, {"b", Nat::UdpBlocked}}, "a", "b", Servers::Stun,
            true, "relay"},
        Row{"TurnsUrlSkipped", {{"a", Nat::PortRestricted}, {"b", Nat::PortRestricted}}, "a", "b",
            Servers::TurnsOnly, false, "ice"},
        Row{"ExpiredTurnCredentials", {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, "a", "b",
            Servers::ExpiredTurn, false, nullptr}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
