// Lane connections on loopback with real TLS at both ends: the control stream and data lanes
// in both directions, send-only lanes, the side rules, interface choice and link counters,
// open_bi_on, the prewarm pool with its age rule, close towards the peer, and the dialling
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <sys/socket.h>

#include "lanes/dialling.hpp"
#include "lanes/listener.hpp"
#include "lanes_support.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/refusing_port.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/pinning.hpp"

namespace vorna::transport::lanetest {
namespace {

using Lanes = LanePeers;

TEST_F(Lanes, ControlAndDataLanesCarryBytesBothWays) {
  for (size_t lanes : {1, 4, 16}) {
    SCOPED_TRACE("lanes " + std::to_string(lanes));
    Pair p = pair();
    ASSERT_TRUE(p.dialler && p.listener);
    auto result = run([&]() -> rt::Task<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      // Control stream first, on both sides.
      VORNA_CO_TRY_ASSIGN(IndexedBiStream dc, co_await p.dialler->open_bi_indexed());
      EXPECT_EQ(dc.slot, 0u);
      VORNA_CO_TRY_ASSIGN(BiStream lc, co_await p.listener->accept_bi());
      VORNA_CO_TRY_ASSIGN(Bytes got, co_await pass_along(*dc.send, *lc.recv, pattern(1000, 99)));
      EXPECT_EQ(got, pattern(1000, 99));
      VORNA_CO_TRY_ASSIGN(Bytes back, co_await pass_along(*lc.send, *dc.recv, pattern(777, 98)));
      EXPECT_EQ(back, pattern(777, 98));

      // Data lanes opened concurrently, accepted in whatever order they arrive.
      std::vector<rt::JoinHandle<Result<IndexedBiStream>>> opening;
      for (size_t i = 0; i < lanes; ++i) opening.push_back(rt::spawn(ex, p.dialler->open_bi_indexed()));
      std::vector<BiStream> accepted;
      for (size_t i = 0; i < lanes; ++i) {
        VORNA_CO_TRY_ASSIGN(BiStream b, co_await p.listener->accept_bi());
        accepted.push_back(std::move(b));
      }
      std::vector<IndexedBiStream> opened;
      for (auto& h : opening) {
        VORNA_CO_TRY_ASSIGN(IndexedBiStream s, co_await joined(h));
        EXPECT_EQ(s.slot, 0u);
        opened.push_back(std::move(s));
      }
      // Each dialler lane sends its tag byte then a payload; the listener echoes back its own.
      std::vector<rt::JoinHandle<Result<void>>> writers;
      std::map<uint8_t, Bytes> up, down;
      for (size_t i = 0; i < lanes; ++i) {
        Bytes b = pattern(200'000 + 1'000 * i, uint8_t(i));
        b[0] = uint8_t(i);
        up[uint8_t(i)] = b;
        writers.push_back(rt::spawn(ex, send_and_finish(*opened[i].send, b)));
      }
      std::map<uint8_t, size_t> listener_lane_of;
      for (size_t j = 0; j < lanes; ++j) {
        VORNA_CO_TRY_ASSIGN(Bytes got_up, co_await read_to_end(*accepted[j].recv));
        EXPECT_FALSE(got_up.empty());
        if (got_up.empty()) continue;
        EXPECT_EQ(got_up, up[got_up[0]]) << "lane " << int(got_up[0]);
        Bytes b = pattern(150'000 + 3'000 * j, uint8_t(100 + got_up[0]));
        b[0] = got_up[0];
        down[got_up[0]] = b;
        writers.push_back(rt::spawn(ex, send_and_finish(*accepted[j].send, b)));
      }
      for (size_t i = 0; i < lanes; ++i) {
        VORNA_CO_TRY_ASSIGN(Bytes got_down, co_await read_to_end(*opened[i].recv));
        EXPECT_EQ(got_down, down[uint8_t(i)]) << "lane " << i;
      }
      VORNA_CO_CHECK(co_await join_all(writers));
      co_return Result<void>{};
    }());
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(p.dialler->lane_count(), 1u);
    EXPECT_EQ(p.listener->lane_count(), 1u);
  }
}


TEST_F(Lanes, SendOnlyLanesArriveAndAreNeverCounted) {
  const std::vector<BondedInterface> ifs{{"A", std::nullopt, asio::ip::make_address("127.0.0.1")}};
  Pair p = pair(ifs);
  ASSERT_TRUE(p.dialler && p.listener);
  auto result = run([&]() -> rt::Task<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    // The control stream writes nothing into the counters either.
    VORNA_CO_TRY_ASSIGN(BiStream dc, co_await p.dialler->open_bi());
    VORNA_CO_CHECK(co_await rt::write_all(*dc.send, pattern(5000, 1)));
    std::set<Bytes> sent;
    std::vector<rt::JoinHandle<Result<void>>> writers;
    for (uint8_t i = 0; i < 3; ++i) {
      VORNA_CO_TRY_ASSIGN(std::unique_ptr<PeerSend> s, co_await p.dialler->open_uni());
      Bytes b = pattern(70'000 + i, i);
      sent.insert(b);
      writers.push_back(rt::spawn(ex, [](std::unique_ptr<PeerSend> s, Bytes b) -> rt::Task<Result<void>> {
        co_return co_await send_and_finish(*s, std::move(b));
      }(std::move(s), std::move(b))));
    }
    std::set<Bytes> got;
    for (int i = 0; i < 3; ++i) {
      VORNA_CO_TRY_ASSIGN(std::unique_ptr<PeerRecv> r, co_await p.listener->accept_uni());
      VORNA_CO_TRY_ASSIGN(Bytes b, co_await read_to_end(*r));
      got.insert(std::move(b));
    }
    EXPECT_EQ(got, sent);
    VORNA_CO_CHECK(co_await join_all(writers));
    co_return Result<void>{};
  }());
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(p.dialler->link_stats(), (std::vector<LinkStat>{{"A", 0}}));
  EXPECT_TRUE(p.listener->link_stats().empty());
}

TEST_F(Lanes, EachSideRefusesTheOtherSidesOperations) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  // On the listening side an opening call made first still yields the control stream.
  auto control = run(p.listener->open_bi());
  ASSERT_TRUE(control) << control.error().text;
  auto dialler_control = run(p.dialler->open_bi());
  ASSERT_TRUE(dialler_control) << dialler_control.error().text;

  struct Case {
    const char* what;
    std::function<rt::Task<Result<void>>()> call;
    const char* text;
  };
  auto drop = [](auto t) -> rt::Task<Result<void>> {
    auto r = co_await std::move(t);
    if (!r) co_return tl::unexpected<Error>(r.error());
    co_return Result<void>{};
  };
  LanePeerConn& d = *p.dialler;
  LanePeerConn& l = *p.listener;
  const std::vector<Case> cases{
      {"dialler accept_bi", [&] { return drop(d.accept_bi()); }, "https: accept_bi is not supported on the dialer (sender) side"},
      {"dialler accept_uni", [&] { return drop(d.accept_uni()); }, "https: accept_uni is not supported on the dialer (sender) side"},
      {"listener open_bi", [&] { return drop(l.open_bi()); }, "https: open_bi is not supported on the listener (receiver) side"},
      {"listener open_bi_indexed", [&] { return drop(l.open_bi_indexed()); },
       "https: open_bi is not supported on the listener (receiver) side"},
      {"listener open_uni", [&] { return drop(l.open_uni()); }, "https: open_uni is not supported on the listener (receiver) side"},
      {"listener open_bi_on", [&] { return drop(l.open_bi_on(0)); },
       "https: open_bi_on is not supported on the listener (receiver) side"},
  };
  for (const auto& c : cases) {
    auto r = run(c.call());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.text) << c.what;
  }
  // The listening side's stats and lane count whatever happened.
  EXPECT_TRUE(l.link_stats().empty());
  EXPECT_EQ(l.lane_count(), 1u);
  EXPECT_FALSE(l.quic_connection());
  EXPECT_FALSE(d.quic_connection());
}

TEST_F(Lanes, BothSidesAgreeOnKeyingMaterialGroupAndFingerprints) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  auto a = p.dialler->sas_keying_material();
  auto b = p.listener->sas_keying_material();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, (std::array<uint8_t, 32>{}));
  EXPECT_EQ(p.dialler->kx_group(), std::optional<uint16_t>(tls::group::kX25519MlKem768));
  EXPECT_EQ(p.listener->kx_group(), p.dialler->kx_group());
  EXPECT_EQ(p.dialler->peer_fingerprint(), listener_cert().fingerprint);
  EXPECT_EQ(p.listener->peer_fingerprint(), dialler_cert().fingerprint);
  // The direct listener records where the control connection came from.
  ASSERT_TRUE(p.listener->peer_address());
  EXPECT_EQ(p.listener->peer_address()->address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(p.dialler->peer_address());
}

// Three loopback source addresses as bonded interfaces; the third shares the first's label.
std::vector<BondedInterface> three_interfaces(const char* third_name) {
  return {{"A", std::nullopt, asio::ip::make_address("127.0.0.1")},
          {"B", std::nullopt, asio::ip::make_address("127.0.0.2")},
          {third_name, std::nullopt, asio::ip::make_address("127.0.0.3")}};
}

TEST_F(Lanes, InterfacesAreChosenByWeightedRoundRobinAndCountedByLabel) {
  LaneSettings s;
  s.lane0_boost = 2;
  Pair p = pair(three_interfaces("C"), s);
  ASSERT_TRUE(p.dialler && p.listener);
  EXPECT_EQ(p.dialler->lane_count(), 3u);
  auto slots = run([&]() -> rt::Task<Result<std::vector<size_t>>> {
    std::vector<size_t> out;
    // The first call takes the control stream without a pick.
    VORNA_CO_TRY_ASSIGN(IndexedBiStream control, co_await p.dialler->open_bi_indexed());
    EXPECT_EQ(control.slot, 0u);
    VORNA_CO_CHECK(co_await rt::write_all(*control.send, pattern(4096, 7)));
    VORNA_CO_TRY_ASSIGN(BiStream listener_control, co_await p.listener->accept_bi());
    std::vector<IndexedBiStream> lanes;
    for (int i = 0; i < 10; ++i) {
      VORNA_CO_TRY_ASSIGN(IndexedBiStream s, co_await p.dialler->open_bi_indexed());
      VORNA_CO_TRY_ASSIGN(BiStream accepted, co_await p.listener->accept_bi());
      out.push_back(s.slot);
      // 1 MiB on the first lane of slot 1 ("B"), 1000 bytes on the first of slot 2.
      const size_t n = s.slot == 1 ? 1'048'576 : s.slot == 2 ? 1000 : 10;
      if (i == 3 || i == 4 || i == 0) {
        auto ex = co_await asio::this_coro::executor;
        auto reader = rt::spawn(ex, read_to_end(*accepted.recv));
        VORNA_CO_CHECK(co_await send_and_finish(*s.send, pattern(n, uint8_t(i))));
        VORNA_CO_TRY_ASSIGN(Bytes b, co_await joined(reader));
        EXPECT_EQ(b.size(), n);
      }
      lanes.push_back(std::move(s));
    }
    co_return out;
  }());
  ASSERT_TRUE(slots) << slots.error().text;
  EXPECT_EQ(*slots, (std::vector<size_t>{0, 0, 0, 1, 2, 0, 0, 0, 1, 2}));
  EXPECT_EQ(p.dialler->link_stats(), (std::vector<LinkStat>{{"A", 10}, {"B", 1'048'576}, {"C", 1000}}));
}

TEST_F(Lanes, InterfacesSharingALabelShareOneCounter) {
  LaneSettings s;
  s.lane0_boost = 0;
  Pair p = pair(three_interfaces("A"), s);
  ASSERT_TRUE(p.dialler && p.listener);
  auto r = run([&]() -> rt::Task<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    VORNA_CO_TRY_ASSIGN(BiStream control, co_await p.dialler->open_bi());
    VORNA_CO_TRY_ASSIGN(BiStream listener_control, co_await p.listener->accept_bi());
    for (size_t slot : {0, 2, 1}) {
      VORNA_CO_TRY_ASSIGN(IndexedBiStream s, co_await p.dialler->open_bi_on(slot));
      EXPECT_EQ(s.slot, slot);
      VORNA_CO_TRY_ASSIGN(BiStream accepted, co_await p.listener->accept_bi());
      auto reader = rt::spawn(ex, read_to_end(*accepted.recv));
      VORNA_CO_CHECK(co_await send_and_finish(*s.send, pattern(100 * (slot + 1), 3)));
      VORNA_CO_TRY_ASSIGN(Bytes b, co_await joined(reader));
      EXPECT_EQ(b.size(), 100 * (slot + 1));
    }
    co_return Result<void>{};
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(p.dialler->link_stats(), (std::vector<LinkStat>{{"A", 100 + 300}, {"B", 200}}));
}

TEST_F(Lanes, OpenBiOnRefusesASlotBeyondTheInterfaces) {
  struct Case {
    size_t interfaces;
    size_t slot;
  };
  for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{3, 7}}) {
    SCOPED_TRACE(std::to_string(c.interfaces) + " interfaces, slot " + std::to_string(c.slot));
    auto ifs = three_interfaces("C");
    ifs.resize(c.interfaces);
    Pair p = pair(ifs);
    ASSERT_TRUE(p.dialler);
    auto r = run(p.dialler->open_bi_on(c.slot));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "https: no bonded interface at slot " + std::to_string(c.slot));
    // The pending control stream is not consulted by open_bi_on: it is still there.
    auto control = run(p.dialler->open_bi_indexed());
    ASSERT_TRUE(control) << control.error().text;
    EXPECT_EQ(control->slot, 0u);
    auto listener_control = run(p.listener->accept_bi());
    ASSERT_TRUE(listener_control);
    auto ten = run(pass_along(*control->send, *listener_control->recv, pattern(10, 1)));
    ASSERT_TRUE(ten) << ten.error().text;
    EXPECT_EQ(*ten, pattern(10, 1));
  }
}

TEST_F(Lanes, PoolAgeRuleUsesLanesUpToExactlyTenSecondsOld) {
  FakeClock clock;
  const auto t0 = clock.get();
  LaneSettings s;
  s.clock = clock.fn();
  s.lane0_boost = 0;
  Pair p = pair(three_interfaces("C"), s);
  ASSERT_TRUE(p.dialler && p.listener);
  ASSERT_TRUE(run(p.dialler->open_bi()));  // the control stream out of the way
  ASSERT_TRUE(run(p.listener->accept_bi()));

  // X dialled at t0 on slot 0, Y at t0 - 1 ns on slot 1 (the later entry, examined first).
  p.dialler->prewarm_lanes(1);
  ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 1; }));
  clock.set(t0 - 1ns);
  p.dialler->prewarm_lanes(2);  // X's negative age counts as 0: it stays
  ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 2; }));

  // Exactly 10 s: prewarm with n = 0 discards nothing; 1 ns more would discard Y.
  clock.set(t0 + 10s - 1ns);
  p.dialler->prewarm_lanes(0);
  EXPECT_EQ(p.dialler->pooled_lanes(), 2u);

  // Now Y is 10 s + 1 ns old (closed), X exactly 10 s (used): slot 0, no fresh dial.
  clock.set(t0 + 10s);
  auto lane = run(p.dialler->open_bi_indexed());
  ASSERT_TRUE(lane) << lane.error().text;
  EXPECT_EQ(lane->slot, 0u) << "slot 1 would be the stale lane, slot 2 a fresh dial";
  EXPECT_EQ(p.dialler->pooled_lanes(), 0u);
  auto accepted = run(p.listener->accept_bi());
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(run(send_and_finish(*lane->send, pattern(3000, 5))));
  auto got = run(read_to_end(*accepted->recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(3000, 5));

  // With the pool empty the next lane is dialled: the round robin's third pick, slot 2.
  auto fresh = run(p.dialler->open_bi_indexed());
  ASSERT_TRUE(fresh) << fresh.error().text;
  EXPECT_EQ(fresh->slot, 2u);

  // prewarm_lanes(0) with a lane older than 10 s only discards it.
  p.dialler->prewarm_lanes(1);
  ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 1; }));
  clock.set(t0 + 20s + 1ns);
  p.dialler->prewarm_lanes(0);
  EXPECT_EQ(p.dialler->pooled_lanes(), 0u);
}

TEST_F(Lanes, PrewarmAimsAtThirtyTwoLanesAtMost) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  p.dialler->prewarm_lanes(100);
  ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 32; }, 60s)) << p.dialler->pooled_lanes();
  // Every pooled lane sits at the listener waiting for its preamble.
  ASSERT_TRUE(eventually([&] { return counter_->get() == 32; }));
  p.dialler->prewarm_lanes(100);  // already full: nothing more is dialled
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.dialler->pooled_lanes(), 32u);
  EXPECT_EQ(counter_->get(), 32u);

  // The listening side has no pool.
  p.listener->prewarm_lanes(4);
  EXPECT_EQ(p.listener->pooled_lanes(), 0u);

  // A pooled lane opened as a data lane takes its preamble and carries bytes.
  auto r = run([&]() -> rt::Task<Result<Bytes>> {
    VORNA_CO_TRY_ASSIGN(BiStream control, co_await p.dialler->open_bi());
    VORNA_CO_TRY_ASSIGN(BiStream lc, co_await p.listener->accept_bi());
    VORNA_CO_TRY_ASSIGN(BiStream lane, co_await p.dialler->open_bi());
    VORNA_CO_TRY_ASSIGN(BiStream accepted, co_await p.listener->accept_bi());
    VORNA_CO_CHECK(co_await send_and_finish(*lane.send, pattern(12345, 9)));
    co_return co_await read_to_end(*accepted.recv);
  }());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, pattern(12345, 9));
  EXPECT_EQ(p.dialler->pooled_lanes(), 31u);
}

TEST_F(Lanes, CloseReachesThePeerAndWakesEveryClosedWaiter) {
  struct Case {
    const char* who;
    bool dialler_closes;
    bool control_taken;  // false: the closing side never took its control stream
  };
  for (const Case& c : {Case{"dialler", true, true}, Case{"dialler, control pending", true, false},
                        Case{"listener", false, true}, Case{"listener, control pending", false, false}}) {
    SCOPED_TRACE(c.who);
    Pair p = pair();
    ASSERT_TRUE(p.dialler && p.listener);
    LanePeerConn& closer = c.dialler_closes ? *p.dialler : *p.listener;
    LanePeerConn& other = c.dialler_closes ? *p.listener : *p.dialler;
    auto other_control = run(other.open_bi());
    ASSERT_TRUE(other_control) << other_control.error().text;
    std::optional<BiStream> closer_control, closer_lane, other_lane;
    if (c.control_taken) {
      auto taken = run(closer.open_bi());
      ASSERT_TRUE(taken);
      closer_control = std::move(*taken);
      auto d = run(p.dialler->open_bi());
      auto l = run(p.listener->accept_bi());
      ASSERT_TRUE(d && l);
      closer_lane = std::move(c.dialler_closes ? *d : *l);
      other_lane = std::move(c.dialler_closes ? *l : *d);
    }
    if (c.dialler_closes) {
      p.dialler->prewarm_lanes(2);
      ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 2; }));
    }

    auto early = rt::spawn(runtime_.executor(), closer.closed());
    closer.close(0, "SAS not confirmed");
    closer.close(0, "again");
    // A write issued right after the close, while the lanes are still being shut, goes nowhere.
    if (closer_control) EXPECT_FALSE(run(rt::write_all(*closer_control->send, pattern(10, 2))));
    EXPECT_TRUE(run(rt::with_timeout(5s, early.join())));
    EXPECT_TRUE(run(rt::with_timeout(5s, closer.closed()))) << "a waiter that starts after close";
    EXPECT_TRUE(closer.is_closed());
    EXPECT_FALSE(other.is_closed());
    EXPECT_EQ(p.dialler->pooled_lanes(), 0u);

    // The peer's reads end cleanly, by close_notify, on the control stream and the data lane.
    auto control_end = run(rt::with_timeout(10s, read_to_end(*other_control->recv)));
    ASSERT_TRUE(control_end) << control_end.error().text;
    EXPECT_TRUE(control_end->empty());
    if (other_lane) {
      auto lane_end = run(rt::with_timeout(10s, read_to_end(*other_lane->recv)));
      ASSERT_TRUE(lane_end) << lane_end.error().text;
      EXPECT_TRUE(lane_end->empty());
      // The closing side's lane no longer sends.
      EXPECT_FALSE(run(rt::write_all(*closer_lane->send, pattern(10, 1))));
    }
  }
}

TEST_F(Lanes, DiallingErrorsHaveTheirTexts) {
  // Nobody listens on a port held bound.
  testsupport::RefusingPort closed_port;
  const tcp::endpoint closed_ep(asio::ip::make_address("127.0.0.1"), closed_port.port());
  auto refused = run(https_connect({}, closed_ep, dialler_cert(), listener_cert().fingerprint, token_, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("https connect 127.0.0.1:" + std::to_string(closed_ep.port()) + ": ", 0), 0u)
      << refused.error().text;
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);

  // A listener presenting another certificate than the pinned one.
  tcp::acceptor acc = loopback_acceptor();
  const tcp::endpoint ep = acc.local_endpoint();
  auto listening = rt::spawn(runtime_.executor(),
                             https_listen(std::move(acc), listener_cert(), dialler_cert().fingerprint, counter_, token_));
  const std::string wrong_pin(64, 'a');
  auto mismatch = run(https_connect({}, ep, dialler_cert(), wrong_pin, token_, false));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text.rfind("https tls: ", 0), 0u) << mismatch.error().text;
  EXPECT_NE(mismatch.error().text.find(kPinMismatchText), std::string::npos) << mismatch.error().text;

  // A dial with an interface of the other family connects unbound, and works.
  const std::vector<BondedInterface> v6{{"six", std::nullopt, asio::ip::make_address("::1")}};
  auto ok = run(https_connect(v6, ep, dialler_cert(), listener_cert().fingerprint, token_, false));
  ASSERT_TRUE(ok) << ok.error().text;
  auto l = run(listening.join());
  ASSERT_TRUE(l && *l);
}


// A listener written out by hand: the first connection is the control connection (its
// preamble read), the second is reset right after its handshake, every later one has its
// preamble read and recorded.
struct ScriptedListener {
  std::vector<wire::LanePreamble> preambles;
  std::vector<TlsLane> kept;
  std::atomic<bool> reset_sent{false};  // the second connection has been closed with a reset
};

rt::Task<Result<void>> scripted_accepts(tcp::acceptor& acc, SharedTlsConfig cfg, wire::SessionToken token, size_t count,
                                        ScriptedListener& out) {
  for (size_t i = 0; i < count; ++i) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    const int fd = s.native_handle();
    VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await tls::TlsStream::handshake(std::make_unique<TcpStream>(std::move(s)), *cfg));
    if (i == 1) {
      linger l{1, 0};  // close with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      lane.reset();
      out.reset_sent = true;
      continue;
    }
    wire::LanePreambleBytes b{};
    VORNA_CO_CHECK(co_await rt::read_exact(*lane, b));
    VORNA_CO_TRY_ASSIGN(wire::LanePreamble p, wire::check_lane_preamble(b, token));
    out.preambles.push_back(p);
    out.kept.push_back(std::move(lane));
  }
  co_return Result<void>{};
}

TEST_F(Lanes, PooledLaneThatCannotTakeItsPreambleIsReplacedByAFreshDial) {
  tcp::acceptor acc = loopback_acceptor();
  const tcp::endpoint ep = acc.local_endpoint();
  ScriptedListener script;
  auto listener = rt::spawn(runtime_.executor(), scripted_accepts(acc, server_config(), token_, 3, script));
  auto d = run(https_connect({}, ep, dialler_cert(), listener_cert().fingerprint, token_, false));
  ASSERT_TRUE(d) << d.error().text;
  SharedLaneConn conn = std::move(*d);
  ASSERT_TRUE(run(conn->open_bi()));
  conn->prewarm_lanes(1);
  ASSERT_TRUE(eventually([&] { return conn->pooled_lanes() == 1; }));
  // On loopback the reset has reached the pooled lane's socket once the close returned.
  ASSERT_TRUE(eventually([&] { return script.reset_sent.load(); }));
  auto lane = run(conn->open_bi_indexed());
  ASSERT_TRUE(lane) << lane.error().text;
  EXPECT_EQ(conn->pooled_lanes(), 0u);
  auto done = run(rt::with_timeout(10s, listener.join()));
  ASSERT_TRUE(done) << done.error().text;
  ASSERT_TRUE(*done) << done->error().text;
  // The fresh dial carries the index the pooled lane was given: 1.
  ASSERT_EQ(script.preambles.size(), 2u);
  EXPECT_EQ(script.preambles[0], (wire::LanePreamble{wire::kLaneKindBidi, 0, token_}));
  EXPECT_EQ(script.preambles[1], (wire::LanePreamble{wire::kLaneKindBidi, 1, token_}));
  ASSERT_TRUE(run(send_and_finish(*lane->send, pattern(2000, 6))));
  auto got = run(read_to_end(*script.kept[1]));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, pattern(2000, 6));
}

TEST_F(Lanes, LanesArrivingAfterTheListeningConnectionIsGone) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  auto control = run(p.dialler->open_bi());
  ASSERT_TRUE(control);
  // Two lanes wait at the listener for their preambles when the listening connection goes.
  p.dialler->prewarm_lanes(2);
  ASSERT_TRUE(eventually([&] { return p.dialler->pooled_lanes() == 2 && counter_->get() == 2; }));
  p.listener.reset();
  testsupport::DiagCapture diag;
  auto data = run(p.dialler->open_bi());
  ASSERT_TRUE(data) << data.error().text;
  auto data_end = run(read_to_end(*data->recv));
  auto uni = run(p.dialler->open_uni());  // no pooled lane: dialled, but nobody accepts any more
  EXPECT_FALSE(data_end) << "dropped without close_notify";
  EXPECT_TRUE(diag.wait_for(std::string(kLineLateDataLane) + "\n")) << diag.text();
  EXPECT_FALSE(uni) << "the listening socket is closed";
  if (!uni) {
    // Refused at connect, or reset in the handshake when the kernel had taken the connection
    // into the closing listener's backlog.
    const std::string& t = uni.error().text;
    EXPECT_TRUE(t.rfind("https connect ", 0) == 0 || t.rfind("https tls: ", 0) == 0) << t;
  }
}

}  // namespace
}  // namespace vorna::transport::lanetest
