// Signaling sessions against the Node test server: joining, pairing, the offer exchange, SAS
// commitments, relayed datagrams, typed server events, refusals, dropped connections, the
// put-back queue, the room registry and the bounds of the event queue.
#include <gtest/gtest.h>

#include <cstring>

#include <vorna/signal/dial.hpp>
#include <vorna/signal/exchange.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/pqmode.hpp>
#include <vorna/signal/session.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

using namespace test;

// Tests can share this room code because each starts a server of its own, and the room registry
// keys on the server URL as well as on code and role.
constexpr const char* kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";

// Client coroutines run to completion on the fixture's runtime through blocking helpers, so a test
// body reads as a plain sequence. The helpers turn a failed connect or an ended event stream into
// an exception, which ends the test at once.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token and its provider are set through free functions and so outlive a single test;
    // clearing both here keeps a value set elsewhere in the process out of these joins.
    set_signal_token(std::nullopt);
    set_signal_token_provider(std::nullopt);
  }
  // The mode is process-wide and the compatibility test ends with it on Require, so it is put back
  // to Prefer for whatever runs next.
  void TearDown() override { set_current_pq_mode(PqMode::Prefer); }

  SignalClient connect(const NodeServer& srv, std::string code, SignalRole role, bool fanout = false) {
    auto c = run(rt_, signal_connect(srv.url(), std::move(code), role, fanout));
    if (!c) throw std::runtime_error(c.error().text);
    return std::move(*c);
  }
  // The next event within the limit (only a hang reaches it); nothing when the events ended;
  // a test failure and nothing when none came.
  std::optional<SignalEvent> next(SignalClient& c, std::chrono::milliseconds limit = 60000ms) {
    // Two optionals are nested here: the outer one is empty when the limit passed, the inner one
    // when the session's events have ended. Only the first is reported as a failure; the caller
    // sees an empty result for both.
    auto r = rt_.block_on(rt::select_timeout(limit, c.recv()));
    if (!r) ADD_FAILURE() << "no event within " << limit.count() << " ms";
    return r ? std::move(*r) : std::nullopt;
  }
  // True when no event arrives within the time.
  bool quiet(SignalClient& c, std::chrono::milliseconds d = 300ms) {
    // Only the timeout counts as quiet. The end of the events completes recv() too and gives
    // false, and an event that does arrive is consumed and lost to later calls.
    return !rt_.block_on(rt::select_timeout(d, c.recv())).has_value();
  }
  // An event of another type marks the test as failed but is skipped, so the wait goes on and
  // later checks still run. The limit applies to each event anew, not to the whole wait. A timeout
  // or the end of the events throws.
  template <class T>
  T expect(SignalClient& c, std::chrono::milliseconds limit = 60000ms) {
    for (;;) {
      auto e = next(c, limit);
      if (!e) throw std::runtime_error("events ended while waiting for " + std::string(typeid(T).name()));
      if (auto* v = e->get<T>()) return *v;
      ADD_FAILURE() << "unexpected event " << event_name(*e);
    }
  }
  // A sender and a receiver paired in one room, both past "peerJoined".
  std::pair<SignalClient, SignalClient> pair(const NodeServer& srv, std::string code = kCode) {
    // Both PeerJoined events are consumed here, since a later expect() for another type would
    // otherwise report them as unexpected.
    SignalClient s = connect(srv, code, SignalRole::Sender);
    SignalClient r = connect(srv, code, SignalRole::Receiver);
    expect<SignalEvent::PeerJoined>(s);
    expect<SignalEvent::PeerJoined>(r);
    return {std::move(s), std::move(r)};
  }

  // As a fixture member the runtime is destroyed after the test body's locals, so clients and
  // senders declared in a test never outlive it.
  rt::Runtime rt_{2, 2};
};

// Builds an offer whose 32 key bytes all equal key_byte, so a test can tell whose offer arrived
// from a single decoded byte. The wire revisions stay at their defaults for the send path to
// complete.
Offer base_offer(uint8_t key_byte) {
  Offer o;
  o.fingerprint = std::string(64, 'a');
  std::array<uint8_t, 32> k{};
  k.fill(key_byte);
  set_offer_epk(o, k);
  o.transport = "https";
  return o;
}

TEST_F(SessionTest, JoinIsTheFirstTextOnTheWire) {
  NodeServer srv;
  // Both passes use one server, whose log keeps the earlier join; the distinct room codes let the
  // filter below pick out the join of this pass.
  for (bool fanout : {false, true}) {
    SignalRole role = fanout ? SignalRole::Sender : SignalRole::Receiver;
    std::string code = fanout ? "FANOUTROOM" : "PLAINROOM";
    SignalClient c = connect(srv, code, role, fanout);
    // The predicate looks for the "text" field first because it sees every incoming entry, and
    // reading a missing key from a const Json is not allowed.
    auto in = srv.wait_log("kind=in", 1, [&](const Json& e) {
      return e.contains("text") && e["text"].get<std::string>().find(code) != std::string::npos;
    });
    ASSERT_FALSE(in.empty());
    std::string r(role_name(role));
    // The comparison is on the raw text, so key order, the app version and both revisions are
    // pinned: a version bump has to change this literal too. Code and role appear twice, once in
    // the envelope and once in the payload.
    EXPECT_EQ(in[0]["text"].get<std::string>(),
              std::string(R"({"type":"join","code":")") + code + R"(","role":")" + r +
                  R"(","payload":{"allowFanout":)" + (fanout ? "true" : "false") +
                  R"(,"appVersion":"0.34.0","code":")" + code + R"(","platform":")" +
                  std::string(platform_name()) + R"(","role":")" + r + R"(","sigRev":1,"wireRev":2}})");
  }
}

TEST_F(SessionTest, TwoClientsExchangeOffersAnswersCommitsAndCandidates) {
  NodeServer srv;
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s), rs = make_signal_sender(r);

  Offer so = base_offer(1);
  ASSERT_TRUE(send_offer(ss, so));
  auto got = expect<SignalEvent::Offer>(r).offer;
  // The sent offer was incomplete, so the received one is compared with a freshly completed copy.
  // That holds only while the process-wide settings that feed build_local_offer stay the same
  // between the send and this line.
  EXPECT_EQ(got, build_local_offer(so));
  EXPECT_EQ(got.wire_rev, 2u);
  EXPECT_EQ(check_peer_compat(got), std::nullopt);
  auto epk = decode_key32(got.epk);
  ASSERT_TRUE(epk);
  // base_offer(1) filled the key with ones, so a first byte of 1 shows that the sender's key
  // survived encoding and decoding.
  EXPECT_EQ((*epk)[0], 1);

  ASSERT_TRUE(send_answer(rs, base_offer(2)));
  auto answer = expect<SignalEvent::Offer>(s).offer;
  EXPECT_EQ(answer, build_local_offer(base_offer(2)));

  std::array<uint8_t, 32> commit{};
  // Bytes 0 to 31 are all different, so a shifted, swapped or cut commitment cannot compare equal.
  // They also give the fixed base64 text checked further down.
  for (size_t i = 0; i < commit.size(); ++i) commit[i] = static_cast<uint8_t>(i);
  // One side announces a phase and the other does not, which covers both states of the optional
  // announcement on arrival.
  ASSERT_TRUE(send_sas_commit(ss, commit, PhaseAnnouncement{"ice", 1}));
  ASSERT_TRUE(send_sas_commit(rs, commit));
  auto at_r = expect<SignalEvent::SasCommit>(r);
  EXPECT_EQ(at_r.commit, commit);
  EXPECT_EQ(at_r.announcement, (PhaseAnnouncement{"ice", 1}));
  auto at_s = expect<SignalEvent::SasCommit>(s);
  EXPECT_EQ(at_s.commit, commit);
  EXPECT_EQ(at_s.announcement, std::nullopt);

  ASSERT_TRUE(ss.send_candidate("1 1 udp 2130706431 127.0.0.1 50000 typ host"));
  EXPECT_EQ(expect<SignalEvent::Candidate>(r).candidate, "1 1 udp 2130706431 127.0.0.1 50000 typ host");

  // What went over the wire from the sender, in order and exactly.
  auto texts = srv.wait_log("kind=in&type=sasCommit", 1, [](const Json& e) {
    return e["text"].get<std::string>().find(R"("role":"sender")") != std::string::npos;
  });
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["text"].get<std::string>(),
            std::string(R"({"type":"sasCommit","code":")") + kCode +
                R"(","role":"sender","payload":{"commit":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","epoch":1,"phase":"ice"}})");

  ASSERT_TRUE(rs.send_bye());
  expect<SignalEvent::Bye>(s);
}

TEST_F(SessionTest, IncompatiblePeersAreRefusedWithTheTexts) {
  NodeServer srv;
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s);
  struct Row {
    uint32_t wire_rev, wire_min;
    PqMode sender_mode, receiver_mode;
    std::optional<std::string> want;
  };
  const std::string version1 =
      "version mismatch: the other side speaks p2p wire rev 1..1, this build speaks 2..2 — both sides "
      "must update vorna (" + std::string(kDownloadPageUrl) + ")";
  const std::string pq_require =
      "post-quantum mismatch: this side requires post-quantum encryption and the other side reports it "
      "switched off — ask them to turn it on (Settings → Connection → Post-quantum encryption)";
  const std::string pq_off =
      "post-quantum mismatch: the other side requires post-quantum encryption and it is switched off on "
      "this side — turn it on (Settings → Connection → Post-quantum encryption) and connect again";
  // The first row is also a post-quantum mismatch, Off against Require, which is how it shows that
  // the version check comes first. In the third row the peer speaks 2..3, which overlaps this
  // build's 2..2 and is accepted.
  const Row rows[] = {
      {1, 1, PqMode::Off, PqMode::Require, version1},  // the version text wins
      {0, 0, PqMode::Prefer, PqMode::Prefer, std::nullopt},  // completed by build_local_offer
      {3, 2, PqMode::Prefer, PqMode::Prefer, std::nullopt},
      {0, 0, PqMode::Off, PqMode::Require, pq_require},
      {0, 0, PqMode::Require, PqMode::Off, pq_off},
      {0, 0, PqMode::Require, PqMode::Require, std::nullopt},
      {0, 0, PqMode::Prefer, PqMode::Require, std::nullopt},
  };
  for (const auto& row : rows) {
    Offer o = base_offer(7);
    o.wire_rev = row.wire_rev;
    o.wire_min = row.wire_min;
    // Both peers live in one process and share one mode, so the mode is switched by turns: the
    // sender's must be set before send_offer writes it into the offer.
    set_current_pq_mode(row.sender_mode);
    ASSERT_TRUE(send_offer(ss, o));
    auto got = expect<SignalEvent::Offer>(r).offer;
    // check_peer_compat reads the current mode as its own side's, so the receiver's value is set
    // only after the offer has arrived.
    set_current_pq_mode(row.receiver_mode);
    EXPECT_EQ(check_peer_compat(got), row.want) << row.wire_rev << " " << int(row.sender_mode);
  }
}

TEST_F(SessionTest, DatagramsAreRelayedInOrderAtTheServersCappedRate) {
  NodeServer srv({"--relay-bytes-per-sec", "100000", "--relay-burst", "16384"});
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s);
  constexpr int kCount = 60;
  constexpr size_t kSize = 1000;
  // The clock starts before the first send, because the server may already be relaying while the
  // loop still queues datagrams.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i) {
    // Each datagram is filled with its own index, which fits a byte as kCount is 60; the receiving
    // loop checks the order by it.
    std::vector<uint8_t> d(kSize, static_cast<uint8_t>(i));
    ASSERT_TRUE(ss.send_datagram(d));
  }
  for (int i = 0; i < kCount; ++i) {
    auto d = expect<SignalEvent::RelayData>(r);
    ASSERT_EQ(d.bytes.size(), kSize);
    ASSERT_EQ(d.bytes[0], static_cast<uint8_t>(i)) << "out of order";
  }
  auto took = std::chrono::steady_clock::now() - start;
  // 60,000 bytes at 100,000 bytes/s with 16,384 let through at once.
  EXPECT_GE(took, 350ms);
  // Only the sending side hears of the cap.
  EXPECT_EQ(expect<SignalEvent::Error>(s).message, "relay rate limit reached");
  EXPECT_TRUE(quiet(r));
}

TEST_F(SessionTest, RelayDataTextsAndBinaryMessagesAreTheSameEvent) {
  NodeServer srv({"--relay-as", "relayData", "--relay-bytes-per-sec", "0"});
  auto [s, r] = pair(srv);
  // The values include zero and bytes above 127, which would not survive being treated as a C
  // string or as plain text.
  std::vector<uint8_t> d = {0, 1, 2, 250, 255};
  ASSERT_TRUE(make_signal_sender(s).send_datagram(d));
  EXPECT_EQ(expect<SignalEvent::RelayData>(r).bytes, d);
  // A datagram without bytes must still arrive as an event of its own and not vanish or read as
  // the end of the events.
  std::vector<uint8_t> empty;
  ASSERT_TRUE(make_signal_sender(s).send_datagram(empty));
  EXPECT_EQ(expect<SignalEvent::RelayData>(r).bytes, empty);
}

TEST_F(SessionTest, LimitsTurnErrorAndAssignArriveTyped) {
  NodeServer srv({"--plan", "pro", "--max-bytes", "1000", "--disabled-caps", "fec,skip", "--reauth-secs", "0",
                  "--turn-url", "turn:127.0.0.1:3478?transport=udp", "--reassign", "1"});
  SignalClient s = connect(srv, kCode, SignalRole::Sender);
  // "turn" follows the seat; "limits" came at open. Neither is an event.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Neither value produces an event to wait for, so the client is polled. After the deadline the
  // loop just ends, and the assertions below report what is missing.
  while ((!s.turn_config() || !s.session_limits()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s.session_limits());
  EXPECT_EQ(s.session_limits()->plan, "pro");
  EXPECT_EQ(s.session_limits()->max_bytes, 1000u);
  // These two functions take no client: the limits message also updates process-wide state, next
  // to the copy the session keeps.
  EXPECT_EQ(server_disabled_caps(), (std::vector<std::string>{"fec", "skip"}));
  EXPECT_EQ(limits_plan(), (PlanLimit{"pro", 1000}));
  auto turn = signal_turn_config(s);
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->urls, (std::vector<std::string>{"turn:127.0.0.1:3478?transport=udp"}));
  // Only the shape of the credentials is checked, a colon in the username and a password that is
  // not empty, not their exact values.
  EXPECT_NE(turn->username.find(':'), std::string::npos);
  EXPECT_FALSE(turn->credential.empty());
  EXPECT_TRUE(quiet(s));

  // The server sends the next receiver elsewhere.
  SignalClient r = connect(srv, kCode, SignalRole::Receiver);
  EXPECT_EQ(expect<SignalEvent::Assign>(r).room, std::string(kCode) + "~1");
  // A second sender finds the slot taken.
  SignalClient s2 = connect(srv, kCode, SignalRole::Sender);
  EXPECT_EQ(expect<SignalEvent::Error>(s2).message, "code already in use");

  // Offers built now leave out what the server disabled.
  EXPECT_EQ(build_local_offer(base_offer(1)).caps, (std::vector<std::string>{"redial", "cv", "cvlayer", "st-invite"}));
}

TEST_F(SessionTest, UpgradeRequiredIsStoredBeforeItsErrorEvent) {
  NodeServer srv({"--gate-app", "9.0.0"});
  SignalClient c = connect(srv, kCode, SignalRole::Receiver);
  auto e = expect<SignalEvent::Error>(c);
  EXPECT_EQ(e.message, "this version of vorna is no longer served here — please update");
  // The notice is read right after the event, without waiting. That is the point of the test: code
  // reacting to the error event must already find the notice.
  auto n = upgrade_notice();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->code, "upgradeRequired");
  EXPECT_EQ(n->min_app, "9.0.0");
  EXPECT_EQ(n->message, e.message);
}

TEST_F(SessionTest, AlreadyInUseRefusalAndTheRoomRegistry) {
  NodeServer srv({"--refuse-joins", "1", "--refuse-role", "sender"});
  const std::string url = srv.url();
  {
    // The refused session never calls hold_room, so being turned away does not make the room look
    // like one this process held.
    SignalClient s = connect(srv, "ROOMX", SignalRole::Sender);
    auto e = expect<SignalEvent::Error>(s);
    EXPECT_NE(e.message.find("already in use"), std::string::npos);
    EXPECT_FALSE(room_recently_held(url, "ROOMX", SignalRole::Sender));
  }
  // A session that held the room: the retry of the same role and code may be its own.
  {
    SignalClient s = connect(srv, "ROOMX", SignalRole::Sender);
    hold_room(s, url);
    hold_room(s, url);  // a second call holds nothing more
    // The lease is counted once per client however often hold_room is called; otherwise the single
    // release when the client goes would leave a holder behind.
    EXPECT_EQ(room_registry().holders({url, "ROOMX", SignalRole::Sender}), 1u);
    EXPECT_TRUE(room_recently_held(url, "ROOMX", SignalRole::Sender));
    // Changing any one part of the key, here the role and then the URL, gives a different lease.
    EXPECT_FALSE(room_recently_held(url, "ROOMX", SignalRole::Receiver));
    EXPECT_FALSE(room_recently_held(url + "x", "ROOMX", SignalRole::Sender));
  }
  // Leaving the scope destroyed the client, which released its lease: the holder count is zero,
  // but the time of release still makes the room count as recent.
  EXPECT_TRUE(room_recently_held(url, "ROOMX", SignalRole::Sender));  // within the minute
  EXPECT_EQ(room_registry().holders({url, "ROOMX", SignalRole::Sender}), 0u);
}

TEST(RoomRegistry, HoldersReleaseAndTheMinute) {
  // A registry of its own and explicit time points let the test step through minutes without
  // sleeping or touching the process-wide one.
  RoomRegistry reg;
  using C = RoomRegistry::Clock;
  const RoomLease a{"ws://x/ws", "CODE", SignalRole::Sender};
  const RoomLease other{"ws://x/ws", "OTHER", SignalRole::Sender};
  const C::time_point t0 = C::now();
  EXPECT_FALSE(reg.recently_held(a, t0));
  reg.hold(a);
  reg.hold(a);
  EXPECT_EQ(reg.holders(a), 2u);
  reg.release(a, t0);
  EXPECT_EQ(reg.holders(a), 1u);
  // While a holder is left the age of the release does not matter, so even ten minutes later the
  // room counts as held.
  EXPECT_TRUE(reg.recently_held(a, t0 + 10min));  // a holder is left
  reg.release(a, t0);
  EXPECT_EQ(reg.holders(a), 0u);
  // The window is open at its end: 59 s after the release still counts, exactly 60 s no longer
  // does.
  const std::pair<C::duration, bool> later[] = {
      {0s, true}, {59s, true}, {60s, false}, {-5s, true} /* a stamp after now counts as recent */};
  for (auto [d, want] : later) EXPECT_EQ(reg.recently_held(a, t0 + d), want) << d.count();
  // Only a release sweeps: another key's release 60 s later removes the stale entry.
  reg.hold(other);
  // At 59 s the entry for the first key is not yet stale and survives the sweep. The next release
  // comes when no holder of this key is left, yet it still sweeps and removes the entry, then
  // exactly 60 s old.
  reg.release(other, t0 + 59s);
  EXPECT_TRUE(reg.contains(a));
  reg.release(other, t0 + 60s);
  EXPECT_FALSE(reg.contains(a));
  reg.release(a, t0);  // an absent key: nothing goes below zero
  EXPECT_EQ(reg.holders(a), 0u);
}

TEST_F(SessionTest, DroppedConnectionEndsTheEventsAfterThoseQueued) {
  NodeServer srv;
  for (const char* mode : {"terminate", "close"}) {
    // The mode is part of the room code, for example "DROPclose", so the log and connection
    // lookups below can tell the two passes on one server apart.
    auto [s, r] = pair(srv, std::string("DROP") + mode);
    SignalSender ss = make_signal_sender(s);
    ASSERT_TRUE(ss.send_candidate("c1"));
    ASSERT_TRUE(ss.send_candidate("c2"));
    // Dropping before the server has taken both candidates could lose them, and the test would
    // then fail for a reason it does not examine.
    srv.wait_log("kind=in&type=candidate", 2, [&](const Json& e) {
      return e["text"].get<std::string>().find(mode) != std::string::npos;
    });
    std::this_thread::sleep_for(100ms);  // both reached the receiver's queue
    int rid = -1;
    // The server's state is searched by room and role because the client does not know the id the
    // server gave its connection; -1 stays when nothing matches.
    for (auto& c : srv.connections())
      if (c["role"] == "receiver" && c["room"] == std::string("DROP") + mode) rid = c["id"].get<int>();
    ASSERT_GE(rid, 0);
    srv.post("/_test/drop", {{"conn", rid}, {"mode", mode}});
    EXPECT_EQ(expect<SignalEvent::Candidate>(r).candidate, "c1");
    EXPECT_EQ(expect<SignalEvent::Candidate>(r).candidate, "c2");
    EXPECT_EQ(next(r), std::nullopt) << mode;
    // Asking again must give the same answer at once: the end is lasting, and a second recv()
    // neither hangs nor fails.
    EXPECT_EQ(next(r), std::nullopt) << mode;
    // The handle tells a close frame (this one without a status code) from a bare end.
    const ReaderEnd how = std::string(mode) == "close" ? ReaderEnd{ReaderEnd::Cause::CloseFrame, WsClose{0, ""}, std::nullopt}
                                                       : ReaderEnd{ReaderEnd::Cause::StreamEnd, WsClose{}, std::nullopt};
    EXPECT_EQ(r.reader_end(), how) << mode;
    EXPECT_EQ(r.undecoded_messages(), 0u);
    // Events put back after the end still come first.
    put_back_events(r, {SignalEvent{SignalEvent::Bye{}}});
    EXPECT_TRUE(next(r)->is<SignalEvent::Bye>());
    EXPECT_EQ(next(r), std::nullopt);
    // The peer hears that the other side left.
    expect<SignalEvent::Bye>(s);
    // Sending on the dropped session fails once its writer has noticed.
    SignalSender rs = make_signal_sender(r);
    Result<void> sent;
    auto end = std::chrono::steady_clock::now() + 60s;
    // The writer learns of the drop on its own time, so the first sends may still be accepted. The
    // loop stops at the first refusal, and the deadline bounds it if none comes.
    while ((sent = rs.send_candidate("late")) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(sent) << mode;
    EXPECT_EQ(sent.error().text, "signal: connection closed");
  }
}

TEST_F(SessionTest, PutBackEventsComeFirstInOrder) {
  NodeServer srv;
  auto [s, r] = pair(srv);
  ASSERT_TRUE(make_signal_sender(s).send_candidate("C"));
  // Waiting for the log and then a moment more lets "C" reach the receiver's queue first, so the
  // put-back events really have to overtake one that is already waiting.
  srv.wait_log("kind=in&type=candidate", 1);
  std::this_thread::sleep_for(100ms);
  put_back_events(r, {SignalEvent{SignalEvent::Candidate{"A"}}, SignalEvent{SignalEvent::Candidate{"B"}}});
  for (const char* want : {"A", "B", "C"}) EXPECT_EQ(expect<SignalEvent::Candidate>(r).candidate, want);
}

TEST_F(SessionTest, PutBackEventsHaveTheSameBounds) {
  NodeServer srv;
  SignalClient c = connect(srv, kCode, SignalRole::Sender);
  std::vector<SignalEvent> many;
  // The index is stored low byte first in two bytes. With four datagrams too many, indices 0 to 3
  // are dropped and the first one read is index 4, the bytes {4, 0}.
  for (uint32_t i = 0; i < kInboundBounds.max_datagrams + 4; ++i)
    many.push_back(SignalEvent{SignalEvent::RelayData{{static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)}}});
  many.push_back(SignalEvent{SignalEvent::Bye{}});
  put_back_events(c, std::move(many));
  // The count is the full datagram bound plus the Bye, which lies in the other lane and is not
  // evicted by datagrams.
  EXPECT_EQ(c.returned_count(), kInboundBounds.max_datagrams + 1);  // the four oldest datagrams went
  EXPECT_EQ(expect<SignalEvent::RelayData>(c).bytes, (std::vector<uint8_t>{4, 0}));

  // Too many other events end the session, with the overflow error last.
  std::vector<SignalEvent> control(kInboundBounds.max_control + 1, SignalEvent{SignalEvent::Candidate{"x"}});
  put_back_events(c, std::move(control));
  EXPECT_EQ(srv.wait_log("kind=close", 1).size(), 1u);
  std::optional<SignalEvent> e, last;
  size_t n = 0;
  while ((e = next(c))) {
    last = e;
    ++n;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, SignalEvent{SignalEvent::Error{std::string(kEventOverflowText)}});
  // One datagram was read above, so max_datagrams - 1 are left. To these come max_control other
  // events, the most that are kept, and the overflow error.
  EXPECT_EQ(n, kInboundBounds.max_datagrams - 1 + kInboundBounds.max_control + 1);
}

// A side that gives up right after sending (an offer, say) and flushes before it leaves still
// has everything it sent reach the peer, ahead of its leaving.
TEST_F(SessionTest, WhatWasSentBeforeLeavingReachesThePeerOnceFlushed) {
  NodeServer srv;
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s);
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) ASSERT_TRUE(ss.send_candidate("candidate " + std::to_string(i)));
  // Sending only queues the messages; without this flush, letting the client go could discard
  // those not yet written.
  run(rt_, s.flush(60s));
  // Both the send handle and the client are replaced by empty ones, so nothing on this side keeps
  // the session alive.
  ss = SignalSender{};
  s = SignalClient{};
  int got = 0;
  for (;;) {
    // next() is used instead of expect() because the run of candidates may end with a Bye or with
    // the end of the events, and either is fine here.
    auto e = next(r);
    if (!e || !e->get<SignalEvent::Candidate>()) break;
    EXPECT_EQ(e->get<SignalEvent::Candidate>()->candidate, "candidate " + std::to_string(got));
    ++got;
  }
  EXPECT_EQ(got, kSent);
}

TEST_F(SessionTest, SendHandleFailsOnceTheSessionIsDropped) {
  NodeServer srv;
  SignalSender keep;
  {
    SignalClient c = connect(srv, kCode, SignalRole::Sender);
    // The handle outlives the client it came from, and holding it must not keep the session open.
    keep = make_signal_sender(c);
    ASSERT_TRUE(keep.send_candidate("before"));
  }
  Result<void> sent;
  auto end = std::chrono::steady_clock::now() + 60s;
  while ((sent = keep.send_candidate("after")) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "signal: connection closed");
  // An empty client gives the same error as a closed session, so callers need no separate check
  // for it.
  EXPECT_EQ(send_stats(SignalClient{}, StatsReport{}).error().text, "signal: connection closed");
  // The server saw the connection go without a close frame.
  auto closes = srv.wait_log("kind=close", 1);
  ASSERT_EQ(closes.size(), 1u);
  // 1006 is the WebSocket code that is never sent but reported locally when a connection ends
  // without a close frame.
  EXPECT_EQ(closes[0]["code"].get<int>(), 1006);
}

TEST_F(SessionTest, AHolderThatStopsReadingLosesTheSessionWithAClearError) {
  NodeServer srv({"--relay-bytes-per-sec", "0"});
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s);
  const int n = static_cast<int>(kInboundBounds.max_control) + 10;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(ss.send_candidate(std::to_string(i)));
  // The receiver's side gave up: only then may the reading start, or the queue never fills.
  ASSERT_EQ(srv.wait_log("kind=close", 1, {}, 120000ms).size(), 1u);
  // Exactly the first max_control candidates are kept, from "0" on in order. The ten beyond the
  // bound are not delivered; the error follows in their place, although the queue was already
  // full.
  for (int i = 0; i < static_cast<int>(kInboundBounds.max_control); ++i)
    ASSERT_EQ(expect<SignalEvent::Candidate>(r).candidate, std::to_string(i));
  EXPECT_EQ(expect<SignalEvent::Error>(r).message, kEventOverflowText);
  EXPECT_EQ(next(r), std::nullopt);
}

TEST_F(SessionTest, UnreadDatagramsBeyondTheBoundDropTheOldest) {
  NodeServer srv({"--relay-bytes-per-sec", "0"});
  auto [s, r] = pair(srv);
  SignalSender ss = make_signal_sender(s);
  const uint32_t n = static_cast<uint32_t>(kInboundBounds.max_datagrams) + 500;
  for (uint32_t i = 0; i < n; ++i) {
    std::vector<uint8_t> d(4);
    // The index is copied in native byte order, which is enough because the same process reads it
    // back.
    std::memcpy(d.data(), &i, 4);
    ASSERT_TRUE(ss.send_datagram(d));
    // Stay within the sender's own bound: let the server take each batch first.
    if (i % 256 == 255) {
      // The logged count is cumulative: at i = 255 it must be 256, at i = 511 it must be 512.
      // Equality also shows that no datagram was lost on the sending side, which would upset the
      // drop count below.
      ASSERT_EQ(srv.wait_log("kind=in&binary=4", i + 1).size(), i + 1);
    }
  }
  // Reading must wait until all 500 drops have happened, since each datagram read earlier would
  // free a place and spare another from eviction.
  auto end = std::chrono::steady_clock::now() + 60s;
  while (r.dropped_datagrams() < 500 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(r.dropped_datagrams(), 500u);
  uint32_t first = 0, last = 0;
  for (size_t k = 0; k < kInboundBounds.max_datagrams; ++k) {
    auto d = expect<SignalEvent::RelayData>(r);
    uint32_t v;
    std::memcpy(&v, d.bytes.data(), 4);
    if (k == 0) first = v;
    last = v;
  }
  // Indices 0 to 499 were evicted, so what is left runs from 500 to n - 1, exactly max_datagrams
  // entries.
  EXPECT_EQ(first, 500u);
  EXPECT_EQ(last, n - 1);
  EXPECT_TRUE(quiet(r));
  // The session goes on.
  ASSERT_TRUE(ss.send_candidate("still here"));
  EXPECT_EQ(expect<SignalEvent::Candidate>(r).candidate, "still here");
}

}  // namespace
}  // namespace vorna::signal
