// The lane transport through the real rendezvous relay on loopback: lanes carry bytes as on the
// direct path, an unmatched dialler gives up at its deadline, a stale lane preamble makes its
// parking task park again at once, a parked connection the relay closes is replaced after the
// pause, a stalled partner cannot keep a parking slot, and dropping the listening connection
// ends the parking.
#include <gtest/gtest.h>

#include "../../../transport/tests/lanes_support.hpp"
#include "relay_client.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport::lanetest {
namespace {

using relay::RelayOptions;
using relay::RelayServer;
using relay::Role;
using relay::Unmatched;

class RelayLanes : public LanePeers {
 protected:
  void TearDown() override {
    relay_.reset();
    LanePeers::TearDown();
  }

  void start_relay(Unmatched unmatched = Unmatched::Hold, std::chrono::milliseconds park_close_after = 0ms) {
    RelayOptions o;
    o.address = "127.0.0.1";
    o.unmatched = unmatched;
    o.hold_time = 20s;
    o.park_close_after = park_close_after;
    o.log = relay::LogLevel::Quiet;
    auto s = RelayServer::start(runtime_.executor(), std::move(o));
    ASSERT_TRUE(s) << s.error().text;
    relay_ = std::move(*s);
    relay_ep_ = relay_->local_endpoint();
  }

  size_t parked() const { return relay_->waiting(token_, Role::Listener); }

  rt::JoinHandle<Result<SharedLaneConn>> listen_via_relay(LaneSettings s = {}) {
    return rt::spawn(runtime_.executor(), https_listen_via_relay(relay_ep_, listener_cert(), dialler_cert().fingerprint,
                                                                 counter_, token_, std::move(s)));
  }

  Pair relay_pair(std::vector<BondedInterface> interfaces, LaneSettings listen_settings) {
    auto listening = listen_via_relay(std::move(listen_settings));
    EXPECT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; }));
    auto d = run(https_connect(std::move(interfaces), relay_ep_, dialler_cert(), listener_cert().fingerprint, token_, true));
    EXPECT_TRUE(d) << d.error().text;
    auto l = run(listening.join());
    EXPECT_TRUE(l && *l);
    if (!d || !l || !*l) return {};
    return Pair{std::move(*d), std::move(**l), relay_ep_};
  }

  std::unique_ptr<RelayServer> relay_;
  tcp::endpoint relay_ep_;
};

// One payload each way on a bidirectional lane, both checked whole.
rt::Task<Result<void>> both_ways(BiStream& a, BiStream& b, uint8_t seed) {
  auto ex = co_await asio::this_coro::executor;
  const Bytes up = pattern(300'000 + seed, seed);
  const Bytes down = pattern(200'000 + seed, uint8_t(50 + seed));
  auto w1 = rt::spawn(ex, send_and_finish(*a.send, up));
  auto w2 = rt::spawn(ex, send_and_finish(*b.send, down));
  auto got_up = co_await read_to_end(*b.recv);
  auto got_down = co_await read_to_end(*a.recv);
  auto r1 = co_await joined(w1);
  auto r2 = co_await joined(w2);
  if (!got_up || !got_down || !r1 || !r2) co_return fail("lane " + std::to_string(seed) + " failed");
  EXPECT_EQ(*got_up, up) << "lane " << int(seed);
  EXPECT_EQ(*got_down, down) << "lane " << int(seed);
  co_return Result<void>{};
}

// Control stream, three data lanes and two send-only lanes.
rt::Task<Result<void>> exercise(LanePeerConn& d, LanePeerConn& l) {
  VORNA_CO_TRY_ASSIGN(BiStream dc, co_await d.open_bi());
  VORNA_CO_TRY_ASSIGN(BiStream lc, co_await l.accept_bi());
  VORNA_CO_CHECK(co_await both_ways(dc, lc, 0));
  for (uint8_t i = 1; i <= 3; ++i) {
    VORNA_CO_TRY_ASSIGN(BiStream a, co_await d.open_bi());
    VORNA_CO_TRY_ASSIGN(BiStream b, co_await l.accept_bi());
    VORNA_CO_CHECK(co_await both_ways(a, b, i));
  }
  for (uint8_t i = 0; i < 2; ++i) {
    VORNA_CO_TRY_ASSIGN(std::unique_ptr<PeerSend> s, co_await d.open_uni());
    VORNA_CO_TRY_ASSIGN(std::unique_ptr<PeerRecv> r, co_await l.accept_uni());
    VORNA_CO_CHECK(co_await send_and_finish(*s, pattern(40'000, uint8_t(90 + i))));
    VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*r));
    EXPECT_EQ(got, pattern(40'000, uint8_t(90 + i)));
  }
  co_return Result<void>{};
}

TEST_F(RelayLanes, RelayAndDirectPathsCarryTheSameTraffic) {
  start_relay();
  const std::vector<BondedInterface> ifs{{"A", std::nullopt, asio::ip::make_address("127.0.0.1")}};
  {
    SCOPED_TRACE("direct");
    Pair p = pair(ifs);
    ASSERT_TRUE(p.dialler && p.listener);
    auto r = run(exercise(*p.dialler, *p.listener));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(relay_->stats().pairs_total, 0u);
    EXPECT_TRUE(p.listener->peer_address());
  }
  SCOPED_TRACE("relay");
  LaneSettings s;
  s.repark_pause = 60s;  // a re-park below comes at once, not after a pause
  Pair p = relay_pair(ifs, s);
  ASSERT_TRUE(p.dialler && p.listener);
  EXPECT_TRUE(p.dialler->relay_mode());
  auto r = run(exercise(*p.dialler, *p.listener));
  ASSERT_TRUE(r) << r.error().text;
  // Every lane went through the relay: control, 3 data lanes, 2 send-only lanes.
  EXPECT_EQ(relay_->stats().pairs_total, 6u);
  EXPECT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; })) << parked();
  // What the relay path does not have.
  EXPECT_FALSE(p.listener->peer_address());
  EXPECT_TRUE(p.listener->link_stats().empty());
  EXPECT_EQ(p.dialler->link_stats(), (std::vector<LinkStat>{{"A", 0}}));
  EXPECT_EQ(p.dialler->lane_count(), 1u);
  auto on = run(p.dialler->open_bi_on(0));
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text, "https: no bonded interface at slot 0");
  // Once the finished lanes' pairs are gone only the parked connections remain; prewarm adds none.
  ASSERT_TRUE(eventually([&] { return relay_->stats().connections == kRelayParkingTasks; }));
  p.dialler->prewarm_lanes(8);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.dialler->pooled_lanes(), 0u);
  EXPECT_EQ(relay_->stats().connections, kRelayParkingTasks) << "prewarm dials nothing in relay mode";
  EXPECT_EQ(p.dialler->sas_keying_material(), p.listener->sas_keying_material());
}

TEST_F(RelayLanes, DiallerWithoutAParkedPartner) {
  // A held dialler meets its deadline, kept short; a closed one fails long before its own.
  LaneSettings held, patient;
  held.relay_deadline = 300ms;
  patient.relay_deadline = 60s;
  struct Case {
    const char* what;
    Unmatched unmatched;
    std::string prefix;
    const LaneSettings& s;
  };
  for (const Case& c : {Case{"held", Unmatched::Hold, std::string(kRelayNoPartner), held},
                        Case{"closed", Unmatched::Close, "https relay tls: ", patient}}) {
    SCOPED_TRACE(c.what);
    const LaneSettings& s = c.s;
    start_relay(c.unmatched);
    auto conn = run(https_connect({}, relay_ep_, dialler_cert(), listener_cert().fingerprint, token_, true, s));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text.rfind(c.prefix, 0), 0u) << conn.error().text;
    auto lane = run(dial_relay_lane(relay_ep_, client_config(), "vorna", token_, wire::kLaneKindSendOnly, 5, s));
    ASSERT_FALSE(lane);
    EXPECT_EQ(lane.error().text.rfind(c.prefix, 0), 0u) << lane.error().text;
    // Whatever the dialler opened is closed: the relay holds nothing for the token.
    EXPECT_TRUE(eventually([&] { return relay_->waiting(token_, Role::Dialler) == 0; }));
  }
  // No relay at all: its listening socket is closed once every task of the server has ended.
  const tcp::endpoint gone = relay_ep_;
  relay_->stop();
  run(relay_->wait_stopped());
  relay_.reset();
  auto conn = run(https_connect({}, gone, dialler_cert(), listener_cert().fingerprint, token_, true, patient));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text.rfind("https relay connect 127.0.0.1:" + std::to_string(gone.port()) + ": ", 0), 0u)
      << conn.error().text;
}

TEST_F(RelayLanes, StaleLanePreambleIsRefusedAndItsTaskParksAgainAtOnce) {
  start_relay();
  LaneSettings s;
  s.repark_pause = 60s;
  auto listening = listen_via_relay(s);
  ASSERT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; }));
  wire::SessionToken earlier = token_;
  earlier[0] ^= 0xFF;
  testsupport::DiagCapture diag;
  auto end = run([&]() -> rt::Task<Result<Bytes>> {
    // Paired at the relay by this attempt's token, but the lane preamble is an earlier attempt's.
    VORNA_CO_TRY_ASSIGN(tcp::socket sock, co_await bind_and_connect_socket(relay_ep_, std::nullopt));
    auto io = std::make_unique<TcpStream>(std::move(sock));
    VORNA_CO_CHECK(co_await rt::write_all(*io, wire::encode_relay_preamble({wire::RelayRole::Dialler, token_})));
    tls::Config c = *client_config();
    c.server_name = "vorna";
    VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await tls::TlsStream::handshake(std::move(io), std::move(c)));
    VORNA_CO_CHECK(co_await rt::write_all(*lane, wire::encode_lane_preamble({wire::kLaneKindBidi, 0, earlier})));
    VORNA_CO_CHECK(co_await lane->flush());
    co_return co_await read_to_end(*lane);
  }());
  const std::string line =
      "[https] dropping an accepted connection: preamble token mismatch (stale dial from an earlier pairing "
      "attempt?)\n";
  EXPECT_TRUE(diag.wait_for(line)) << diag.text();
  const std::string err = diag.text();
  ASSERT_TRUE(end) << "refused with close_notify: " << end.error().text;
  EXPECT_TRUE(end->empty());
  EXPECT_EQ(err, line);
  EXPECT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; })) << parked();
  EXPECT_FALSE(listening.is_finished());
}

TEST_F(RelayLanes, ParkedConnectionClosedByTheRelayIsReplacedAfterThePause) {
  EXPECT_EQ(LaneSettings{}.repark_pause, 500ms);  // the real pause; a longer one below
  // The relay closes each parked connection 1 s after it parked (all sixteen are parked at
  // once well within that); each comes back 3 s after its close, so not before 4 s.
  start_relay(Unmatched::Hold, 1s);
  LaneSettings s;
  s.repark_pause = 3s;
  testsupport::DiagCapture diag;
  auto start = std::chrono::steady_clock::now();
  auto listening = listen_via_relay(s);
  ASSERT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; }));
  std::optional<std::chrono::steady_clock::time_point> dropped, back;
  while (!back && std::chrono::steady_clock::now() - start < 60s) {
    const size_t n = parked();
    if (!dropped && n < kRelayParkingTasks) dropped = std::chrono::steady_clock::now();
    if (dropped && n == kRelayParkingTasks) back = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5ms);
  }
  const std::string err = diag.text();
  ASSERT_TRUE(dropped && back);
  EXPECT_GE(*back - start, 3900ms);
  EXPECT_EQ(err, "") << "nothing printed";
  EXPECT_EQ(counter_->get(), 0u);
}

TEST_F(RelayLanes, StalledPartnerLosesItsParkingSlotAtTheDeadline) {
  start_relay();
  // Shortened from 20 s; the in-progress count is seen well inside it.
  LaneSettings s;
  s.accept_deadline = 3s;
  s.repark_pause = 50ms;
  auto listening = listen_via_relay(s);
  ASSERT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; }));
  // A partner that sends one byte of a ClientHello and then nothing.
  relay::testing::Client stalled(relay_ep_);
  stalled.send_preamble(Role::Dialler, token_, "\x16");
  ASSERT_TRUE(eventually([&] { return counter_->get() == 1; }, s.accept_deadline));
  std::vector<uint8_t> got;
  const relay::testing::End e = stalled.until_end(got, 60s);
  EXPECT_TRUE(e == relay::testing::End::Eof || e == relay::testing::End::Reset) << relay::testing::end_name(e);
  EXPECT_TRUE(eventually([&] { return counter_->get() == 0; }));
  EXPECT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; })) << parked();
}

TEST_F(RelayLanes, DroppingTheListeningConnectionEndsTheParking) {
  start_relay();
  Pair p = relay_pair({}, {});
  ASSERT_TRUE(p.dialler && p.listener);
  EXPECT_TRUE(eventually([&] { return parked() == kRelayParkingTasks; }));
  p.listener.reset();
  EXPECT_TRUE(eventually([&] { return parked() == 0; })) << parked();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(parked(), 0u) << "no task parks again";
  // A lane dialled now finds nobody.
  LaneSettings s;
  s.relay_deadline = 300ms;
  auto lane = run(dial_relay_lane(relay_ep_, client_config(), "vorna", token_, wire::kLaneKindBidi, 9, s));
  ASSERT_FALSE(lane);
  EXPECT_EQ(lane.error().text, kRelayNoPartner);
}

}  // namespace
}  // namespace vorna::transport::lanetest
