// The signaling pumps against the real test server: what each event kind does, the first offer
// and commitment only, the peer leaving before and after relayed data, rate limits with and
// without the notice, and an error that ends the pump.
#include "connect_fixture.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::nat::test {
namespace {

using signal::SignalRole;

class PumpTest : public ConnectTest {
 protected:
  // A pump on a's session; b is the peer.
  struct Pumped {
    SharedSignalClient a, b;
    PumpInbox inbox;
    rt::JoinHandle<void> task;
  };
  Pumped start(const NodeServer& srv, const std::string& code, bool ice) {
    auto [a, b] = room(srv, code);
    auto [feed, inbox] = make_pump_channels(ice);
    auto task = rt_.spawn(ice ? ice_signal_pump(a, std::move(feed)) : relay_signal_pump(a, std::move(feed)));
    return Pumped{a, b, std::move(inbox), std::move(task)};
  }
  // Sends a message from the server to the pumped side as it is.
  static void inject(const NodeServer& srv, const std::string& code, const std::string& text) {
    srv.send({{"code", code}, {"role", "sender"}, {"text", text}});
  }
  static std::string error_text(const std::string& message) {
    return Json{{"type", "error"}, {"code", ""}, {"payload", {{"message", message}}}}.dump();
  }
  template <class T>
  std::optional<T> next(const rt::Receiver<T>& rx) {
    return run(rx.recv());
  }
  bool ended(rt::JoinHandle<void>& task) { return bool(run(task.join())); }
};

signal::Offer offer_named(std::string ufrag) {
  signal::Offer o;
  o.ufrag = std::move(ufrag);
  o.pwd = "p";
  o.fingerprint = std::string(64, 'a');
  return o;
}

TEST_F(PumpTest, EventsGoToTheirSlotsAndQueuesAndOnlyTheFirstOfferAndCommitCount) {
  NodeServer srv;
  Pumped p = start(srv, "PUMPROUTE", true);
  const signal::SignalSender b = p.b->sender();
  // The peer leaving before any relayed data does not end the pump.
  inject(srv, "PUMPROUTE", R"({"type":"bye","code":""})");
  inject(srv, "PUMPROUTE", R"({"type":"fingerprint","code":"","payload":{"fingerprint":"f"}})");
  inject(srv, "PUMPROUTE", R"({"type":"assign","code":"","payload":{"room":"R~1"}})");
  inject(srv, "PUMPROUTE", R"({"type":"peerJoined","code":""})");
  SasCommitBytes c1{}, c2{};
  c1.fill(1);
  c2.fill(2);
  ASSERT_TRUE(signal::send_offer_message(b, signal::MessageType::Answer, offer_named("first")));
  ASSERT_TRUE(signal::send_offer_message(b, signal::MessageType::Offer, offer_named("second")));
  ASSERT_TRUE(signal::send_sas_commit(b, c1, signal::PhaseAnnouncement{"ice", 2}));
  ASSERT_TRUE(signal::send_sas_commit(b, c2));
  ASSERT_TRUE(b.send_candidate("cand one"));
  ASSERT_TRUE(b.send_candidate("cand two"));
  const Bytes d1{1, 2, 3};
  ASSERT_TRUE(b.send_datagram(d1));

  EXPECT_EQ(next(p.inbox.datagrams), d1);
  EXPECT_EQ(next(p.inbox.candidates), "cand one");
  EXPECT_EQ(next(p.inbox.candidates), "cand two");
  auto offer = run(p.inbox.offer.recv());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->ufrag, "first");
  auto commit = run(p.inbox.commit.recv());
  ASSERT_TRUE(commit);
  EXPECT_EQ(*commit, c1);
  EXPECT_FALSE(p.inbox.relay_limited->load());

  // After relayed data, the peer leaving ends the pump: the queues close once drained.
  const Bytes d2{4};
  ASSERT_TRUE(b.send_datagram(d2));
  ASSERT_TRUE(b.send_bye());
  EXPECT_TRUE(ended(p.task));
  EXPECT_EQ(next(p.inbox.datagrams), d2);
  EXPECT_EQ(next(p.inbox.datagrams), std::nullopt);
  EXPECT_EQ(next(p.inbox.candidates), std::nullopt);
}

TEST_F(PumpTest, RateLimitsSetTheFlagTheNoticeOnceOnTheIceRoadAndAnotherErrorEndsThePump) {
  struct Row {
    bool ice;
    size_t notices;
  };
  for (const Row row : {Row{true, 1}, Row{false, 0}}) {
    SCOPED_TRACE(row.ice ? "ice pump" : "relay pump");
    NodeServer srv;
    testsupport::DiagCapture diag;
    const std::string code = row.ice ? "PUMPLIMITICE" : "PUMPLIMITRELAY";
    Pumped p = start(srv, code, row.ice);
    inject(srv, code, error_text("relay rate limit reached"));
    inject(srv, code, error_text("Relay Rate Limit reached"));
    // Relaying goes on.
    const Bytes d{7};
    ASSERT_TRUE(p.b->sender().send_datagram(d));
    EXPECT_EQ(next(p.inbox.datagrams), d);
    EXPECT_TRUE(p.inbox.relay_limited->load());
    size_t notices = 0;
    for (const std::string& l : diag.lines()) notices += l == kRelayThrottledNotice;
    EXPECT_EQ(notices, row.notices);
    EXPECT_EQ(diag.lines().size(), row.notices) << diag.text();

    inject(srv, code, error_text("code already in use"));
    EXPECT_TRUE(ended(p.task));
    auto offer = run(p.inbox.offer.recv());
    EXPECT_FALSE(offer) << "the offer slot reads as closed";
    auto commit = run(p.inbox.commit.recv());
    EXPECT_FALSE(commit);
  }
}

TEST_F(PumpTest, TheStopSignalAndTheEndOfTheSessionEndThePump) {
  NodeServer srv;
  {
    Pumped p = start(srv, "PUMPSTOP", true);
    p.inbox.stop = {};
    EXPECT_TRUE(ended(p.task));
    // The session is the holder's again: an event the peer sends now reaches it.
    ASSERT_TRUE(p.b->sender().send_candidate("after"));
    auto e = run(p.a->recv());
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->is<signal::SignalEvent::Candidate>()) << signal::event_name(*e);
  }
  {
    Pumped p = start(srv, "PUMPDROP", false);
    srv.post("/_test/drop", {{"code", "PUMPDROP"}, {"role", "sender"}, {"mode", "terminate"}});
    EXPECT_TRUE(ended(p.task));
    EXPECT_EQ(next(p.inbox.datagrams), std::nullopt);
  }
}

}  // namespace
}  // namespace vorna::nat::test
