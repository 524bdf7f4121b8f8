// QUIC connections between two in-process endpoints over real UDP on 127.0.0.1, made with the
// pinned hybrid peer configurations: the handshake and its security facts, streams both ways,
// their ends, resets and flow control, datagrams, closing and the idle time-out, several
// connections on one endpoint, segmentation offload, key updates and path-MTU discovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "quic_support.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"

namespace vorna::transport::quic_test {
namespace {

TEST_F(QuicLoopback, PinnedHybridHandshakeAgreesOnEveryFactBothWays) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  QuicPeerConn client(p.client, PathResources{p.client_ep, p.client_ep->socket(), std::nullopt, nullptr});
  QuicPeerConn server(p.server, PathResources{p.server_ep, p.server_ep->socket(), std::nullopt, nullptr});

  EXPECT_EQ(client.peer_fingerprint(), server_cert().fingerprint);
  EXPECT_EQ(server.peer_fingerprint(), client_cert().fingerprint);
  EXPECT_EQ(client.kx_group(), tls::group::kX25519MlKem768);
  EXPECT_EQ(server.kx_group(), tls::group::kX25519MlKem768);
  const auto ci = p.client->session_info();
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->alpn, "vorna/1");
  EXPECT_EQ(ci->peer_signature_scheme, tls::scheme::kHybrid);
  auto kc = client.sas_keying_material();
  auto ks = server.sas_keying_material();
  ASSERT_TRUE(kc && ks);
  EXPECT_EQ(*kc, *ks);
  EXPECT_NE(*kc, (std::array<uint8_t, kSasKeyingMaterialSize>{}));
  EXPECT_EQ(client.quic_connection(), p.client);
  EXPECT_TRUE(p.server->is_server());
  EXPECT_FALSE(p.client->is_server());
}

TEST_F(QuicLoopback, WrongPinEndsTheHandshakeOnBothSides) {
  QuicPair p;
  p.server_ep = loopback_endpoint(server_config());
  p.client_ep = loopback_endpoint();
  // The client expects its own certificate at the server: the pin fails on the client.
  auto cc = client_config({}, &client_cert());
  run([&]() -> rt::Task<void> {
    auto c = p.client_ep->connect(cc, p.server_ep->local_endpoint(), "vorna");
    QUIC_REQUIRE(c);
    auto r = co_await (*c)->established();
    QUIC_REQUIRE(!r);
    EXPECT_EQ(r.error().text, "quic handshake failed: unexpected error: vorna: peer certificate fingerprint "
                              "mismatch (pin failed)");
    auto s = co_await p.server_ep->accept();
    QUIC_REQUIRE(s);
    co_await s->closed();
    EXPECT_EQ(s->error()->text, "connection aborted by peer: TLS alert bad_certificate");
    EXPECT_EQ(s->close_info()->code, 0x100u + tls::alert::kBadCertificate);
  }());
}

// The client opens `streams` bidirectional streams and each side sends `size` bytes on each;
// every byte must arrive intact on the other side.
rt::Task<void> exchange(std::shared_ptr<QuicConnection> client, std::shared_ptr<QuicConnection> server,
                        size_t streams, size_t size) {
  auto ex = co_await asio::this_coro::executor;
  auto serve = rt::spawn(ex, [](std::shared_ptr<QuicConnection> c, size_t n, size_t size) -> rt::Task<Result<void>> {
    std::vector<rt::JoinHandle<Result<void>>> jobs;
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < n; ++i) {
      VORNA_CO_TRY_ASSIGN(auto bi, co_await c->accept_bi());
      jobs.push_back(rt::spawn(ex, [](BiStream bi, size_t size, uint64_t seed) -> rt::Task<Result<void>> {
        const Bytes mine = pattern_bytes(size, seed + 1000);
        VORNA_CO_CHECK(co_await send_all(*bi.send, mine));
        VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*bi.recv));
        if (got != pattern_bytes(size, seed)) co_return fail("server got wrong bytes on stream " + std::to_string(seed));
        co_return Result<void>{};
      }(std::move(bi), size, i)));
    }
    for (auto& j : jobs) {
      auto r = co_await j.join();
      if (!r) co_return tl::unexpected<Error>(r.error());
      VORNA_CO_CHECK(*r);
    }
    co_return Result<void>{};
  }(server, streams, size));

  std::vector<rt::JoinHandle<Result<void>>> jobs;
  for (size_t i = 0; i < streams; ++i) {
    auto bi = co_await client->open_bi();
    QUIC_REQUIRE(bi);
    jobs.push_back(rt::spawn(ex, [](BiStream bi, size_t size, uint64_t seed) -> rt::Task<Result<void>> {
      VORNA_CO_CHECK(co_await send_all(*bi.send, pattern_bytes(size, seed)));
      // A second finish is refused.
      auto again = co_await bi.send->finish();
      if (again || again.error().text != "closed stream") co_return fail("second finish was not refused");
      VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*bi.recv));
      if (got != pattern_bytes(size, seed + 1000)) co_return fail("client got wrong bytes on stream " + std::to_string(seed));
      co_return Result<void>{};
    }(std::move(*bi), size, i)));
  }
  for (auto& j : jobs) {
    auto r = co_await j.join();
    QUIC_REQUIRE(r);
    EXPECT_TRUE(*r) << r->error().text;
  }
  auto s = co_await serve.join();
  QUIC_REQUIRE(s);
  EXPECT_TRUE(*s) << s->error().text;
}

TEST_F(QuicLoopback, BidirectionalStreamsCarrySeveralMebibytesBothWays) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run(exchange(p.client, p.server, 1, 6 << 20));
  // Several streams at once share the connection.
  run(exchange(p.client, p.server, 6, 256 << 10));
  EXPECT_FALSE(p.client->is_closed());
}

TEST_F(QuicLoopback, UnidirectionalStreamsArriveInOpeningOrder) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    std::vector<std::unique_ptr<PeerSend>> sends;
    for (int i = 0; i < 4; ++i) {
      auto s = co_await p.client->open_uni();
      QUIC_REQUIRE(s);
      sends.push_back(std::move(*s));
    }
    // Written last to first, so that the later streams reach the peer first.
    for (int i = 3; i >= 0; --i) {
      const std::string text = "uni " + std::to_string(i) + std::string(size_t(i) * 3000, 'x');
      auto w = co_await send_all(*sends[size_t(i)], bytes_of(text));
      QUIC_REQUIRE(w);
      co_await rt::sleep_for(5ms);
    }
    for (int i = 0; i < 4; ++i) {
      auto r = co_await p.server->accept_uni();
      QUIC_REQUIRE(r);
      auto got = co_await read_to_end(**r);
      QUIC_REQUIRE(got);
      EXPECT_EQ(std::string(got->begin(), got->end()), "uni " + std::to_string(i) + std::string(size_t(i) * 3000, 'x'));
    }
  }());
}

TEST_F(QuicLoopback, TwoAcceptWaitersReceiveTwoDifferentStreams) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto waiter = [](std::shared_ptr<QuicConnection> c) -> rt::Task<std::string> {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return "error: " + bi.error().text;
      auto got = co_await read_to_end(*bi->recv);
      if (!got) co_return "error: " + got.error().text;
      co_return std::string(got->begin(), got->end());
    };
    auto w1 = rt::spawn(ex, waiter(p.server));
    auto w2 = rt::spawn(ex, waiter(p.server));
    co_await rt::sleep_for(20ms);
    for (std::string_view text : {"first", "second"}) {
      auto bi = co_await p.client->open_bi();
      QUIC_REQUIRE(bi);
      QUIC_REQUIRE(co_await send_all(*bi->send, bytes_of(text)));
    }
    auto r1 = co_await w1.join();
    auto r2 = co_await w2.join();
    QUIC_REQUIRE(r1 && r2);
    EXPECT_EQ(std::set<std::string>({*r1, *r2}), std::set<std::string>({"first", "second"}));
  }());
}

// A stream the client opened and wrote `text` to, and the server's side of it.
rt::Task<Result<std::pair<BiStream, BiStream>>> opened_stream(QuicConnection& client, QuicConnection& server,
                                                             std::string_view text) {
  VORNA_CO_TRY_ASSIGN(auto mine, co_await client.open_bi());
  VORNA_CO_CHECK(co_await rt::write_all(*mine.send, bytes_of(text)));
  VORNA_CO_TRY_ASSIGN(auto theirs, co_await server.accept_bi());
  co_return std::pair<BiStream, BiStream>{std::move(mine), std::move(theirs)};
}

TEST_F(QuicLoopback, ResetAndStopReachTheOtherSide) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    // A reset send half: the reader gets the code; finishing it afterwards is refused.
    auto reset = co_await opened_stream(*p.client, *p.server, "partial");
    QUIC_REQUIRE(reset);
    static_cast<QuicSend&>(*reset->first.send).reset(7);
    auto got = co_await read_to_end(*reset->second.recv);
    QUIC_REQUIRE(!got);
    EXPECT_EQ(got.error().text, "stream reset by peer (code 7)");
    auto fin = co_await reset->first.send->finish();
    QUIC_REQUIRE(!fin);
    EXPECT_EQ(fin.error().text, "closed stream");

    // A stopped receive half: the writer learns that the peer no longer reads.
    auto stopped = co_await opened_stream(*p.client, *p.server, "hello");
    QUIC_REQUIRE(stopped);
    static_cast<QuicRecv&>(*stopped->second.recv).stop(9);
    const Bytes chunk(64 * 1024, 1);
    Result<size_t> w = size_t{0};
    for (const auto until = rt::Clock::now() + 60s; w && rt::Clock::now() < until;) {
      w = co_await stopped->first.send->write_some(chunk);
      co_await rt::sleep_for(1ms);
    }
    QUIC_REQUIRE(!w);
    EXPECT_EQ(w.error().text, "stream stopped by peer");
  }(), 120s);
}

TEST_F(QuicLoopback, FlowControlHoldsTheWriterUntilTheReaderReads) {
  QuicTransportConfig tc;
  tc.stream_receive_window = 64 * 1024;
  QuicPair p = connect(tc, tc);
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto bi = co_await p.client->open_bi();
    QUIC_REQUIRE(bi);
    const Bytes data = pattern_bytes(1 << 20, 5);
    auto written = std::make_shared<std::atomic<size_t>>(0);
    auto writer = rt::spawn(ex, [](PeerSend& w, const Bytes& data, std::shared_ptr<std::atomic<size_t>> count)
                                    -> rt::Task<Result<void>> {
      for (size_t off = 0; off < data.size();) {
        VORNA_CO_TRY_ASSIGN(size_t n, co_await w.write_some(std::span(data).subspan(off)));
        off += n;
        count->store(off);
      }
      co_return co_await w.finish();
    }(*bi->send, data, written));
    // The writer gets going, then has time to run past the window if it could.
    for (const auto until = rt::Clock::now() + 60s; written->load() == 0 && rt::Clock::now() < until;)
      co_await rt::sleep_for(5ms);
    EXPECT_GT(written->load(), 0u);
    co_await rt::sleep_for(300ms);
    // Nobody reads yet: no more than the peer's stream window has been taken.
    EXPECT_LE(written->load(), tc.stream_receive_window);
    auto acc = co_await p.server->accept_bi();
    QUIC_REQUIRE(acc);
    auto got = co_await read_to_end(*acc->recv);
    QUIC_REQUIRE(got);
    EXPECT_EQ(*got, data);
    auto w = co_await writer.join();
    QUIC_REQUIRE(w);
    EXPECT_TRUE(*w);
  }());
}

TEST_F(QuicLoopback, OpeningWaitsForThePeersStreamLimit) {
  QuicTransportConfig server_tc;
  server_tc.max_concurrent_bidi_streams = 2;
  QuicPair p = connect(server_tc, {});
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<BiStream> open;
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await p.client->open_bi();
      QUIC_REQUIRE(bi);
      QUIC_REQUIRE(co_await send_all(*bi->send, bytes_of("x")));
      open.push_back(std::move(*bi));
    }
    auto third = rt::spawn(ex, p.client->open_bi());
    co_await rt::sleep_for(200ms);
    EXPECT_FALSE(third.is_finished());
    // The server ends one stream completely: the limit moves on and the third open goes through.
    auto acc = co_await p.server->accept_bi();
    QUIC_REQUIRE(acc);
    QUIC_REQUIRE(co_await read_to_end(*acc->recv));
    QUIC_REQUIRE(co_await acc->send->finish());
    QUIC_REQUIRE(co_await read_to_end(*open[0].recv));
    auto t = co_await rt::select_timeout(60s, third.join());
    QUIC_REQUIRE(t && *t);
    EXPECT_TRUE(**t);
  }());
}

TEST_F(QuicLoopback, DatagramsOfFecSizeArriveIntact) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    const auto max = p.client->max_datagram_size();
    QUIC_REQUIRE(max);
    EXPECT_GE(*max, 1053u);
    EXPECT_LT(*max, 1200u);
    auto too_big = co_await p.client->send_datagram(Bytes(*max + 1, 0));
    EXPECT_FALSE(too_big);
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) QUIC_REQUIRE(co_await p.client->send_datagram(pattern_bytes(1053, uint64_t(i))));
    std::set<int> seen;
    for (int i = 0; i < kCount; ++i) {
      auto d = co_await rt::select_timeout(2s, p.server->recv_datagram());
      if (!d) break;
      QUIC_REQUIRE(*d);
      QUIC_REQUIRE((*d)->size() == 1053u);
      bool matched = false;
      for (int k = 0; k < kCount && !matched; ++k)
        if (**d == pattern_bytes(1053, uint64_t(k))) matched = seen.insert(k).second;
      EXPECT_TRUE(matched);
    }
    // Loopback with large socket buffers loses nothing.
    EXPECT_EQ(seen.size(), size_t(kCount));
  }());
}

TEST_F(QuicLoopback, CloseCarriesTheLargestCodeAndTheReasonToThePeer) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    QuicPeerConn server(p.server, PathResources{p.server_ep, p.server_ep->socket(), std::nullopt, nullptr});
    // Two tasks wait for the close.
    auto w1 = rt::spawn(ex, server.closed());
    auto w2 = rt::spawn(ex, server.closed());
    auto pending_accept = rt::spawn(ex, server.accept_bi());
    QuicPeerConn client(p.client, PathResources{});
    EXPECT_FALSE(server.is_closed());
    client.close(4294967295u, "SAS not confirmed \xe2\x9c\x97");
    client.close(1, "again");  // no further effect
    QUIC_REQUIRE(co_await rt::select_timeout(5s, w1.join()));
    QUIC_REQUIRE(co_await rt::select_timeout(5s, w2.join()));
    EXPECT_TRUE(server.is_closed());
    const auto info = p.server->close_info();
    QUIC_REQUIRE(info);
    EXPECT_EQ(info->origin, QuicCloseInfo::Origin::Peer);
    EXPECT_TRUE(info->application);
    EXPECT_EQ(info->code, 4294967295u);
    EXPECT_EQ(info->reason, "SAS not confirmed \xe2\x9c\x97");
    EXPECT_EQ(p.server->error()->text, "connection closed by peer (code 4294967295): SAS not confirmed \xe2\x9c\x97");
    auto acc = co_await pending_accept.join();
    QUIC_REQUIRE(acc);
    EXPECT_FALSE(*acc);
    // The closing side fails its own operations with its own text.
    auto open = co_await client.open_bi();
    QUIC_REQUIRE(!open);
    EXPECT_EQ(open.error().text, "connection closed locally");
    EXPECT_EQ(p.client->close_info()->code, 4294967295u);
  }());
}

TEST_F(QuicLoopback, DroppingTheLastHandleClosesWithCodeZero) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  p.client.reset();
  run([&]() -> rt::Task<void> { co_await p.server->closed(); }(), 5s);
  const auto info = p.server->close_info();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->application);
  EXPECT_EQ(info->code, 0u);
}

TEST_F(QuicLoopback, IdleTimeoutClosesBothSidesUnlessKeepAlivesFlow) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    bool closes;
  } cases[] = {{"silent", 0ms, true}, {"keep-alive", 100ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten keep-alives to an idle time-out: one sent late does not end the connection. The silent
    // one is waited for until it ends; the kept one is watched for three idle time-outs.
    QuicTransportConfig tc;
    tc.idle_timeout = 1s;
    tc.keep_alive_interval = c.keep_alive;
    QuicPair p = connect(tc, tc);
    ASSERT_TRUE(p.client && p.server);
    run([&]() -> rt::Task<void> {
      const bool both = co_await rt::select_timeout(c.closes ? 60s : 3s, [&]() -> rt::Task<void> {
        co_await p.client->closed();
        co_await p.server->closed();
      }());
      EXPECT_EQ(both, c.closes);
    }());
    for (auto* conn : {&p.client, &p.server}) {
      EXPECT_EQ((*conn)->is_closed(), c.closes);
      if (!c.closes) continue;
      EXPECT_EQ((*conn)->error()->text, "connection timed out (idle)");
      EXPECT_EQ((*conn)->close_info()->origin, QuicCloseInfo::Origin::IdleTimeout);
    }
  }
}

TEST_F(QuicLoopback, OneServerEndpointCarriesSeveralConnections) {
  auto server_ep = loopback_endpoint(server_config());
  std::vector<std::shared_ptr<QuicEndpoint>> client_eps{loopback_endpoint(), loopback_endpoint()};
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Two connections from each client endpoint, all to the same server socket.
    std::vector<std::shared_ptr<QuicConnection>> clients;
    for (auto& ep : client_eps)
      for (int i = 0; i < 2; ++i) {
        auto c = co_await ep->dial(client_config(), server_ep->local_endpoint(), "vorna");
        QUIC_REQUIRE(c);
        clients.push_back(*c);
      }
    // The server echoes each connection's stream; it keeps its connections until the clients
    // have read everything (dropping one closes it at once).
    std::vector<std::shared_ptr<QuicConnection>> served;
    auto echo = rt::spawn(ex, [](std::shared_ptr<QuicEndpoint> ep, size_t n,
                                 std::vector<std::shared_ptr<QuicConnection>>& served) -> rt::Task<Result<void>> {
      auto ex = co_await asio::this_coro::executor;
      std::vector<rt::JoinHandle<Result<void>>> jobs;
      for (size_t i = 0; i < n; ++i) {
        auto c = co_await ep->accept();
        if (!c) co_return fail("no connection");
        served.push_back(c);
        jobs.push_back(rt::spawn(ex, [](std::shared_ptr<QuicConnection> c) -> rt::Task<Result<void>> {
          VORNA_CO_TRY_ASSIGN(auto bi, co_await c->accept_bi());
          VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*bi.recv));
          co_return co_await send_all(*bi.send, got);
        }(c)));
      }
      for (auto& j : jobs) {
        auto r = co_await j.join();
        if (!r) co_return tl::unexpected<Error>(r.error());
        VORNA_CO_CHECK(*r);
      }
      co_return Result<void>{};
    }(server_ep, clients.size(), served));
    std::vector<rt::JoinHandle<Result<Bytes>>> asks;
    for (size_t i = 0; i < clients.size(); ++i)
      asks.push_back(rt::spawn(ex, [](std::shared_ptr<QuicConnection> c, Bytes msg) -> rt::Task<Result<Bytes>> {
        VORNA_CO_TRY_ASSIGN(auto bi, co_await c->open_bi());
        VORNA_CO_CHECK(co_await send_all(*bi.send, msg));
        co_return co_await read_to_end(*bi.recv);
      }(clients[i], pattern_bytes(100000 + i, i))));
    for (size_t i = 0; i < asks.size(); ++i) {
      auto r = co_await asks[i].join();
      QUIC_REQUIRE(r);
      if (!*r) ADD_FAILURE() << "connection " << i << ": " << r->error().text;
      QUIC_REQUIRE(*r);
      EXPECT_EQ(**r, pattern_bytes(100000 + i, i)) << "connection " << i;
    }
    auto e = co_await echo.join();
    QUIC_REQUIRE(e);
    EXPECT_TRUE(*e) << e->error().text;
    EXPECT_EQ(server_ep->connection_count(), clients.size());
  }());
}

TEST_F(QuicLoopback, DatagramsOfConnectionsFromOneSourceReachOnlyTheirOwn) {
  // Two connections from one client socket move bytes to one server socket at the same time,
  // so their datagrams arrive interleaved in the server's receive batches. A server
  // connection never takes in more datagrams than its own client sent: none of the other's.
  auto server_ep = loopback_endpoint(server_config());
  auto client_ep = loopback_endpoint();
  constexpr size_t kBytes = 3 << 20;
  run([&]() -> rt::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<QuicConnection>> clients, served;
    for (int i = 0; i < 2; ++i) {
      auto c = co_await client_ep->dial(client_config(), server_ep->local_endpoint(), "vorna");
      QUIC_REQUIRE(c);
      clients.push_back(*c);
      auto s = co_await server_ep->accept();
      QUIC_REQUIRE(s);
      served.push_back(s);
    }
    std::vector<rt::JoinHandle<Result<void>>> sends;
    for (size_t i = 0; i < clients.size(); ++i)
      sends.push_back(rt::spawn(ex, [](std::shared_ptr<QuicConnection> c, Bytes msg) -> rt::Task<Result<void>> {
        VORNA_CO_TRY_ASSIGN(auto bi, co_await c->open_bi());
        co_return co_await send_all(*bi.send, msg);
      }(clients[i], pattern_bytes(kBytes, 11 + i))));
    for (size_t i = 0; i < served.size(); ++i) {
      auto bi = co_await served[i]->accept_bi();
      QUIC_REQUIRE(bi);
      auto got = co_await read_to_end(*bi->recv);
      QUIC_REQUIRE(got);
      // Which client a server connection belongs to shows in the bytes it carried.
      const size_t from = *got == pattern_bytes(kBytes, 11) ? 0 : 1;
      EXPECT_EQ(*got, pattern_bytes(kBytes, 11 + from)) << "connection " << i;
      // Taken before the client's count, which can only grow meanwhile.
      const uint64_t received = served[i]->stats().packets_received;
      EXPECT_LE(received, clients[from]->stats().packets_sent) << "connection " << i;
      EXPECT_GT(received, kBytes / 1500) << "connection " << i;
    }
    for (auto& h : sends) {
      auto r = co_await h.join();
      QUIC_REQUIRE(r);
      EXPECT_TRUE(*r) << r->error().text;
    }
  }());
}

TEST_F(QuicLoopback, AcceptingNeedsAServerConfiguration) {
  auto ep = loopback_endpoint();  // dial only
  auto client_ep = loopback_endpoint();
  QuicTransportConfig impatient;
  impatient.idle_timeout = 300ms;
  impatient.initial_rtt = 10ms;
  impatient.keep_alive_interval = 100ms;
  run([&]() -> rt::Task<void> {
    // Nobody answers a dial-only endpoint: the client's handshake runs into its idle time-out.
    auto refused = co_await client_ep->dial(client_config(impatient), ep->local_endpoint(), "vorna");
    QUIC_REQUIRE(!refused);
    EXPECT_EQ(refused.error().text, "connection timed out (idle)");
    EXPECT_EQ(ep->connection_count(), 0u);

    ep->set_server_config(server_config());
    auto ex = co_await asio::this_coro::executor;
    auto accepted = rt::spawn(ex, ep->accept());
    // This one must outlive the late dial below: no short idle time-out for it.
    auto c = co_await client_ep->dial(client_config(), ep->local_endpoint(), "vorna");
    QUIC_REQUIRE(c);
    auto s = co_await accepted.join();
    QUIC_REQUIRE(s && *s);
    EXPECT_EQ(ep->connection_count(), 1u);

    // A closed endpoint hands out no more connections and waiting accepts end.
    auto waiting = rt::spawn(ex, ep->accept());
    co_await rt::sleep_for(20ms);
    ep->close();
    auto none = co_await waiting.join();
    QUIC_REQUIRE(none);
    EXPECT_EQ(*none, nullptr);
    auto late = co_await client_ep->dial(client_config(impatient), ep->local_endpoint(), "vorna");
    EXPECT_FALSE(late);
    // The connection accepted before goes on.
    EXPECT_FALSE((*s)->is_closed());
  }());
}

TEST_F(QuicLoopback, DualStackSocketDialsAnIpv4Peer) {
  auto server_ep = loopback_endpoint(server_config());
  auto any = udp_socket_any(rt_.executor(), 0);
  ASSERT_TRUE(any);
  auto client_ep = quic_endpoint_on(std::move(*any), std::nullopt);
  ASSERT_TRUE(client_ep);
  EXPECT_TRUE((*client_ep)->local_endpoint().address().is_v6());
  QuicPair p = run_value(connect_task(QuicPair{server_ep, *client_ep, nullptr, nullptr}, client_config()));
  ASSERT_TRUE(p.client && p.server);
  run(exchange(p.client, p.server, 1, 300000));
}

// A datagram link that is no UDP socket, shaped like the ICE link: it reports 127.0.0.1:0 and
// delivers everything as coming from 198.18.0.1:9, one datagram per send.
class MemoryLink final : public DatagramSocket {
 public:
  static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> pair() {
    auto [ab_tx, ab_rx] = rt::channel<Bytes>(4096);
    auto [ba_tx, ba_rx] = rt::channel<Bytes>(4096);
    return {std::make_shared<MemoryLink>(ab_tx, ba_rx), std::make_shared<MemoryLink>(ba_tx, ab_rx)};
  }
  MemoryLink(rt::Sender<Bytes> tx, rt::Receiver<Bytes> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}

  rt::Task<Result<void>> send(const Transmit& t) override {
    if (t.segments() != 1) co_return fail("memory link: one datagram per send");
    if (hold) {
      ++held;
      (void)co_await gate.acquire();  // until the gate closes
    }
    ++sends;
    bool lost = false;
    {
      std::lock_guard lk(dark_m_);
      lost = dark_;
      if (lost) {
        ++dropped;
        dropped_bytes += t.contents.size();
      } else {
        ++passed;
      }
    }
    if (lost) co_return Result<void>{};
    Bytes copy(t.contents.begin(), t.contents.end());
    const bool sent = co_await tx_.send(std::move(copy));
    if (!sent) co_return fail("memory link closed");
    co_return Result<void>{};
  }
  rt::Task<Result<size_t>> recv(std::span<RecvSlot> slots) override {
    // The endpoint reads again only once it has handled everything it took.
    settled = taken.load();
    auto d = co_await rx_.recv();
    if (!d) co_return fail("memory link closed");
    ++taken;
    if (rx_hold) {
      // Also the datagram a receive already waiting took when the hold began.
      in_hand = true;
      (void)co_await rx_gate.acquire();  // until the gate closes
      in_hand = false;
    }
    put(slots[0], *d);
    co_return size_t{1};
  }
  // What is already waiting, one datagram a slot (as the packet socket of a datagram link).
  size_t try_recv(std::span<RecvSlot> slots) override {
    if (rx_hold) return 0;
    size_t n = 0;
    for (; n < slots.size(); ++n) {
      auto d = rx_.try_recv();
      if (!d) break;
      ++taken;
      put(slots[n], *d);
    }
    return n;
  }
  size_t waiting() const { return rx_.size() + (in_hand ? 1 : 0); }
  Result<udp::endpoint> local_endpoint() const override {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  }
  std::atomic<uint64_t> sends{0};
  // While hold is set, sends wait for the gate to close.
  std::atomic<bool> hold{false};
  std::atomic<uint64_t> held{0};
  rt::Semaphore gate{0};
  // While dark, sends are lost; once set_dark(true) returns, passed no longer grows.
  void set_dark(bool on) {
    std::lock_guard lk(dark_m_);
    dark_ = on;
  }
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> dropped_bytes{0};
  std::atomic<uint64_t> passed{0};  // sends put on the link
  // Datagrams the receiving side took, and of them those it had handled when it last asked for
  // more: settled equals the peer's passed once nothing sent is still on its way.
  std::atomic<uint64_t> taken{0};
  std::atomic<uint64_t> settled{0};
  // While rx_hold is set, the receiving side takes nothing new.
  std::atomic<bool> rx_hold{false};
  std::atomic<bool> in_hand{false};
  rt::Semaphore rx_gate{0};

 private:
  static void put(RecvSlot& slot, const Bytes& d) {
    std::copy(d.begin(), d.end(), slot.buffer.begin());
    slot.len = slot.stride = d.size();
    slot.source = udp::endpoint(asio::ip::make_address("198.18.0.1"), 9);
  }
  rt::Sender<Bytes> tx_;
  rt::Receiver<Bytes> rx_;
  std::mutex dark_m_;
  bool dark_ = false;
};

const udp::endpoint kMemoryPeer(asio::ip::make_address("198.18.0.1"), 9);

class QuicMemoryLink : public QuicLoopback {
 protected:
  // A connection from link b (client) to link a (server).
  QuicPair connect_over(const std::shared_ptr<MemoryLink>& a, const std::shared_ptr<MemoryLink>& b,
                        QuicTransportConfig tc = {}) {
    auto server_ep = QuicEndpoint::create(rt_.executor(), a, {}, server_config(tc));
    auto client_ep = QuicEndpoint::create(rt_.executor(), b);
    if (!server_ep || !client_ep) return {};
    QuicPair p{*server_ep, *client_ep, nullptr, nullptr};
    run([&]() -> rt::Task<void> {
      auto accepted = rt::spawn(co_await asio::this_coro::executor, p.server_ep->accept());
      auto c = co_await p.client_ep->dial(client_config(tc), kMemoryPeer, "vorna");
      QUIC_REQUIRE(c);
      p.client = *c;
      auto s = co_await accepted.join();
      QUIC_REQUIRE(s && *s);
      p.server = *s;
      QUIC_REQUIRE(co_await p.server->established());
    }());
    return p;
  }
};

TEST_F(QuicMemoryLink, ConnectionRunsOverADatagramLinkThatIsNoSocket) {
  auto [a, b] = MemoryLink::pair();
  QuicPair p = connect_over(a, b);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->remote_address(), kMemoryPeer);
  run(exchange(p.client, p.server, 2, 1 << 20));
  run([&]() -> rt::Task<void> {
    QUIC_REQUIRE(co_await p.server->send_datagram(pattern_bytes(1053, 3)));
    auto d = co_await p.client->recv_datagram();
    QUIC_REQUIRE(d);
    EXPECT_EQ(*d, pattern_bytes(1053, 3));
  }());
  EXPECT_GT(b->sends.load(), 100u);
}

TEST_F(QuicMemoryLink, ABurstAlreadyWaitingIsAnsweredPerRunNotPerFillOfTheSlots) {
  // The socket fills one receive slot a datagram. 512 packets wait when the receiver looks
  // again: it takes them in runs as it does from a socket that coalesces datagrams, and answers
  // each run, not every fill of its slots. One-byte datagrams go one a packet of some forty
  // bytes, so the burst fits in the congestion window.
  constexpr uint64_t kBurst = 512;
  auto [a, b] = MemoryLink::pair();
  QuicPair p = connect_over(a, b);
  ASSERT_TRUE(p.client && p.server);
  for (int i = 0; i < 8 && p.client->stats().congestion_window < kBurst * 64; ++i) {
    run(exchange(p.client, p.server, 1, 1 << 20));
    ASSERT_TRUE(testsupport::eventually([&] { return p.client->stats().bytes_in_flight == 0; }));
  }
  ASSERT_GE(p.client->stats().congestion_window, kBurst * 64);
  a->rx_hold = true;
  const uint64_t datagrams_before = p.client->stats().datagrams_sent;
  run([&]() -> rt::Task<void> {
    for (uint64_t i = 0; i < kBurst; ++i) QUIC_REQUIRE(co_await p.client->send_datagram(pattern_bytes(1, i)));
  }());
  // Everything is on the link before the server takes any of it.
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto st = p.client->stats();
    return st.datagrams_sent - datagrams_before >= kBurst && b->sends.load() == st.transmits;
  }));
  const size_t waiting = a->waiting();
  ASSERT_GE(waiting, kBurst);
  const uint64_t server_before = p.server->stats().packets_sent;
  a->rx_hold = false;
  a->rx_gate.close();
  // Once every packet of the burst is acknowledged, what the server sent are its answers.
  ASSERT_TRUE(testsupport::eventually([&] { return p.client->stats().bytes_in_flight == 0; }));
  const uint64_t answers = p.server->stats().packets_sent - server_before;
  EXPECT_GE(answers, 1u);
  // One answer a run of up to 128: four. The connection's own timer may answer while a run is
  // read, and the client may probe before an answer reaches it, so the bound is half of what an
  // answer every fill of 16 slots gives (32).
  EXPECT_LE(answers, waiting / 32) << waiting << " datagrams were waiting";
}

TEST_F(QuicMemoryLink, DatagramsResumeAfterAWholeWindowOfThemIsLost) {
  // Datagram-only packets arm no probe timer of the library's. The link goes dark (the
  // datagrams, or the acknowledgements of them) until everything in flight is lost, the sender's
  // window has no room left and one of its probes is lost too, then comes back: the sender must
  // go on probing, or nothing it has queued is ever sent.
  constexpr uint32_t kCount = 3000;
  constexpr size_t kSize = 1000;
  struct Case {
    const char* name;
    bool acks;  // the acknowledgements are lost, not the datagrams
    const char* cc;
  } cases[] = {{"datagrams lost, cubic", false, "cubic"},
               {"acknowledgements lost, cubic", true, "cubic"},
               {"datagrams lost, bbr", false, "bbr"},
               {"acknowledgements lost, bbr", true, "bbr"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = MemoryLink::pair();
    QuicTransportConfig tc;
    tc.congestion = cc_choice_from_value(c.cc);
    QuicPair p = connect_over(a, b, tc);
    ASSERT_TRUE(p.client && p.server);
    MemoryLink& lossy = c.acks ? *a : *b;
    std::atomic<uint32_t> distinct{0};
    std::atomic<bool> last_seen{false};
    auto reader = rt::spawn(rt_.executor(), [](std::shared_ptr<QuicConnection> s, std::atomic<uint32_t>& distinct,
                                               std::atomic<bool>& last_seen) -> rt::Task<void> {
      std::vector<bool> seen(kCount);
      for (;;) {
        auto d = co_await s->recv_datagram();
        if (!d) co_return;
        uint32_t i = 0;
        if (d->size() != kSize) continue;
        std::memcpy(&i, d->data(), sizeof i);
        if (i >= kCount || seen[i]) continue;
        seen[i] = true;
        ++distinct;
        if (i + 1 == kCount) last_seen = true;
      }
    }(p.server, distinct, last_seen));
    auto sender = rt::spawn(rt_.executor(), [](std::shared_ptr<QuicConnection> c) -> rt::Task<Result<void>> {
      Bytes d(kSize);
      for (uint32_t i = 0; i < kCount; ++i) {
        std::fill(d.begin(), d.end(), uint8_t(i));
        std::memcpy(d.data(), &i, sizeof i);
        VORNA_CO_CHECK(co_await c->send_datagram(d));
      }
      co_return Result<void>{};
    }(p.client));
    ASSERT_TRUE(testsupport::eventually([&] { return distinct.load() >= 200; }));
    lossy.set_dark(true);
    // Nothing in flight gets an acknowledgement through any more: every byte of it went out
    // into the dark, or every acknowledgement already on the link has reached the sender.
    ASSERT_TRUE(testsupport::eventually([&] {
      return c.acks ? a->passed.load() == b->settled.load()
                    : p.client->stats().bytes_in_flight <= b->dropped_bytes.load();
    })) << p.client->stats().bytes_in_flight << " in flight, " << b->dropped_bytes.load() << " bytes dropped";
    // The sender, datagrams still queued, sends a packet without one: its window has no room,
    // and this is its probe.
    QuicConnStats at_probe = p.client->stats();
    ASSERT_TRUE(testsupport::eventually([&] {
      const QuicConnStats st = p.client->stats();
      if (st.datagrams_sent != at_probe.datagrams_sent) {
        at_probe = st;
        return false;
      }
      return st.packets_sent > at_probe.packets_sent;
    })) << p.client->stats().bytes_in_flight << " in flight, window " << p.client->stats().congestion_window;
    EXPECT_LT(at_probe.datagrams_sent, kCount);
    // The probe is lost as well (or what answers it).
    const uint64_t dropped_at_probe = lossy.dropped.load();
    ASSERT_TRUE(testsupport::eventually([&] { return lossy.dropped.load() > dropped_at_probe; }));
    lossy.set_dark(false);
    // The queue drains to its end: the last datagram was queued far behind the dark.
    const uint32_t at_dark_end = distinct.load();
    EXPECT_TRUE(testsupport::eventually([&] { return last_seen.load(); }))
        << distinct.load() << " of " << kCount << " datagrams arrived, " << at_dark_end << " before the link came back";
    auto sent = run_value(sender.join());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(*sent) << sent->error().text;
    p.client->close(0, "");
    p.server->close(0, "");
    reader.abort();
  }
}

TEST_F(QuicMemoryLink, UrgentDatagramsGoAheadOfTheQueuedOnes) {
  // While the link takes nothing, ordinary datagrams queue up; urgent ones queued after them
  // leave first, in their own order, and the ordinary ones follow in theirs.
  constexpr uint8_t kOrdinary = 200, kUrgent = 5;
  auto [a, b] = MemoryLink::pair();
  QuicPair p = connect_over(a, b);
  ASSERT_TRUE(p.client && p.server);
  b->hold = true;
  run([&]() -> rt::Task<void> {
    for (uint8_t i = 0; i < kOrdinary; ++i) QUIC_REQUIRE(co_await p.client->send_datagram(Bytes(1000, i)));
  }());
  ASSERT_TRUE(testsupport::eventually([&] { return b->held.load() > 0; }));
  run([&]() -> rt::Task<void> {
    for (uint8_t i = 0; i < kUrgent; ++i) QUIC_REQUIRE(co_await p.client->send_datagram_urgent(Bytes(900, i)));
  }());
  b->hold = false;
  b->gate.close();
  std::vector<std::pair<size_t, uint8_t>> order;  // (size, value)
  run([&]() -> rt::Task<void> {
    while (order.size() < size_t(kOrdinary) + kUrgent) {
      auto d = co_await p.server->recv_datagram();
      QUIC_REQUIRE(d);
      order.emplace_back(d->size(), d->front());
    }
  }());
  // Only the packets already written when the urgent ones were queued go ahead of them (a run
  // already built still goes out); the connection hands its packets to the link in the order it
  // wrote them, so the urgent ones arrive together and in their order, well ahead of the queue,
  // and the ordinary ones in theirs.
  std::vector<size_t> urgent_at;
  std::vector<uint8_t> urgent, ordinary;
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].first == 900) {
      urgent_at.push_back(i);
      urgent.push_back(order[i].second);
    } else {
      ordinary.push_back(order[i].second);
    }
  }
  EXPECT_EQ(urgent, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  ASSERT_FALSE(urgent_at.empty());
  EXPECT_EQ(urgent_at.back() - urgent_at.front() + 1, urgent_at.size()) << "ordinary datagrams went between the urgent ones";
  EXPECT_LT(urgent_at.back(), size_t(kOrdinary) / 2) << "the urgent datagrams waited behind the queue";
  std::vector<uint8_t> every(kOrdinary);
  for (size_t i = 0; i < every.size(); ++i) every[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(ordinary, every);
}

TEST_F(QuicMemoryLink, ALocalCloseCountsAsClosedOnceItsNoticeIsOnTheLink) {
  // A caller that ends the process once closed() completes must not lose the peer's notice.
  auto [a, b] = MemoryLink::pair();
  QuicPair p = connect_over(a, b);
  ASSERT_TRUE(p.client && p.server);
  b->hold = true;
  p.client->close(7, "bye");
  EXPECT_TRUE(p.client->is_closed());
  std::atomic<bool> done{false};
  auto waiter = rt::spawn(rt_.executor(), [](auto conn, std::atomic<bool>& flag) -> rt::Task<void> {
    co_await conn->closed();
    flag = true;
  }(p.client, done));
  ASSERT_TRUE(testsupport::eventually([&] { return b->held.load() > 0; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  b->gate.close();
  ASSERT_TRUE(testsupport::eventually([&] { return done.load(); }));
  run([&]() -> rt::Task<void> { co_await p.server->closed(); }());
  const auto info = p.server->close_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->origin, QuicCloseInfo::Origin::Peer);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "bye");
}

TEST_F(QuicMemoryLink, ManyStreamsTogetherBufferNoMoreThanTheConnectionsBacklogLimit) {
  // While the path takes nothing, 32 writers together get no more than the connection's limit of
  // unsent bytes (not one backlog per stream); once it moves, every writer finishes intact.
  constexpr size_t kStreams = 32;
  constexpr size_t kEach = 2 << 20;
  constexpr uint64_t kConnectionLimit = 4 << 20;
  auto [a, b] = MemoryLink::pair();
  QuicPair p = connect_over(a, b);
  ASSERT_TRUE(p.client && p.server);
  b->hold = true;
  std::atomic<uint64_t> accepted{0};
  std::atomic<size_t> returned{0};
  std::vector<rt::JoinHandle<Result<void>>> writers;
  for (size_t i = 0; i < kStreams; ++i) {
    auto bi = run_value([](std::shared_ptr<QuicConnection> c) -> rt::Task<Result<BiStream>> {
      co_return co_await c->open_bi();
    }(p.client));
    ASSERT_TRUE(bi) << bi.error().text;
    writers.push_back(rt::spawn(rt_.executor(), [](BiStream bi, uint64_t seed, std::atomic<uint64_t>& accepted,
                                                   std::atomic<size_t>& returned) -> rt::Task<Result<void>> {
      const Bytes data = pattern_bytes(kEach, seed);
      VORNA_CO_TRY_ASSIGN(size_t n, co_await bi.send->write_some(data));
      accepted += n;
      ++returned;
      VORNA_CO_CHECK(co_await rt::write_all(*bi.send, std::span<const uint8_t>(data).subspan(n)));
      co_return co_await bi.send->finish();
    }(std::move(*bi), i, accepted, returned)));
  }
  // Every writer got bytes or waited for the backlog (a writer that already got some may wait
  // too, so this can hold a little early; it can never hold while 32 backlogs were taken).
  ASSERT_TRUE(testsupport::eventually([&] { return returned.load() + p.client->stats().backlog_waits >= kStreams; }));
  const auto st = p.client->stats();
  EXPECT_LE(st.send_unsent, kConnectionLimit);
  EXPECT_LE(accepted.load(), kConnectionLimit + 64 * 1500);
  EXPECT_GE(accepted.load(), kConnectionLimit / 2);
  EXPECT_GT(st.backlog_waits, 0u);

  b->hold = false;
  b->gate.close();
  run([](std::shared_ptr<QuicConnection> server) -> rt::Task<void> {
    for (size_t i = 0; i < kStreams; ++i) {
      auto bi = co_await server->accept_bi();
      QUIC_REQUIRE(bi);
      auto got = co_await read_to_end(*bi->recv);
      QUIC_REQUIRE(got);
      EXPECT_EQ(*got, pattern_bytes(kEach, i)) << "stream " << i;
    }
  }(p.server));
  for (auto& w : writers) {
    auto r = run_value(w.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << r->error().text;
  }
  EXPECT_EQ(p.client->stats().send_unsent, 0u);
}

TEST_F(QuicLoopback, SegmentationOffloadOnAndOffBothCarryTheData) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    QuicTransportConfig tc;
    tc.segmentation_offload = offload;
    QuicPair p = connect(tc, tc);
    ASSERT_TRUE(p.client && p.server);
    run(exchange(p.client, p.server, 1, 3 << 20));
    auto* sock = dynamic_cast<UdpSocket*>(p.client_ep->socket().get());
    ASSERT_NE(sock, nullptr);
    // Without offload every transmit is one packet; with it, fewer transmits than packets.
    const auto st = p.client->stats();
    if (!offload) {
      EXPECT_EQ(sock->offload_batches(), 0u);
      EXPECT_EQ(st.transmits, st.packets_sent);
    } else if (gso_supported()) {
      EXPECT_GT(sock->offload_batches(), 0u);
      EXPECT_LT(st.transmits, st.packets_sent);
    }
  }
}

TEST_F(QuicLoopback, KeyUpdatesKeepTheStreamIntact) {
  // The client updates its keys every 300 packets; the server follows each update.
  QuicTransportConfig tc;
  tc.key_update_interval = 300;
  QuicPair p = connect({}, tc);
  ASSERT_TRUE(p.client && p.server);
  run(exchange(p.client, p.server, 1, 4 << 20));
  EXPECT_GE(p.client->stats().key_updates, 2u);
  EXPECT_EQ(p.server->stats().key_updates, 0u);
}

TEST_F(QuicLoopback, EveryInitialCipherSuiteProtectsAConnection) {
  struct Case {
    const char* name;
    uint16_t suite;
  } cases[] = {{"aes128", tls::suite::kAes128GcmSha256},
               {"aes256", tls::suite::kAes256GcmSha384},
               {"chacha20", tls::suite::kChacha20Poly1305Sha256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuicPair p;
    auto sc = server_config();
    // The server picks its own first choice; AES-128-GCM stays offered for the Initial packets.
    sc.crypto.cipher_suites = {c.suite};
    if (c.suite != tls::suite::kAes128GcmSha256) sc.crypto.cipher_suites.push_back(tls::suite::kAes128GcmSha256);
    sc.crypto.server_preference = true;
    p.server_ep = loopback_endpoint(std::move(sc));
    p.client_ep = loopback_endpoint();
    auto cc = client_config();
    cc.crypto.cipher_suites = {tls::suite::kAes128GcmSha256, tls::suite::kAes256GcmSha384,
                               tls::suite::kChacha20Poly1305Sha256};
    p = run_value(connect_task(std::move(p), cc));
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ(p.client->session_info()->cipher_suite, c.suite);
    run(exchange(p.client, p.server, 2, 200000));
  }
}

TEST_F(QuicLoopback, OpenBiOnAnySlotOpensAnOrdinaryStreamAtIndexZero) {
  QuicPair p = connect();
  ASSERT_TRUE(p.client && p.server);
  QuicPeerConn client(p.client, PathResources{p.client_ep, nullptr, std::nullopt, nullptr});
  QuicPeerConn server(p.server, PathResources{p.server_ep, nullptr, std::nullopt, nullptr});
  run([&]() -> rt::Task<void> {
    auto s = co_await client.open_bi_on(7);
    QUIC_REQUIRE(s);
    EXPECT_EQ(s->slot, 0u);
    QUIC_REQUIRE(co_await send_all(*s->send, bytes_of("slot")));
    auto acc = co_await server.accept_bi();
    QUIC_REQUIRE(acc);
    auto got = co_await read_to_end(*acc->recv);
    QUIC_REQUIRE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), "slot");
  }());
  EXPECT_TRUE(client.link_stats().empty());
  EXPECT_EQ(client.lane_count(), 1u);
}

TEST_F(QuicLoopback, PathMtuDiscoveryStaysUnderTheCeiling) {
  struct Case {
    uint16_t ceiling;
    size_t low, high;
  } cases[] = {{1452, 1201, 1452}, {1300, 1201, 1300}, {1200, 1200, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ceiling);
    QuicTransportConfig tc;
    tc.mtu_discovery = true;
    tc.mtu_ceiling = c.ceiling;
    QuicPair p = connect(tc, tc);
    ASSERT_TRUE(p.client && p.server);
    run(exchange(p.client, p.server, 1, 1 << 20));
    // The probes take their round trips: wait until the path has grown past the floor.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (p.client->stats().max_udp_payload < c.low && std::chrono::steady_clock::now() < until)
      run([]() -> rt::Task<void> { co_await rt::sleep_for(20ms); }());
    const size_t mtu = p.client->stats().max_udp_payload;
    EXPECT_GE(mtu, c.low);
    EXPECT_LE(mtu, c.high);
  }
}

}  // namespace
}  // namespace vorna::transport::quic_test
