// The TLS-over-TCP phase between two processes in the NAT lab: HTTPS direct on a flat LAN and
// through a port forward, the rendezvous relay when UDP is blocked and the receiver cannot be
// reached directly, and NAT64 from an IPv6-only sender to a receiver announcing a public IPv4.
// Each side reports its route label and security code, and the receiver the BLAKE3 of the
// bytes it got, which must be the sender's.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/natlab_blocks.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Nat;
using testsupport::NatLab;
using testsupport::NatLabSpec;
using testsupport::output_files;

constexpr size_t kBytes = 4u << 20;

// The value of "KEY value" in a program's output, or "".
std::string line_value(const std::string& out, const std::string& key) {
  const size_t at = out.find(key + " ");
  if (at == std::string::npos || (at > 0 && out[at - 1] != '\n')) return {};
  const size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

struct Sides {
  std::unique_ptr<ChildProcess> sender, receiver;
};

std::vector<std::string> peer_args(const std::string& url, const std::string& code, bool sender, bool relay) {
  std::vector<std::string> a = {VORNA_HTTPS_LAB_PEER, "--signal", url, "--code", code, "--role",
                                sender ? "send" : "recv", "--bytes", std::to_string(kBytes)};
  if (relay) a.push_back("--relay");
  return a;
}

// Both ended well: the labels, one code, and the receiver got the sender's bytes.
void expect_session(ChildProcess& s, ChildProcess& r, const std::string& sender_route, const std::string& receiver_route) {
  ASSERT_EQ(testsupport::exit_code(s.wait_exit()), 0) << s.transcript();
  ASSERT_EQ(testsupport::exit_code(r.wait_exit()), 0) << r.transcript();
  const std::string so = s.out(), ro = r.out();
  EXPECT_EQ(line_value(so, "route"), sender_route) << so;
  EXPECT_EQ(line_value(ro, "route"), receiver_route) << ro;
  EXPECT_EQ(line_value(so, "sas").size(), 8u) << so;
  EXPECT_EQ(line_value(so, "sas"), line_value(ro, "sas"));
  const std::string sent = line_value(so, "sent");
  EXPECT_EQ(sent.size(), 64u) << so;
  EXPECT_EQ(line_value(ro, "received"), std::to_string(kBytes) + " " + sent) << ro;
}

class NatLabHttps : public ::testing::Test {
 protected:
  std::unique_ptr<NatLab> lab(NatLabSpec spec) {
    std::string why;
    if (!NatLab::available(spec, &why)) {
      skip_ = why;
      return nullptr;
    }
    auto made = NatLab::create(std::move(spec));
    EXPECT_TRUE(made) << made.error().text;
    return made ? std::move(*made) : nullptr;
  }
  std::optional<std::string> skip_;
  testsupport::TempDir dir_{"vorna-https-lab"};
};

TEST_F(NatLabHttps, DirectOnAFlatLan) {
  auto l = lab({.sites = {{"lan", Nat::PortRestricted, 2}}, .signal = true});
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(l);
  // The receiver announces its own interface addresses (no VORNA_ADVERTISE_IP).
  auto r = l->run("lan-2", peer_args(l->signal_url(), "FLATLAN", false, false), output_files(dir_.path(), "r"));
  auto s = l->run("lan-1", peer_args(l->signal_url(), "FLATLAN", true, false), output_files(dir_.path(), "s"));
  expect_session(*s, *r, "https-direct", "https-direct");
  // Sender and receiver met on the LAN itself: the receiver saw the sender's own address.
  EXPECT_NE(line_value(r->out(), "peer").find(l->address("lan-1") + "]:"), std::string::npos) << r->out();
}

TEST_F(NatLabHttps, DirectThroughAPortForward) {
  auto l = lab({.sites = {{"snd", Nat::PortRestricted}, {"rcv", Nat::PortRestricted}}, .signal = true});
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(l);
  ASSERT_TRUE(testsupport::natlab_port_forward(*l, "rcv", 9443, l->address("rcv")));
  const std::vector<std::string> env = {"VORNA_HTTPS_PORT=9443", "VORNA_ADVERTISE_IP=" + l->public_address("rcv")};
  auto r = l->run("rcv", peer_args(l->signal_url(), "PORTFWD", false, false), output_files(dir_.path(), "r"), env);
  auto s = l->run("snd", peer_args(l->signal_url(), "PORTFWD", true, false), output_files(dir_.path(), "s"));
  expect_session(*s, *r, "https-direct", "https-direct");
  // The connection came in through the forward, from the sender's router.
  EXPECT_NE(line_value(r->out(), "peer").find(l->public_address("snd") + "]:"), std::string::npos) << r->out();
}

TEST_F(NatLabHttps, RelayWhenUdpAndDirectTcpAreBlocked) {
  auto l = lab({.sites = {{"snd", Nat::UdpBlocked}, {"rcv", Nat::UdpBlocked}}, .signal = true, .relay = true});
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(l);
  const auto env = l->client_env();
  // Direct first: the receiver's private address never answers, and the sender says so.
  {
    auto r = l->run("rcv", peer_args(l->signal_url(), "RELAYLAB1", false, false), output_files(dir_.path(), "r1"), env);
    auto s = l->run("snd", peer_args(l->signal_url(), "RELAYLAB1", true, false), output_files(dir_.path(), "s1"), env);
    EXPECT_EQ(testsupport::exit_code(s->wait_exit()), 1);
    EXPECT_NE(s->err().find("error: https: could not reach the receiver at any advertised address [" +
                            l->address("rcv") + ":"),
              std::string::npos)
        << s->err();
    EXPECT_NE(s->err().find("no response (timed out))"), std::string::npos) << s->err();
    EXPECT_EQ(testsupport::exit_code(r->wait_exit()), 1);
    EXPECT_NE(r->err().find("error: https: the sender abandoned the direct attempt (peer left)"), std::string::npos)
        << r->err();
  }
  auto r = l->run("rcv", peer_args(l->signal_url(), "RELAYLAB2", false, true), output_files(dir_.path(), "r2"), env);
  auto s = l->run("snd", peer_args(l->signal_url(), "RELAYLAB2", true, true), output_files(dir_.path(), "s2"), env);
  expect_session(*s, *r, "https-relay", "https-relay");
}

TEST_F(NatLabHttps, Nat64FromAnIpv6OnlySender) {
  std::string why;
  if (!testsupport::Nat64Site::available(&why)) GTEST_SKIP() << why;
  auto l = lab({.sites = {{"pub", Nat::Open}}, .signal = true});
  if (skip_) GTEST_SKIP() << *skip_;
  ASSERT_TRUE(l);
  auto six = testsupport::Nat64Site::create(*l);
  ASSERT_TRUE(six) << six.error().text;
  const std::string rcv_v4 = l->address("pub");
  auto r = l->run("pub", peer_args(l->signal_url(), "NAT64", false, false), output_files(dir_.path(), "r"),
                  {"VORNA_ADVERTISE_IP=" + rcv_v4});
  // The sender reaches the signaling server through the prefix as well.
  const std::string url = "ws://[" + testsupport::Nat64Site::synthesized(l->signal_address()) + "]:" +
                          std::to_string(l->signal_port()) + "/ws";
  auto s = (*six)->run(peer_args(url, "NAT64", true, false), output_files(dir_.path(), "s"));
  // The sender dialled the synthesised address (native IPv6 on its side); the receiver saw the
  // NAT64 router's public IPv4.
  expect_session(*s, *r, "https-direct-v6", "https-direct");
  EXPECT_NE(line_value(r->out(), "peer").find(std::string(testsupport::Nat64Site::kWan) + "]:"), std::string::npos)
      << r->out();
}

}  // namespace
}  // namespace vorna::session
