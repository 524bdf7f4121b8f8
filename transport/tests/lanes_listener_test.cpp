// The listening side on loopback with real TLS: how each preamble is sorted (a real TLS client
// writes crafted ones), the live data-lane cap, the handshake permits, the per-connection
// deadline and in-progress counter, a late control connection, lanes that come before the
// control connection, and the end of the accept loop.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "lanes/dialling.hpp"
#include "lanes/listener.hpp"
#include "lanes_support.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport::lanetest {
namespace {

using Listener = LanePeers;

enum class Lands { Control, Bidi, SendOnly, Nowhere };
enum class Drop { None, Control, Bidi, SendOnly };

struct Crafted {
  TlsLane client;  // the dialler's end
};

// A real TLS client dials a lane and writes bytes instead of a proper preamble; the accepted
// end goes through handle_lane_preamble with the given channel set.
// finish: close_notify after the bytes; abrupt: the TCP connection ends without it.
rt::Task<Result<Crafted>> crafted_lane(SharedTlsConfig server, SharedTlsConfig client, Bytes bytes, bool finish,
                                       LaneSenders senders, wire::SessionToken token, bool abrupt = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto served = rt::spawn(ex, [](tcp::acceptor& acc, SharedTlsConfig cfg, LaneSenders senders,
                                 wire::SessionToken token) -> rt::Task<Result<void>> {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    const tcp::endpoint remote = s.remote_endpoint();
    VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await tls::TlsStream::handshake(std::make_unique<TcpStream>(std::move(s)), *cfg));
    co_await handle_lane_preamble(std::move(lane), std::move(senders), token, remote);
    co_return Result<void>{};
  }(acc, std::move(server), std::move(senders), token));
  VORNA_CO_TRY_ASSIGN(TlsLane lane, co_await dial_tls_lane(acc.local_endpoint(), std::move(client),
                                                           std::string(kLaneServerName), std::nullopt, false));
  VORNA_CO_CHECK(co_await rt::write_all(*lane, bytes));
  VORNA_CO_CHECK(co_await lane->flush());
  if (finish) VORNA_CO_CHECK(co_await lane->shutdown());
  if (abrupt) lane.reset();
  auto r = co_await served.join();
  if (!r) co_return tl::unexpected<Error>(r.error());
  VORNA_CO_CHECK(std::move(*r));
  co_return Crafted{std::move(lane)};
}

TEST_F(Listener, EveryPreambleIsSortedOrRefusedWithItsLine) {
  const wire::SessionToken other_token = [&] {
    wire::SessionToken t = token_;
    t[31] ^= 1;  // differs only in the last byte
    return t;
  }();
  auto preamble = [&](uint8_t kind, uint16_t index, const wire::SessionToken& t) {
    const wire::LanePreambleBytes b = wire::encode_lane_preamble({kind, index, t});
    return Bytes(b.begin(), b.end());
  };
  auto edited = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes control = preamble(0, 0, token_);
  struct Case {
    const char* what;
    Bytes bytes;
    Lands lands;
    std::string line;       // empty: nothing printed
    bool clean_close = false;  // the client's read ends with close_notify
    bool finish = false;
    Drop drop = Drop::None;
    bool cap_full = false;
    bool abrupt = false;
  };
  const Case cases[] = {
      {"control", control, Lands::Control, ""},
      {"data lane 7", preamble(0, 7, token_), Lands::Bidi, ""},
      {"data lane 65535", preamble(0, 65535, token_), Lands::Bidi, ""},
      {"send-only kind 1", preamble(1, 0, token_), Lands::SendOnly, ""},
      {"send-only kind 5", preamble(5, 9, token_), Lands::SendOnly, ""},
      {"bad magic and version", edited(edited(control, 0, 'X'), 4, 9), Lands::Nowhere,
       stale_dial_line("bad preamble magic"), true},
      {"version 2, token wrong too", edited(preamble(0, 0, other_token), 4, 2), Lands::Nowhere,
       stale_dial_line("unsupported preamble version"), true},
      {"token wrong in its last byte", preamble(0, 3, other_token), Lands::Nowhere,
       stale_dial_line("preamble token mismatch"), true},
      {"39 bytes then the end", Bytes(control.begin(), control.end() - 1), Lands::Nowhere,
       std::string(kLineClosedBeforePreamble), false, true},
      {"nothing then the end (an unused spare lane)", Bytes{}, Lands::Nowhere, "", false, true},
      {"nothing then an end without close_notify", Bytes{}, Lands::Nowhere, std::string(kLineClosedBeforePreamble),
       false, false, Drop::None, false, true},
      {"39 bytes then an end without close_notify", Bytes(control.begin(), control.end() - 1), Lands::Nowhere,
       std::string(kLineClosedBeforePreamble), false, false, Drop::None, false, true},
      {"control after the pairing phase", control, Lands::Nowhere, std::string(kLineLateControl), false, false, Drop::Control},
      {"data lane after the session", preamble(0, 2, token_), Lands::Nowhere, std::string(kLineLateDataLane), false, false,
       Drop::Bidi},
      {"send-only lane after the session", preamble(1, 2, token_), Lands::Nowhere, "", false, false, Drop::SendOnly},
      {"data lane at the cap", preamble(0, 4, token_), Lands::Nowhere, data_lane_cap_line(), true, false, Drop::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaneChannels ch = make_lane_channels();
    if (c.drop == Drop::Control) ch.receivers.control.reset();
    if (c.drop == Drop::Bidi) ch.receivers.bidi.reset();
    if (c.drop == Drop::SendOnly) ch.receivers.send_only.reset();
    std::vector<rt::Permit> held;
    if (c.cap_full) {
      while (auto p = ch.senders.cap->try_acquire()) held.push_back(std::move(*p));
      EXPECT_EQ(held.size(), kLiveDataLaneCap);
    }
    testsupport::DiagCapture diag;
    auto crafted = run(crafted_lane(server_config(), client_config(), c.bytes, c.finish, ch.senders, token_, c.abrupt));
    if (!c.line.empty()) diag.wait_for(c.line + "\n");
    const std::string err = diag.text();
    ASSERT_TRUE(crafted) << crafted.error().text;
    EXPECT_EQ(err, c.line.empty() ? "" : c.line + "\n");
    TlsLane& client = crafted->client;

    std::optional<AcceptedControl> got_control;
    std::optional<AcceptedLane> got_bidi;
    std::optional<AcceptedSendOnly> got_send_only;
    if (c.drop != Drop::Control) got_control = ch.receivers.control.try_recv();
    if (c.drop != Drop::Bidi) got_bidi = ch.receivers.bidi.try_recv();
    if (c.drop != Drop::SendOnly) got_send_only = ch.receivers.send_only.try_recv();
    EXPECT_EQ(got_control.has_value(), c.lands == Lands::Control);
    EXPECT_EQ(got_bidi.has_value(), c.lands == Lands::Bidi);
    EXPECT_EQ(got_send_only.has_value(), c.lands == Lands::SendOnly);

    if (got_control) {
      EXPECT_EQ(got_control->sas_keying_material, *export_sas_keying_material(*client));
      EXPECT_EQ(got_control->kx_group, std::optional<uint16_t>(client->info().group));
      ASSERT_TRUE(got_control->peer_address);
      EXPECT_EQ(got_control->peer_address->address(), asio::ip::make_address("127.0.0.1"));
      // The halves are live: the listener answers, the dialler reads it.
      auto answer = run(pass_along(*got_control->stream.send, *client, pattern(64, 1)));
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(*answer, pattern(64, 1));
    }
    if (got_bidi) {
      // Both halves hold the lane's cap permit; it returns when the last of them goes.
      EXPECT_EQ(ch.senders.cap->available(), kLiveDataLaneCap - 1);
      got_bidi->stream.send.reset();
      EXPECT_EQ(ch.senders.cap->available(), kLiveDataLaneCap - 1);
      ASSERT_TRUE(run(send_and_shutdown(*client, pattern(5000, 2))));
      auto up = run(read_to_end(*got_bidi->stream.recv));
      ASSERT_TRUE(up) << up.error().text;
      EXPECT_EQ(*up, pattern(5000, 2));
      got_bidi.reset();
      EXPECT_EQ(ch.senders.cap->available(), kLiveDataLaneCap);
    }
    if (got_send_only) {
      EXPECT_EQ(ch.senders.cap->available(), kLiveDataLaneCap) << "send-only lanes hold no permit";
      ASSERT_TRUE(run(send_and_shutdown(*client, pattern(3000, 3))));
      auto up = run(read_to_end(*got_send_only->recv));
      ASSERT_TRUE(up) << up.error().text;
      EXPECT_EQ(*up, pattern(3000, 3));
    }
    if (c.clean_close) {
      auto end = run(read_to_end(*client));
      ASSERT_TRUE(end) << "the refusal closes with close_notify: " << end.error().text;
      EXPECT_TRUE(end->empty());
    }
  }
}

TEST_F(Listener, LiveDataLaneCapCountsLiveLanesOnly) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  ASSERT_TRUE(run(p.dialler->open_bi()));  // control, kept by nobody: not counted
  auto control = run(p.listener->accept_bi());
  ASSERT_TRUE(control);
  // Send-only lanes do not count either.
  auto uni = run(p.dialler->open_uni());
  ASSERT_TRUE(uni) << uni.error().text;
  auto uni_in = run(p.listener->accept_uni());
  ASSERT_TRUE(uni_in);

  std::vector<BiStream> dialled, accepted;
  for (size_t i = 0; i < kLiveDataLaneCap; ++i) {
    auto d = run(p.dialler->open_bi());
    ASSERT_TRUE(d) << d.error().text;
    auto a = run(p.listener->accept_bi());
    ASSERT_TRUE(a) << a.error().text;
    dialled.push_back(std::move(*d));
    accepted.push_back(std::move(*a));
  }
  testsupport::DiagCapture diag;
  auto refused = run(p.dialler->open_bi());
  ASSERT_TRUE(refused) << "the dialler learns of the refusal only on the lane";
  auto end = run(read_to_end(*refused->recv));
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_TRUE(end->empty());
  EXPECT_TRUE(diag.wait_for(data_lane_cap_line(64) + "\n")) << diag.text();
  EXPECT_EQ(data_lane_cap_line(64), "[https] at the live data-connection cap (64); dropping");

  // Dropping both halves of one live lane makes room for the next.
  accepted.pop_back();
  auto next = run(p.dialler->open_bi());
  ASSERT_TRUE(next) << next.error().text;
  auto next_in = run(rt::with_timeout(10s, p.listener->accept_bi()));
  ASSERT_TRUE(next_in) << next_in.error().text;
  ASSERT_TRUE(run(send_and_finish(*next->send, pattern(1000, 4))));
  auto got = run(read_to_end(*next_in->recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(1000, 4));
}

// Connects a plain TCP client that sends nothing.
tcp::socket silent_client(rt::Runtime& rt, const tcp::endpoint& ep) {
  tcp::socket s(rt.executor());
  s.connect(ep);
  return s;
}

// True when the server side closes s (end of stream or reset) within the limit.
bool closed_by_peer(rt::Runtime& rt, tcp::socket& s, std::chrono::milliseconds limit) {
  auto r = rt.block_on(rt::select_timeout(limit, [](tcp::socket& s) -> rt::Task<bool> {
    std::array<uint8_t, 256> buf{};
    for (;;) {  // an alert may come first
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
  }(s)));
  return r.value_or(false);
}

TEST_F(Listener, HandshakePermitsRefuseTheConnectionBeyond128AtOnce) {
  LaneSettings s;
  s.accept_deadline = 10min;  // far beyond anything below, however slow the machine
  tcp::acceptor acc = loopback_acceptor();
  const tcp::endpoint ep = acc.local_endpoint();
  auto listening = rt::spawn(runtime_.executor(), https_listen(std::move(acc), listener_cert(), dialler_cert().fingerprint,
                                                               counter_, token_, s));
  // Nothing in progress yet: await_https_listener stays pending.
  EXPECT_FALSE(run(rt::select_timeout(200ms, await_https_listener(counter_))));
  std::vector<tcp::socket> silent;
  silent.push_back(silent_client(runtime_, ep));
  EXPECT_TRUE(run(rt::select_timeout(60s, await_https_listener(counter_))));
  for (size_t i = 1; i < kHandshakePermits; ++i) silent.push_back(silent_client(runtime_, ep));
  ASSERT_TRUE(eventually([&] { return counter_->get() == kHandshakePermits; })) << counter_->get();
  EXPECT_TRUE(run(rt::select_timeout(60s, await_https_listener(counter_)))) << "completes at once when non-zero";

  tcp::socket extra = silent_client(runtime_, ep);
  EXPECT_TRUE(closed_by_peer(runtime_, extra, 60s)) << "closed at once, not after the deadline";
  EXPECT_EQ(counter_->get(), kHandshakePermits);
  // The silent ones are still held (their deadline is far away).
  EXPECT_FALSE(closed_by_peer(runtime_, silent.front(), 300ms));
  EXPECT_FALSE(listening.is_finished());
}

TEST_F(Listener, DeadlineEndsSilentAndBrokenConnectionsAndTheCounterComesBack) {
  // Shortened from 20 s, still far longer than the accepts and the failed handshake below take.
  LaneSettings s;
  s.accept_deadline = 5s;
  tcp::acceptor acc = loopback_acceptor();
  const tcp::endpoint ep = acc.local_endpoint();
  auto listening = rt::spawn(runtime_.executor(), https_listen(std::move(acc), listener_cert(), dialler_cert().fingerprint,
                                                               counter_, token_, s));
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(silent_client(runtime_, ep));
  ASSERT_TRUE(eventually([&] { return counter_->get() == 3; }, s.accept_deadline)) << counter_->get();
  // A connection whose handshake fails ends long before the deadline.
  tcp::socket garbage = silent_client(runtime_, ep);
  asio::write(garbage, asio::buffer(std::string(64, 'G')));
  EXPECT_TRUE(closed_by_peer(runtime_, garbage, 4s));
  for (auto& c : silent) EXPECT_TRUE(closed_by_peer(runtime_, c, 60s));
  EXPECT_TRUE(eventually([&] { return counter_->get() == 0; })) << counter_->get();

  // The listener still takes the control connection afterwards.
  auto d = run(https_connect({}, ep, dialler_cert(), listener_cert().fingerprint, token_, false));
  ASSERT_TRUE(d) << d.error().text;
  auto l = run(listening.join());
  ASSERT_TRUE(l && *l);
}

TEST_F(Listener, ASecondControlConnectionIsRefused) {
  Pair p = pair();
  ASSERT_TRUE(p.dialler && p.listener);
  testsupport::DiagCapture diag;
  auto late = run(https_connect({}, p.listen_endpoint, dialler_cert(), listener_cert().fingerprint, token_, false));
  ASSERT_TRUE(late) << late.error().text;
  auto control = run(late->get()->open_bi());
  ASSERT_TRUE(control);
  auto end = run(read_to_end(*control->recv));
  EXPECT_FALSE(end) << "dropped without close_notify";
  EXPECT_TRUE(diag.wait_for(std::string(kLineLateControl) + "\n")) << diag.text();
  // The first pairing is untouched: its control stream still works.
  auto c1 = run(p.dialler->open_bi());
  auto c2 = run(p.listener->accept_bi());
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(run(send_and_finish(*c1->send, pattern(100, 5))));
  auto got = run(read_to_end(*c2->recv));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, pattern(100, 5));
}

// A data lane with the right certificate and token whose session never sent its control
// connection (its dialler went away, or still holds it open) is no lane of the next session:
// it is dropped from its queue, its cap permit back, when its peer ends it, or, left open, when
// no control connection has come within the deadline.
TEST_F(Listener, ADataLaneBeforeAnyControlConnectionCostsTheNextSessionNothing) {
  for (const bool left_open : {false, true}) {
    SCOPED_TRACE(left_open ? "abandoned lane left open" : "abandoned lane closed");
    LaneSettings s;
    if (left_open) s.accept_deadline = 2s;  // the real 20 s otherwise: the lane goes by its end
    // https_listen's pieces, so that the cap can be watched.
    tcp::acceptor acc = loopback_acceptor();
    const tcp::endpoint ep = acc.local_endpoint();
    LaneChannels ch = make_lane_channels();
    const std::shared_ptr<rt::Semaphore> cap = ch.senders.cap;
    std::vector<rt::JoinHandle<void>> tasks;
    tasks.push_back(rt::spawn(runtime_.executor(),
                              run_listener(std::move(acc), server_config(), std::move(ch.senders), counter_, token_, s)));
    auto listening = rt::spawn(runtime_.executor(), await_control_connection(std::move(ch.receivers), std::move(tasks),
                                                                             dialler_cert().fingerprint, true, s));
    testsupport::DiagCapture diag;
    auto stray = run(dial_tls_lane(ep, client_config(), std::string(kLaneServerName), std::nullopt, false));
    ASSERT_TRUE(stray) << stray.error().text;
    const wire::LanePreambleBytes b = wire::encode_lane_preamble({wire::kLaneKindBidi, 1, token_});
    ASSERT_TRUE(run(rt::write_all(**stray, b)));
    ASSERT_TRUE(run((*stray)->flush()));
    // Its connection task has dealt with the preamble once the counter is back at 0.
    ASSERT_TRUE(eventually([&] { return counter_->get() == 0; })) << counter_->get();
    if (!left_open) {
      EXPECT_EQ(cap->available(), kLiveDataLaneCap - 1) << "queued, holding its permit";
      stray->reset();
    }
    EXPECT_TRUE(eventually([&] { return cap->available() == kLiveDataLaneCap; })) << "dropped, its permit back";

    auto d = run(https_connect({}, ep, dialler_cert(), listener_cert().fingerprint, token_, false));
    ASSERT_TRUE(d) << d.error().text;
    auto l = run(listening.join());
    ASSERT_TRUE(l && *l);
    SharedLaneConn dialler = std::move(*d), listener = std::move(**l);
    auto c1 = run(dialler->open_bi());
    auto c2 = run(listener->accept_bi());
    ASSERT_TRUE(c1 && c2);
    auto lane = run(dialler->open_bi());
    ASSERT_TRUE(lane) << lane.error().text;
    auto in = run(rt::with_timeout(10s, listener->accept_bi()));
    ASSERT_TRUE(in) << in.error().text;
    ASSERT_TRUE(run(send_and_finish(*lane->send, pattern(20000, 6))));
    auto got = run(rt::with_timeout(10s, read_to_end(*in->recv)));
    ASSERT_TRUE(got) << "the lane accepted is the stray, not the session's: " << got.error().text;
    EXPECT_EQ(*got, pattern(20000, 6));
    const std::string_view line = left_open ? kLineWaitingLaneExpired : kLineWaitingLaneEnded;
    EXPECT_TRUE(diag.wait_for(std::string(line) + "\n")) << diag.text();
    if (left_open) {
      auto end = run(rt::with_timeout(10s, read_to_end(**stray)));
      ASSERT_TRUE(end) << "the stray lane is closed with close_notify: " << end.error().text;
      EXPECT_TRUE(end->empty());
    }
  }
}

// The dialler opens lanes as soon as its own control handshake is done and the listener
// handles each connection in a task of its own, so a lane's preamble may be read before its
// control connection's. Such a lane reaches the session, whether it is still open or has sent
// all it had and finished meanwhile, and however long after the control connection the session
// takes it.
TEST_F(Listener, ADataLaneReadBeforeItsControlConnectionReachesTheSession) {
  struct Case {
    const char* what;
    bool finished_early;  // the lane's data and its end come before the control connection
    bool taken_late;      // the session takes it once the early lane's deadline has passed
  };
  const Case cases[] = {
      {"lane open", false, false},
      {"lane finished before the control connection", true, false},
      {"lane taken after its deadline", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LaneSettings s;
    if (c.taken_late) s.accept_deadline = 2s;
    tcp::acceptor acc = loopback_acceptor();
    const tcp::endpoint ep = acc.local_endpoint();
    auto listening = rt::spawn(runtime_.executor(), https_listen(std::move(acc), listener_cert(),
                                                                 dialler_cert().fingerprint, counter_, token_, s));
    auto early = run(dial_tls_lane(ep, client_config(), std::string(kLaneServerName), std::nullopt, false));
    ASSERT_TRUE(early) << early.error().text;
    const wire::LanePreambleBytes b = wire::encode_lane_preamble({wire::kLaneKindBidi, 1, token_});
    ASSERT_TRUE(run(rt::write_all(**early, b)));
    ASSERT_TRUE(run((*early)->flush()));
    if (c.finished_early) {
      ASSERT_TRUE(run(send_and_shutdown(**early, pattern(30000, 7))));
    }
    ASSERT_TRUE(eventually([&] { return counter_->get() == 0; })) << counter_->get();

    auto d = run(https_connect({}, ep, dialler_cert(), listener_cert().fingerprint, token_, false));
    ASSERT_TRUE(d) << d.error().text;
    auto l = run(listening.join());
    ASSERT_TRUE(l && *l);
    SharedLaneConn dialler = std::move(*d), listener = std::move(**l);
    auto c1 = run(dialler->open_bi());
    auto c2 = run(listener->accept_bi());
    ASSERT_TRUE(c1 && c2);
    // The lane was queued before this point, so its deadline has passed after twice as long.
    if (c.taken_late) std::this_thread::sleep_for(2 * s.accept_deadline);
    auto in = run(rt::with_timeout(10s, listener->accept_bi()));
    ASSERT_TRUE(in) << "the early lane never reached the session: " << in.error().text;
    if (!c.finished_early) {
      ASSERT_TRUE(run(send_and_shutdown(**early, pattern(30000, 7))));
    }
    auto up = run(rt::with_timeout(10s, read_to_end(*in->recv)));
    ASSERT_TRUE(up) << up.error().text;
    EXPECT_EQ(*up, pattern(30000, 7));
    ASSERT_TRUE(run(send_and_finish(*in->send, pattern(4000, 8))));
    auto down = run(rt::with_timeout(10s, read_to_end(**early)));
    ASSERT_TRUE(down) << down.error().text;
    EXPECT_EQ(*down, pattern(4000, 8));
  }
}

TEST_F(Listener, SixtyFourFailedAcceptsInARowEndTheListener) {
  tcp::acceptor acc = loopback_acceptor();
  const int fd = acc.native_handle();
  const auto start = std::chrono::steady_clock::now();
  auto listening = rt::spawn(runtime_.executor(), https_listen(std::move(acc), listener_cert(), dialler_cert().fingerprint,
                                                               counter_, token_));
  // A listening socket shut down fails every accept.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto r = run(rt::with_timeout(30s, listening.join()));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().text, kControlNeverArrived);
  // 63 pauses of 50 ms between the 64 failures.
  EXPECT_GE(took, 3s);
}

}  // namespace
}  // namespace vorna::transport::lanetest
