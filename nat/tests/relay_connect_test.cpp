// The relay-only road through the real test signaling server: two sessions in one room, QUIC
// pinned to the exchanged fingerprints over the relay link, equal SAS; the counted repeats of
// the own messages, a commitment known beforehand, a server that swaps keys, the relay link's
// ends and the byte cap.
#include "connect_fixture.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/nat/relay_link.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::nat::test {
namespace {

// Shared set-up for the relay road. Each request starts from the fixture's request() and then
// overrides what would let it take any other road, so a test changes only the fields it is about.
class RelayConnect : public ConnectTest {
 protected:
  // The request of the relay-only road through ice_connect; no agent may be made.
  IceConnectRequest relay_request(SharedSignalClient s, const transport::SessionCert& cert, bool answering) {
    IceConnectRequest r = request(std::move(s), cert, answering);
    r.relay_only = true;
    r.stun_url = "stun:not a url";  // not looked at on this road
    // The factory records a failure and also returns an error: ADD_FAILURE alone does not stop the
    // test, and the caller still needs a Result to go on with.
    r.make_agent = [](IceAgentConfig) -> Result<SharedIceAgent> {
      ADD_FAILURE() << "the relay-only road made an ICE agent";
      return fail("no agent");
    };
    return r;
  }
};

TEST_F(RelayConnect, TwoSessionsMeetOverTheRelayAndCarryAPinnedQuicStream) {
  NodeServer srv({"--relay-bytes-per-sec", "0"});
  testsupport::DiagCapture diag;
  auto [s, r] = room(srv, "RELAYONLY");
  IceConnectRequest rs = relay_request(s, cert_b(), true);
  IceConnectRequest rr = relay_request(r, cert_a(), false);
  // Paths the relay road never offers nor reports.
  rs.mc_udp_port = 4000;
  // Nonzero on both sides, so that the zeros checked on each connection below show that nothing
  // was passed on, not that nothing was set.
  rs.mc_paths = 3;
  rr.mc_udp_port = 4001;
  rr.mc_paths = 2;
  // Each flag is set on one side only, require_verify on r and mobile on s. A side that reported
  // its own flag instead of its peer's would then fail one of the four checks below.
  rr.require_verify = true;
  rs.mobile = true;
  // Both calls have to be in progress together: each side waits for the other's messages, and one
  // run alone would use up its ticks and time out.
  auto [on_s, on_r] = both(ice_connect(std::move(rs)), ice_connect(std::move(rr)));
  ASSERT_TRUE(on_s) << on_s.error().text;
  ASSERT_TRUE(on_r) << on_r.error().text;

  for (const NatConnection* c : {&*on_s, &*on_r}) {
    EXPECT_TRUE(c->relayed);
    EXPECT_FALSE(c->via_turn);
    EXPECT_FALSE(c->local_addr || c->remote_addr);
    EXPECT_EQ(c->peer_mc_udp_port, 0);
    EXPECT_EQ(c->peer_mc_paths, 0);
    EXPECT_FALSE(c->peer_identity);
    // The cast looks at the concrete type behind the link, so a different link that merely reports
    // relayed as true would not pass.
    EXPECT_NE(dynamic_cast<RelayLink*>(c->link.get()), nullptr);
    EXPECT_FALSE(c->relay_limited->load());
  }
  EXPECT_TRUE(on_s->peer_require_verify);
  EXPECT_FALSE(on_s->peer_mobile);
  EXPECT_FALSE(on_r->peer_require_verify);
  EXPECT_TRUE(on_r->peer_mobile);
  EXPECT_EQ(on_s->sas, on_r->sas);
  EXPECT_EQ(sas_digits(on_s->sas).size(), 8u);
  EXPECT_EQ(sas_digits(on_s->sas), core::sas_text(core::sas_value(on_r->sas)));

  // The offers carried no ICE credentials and no paths.
  const auto offers = messages_in(srv, conn_id(srv, "RELAYONLY", "receiver"), "offer");
  ASSERT_FALSE(offers.empty());
  // The log entry keeps the message as a string, so it is parsed a second time to reach its
  // payload.
  const Json offer = Json::parse(offers.front()["text"].get<std::string>())["payload"];
  EXPECT_EQ(offer["ufrag"], "");
  EXPECT_EQ(offer["pwd"], "");
  EXPECT_FALSE(offer.contains("mc_udp_port"));
  EXPECT_FALSE(offer.contains("mc_paths"));
  EXPECT_TRUE(messages_in(srv, conn_id(srv, "RELAYONLY", "sender"), "offer").empty()) << "the answering side answers";

  // Each connection goes with the certificate its own request carried, on_r with cert_a and on_s
  // with cert_b; exchanged, they would not fit the fingerprints the peers pinned.
  quic_stream_across(*on_r, cert_a(), *on_s, cert_b(), 1 << 20);
  EXPECT_EQ(diag.text().find("[relay]"), std::string::npos) << diag.text();
}

TEST_F(RelayConnect, OwnMessagesRepeatOncePerTickUntilTheFifteenthFails) {
  NodeServer srv;
  struct Row {
    bool peer_commits;
    const char* counted;  // the message counted at the server
    const char* text;
  };
  // The first row's peer stays silent, so the wait for the commitment runs out. The second row's
  // peer commits but sends no answer, which moves the timeout to the next wait.
  const Row rows[] = {
      {false, "sasCommit", "relay: timed out waiting for the peer's SAS commit"},
      {true, "answer", "relay: timed out waiting for the peer's offer/answer"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Both rows share one server, so each gets its own room, RELAYTICKS0 and then RELAYTICKS1, and
    // the counts do not mix.
    const std::string code = "RELAYTICKS" + std::to_string(n++);
    auto [s, peer] = room(srv, code);
    if (row.peer_commits) {
      // An all-zero commitment is enough here: no answer follows, so there is never a key to
      // compare it with.
      SasCommitBytes c{};
      ASSERT_TRUE(signal::send_sas_commit(peer->sender(), c));
    }
    IceConnectRequest req = relay_request(s, cert_a(), true);
    // Fifteen ticks of 5 ms let each row time out after about 75 ms.
    req.timings.tick = 5ms;
    auto r = run(relay_connect(std::move(req)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.text);
    // Once at the start and again on each of the first 14 ticks.
    const auto sent = srv.wait_log("kind=in&type=" + std::string(row.counted) + "&conn=" + conn_id(srv, code, "sender"), 15);
    // One message at the start and 14 repeats make 15; the equality also fails on a surplus
    // message already logged.
    EXPECT_EQ(sent.size(), 15u);
    // The session is the caller's again.
    ASSERT_TRUE(peer->sender().send_candidate("x"));
    auto e = run(s->recv());
    ASSERT_TRUE(e && e->is<signal::SignalEvent::Candidate>());
  }
}

TEST_F(RelayConnect, APeerCommitmentKnownBeforehandIsNotWaitedFor) {
  NodeServer srv;
  auto [s, peer] = room(srv, "RELAYKNOWN");
  // The peer: a key pair and fingerprint of its own, and an answer without any commitment.
  auto keys = transport::sas_x25519_keygen();
  ASSERT_TRUE(keys);
  signal::Offer answer;
  answer.fingerprint = cert_b().fingerprint;
  // The answer carries the same fingerprint and public key that the commitment in sas_phase is
  // computed from below. If either differed, the exchange would end in a commitment mismatch.
  signal::set_offer_epk(answer, keys->public_key);
  ASSERT_TRUE(signal::send_answer(peer->sender(), answer));

  IceConnectRequest req = relay_request(s, cert_a(), false);
  req.sas_phase = SasPhase{"relay", 3, core::sas_commit(cert_b().fingerprint, keys->public_key)};
  req.timings.tick = 10s;  // a wait would show as a hang
  auto r = run(ice_connect(std::move(req)));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->peer_fingerprint, cert_b().fingerprint);
  const auto commits = messages_in(srv, conn_id(srv, "RELAYKNOWN", "sender"), "sasCommit");
  // The answer was sent before the connect began, so no tick should pass and the own commitment
  // goes out once, without repeats.
  ASSERT_EQ(commits.size(), 1u);
  const Json payload = Json::parse(commits[0]["text"].get<std::string>())["payload"];
  EXPECT_EQ(payload["phase"], "relay");
  EXPECT_EQ(payload["epoch"], 3);
}

// Both sides have to fail: each received a commitment to the peer's real key, and the key that
// then arrives does not match it.
TEST_F(RelayConnect, AServerThatSwapsKeysIsCaughtByTheCommitment) {
  NodeServer srv({"--mitm", "epk"});
  auto [s, r] = room(srv, "RELAYMITM");
  auto [on_s, on_r] = both(relay_connect(relay_request(s, cert_b(), true)), relay_connect(relay_request(r, cert_a(), false)));
  ASSERT_FALSE(on_s);
  ASSERT_FALSE(on_r);
  EXPECT_EQ(on_s.error().text, "relay: SAS commitment mismatch — possible man-in-the-middle; aborting");
  EXPECT_EQ(on_r.error().text, "relay: SAS commitment mismatch — possible man-in-the-middle; aborting");
}

class RelayLinkEnds : public RelayConnect {
 protected:
  // The first connection is the sender's, which answers, and the second the receiver's. Set-up
  // trouble is thrown because ASSERT macros need a function returning void.
  std::pair<NatConnection, NatConnection> relayed_pair(const NodeServer& srv, const std::string& code) {
    auto [s, r] = room(srv, code);
    auto [on_s, on_r] = both(relay_connect(relay_request(s, cert_b(), true)), relay_connect(relay_request(r, cert_a(), false)));
    if (!on_s || !on_r) throw std::runtime_error("relay set-up failed");
    return {std::move(*on_s), std::move(*on_r)};
  }
};

TEST_F(RelayLinkEnds, LongDatagramsArriveCutAndAClosedSessionEndsBothDirections) {
  NodeServer srv({"--relay-bytes-per-sec", "0"});
  auto [a, b] = relayed_pair(srv, "RELAYENDS");
  const Bytes big = testsupport::pattern_bytes(3000, 9);
  ASSERT_TRUE(run(b.link->send(big)));
  const Bytes last{1, 2};
  ASSERT_TRUE(run(b.link->send(last)));
  Bytes buf(1000);
  auto n = run(a.link->recv(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  EXPECT_EQ(buf, Bytes(big.begin(), big.begin() + 1000));
  // The 2000 bytes that did not fit are gone: the next receive gives the 2-byte datagram, not the
  // rest of the long one.
  n = run(a.link->recv(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // a's signaling connection goes: receive reports "relay closed", send the session's end.
  srv.post("/_test/drop", {{"code", "RELAYENDS"}, {"role", "sender"}, {"mode", "terminate"}});
  n = run(a.link->recv(buf));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Error(ErrorKind::BrokenPipe, "relay closed"));
  Result<size_t> sent;
  // A send may still succeed until the loss of the connection is noticed, so it is repeated until
  // one fails; sent keeps that last result for the check below.
  ASSERT_TRUE(testsupport::eventually([&] {
    sent = run(a.link->send(last));
    return !sent;
  }));
  EXPECT_EQ(sent.error(), Error(ErrorKind::Other, "signal: connection closed"));
}

TEST_F(RelayLinkEnds, TheByteCapMarksTheSenderLimitedWithoutANoticeAndEverythingArrives) {
  NodeServer srv({"--relay-bytes-per-sec", "20000", "--relay-burst", "4000"});
  testsupport::DiagCapture diag;
  auto [a, b] = relayed_pair(srv, "RELAYCAP");
  const int count = 40;
  // 40 datagrams of 1000 bytes are 40,000 bytes, ten times the burst of 4000. All are sent before
  // the first receive, so they have to wait in queues on the way. The index seeds each pattern,
  // which makes a lost, repeated or reordered datagram show.
  for (int i = 0; i < count; ++i) ASSERT_TRUE(run(b.link->send(testsupport::pattern_bytes(1000, uint64_t(i)))));
  Bytes buf(2000);
  for (int i = 0; i < count; ++i) {
    auto n = run(a.link->recv(buf));
    ASSERT_TRUE(n);
    ASSERT_EQ(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(*n)), testsupport::pattern_bytes(1000, uint64_t(i)));
  }
  // Polled, because the flag is set on b's side and the datagrams arriving at a say nothing about
  // when that happens.
  ASSERT_TRUE(testsupport::eventually([&] { return b.relay_limited->load(); }));
  EXPECT_FALSE(a.relay_limited->load());
  EXPECT_EQ(diag.text().find("[relay]"), std::string::npos) << diag.text();
}

}  // namespace
}  // namespace vorna::nat::test
