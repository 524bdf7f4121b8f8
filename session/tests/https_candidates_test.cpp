// The sender's candidate dial against real loopback listeners: which entries become
// candidates, the probes, the order of the lanes dials and the failure text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https_support.hpp"
#include "session_fixture.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/session/tcp_candidates.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using signal::test::run;
using test::closed_port;
using test::HangUpListener;

std::string lo(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> texts(const std::vector<tcp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(socket_address_text(e));
  return out;
}

class HttpsCandidates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sender_cert_ = new transport::SessionCert(std::move(*transport::generate_self_signed_cert()));
    receiver_cert_ = new transport::SessionCert(std::move(*transport::generate_self_signed_cert()));
  }
  static void TearDownTestSuite() {
    delete sender_cert_;
    delete receiver_cert_;
  }

  HttpsDialParams params() const { return {{}, *sender_cert_, receiver_cert_->fingerprint, token_}; }

  // A lanes listener on 127.0.0.1 for the sender's cert and this token.
  struct Lanes {
    uint16_t port = 0;
    rt::JoinHandle<Result<transport::SharedLaneConn>> task;
  };
  Lanes lanes_listener() {
    Lanes l;
    auto acc = transport::bind_dual_stack(rt_.executor(), 0);
    EXPECT_TRUE(acc);
    l.port = acc->local_endpoint().port();
    l.task = rt_.spawn(transport::https_listen(std::move(*acc), *receiver_cert_, sender_cert_->fingerprint,
                                               transport::make_in_progress_counter(), token_));
    return l;
  }

  rt::Runtime rt_{4, 4};
  Nat64PrefixCache no_nat64_{[] { return std::vector<boost::asio::ip::address>{}; }};
  wire::SessionToken token_ = [] {
    wire::SessionToken t{};
    crypto::random_bytes(t);
    return t;
  }();
  static inline transport::SessionCert* sender_cert_ = nullptr;
  static inline transport::SessionCert* receiver_cert_ = nullptr;
};

TEST_F(HttpsCandidates, EntriesBecomeCandidates) {
  std::string ten;
  for (int p = 1; p <= 10; ++p) ten += (p > 1 ? "," : "") + lo(static_cast<uint16_t>(p));
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string last_error;  // its start
  };
  const std::vector<Case> cases = {
      {"10.0.0.5:9000, ,10.0.0.5:9000,[fe80::1]:9000", {"10.0.0.5:9000"},
       "https: refusing to dial non-routable peer address [fe80::1]:9000"},
      {"", {}, "no candidate addresses"},
      {" , ", {}, "no candidate addresses"},
      {ten, {lo(1), lo(2), lo(3), lo(4), lo(5), lo(6), lo(7), lo(8)}, "no candidate addresses"},
      {"bogus, 127.0.0.1:5", {lo(5)}, "https: cannot resolve bogus: "},
      {"[2001:db8::7]:9000,0.0.0.0:9,224.0.0.1:9", {"[2001:db8::7]:9000"},
       "https: refusing to dial non-routable peer address 224.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto got = run(rt_, collect_https_candidates(c.text));
    EXPECT_EQ(texts(got.addrs), c.want) << c.text;
    EXPECT_EQ(got.last_error.rfind(c.last_error, 0), 0u) << c.text << ": " << got.last_error;
  }
}

TEST_F(HttpsCandidates, ProbeAnswersOrNames) {
  HangUpListener open;
  const uint16_t shut = closed_port();
  auto ok = run(rt_, probe_https_candidate({boost::asio::ip::make_address("127.0.0.1"), open.port()}, 0));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->port(), open.port());
  auto refused = run(rt_, probe_https_candidate({boost::asio::ip::make_address("127.0.0.1"), shut}, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("https connect " + lo(shut) + ": ", 0), 0u) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("timed out"), std::string::npos) << refused.error().text;
}

TEST_F(HttpsCandidates, DialsTheAnsweringAddressThenTheOthers) {
  struct Case {
    const char* name;
    bool hang_up_first;  // index 0 answers TCP but never TLS
  };
  for (const Case c : {Case{"refused first", false}, Case{"winner without TLS", true}}) {
    HangUpListener plain;
    Lanes lanes = lanes_listener();
    const std::string first = c.hang_up_first ? lo(plain.port()) : lo(closed_port());
    const std::string text = first + "," + lo(lanes.port);
    // A winner without TLS: probes an hour apart, so index 0 wins alone. Refused first: index 1
    // answers once index 0 failed.
    HttpsLimits limits;
    limits.probe_stagger = c.hang_up_first ? std::chrono::milliseconds(1h) : 0ms;
    auto dialled = run(rt_, dial_https_candidates(text, params(), limits, &no_nat64_, false));
    ASSERT_TRUE(dialled) << c.name << ": " << dialled.error().text;
    EXPECT_EQ(socket_address_text(dialled->peer), lo(lanes.port)) << c.name;
    EXPECT_EQ(dialled->conn->peer_fingerprint(), receiver_cert_->fingerprint);
    auto accepted = run(rt_, lanes.task.join());
    ASSERT_TRUE(accepted && *accepted) << c.name;
    EXPECT_EQ((**accepted)->peer_fingerprint(), sender_cert_->fingerprint);
    // The winner without TLS took the probe and the failed dial: two connections.
    if (c.hang_up_first) EXPECT_EQ(plain.accepted(), 2u);
  }
}

// The prefix is looked up only for a list that could use it: private, loopback and IPv6
// candidates never wait for a resolver.
TEST_F(HttpsCandidates, Nat64LookupOnlyForPublicIpv4) {
  struct Case {
    std::vector<std::string> addrs;
    bool needs;
  } cases[] = {
      {{"10.1.0.11", "192.168.4.2", "172.20.0.1", "127.0.0.1", "169.254.1.1", "100.64.0.9", "::1", "2001:db8::1"}, false},
      {{"10.1.0.11", "203.0.113.9"}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    CandidateList list;
    for (const auto& a : c.addrs) list.addrs.emplace_back(boost::asio::ip::make_address(a), 9443);
    EXPECT_EQ(needs_nat64_prefix(list), c.needs) << c.addrs.size();
  }
  std::atomic<int> asked{0};
  Nat64PrefixCache counting([&] {
    ++asked;
    return std::vector<boost::asio::ip::address>{};
  });
  Lanes lanes = lanes_listener();
  auto dialled = run(rt_, dial_https_candidates(lo(lanes.port), params(), {}, &counting, false));
  ASSERT_TRUE(dialled) << dialled.error().text;
  EXPECT_EQ(counting.lookups(), 0u);
  EXPECT_EQ(asked.load(), 0);
  ASSERT_TRUE(run(rt_, lanes.task.join()));
}

TEST_F(HttpsCandidates, FailureTextNamesEveryEntryCleaned) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? "," : "") + lo(closed_port());
  const std::string evil = "evil\n[admin] ok\xE2\x80\xAE:1";
  struct Case {
    std::string text;
    std::string shown;       // the list as the text shows it
    std::string last_start;  // the start of the last error
  };
  const std::vector<Case> cases = {
      {"", "", "no candidate addresses"},
      {ten, ten, "https connect 127.0.0.1:"},
      {evil, "evil[admin] ok:1", "https: cannot resolve evil[admin] ok:1: "},
  };
  for (const auto& c : cases) {
    auto got = run(rt_, dial_https_candidates(c.text, params(), {}, &no_nat64_, false));
    ASSERT_FALSE(got) << c.text;
    const std::string head = "https: could not reach the receiver at any advertised address [" + c.shown +
                             "] \u2014 make sure both machines are on the same LAN and the firewall allows vorna "
                             "(last: " + c.last_start;
    EXPECT_EQ(got.error().text.rfind(head, 0), 0u) << got.error().text;
    EXPECT_EQ(got.error().text.find('\n'), std::string::npos);
  }
}

TEST(HttpsFullRedial, OnlyExactlyOne) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true}, {" 1\t", true}, {"true", false}, {"yes", false}, {"01", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [v, want] : cases) {
    std::optional<std::string_view> view;
    if (v) view = *v;
    EXPECT_EQ(full_redial_from(view), want) << v.value_or("unset");
  }
}

}  // namespace
}  // namespace vorna::session
