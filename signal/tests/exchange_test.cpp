// Completing offers, and the offer, SAS-commitment and statistics messages on the wire.
#include <gtest/gtest.h>

#include <vorna/signal/exchange.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/pqmode.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

using namespace test;

// Checks how a bare offer is completed before it is sent, and the exact JSON text the messages
// take on the wire. The completion test steers the builder through two process-wide stores, the
// server limits and the post-quantum mode, so the fixture empties the notices before and after a
// test and puts the mode back to Prefer. The wire test sends through a test server and compares
// the text in its log, so key order and left-out fields count too.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_server_notices(); }
  void TearDown() override {
    clear_server_notices();
    set_current_pq_mode(PqMode::Prefer);
  }
};

TEST_F(ExchangeTest, BuildLocalOfferCompletesWithRevisionsModeAndCaps) {
  NoticeOwner owner;  // a live connection that stored the limits
  // Capabilities are switched off by exact word: "FEC" and "cv " match nothing, so the third row
  // keeps all six, while "zctl" in the last row is not among the offered words and removes nothing
  // further.
  struct Row {
    std::vector<std::string> disabled;
    PqMode mode;
    std::vector<std::string> caps;
    std::string pq;
  };
  const Row rows[] = {
      {{}, PqMode::Prefer, {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}, ""},
      {{"fec", "skip"}, PqMode::Require, {"redial", "cv", "cvlayer", "st-invite"}, "require"},
      {{"FEC", "cv "}, PqMode::Off, {"redial", "fec", "cv", "cvlayer", "st-invite", "skip"}, "off"},
      {{"redial", "fec", "cv", "cvlayer", "st-invite", "skip", "zctl"}, PqMode::Prefer, {}, ""},
  };
  for (const auto& row : rows) {
    Limits l;
    l.plan = "p";
    l.disabled_caps = row.disabled;
    store_server_limits(owner, l);
    set_current_pq_mode(row.mode);
    // wire_rev stays at its default, which marks the offer as not yet completed. The old pq and
    // caps must then be replaced, even by nothing: under Prefer "stale" becomes an empty string.
    Offer base;
    base.fingerprint = "fp";
    base.pq = "stale";
    base.caps = {"old"};
    Offer o = build_local_offer(base);
    EXPECT_EQ(o.wire_rev, 2u);
    EXPECT_EQ(o.wire_min, 2u);
    EXPECT_EQ(o.caps, row.caps);
    EXPECT_EQ(o.pq, row.pq);
    EXPECT_EQ(o.fingerprint, "fp");
    Value v = offer_to_value(o);
    EXPECT_EQ(v.contains("caps"), !row.caps.empty());
    EXPECT_EQ(v.contains("pq"), !row.pq.empty());
  }
  // The last row left the stores with the six words disabled, yet nothing here is rewritten: a
  // wire_rev that is already set makes the builder return the offer as it came.
  Offer done;
  done.wire_rev = 5;
  done.pq = "mine";
  done.caps = {"x"};
  EXPECT_EQ(build_local_offer(done), done);
}

TEST_F(ExchangeTest, SendsFailOnAClosedSession) {
  SignalSender none;
  std::array<uint8_t, 32> k{};
  for (auto r : {send_offer(none, Offer{}), send_answer(none, Offer{}),
                 send_offer_message(none, MessageType::Offer, Offer{}), send_sas_commit(none, k),
                 send_stats(SignalClient{}, StatsReport{}), none.send_bye(), none.send_candidate("c")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "signal: connection closed");
  }
}

TEST_F(ExchangeTest, MessagesOnTheWire) {
  NodeServer srv;
  rt::Runtime rt(2, 2);
  auto c = run(rt, signal_connect(srv.url(), "live-0123456789abcdef", SignalRole::Sender, false));
  ASSERT_TRUE(c) << c.error().text;
  SignalSender s = make_signal_sender(*c);
  std::array<uint8_t, 32> zero{};
  ASSERT_TRUE(send_sas_commit(s, zero));
  ASSERT_TRUE(send_sas_commit(s, zero));  // a repetition is the same message
  ASSERT_TRUE(send_sas_commit(s, zero, PhaseAnnouncement{"", 4}));
  StatsReport rep;
  // A zero byte count is set explicitly and must still reach the wire, unlike the members left
  // unset, which are omitted.
  rep.bytes = 0;
  ASSERT_TRUE(send_stats(*c, rep));
  rep.transport = "ws-relay";
  rep.bytes = 123;
  rep.files = 2;
  rep.rungs = {{"", 0, ""}, {"quic-direct", 15, "timeout"}};
  ASSERT_TRUE(send_stats(*c, rep));
  Offer o;
  o.fingerprint = std::string(64, 'b');
  ASSERT_TRUE(send_offer_message(s, MessageType::Answer, o));
  ASSERT_TRUE(s.send_bye());

  const std::string head = R"({"type":"sasCommit","code":"live-0123456789abcdef","role":"sender","payload":)";
  const std::string shead = R"({"type":"stats","code":"live-0123456789abcdef","role":"sender","payload":)";
  const std::vector<std::string> want = {
      head + R"({"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})",
      head + R"({"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})",
      head + R"({"commit":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","epoch":4}})",
      shead + R"({"bytes":0}})",
      shead + R"({"bytes":123,"files":2,"rungs":[{},{"err":"timeout","ms":15,"rung":"quic-direct"}],"transport":"ws-relay"}})",
      R"({"type":"answer","code":"live-0123456789abcdef","role":"sender","payload":{"fingerprint":")" +
          std::string(64, 'b') + R"(","pwd":"","ufrag":""}})",
      R"({"type":"bye","code":"live-0123456789abcdef","role":"sender","payload":{"message":""}})",
  };
  // The log holds one join and then the seven messages, so eight records are awaited and message i
  // is compared with record i + 1.
  auto in = srv.wait_log("kind=in", want.size() + 1);  // the join first
  ASSERT_EQ(in.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(in[i + 1]["text"].get<std::string>(), want[i]);
  auto stats = srv.get("/_test/stats?code=live-0123456789abcdef")["stats"];
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1]["payload"]["transport"], "ws-relay");
}

}  // namespace
}  // namespace vorna::signal
