// The inbound loop over a real connection: which server messages become which events, in
// order, and the state that "turn", "limits" and "error" leave behind.
#include <gtest/gtest.h>

#include <vorna/signal/dial.hpp>
#include <vorna/signal/inbound.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/session.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

using namespace test;
using E = SignalEvent;

// Feeds server messages to the inbound loop and checks the events that come out, their order and
// the state left behind. The first test runs a whole session: a table of messages is sent, then
// events are read until a final marker, after which the counters and stores are settled and can be
// compared. The second starts the loop by hand with a closed receiver to see when it stops. The
// third calls the text handler directly, with neither connection nor loop, to watch the reauth
// interval. The notice stores are shared by the process, so the fixture clears them before a test.
std::string commit_b64(size_t n, uint8_t fill = 7) { return b64(std::string(n, static_cast<char>(fill))); }

// The decoded counterpart of commit_b64(32) with the same fill, so the two defaults must stay
// equal for the sasCommit rows to match.
std::array<uint8_t, 32> commit_bytes(uint8_t fill = 7) {
  std::array<uint8_t, 32> a{};
  a.fill(fill);
  return a;
}

// Has just the three required members, so the object form and the three-element array form of the
// payload must both read as this value.
Offer small_offer() {
  Offer o;
  o.ufrag = "u";
  o.pwd = "p";
  o.fingerprint = "f";
  return o;
}

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_server_notices(); }
  rt::Runtime rt_{2, 2};
};

TEST_F(InboundTest, ServerMessagesBecomeTheirEventsInOrder) {
  NodeServer srv;
  auto c = run(rt_, signal_connect(srv.url(), "INROOM", SignalRole::Receiver, false));
  ASSERT_TRUE(c) << c.error().text;
  // The server addresses a connection by its own id, which its log gives once the join has
  // arrived. Waiting for that record also ensures the room is joined before the first row is sent.
  int id = srv.wait_log("kind=joined", 1)[0]["conn"].get<int>();

  // A row without an event is one of two kinds: undecodable, which raises the counter, or
  // understood but silent, such as "turn", "limits" or a message type that a client only sends.
  // The silent kind must leave the counter alone.
  struct Row {
    std::string text;  // sent as it is; "#bin:" + bytes sends a binary message
    std::optional<SignalEvent> want;
    bool undecodable = false;  // passed over, and counted, because it or its payload does not decode
  };
  // A commitment must decode to exactly 32 bytes, so one byte less and one byte more are both
  // tried and both count as undecodable.
  const std::string c32 = commit_b64(32), c31 = commit_b64(31), c33 = commit_b64(33);
  const Row rows[] = {
      {"not json", std::nullopt, true},
      {R"({"type":"nope","code":""})", std::nullopt, true},
      {R"({"type":"bye","code":"","extra":[1,{"x":null}]} {"type":"bye","code":""})", std::nullopt, true},
      {R"({"type":"join","code":"INROOM","role":"sender"})", std::nullopt},
      {R"({"type":"stats","code":"","payload":{"bytes":1}})", std::nullopt},
      {R"({"type":"tagSub","code":""})", std::nullopt},
      {R"({"type":"auth","code":"","payload":{"token":"t"}})", std::nullopt},
      {R"({"type":"peerJoined","code":"","payload":[1,2]})", E{E::PeerJoined{}}},
      {R"({"type":"peerJoined","code":"elsewhere"})", E{E::PeerJoined{}}},
      {R"({"type":"bye","code":""})", E{E::Bye{}}},
      {R"({"type":"answer","code":"","payload":{"ufrag":"u","pwd":"p","fingerprint":"f"}})", E{E::Offer{small_offer()}}},
      {R"({"type":"offer","code":"","payload":["u","p","f"]})", E{E::Offer{small_offer()}}},
      {R"({"type":"offer","code":""})", std::nullopt, true},
      {R"({"type":"offer","code":"","payload":{"ufrag":"u","pwd":"p","fingerprint":"f","direct":null}})", std::nullopt, true},
      {R"({"type":"error","code":""})", E{E::Error{""}}},
      {R"({"type":"error","code":"","payload":{"code":"upgradeRequired"}})", E{E::Error{""}}},
      {R"({"type":"error","code":"","payload":{"message":"m","code":"UpgradeRequired"}})", E{E::Error{"m"}}},
      {R"({"type":"sasCommit","code":"","payload":{"commit":")" + c32 + R"(","phase":"ice"}})",
       E{E::SasCommit{commit_bytes(), PhaseAnnouncement{"ice", 0}}}},
      {R"({"type":"sasCommit","code":"","payload":{"commit":")" + c32 + R"(","epoch":3}})",
       E{E::SasCommit{commit_bytes(), std::nullopt}}},
      {R"({"type":"sasCommit","code":"","payload":{"commit":")" + c31 + R"("}})", std::nullopt, true},
      {R"({"type":"sasCommit","code":"","payload":{"commit":")" + c33 + R"("}})", std::nullopt, true},
      {R"({"type":"sasCommit","code":"","payload":{"phase":"ice"}})", std::nullopt, true},
      {R"({"type":"relayData","code":"","payload":{"data":""}})", E{E::RelayData{{}}}},
      {R"({"type":"relayData","code":"","payload":{"data":"AQ"}})", std::nullopt, true},
      {R"({"type":"relayData","code":"","payload":{"data":"AQI="}})", E{E::RelayData{{1, 2}}}},
      {"#bin:\x01\x02\x03", E{E::RelayData{{1, 2, 3}}}},
      {R"({"type":"candidate","code":"","payload":{"candidate":null}})", std::nullopt, true},
      {R"({"type":"candidate","code":"","payload":["c1"]})", E{E::Candidate{"c1"}}},
      {R"({"type":"candidate","code":"","payload":{"candidate":"a","candidate":"b"}})", E{E::Candidate{"b"}}},
      {R"({"type":"fingerprint","code":"","payload":{"fingerprint":"fp"}})", E{E::Fingerprint{"fp"}}},
      {R"(["assign",""])", std::nullopt, true},
      {R"(["assign","",null,{"room":"R~2"}])", E{E::Assign{"R~2"}}},
      {R"({"type":"turn","code":"","payload":{"urls":["turn:a"],"username":"u1","credential":"c1"}})", std::nullopt},
      {R"({"type":"turn","code":"","payload":{"urls":["turn:b"],"username":"u2","credential":"c2"}})", std::nullopt},
      {R"({"type":"turn","code":"","payload":{"urls":["turn:c"],"username":"u3"}})", std::nullopt, true},
      {R"({"type":"limits","code":"","payload":{"plan":"","reauthSecs":600,"disabledCaps":["fec"]}})", std::nullopt},
      {R"({"type":"limits","code":"","payload":{"maxBytes":5}})", std::nullopt, true},
      {R"({"type":"tagEvent","code":"","payload":{"kind":"custom","id":"i"}})", std::nullopt},  // filled below
      {R"({"type":"tagEvent","code":"","payload":{"id":"no kind"}})", std::nullopt, true},
      {R"({"type":"candidate","code":"","payload":{"candidate":"end"}})", E{E::Candidate{"end"}}},
  };
  std::vector<SignalEvent> want;
  uint64_t undecodable = 0;
  for (const auto& row : rows) {
    // The flag adds 0 or 1; over the table this comes to 14.
    undecodable += row.undecodable;
    // The marker is five characters long, so substr(5) leaves the raw bytes. They travel to the
    // test server as base64 inside its JSON command, and it sends them on as a binary message.
    if (row.text.rfind("#bin:", 0) == 0)
      srv.send({{"conn", id}, {"binary", b64(row.text.substr(5))}});
    else
      srv.send({{"conn", id}, {"text", row.text}});
    if (row.want) want.push_back(*row.want);
    // This event has more members than fit neatly in the table, so it is built here. Pushing it at
    // its own row's turn keeps the expected order; the tagEvent row without a kind does not
    // contain the searched text.
    if (row.text.find(R"("kind":"custom")") != std::string::npos) {
      TagEvent t;
      t.kind = "custom";
      t.id = "i";
      want.push_back(E{E::TagEvent{t}});
    }
  }
  std::vector<SignalEvent> got;
  // The "end" candidate is the last row, and the earlier candidates carry "c1" and "b", so the
  // loop cannot stop early. Messages are handled in order, so once it arrives the rows before it
  // have had their effect on the state below.
  while (got.empty() || got.back() != E{E::Candidate{"end"}}) {
    auto e = run(rt_, c->recv(), 5000ms);
    ASSERT_TRUE(e) << "events ended";
    got.push_back(std::move(*e));
  }
  // Sizes are compared first, since the loop below indexes both vectors with the same i.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << ": " << event_name(got[i]);
  EXPECT_EQ(c->undecoded_messages(), undecodable);
  EXPECT_EQ(c->reader_end(), std::nullopt) << "the reader still runs";

  // State: the second valid "turn", the last valid "limits" (an empty plan keeps the plan),
  // and no upgrade notice from the records that did not qualify.
  auto turn = c->turn_config();
  ASSERT_TRUE(turn);
  // The third "turn" has no credential and does not decode, so it must not replace the second one.
  EXPECT_EQ(turn->username, "u2");
  auto lim = c->session_limits();
  ASSERT_TRUE(lim);
  EXPECT_EQ(lim->plan, "");
  EXPECT_EQ(lim->reauth_secs, 600u);
  // The session's own slot and the process-wide store must agree: one "limits" message updates
  // both.
  EXPECT_EQ(last_server_limits(), lim);
  EXPECT_EQ(limits_plan(), (PlanLimit{"free", 0}));  // from the connect-time limits
  EXPECT_EQ(server_disabled_caps(), std::vector<std::string>{"fec"});
  EXPECT_EQ(upgrade_notice(), std::nullopt);

  // An exact "upgradeRequired" is stored, all four fields, before its event is delivered.
  srv.send({{"conn", id},
            {"text", R"({"type":"error","code":"","payload":{"message":"update","code":"upgradeRequired","minApp":"1.0.0","updateUrl":"https://u"}})"}});
  auto e = run(rt_, c->recv());
  ASSERT_TRUE(e);
  // The event carries the message text alone; the other three fields can be read only from the
  // stored notice.
  EXPECT_EQ(*e, E{E::Error{"update"}});
  EXPECT_EQ(upgrade_notice(), (SignalError{"update", "upgradeRequired", "1.0.0", "https://u"}));
}

// A closed receiver does not stop the loop by itself. Messages that only change state are still
// applied, and the loop ends at the first one that has an event to deliver.
TEST_F(InboundTest, WithTheReceiverGoneStateStillChangesUntilAnEventIsDue) {
  NodeServer srv;
  auto conn = run(rt_, dial_signal(srv.url()));
  ASSERT_TRUE(conn) << conn.error().text;
  // Nobody joins a room here, so there is no joined record to wait for; the newest entry in the
  // server's list is the connection just dialled.
  int id = srv.connections().back()["id"].get<int>();
  auto [tx, rx] = make_queue<SignalEvent>(kInboundBounds);
  rx.close();
  auto turn = std::make_shared<SharedSlot<TurnConfig>>();
  auto limits = std::make_shared<SharedSlot<Limits>>();
  ReauthInterval interval;
  // The watch has to be taken before the interval is moved into the loop, since afterwards this
  // test no longer holds the interval.
  auto watch = interval.watch();
  auto loop = rt::spawn(rt_.executor(), signal_inbound_loop(conn->ws, std::move(tx), turn, std::move(interval),
                                                            limits, NoticeOwner()));
  srv.send({{"conn", id}, {"text", R"({"type":"turn","code":"","payload":{"urls":[],"username":"u","credential":"c"}})"}});
  srv.send({{"conn", id}, {"text", R"({"type":"limits","code":"","payload":{"plan":"p","reauthSecs":42}})"}});
  // "turn" and "limits" produce no event, so this is the first message that needs the queue, and
  // its failed delivery ends the loop.
  srv.send({{"conn", id}, {"text", R"({"type":"peerJoined","code":""})"}});
  // Joining comes before the checks: the loop has then finished writing the slots, and the
  // interval it owned is gone.
  EXPECT_TRUE(run(rt_, loop.join()));
  ASSERT_TRUE(turn->get());
  EXPECT_EQ(turn->get()->username, "u");
  ASSERT_TRUE(limits->get());
  EXPECT_EQ(limits->get()->plan, "p");
  // The last value stays readable through the watch even though the interval itself has been
  // closed.
  EXPECT_EQ(watch.get(), 42u);
  EXPECT_TRUE(watch.is_closed());  // the loop's end closes the interval
}

TEST(InboundHandle, LimitsWithTheSameIntervalWakeNobody) {
  InboundState st{std::make_shared<SharedSlot<TurnConfig>>(), std::make_shared<SharedSlot<Limits>>(), nullptr,
                  NoticeOwner()};
  ReauthInterval interval;
  // The state only points to the interval, so the interval must stay alive for as long as the
  // handler is called with this state.
  st.reauth = &interval;
  auto w = interval.watch();
  const std::string lim = R"({"type":"limits","code":"","payload":{"plan":"x","reauthSecs":60}})";
  EXPECT_EQ(handle_text_message(lim, st), std::nullopt);
  EXPECT_TRUE(w.has_changed());
  rt::Runtime r(1, 1);
  // Awaiting the change marks 60 as seen. Without this step has_changed() would stay true from the
  // first message and the next check would prove nothing.
  ASSERT_TRUE(run(r, w.changed()));
  EXPECT_EQ(handle_text_message(lim, st), std::nullopt);
  EXPECT_FALSE(w.has_changed());
  // Limits without a payload do not decode, so the interval keeps its 60.
  EXPECT_EQ(handle_text_message(R"({"type":"limits","code":""})", st), std::nullopt);
  EXPECT_EQ(interval.get(), 60u);
  // Zero is a value like any other here: going from 60 to 0 is published and wakes the watcher.
  EXPECT_EQ(handle_text_message(R"({"type":"limits","code":"","payload":{"plan":"x","reauthSecs":0}})", st),
            std::nullopt);
  EXPECT_TRUE(w.has_changed());
  EXPECT_EQ(interval.get(), 0u);
}

}  // namespace
}  // namespace vorna::signal
