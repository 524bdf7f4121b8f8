// The TLS-over-TCP phase between two sessions through the real test signaling server on
// loopback: directly and through the real rendezvous relay, the facts of the resulting links
// and BLAKE3-checked bytes across them, the attempt's failures (a server that swaps SAS keys, a
// peer on the other phase, a peer that never commits, a peer that leaves), and both sides'
// ladder walks meeting at the relay when the receiver leaves its previous phase late.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "https_support.hpp"
#include "session_fixture.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_path.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/signal/offer.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/trust/sasdh.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using signal::test::Json;
using signal::test::NodeServer;
using signal::test::ScopedEnv;
using SharedSignal = std::shared_ptr<signal::SignalClient>;

// The rendezvous relay on 127.0.0.1, a free port.
class LoopbackRelay {
 public:
  LoopbackRelay()
      : child_({VORNA_RELAY_PROGRAM, "--listen", "127.0.0.1", "--port", "0"},
               testsupport::output_files(dir_.path(), "relay")) {
    if (!child_.wait_err("[relay] listening on ")) throw std::runtime_error("relay did not start");
    const std::string err = child_.err();
    const size_t colon = err.find(':', err.find("listening on "));
    port_ = static_cast<uint16_t>(std::stoi(err.substr(colon + 1)));
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return child_.err(); }

 private:
  testsupport::TempDir dir_;
  testsupport::ChildProcess child_;
  uint16_t port_ = 0;
};

class HttpsPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_[0] = std::make_shared<const transport::SessionCert>(std::move(*transport::generate_self_signed_cert()));
    certs_[1] = std::make_shared<const transport::SessionCert>(std::move(*transport::generate_self_signed_cert()));
  }
  static void TearDownTestSuite() { certs_[0].reset(), certs_[1].reset(); }

  template <class T>
  T run(rt::Task<T> t) {
    return signal::test::run(rt_, std::move(t), 90s);
  }
  SharedSignal join(const NodeServer& srv, const std::string& code, signal::SignalRole role) {
    auto c = run(signal::signal_connect(srv.url(), code, role, false));
    if (!c) throw std::runtime_error(c.error().text);
    return std::make_shared<signal::SignalClient>(std::move(*c));
  }
  void wait_peer_joined(signal::SignalClient& c) {
    std::vector<signal::SignalEvent> other;
    for (;;) {
      auto e = run(c.recv());
      if (!e) throw std::runtime_error("signaling ended before the peer joined");
      if (e->is<signal::SignalEvent::PeerJoined>()) break;
      other.push_back(std::move(*e));
    }
    c.put_back(std::move(other));
  }
  std::pair<SharedSignal, SharedSignal> room(const NodeServer& srv, const std::string& code) {
    auto s = join(srv, code, signal::SignalRole::Sender);
    auto r = join(srv, code, signal::SignalRole::Receiver);
    wait_peer_joined(*s);
    wait_peer_joined(*r);
    return {s, r};
  }
  HttpsAttempt attempt(SharedSignal s, const NodeServer& srv, const std::string& code, uint8_t role, bool relay) {
    HttpsAttempt a;
    a.session = std::move(s);
    a.room = code;
    a.identity = certs_[role];
    a.signal_url = srv.url();
    a.phase.label = PhaseLabel{relay ? "https-relay" : "https", relay ? 3u : 2u};
    a.role = role;
    a.via_relay = relay;
    return a;
  }
  // Both attempts at once; their results.
  std::pair<Result<SessionLink>, Result<SessionLink>> both(HttpsAttempt s, HttpsAttempt r, HttpsLimits ls = {},
                                                           HttpsLimits lr = {}) {
    auto js = rt_.spawn(connect_https(std::move(s), ls));
    auto jr = rt_.spawn(connect_https(std::move(r), lr));
    auto rs = run(js.join());
    auto rr = run(jr.join());
    if (!rs || !rr) throw std::runtime_error("an attempt was lost");
    return {std::move(*rs), std::move(*rr)};
  }

  rt::Runtime rt_{4, 4};
  ScopedEnv advertise_{"VORNA_ADVERTISE_IP", "127.0.0.1"};
  static inline TlsIdentity certs_[2];
};

TEST_F(HttpsPath, BothPhasesMakeAPinnedLinkThatCarriesBytes) {
  NodeServer srv;
  LoopbackRelay relay;
  ScopedEnv relay_env("VORNA_RELAY_TCP", relay.endpoint());
  struct Case {
    const char* code;
    bool via_relay;
  };
  for (const Case c : {Case{"HTTPSDIRECT", false}, Case{"HTTPSRELAY", true}}) {
    auto [s, r] = room(srv, c.code);
    // The sender's attempt comes through the walk's road, as a phase call.
    HttpsPhaseCall call;
    call.joined = JoinedRoom{s, c.code};
    call.identity = certs_[kRoleSender];
    call.signal_url = srv.url();
    call.context.label = PhaseLabel{c.via_relay ? "https-relay" : "https", 1};
    call.role = kRoleSender;
    call.via_relay = c.via_relay;
    call.mobile = true;
    auto road = https_road();
    auto js = rt_.spawn(road(std::move(call)));
    auto jr = rt_.spawn(connect_https(attempt(r, srv, c.code, kRoleReceiver, c.via_relay)));
    auto joined_s = run(js.join());
    auto joined_r = run(jr.join());
    ASSERT_TRUE(joined_s && joined_r);
    Result<SessionLink> ls = std::move(*joined_s), lr = std::move(*joined_r);
    ASSERT_TRUE(ls) << c.code << " sender: " << ls.error().text;
    ASSERT_TRUE(lr) << c.code << " receiver: " << lr.error().text;
    EXPECT_EQ(ls->sas.size(), 8u);
    EXPECT_EQ(ls->sas, lr->sas) << c.code;
    EXPECT_EQ(ls->peer_fingerprint, certs_[kRoleReceiver]->fingerprint);
    EXPECT_EQ(lr->peer_fingerprint, certs_[kRoleSender]->fingerprint);
    EXPECT_EQ(ls->conn->peer_fingerprint(), certs_[kRoleReceiver]->fingerprint);
    EXPECT_EQ(lr->conn->peer_fingerprint(), certs_[kRoleSender]->fingerprint);
    for (const SessionLink* l : {&*ls, &*lr}) {
      EXPECT_EQ(l->transport, kLinkLanes);
      EXPECT_EQ(l->relayed, c.via_relay);
      EXPECT_FALSE(l->turn);
      EXPECT_FALSE(l->bonded);
      EXPECT_TRUE(l->rungs.empty());
      EXPECT_FALSE(l->peer_identity_key);
      EXPECT_EQ(l->shared_counter->load(), 0u);
      // 127.0.0.1, or ::ffff:127.0.0.1 on the receiver's dual-stack socket: never native IPv6.
      EXPECT_EQ(l->native_ipv6, c.via_relay ? kNativeIpv6NotApplicable : kNativeIpv6No) << c.code;
      EXPECT_TRUE(l->pq_hold.held());
    }
    EXPECT_EQ(ls->role, kRoleSender);
    EXPECT_TRUE(lr->peer_mobile) << "the sender's mobile flag travels in its offer";
    EXPECT_FALSE(ls->peer_mobile);
    EXPECT_EQ(lr->role, kRoleReceiver);

    auto recv = rt_.spawn(test::receive_pattern(*lr->conn));
    auto sent = run(test::send_pattern(*ls->conn, 3 << 20, 17));
    auto got = run(recv.join());
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->size, size_t(3) << 20);
    EXPECT_EQ((*got)->blake3, *sent) << c.code;
  }
  // The relay paired the control lane and the data lane, and carried nothing of its own.
  EXPECT_TRUE(testsupport::eventually([&] { return relay.log().find("[relay] pair ") != std::string::npos; }))
      << relay.log();
}

// Both sides walk the ladder HTTPS direct -> HTTPS relay: the sender cannot reach the address
// the receiver announces and moves on, while the receiver's listen phase lingers past the
// sender's pause (the grace after the sender left) and leaves its session in the room. The
// sender's relay attempt starts beside that stale session; it must wait for the receiver to come
// back rather than give up, so both sides meet at the relay.
TEST_F(HttpsPath, BothSidesStayInStepWhenTheReceiverLeavesItsPhaseLate) {
  NodeServer srv;
  LoopbackRelay relay;
  ScopedEnv relay_env("VORNA_RELAY_TCP", relay.endpoint());
  ScopedEnv unreachable("VORNA_ADVERTISE_IP", "0.0.0.0");  // never dialable
  SessionLimits limits;
  limits.walk.rung_pause = 100ms;
  limits.https.peer_left_grace = 1500ms;
  limits.walk.announce_wait = 10s;
  WalkEnv env;
  env.https = https_road(limits.https);
  env.limits = limits;
  const PhasePlan plan{{Phase::Https, Phase::HttpsRelay}, "auto", {}, std::nullopt};
  auto side = [&](uint8_t role) {
    SessionParams p;
    p.signal_url = srv.url();
    p.room_code = "INSTEP";
    p.identity = certs_[role];
    p.role = role;
    return rt_.spawn(negotiate_transport_phase(env, p, plan, std::nullopt));
  };
  testsupport::DiagCapture diag;
  auto jr = side(kRoleReceiver);
  auto js = side(kRoleSender);
  auto rs = run(js.join());
  auto rr = run(jr.join());
  ASSERT_TRUE(rs && rr);
  ASSERT_TRUE(*rs) << "sender: " << (*rs).error().text << "\n" << diag.text();
  ASSERT_TRUE(*rr) << "receiver: " << (*rr).error().text << "\n" << diag.text();
  const SessionLink &ls = **rs, &lr = **rr;
  EXPECT_EQ(ls.sas, lr.sas);
  for (const SessionLink* l : {&ls, &lr}) {
    EXPECT_TRUE(l->relayed);
    EXPECT_EQ(l->transport, kLinkLanes);
    ASSERT_EQ(l->rungs.size(), 2u) << diag.text();
    EXPECT_EQ(l->rungs[0].rung, "https");
    EXPECT_TRUE(l->rungs[0].err);
    EXPECT_EQ(l->rungs[1].rung, "https-relay");
    EXPECT_FALSE(l->rungs[1].err);
  }
  EXPECT_TRUE(diag.wait_for("[auto] HTTPS direct did not connect (https: the sender abandoned the direct attempt (peer "
                            "left)); waiting for the peer's next phase\u2026"))
      << "the receiver left its phase only after the grace\n"
      << diag.text();
  auto recv = rt_.spawn(test::receive_pattern(*lr.conn));
  auto sent = run(test::send_pattern(*ls.conn, 1 << 20, 5));
  auto got = run(recv.join());
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->blake3, *sent);
}

TEST_F(HttpsPath, AServerThatSwapsSasKeysIsCaught) {
  NodeServer srv({"--mitm", "epk"});
  auto [s, r] = room(srv, "HTTPSMITM");
  auto [ls, lr] = both(attempt(s, srv, "HTTPSMITM", kRoleSender, false), attempt(r, srv, "HTTPSMITM", kRoleReceiver, false));
  ASSERT_FALSE(ls);
  ASSERT_FALSE(lr);
  EXPECT_EQ(ls.error().text, kCommitMismatchText);
  EXPECT_EQ(lr.error().text, kCommitMismatchText);
}

TEST_F(HttpsPath, APeerOnTheOtherPhaseIsNamed) {
  NodeServer srv;
  LoopbackRelay relay;
  ScopedEnv relay_env("VORNA_RELAY_TCP", relay.endpoint());
  struct Case {
    const char* code;
    bool sender_relay;
    std::string_view sender_error, receiver_error;
  };
  // The sender stays in the room: the receiver waits out its listen limit.
  HttpsLimits receiver;
  receiver.direct_listen = receiver.relay_listen = 1s;
  for (const Case c : {Case{"PHASEA", false, kNoDirectEndpointText, kSenderNeverPairedText},
                       Case{"PHASEB", true, kNoRelayEndpointText, kSenderNeverConnectedText}}) {
    auto [s, r] = room(srv, c.code);
    auto [ls, lr] = both(attempt(s, srv, c.code, kRoleSender, c.sender_relay),
                         attempt(r, srv, c.code, kRoleReceiver, !c.sender_relay), {}, receiver);
    ASSERT_FALSE(ls) << c.code;
    EXPECT_EQ(ls.error().text, c.sender_error);
    ASSERT_FALSE(lr) << c.code;
    EXPECT_EQ(lr.error().text, c.receiver_error) << c.code;
  }
}

TEST_F(HttpsPath, APeerThatNeverCommitsIsAskedAgainThenGivenUp) {
  NodeServer srv;
  auto [s, r] = room(srv, "NOCOMMIT");
  HttpsLimits limits;
  limits.commit_wait = 1500ms;
  limits.commit_resend = 100ms;
  auto lr = run(connect_https(attempt(r, srv, "NOCOMMIT", kRoleReceiver, false), limits));
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().text, kCommitTimeoutText);
  // The first commitment and at least one repeat reached the server, each with the phase.
  std::string receiver_id;
  for (const Json& c : srv.connections())
    if (c.value("room", Json()).is_string() && c["room"] == "NOCOMMIT" && c["role"] == "receiver")
      receiver_id = c["id"].dump();
  const auto commits = srv.log("kind=in&type=sasCommit&conn=" + receiver_id);
  EXPECT_GE(commits.size(), 2u);
  EXPECT_LE(commits.size(), 16u);
  // Nothing but the commitment went out: no answer before the peer committed.
  EXPECT_TRUE(srv.log("kind=in&type=answer&conn=" + receiver_id).empty());
}

// The receiver against a sender played by the test itself: the sender's commitment came with
// the phase negotiation (so the receiver neither waits nor repeats its own), its fingerprint is
// written in upper case with colons, and the lanes connection is dialled by hand. The receiver's
// code is the one the test derives.
TEST_F(HttpsPath, AReceiverMeetsAHandMadeSender) {
  NodeServer srv;
  const std::string code = "HANDMADE";
  auto [s, r] = room(srv, code);
  const transport::SessionCert& mine = *certs_[kRoleSender];
  auto keys = transport::sas_x25519_keygen();
  ASSERT_TRUE(keys);
  const core::SasPublicKey my_pub = keys->public_key;

  HttpsAttempt a = attempt(r, srv, code, kRoleReceiver, false);
  a.phase.peer_commit = core::sas_commit(mine.fingerprint, my_pub);
  HttpsLimits limits;
  limits.commit_wait = limits.direct_listen = 1h;  // a wait for anything but the dial would hang
  auto receiver = rt_.spawn(connect_https(std::move(a), limits));

  // The receiver's commitment, then its answer.
  std::optional<std::array<uint8_t, 32>> their_commit;
  std::optional<signal::Offer> answer;
  while (!answer) {
    auto e = run(s->recv());
    ASSERT_TRUE(e);
    if (const auto* c = e->get<signal::SignalEvent::SasCommit>()) their_commit = c->commit;
    if (const auto* o = e->get<signal::SignalEvent::Offer>()) answer = o->offer;
  }
  ASSERT_TRUE(their_commit) << "the commitment goes out before the answer";
  EXPECT_EQ(answer->transport, "https");
  EXPECT_EQ(answer->tcp.rfind("127.0.0.1:", 0), 0u) << answer->tcp;
  EXPECT_TRUE(answer->relay_tcp.empty());
  EXPECT_EQ(answer->token.size(), 44u);
  auto their_pub = decode_peer_sas_key(answer->epk);
  ASSERT_TRUE(their_pub);
  EXPECT_TRUE(core::verify_sas_commit(*their_commit, certs_[kRoleReceiver]->fingerprint, *their_pub));

  signal::Offer offer;
  std::string shouted;
  for (size_t i = 0; i < mine.fingerprint.size(); ++i) {
    if (i && i % 2 == 0) shouted += ':';
    shouted += static_cast<char>(std::toupper(static_cast<unsigned char>(mine.fingerprint[i])));
  }
  offer.fingerprint = shouted;
  offer.transport = "https";
  signal::set_offer_epk(offer, my_pub);
  ASSERT_TRUE(signal::send_offer(signal::make_signal_sender(*s), offer));

  auto target = run(resolve_https_host(answer->tcp));
  auto token = decode_peer_token(answer->token);
  ASSERT_TRUE(target && token);
  auto dial = transport::https_connect({}, *target, mine, certs_[kRoleReceiver]->fingerprint, *token, false);
  auto conn = run(std::move(dial));
  if (!conn) {
    auto early = run(receiver.join());
    ASSERT_TRUE(early);
    FAIL() << conn.error().text << "; the receiver: " << (*early ? "connected" : (*early).error().text);
  }
  auto link = run(receiver.join());
  ASSERT_TRUE(link);
  ASSERT_TRUE(*link) << (*link).error().text;

  auto secret = transport::sas_x25519_agree(std::move(keys->private_key), *their_pub);
  ASSERT_TRUE(secret);
  EXPECT_EQ((*link)->sas, core::sas_hash(code, mine.fingerprint, certs_[kRoleReceiver]->fingerprint, my_pub,
                                         *their_pub, secret->bytes()));
  EXPECT_EQ((*link)->peer_fingerprint, mine.fingerprint);
  EXPECT_EQ((*conn)->peer_fingerprint(), certs_[kRoleReceiver]->fingerprint);
  std::string receiver_id;
  for (const Json& c : srv.connections())
    if (c.value("room", Json()).is_string() && c["room"] == code && c["role"] == "receiver") receiver_id = c["id"].dump();
  EXPECT_EQ(srv.log("kind=in&type=sasCommit&conn=" + receiver_id).size(), 1u);
}

TEST_F(HttpsPath, APortInUseIsNamed) {
  NodeServer srv;
  auto [s, r] = room(srv, "PORTTAKEN");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("::"), 0});
  ScopedEnv port("VORNA_HTTPS_PORT", std::to_string(taken.local_endpoint().port()));
  HttpsAttempt a = attempt(r, srv, "PORTTAKEN", kRoleReceiver, false);
  a.phase.peer_commit = std::array<uint8_t, 32>{};
  auto got = run(connect_https(std::move(a)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.rfind("https: cannot bind a listener: ", 0), 0u) << got.error().text;
}

}  // namespace
}  // namespace vorna::session
