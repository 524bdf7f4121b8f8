// Bonded QUIC connections over real QUIC subflows between in-process endpoints on 127.0.0.1:
// the dialling side's round robin and byte counting (checked against the subflow each stream
// really arrives on), the listening side's control stream and merged queues, admission of
// further subflows, the weakest key exchange, and closing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quic_support.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transport/quic/bonded_peer_conn.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::quic_test {
namespace {

// How a test subflow is made: the hybrid post-quantum exchange, a classical one (the dialler
// offers x25519 only), or a connection whose handshake never ends (its peer never answers).
enum class Kx { Pq, Classical, Pending };

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text;
}

PathResources path_of(const std::shared_ptr<QuicEndpoint>& ep) {
  return PathResources{ep, ep->socket(), std::nullopt, nullptr};
}

// Subflow i joins clients[i] (each on an endpoint of its own) to servers[i] (all on one
// server endpoint); servers[i] is null for a pending subflow.
struct Subflows {
  std::shared_ptr<QuicEndpoint> server_ep;
  std::vector<std::shared_ptr<QuicEndpoint>> client_eps;
  std::vector<std::shared_ptr<QuicConnection>> clients, servers;

  std::vector<PathResources> client_paths() const {
    std::vector<PathResources> out;
    for (const auto& ep : client_eps) out.push_back(path_of(ep));
    return out;
  }
  std::vector<PathResources> server_paths() const {
    std::vector<PathResources> out;
    for (size_t i = 0; i < servers.size(); ++i) out.push_back(path_of(server_ep));
    return out;
  }
};

class BondedLoopback : public QuicLoopback {
 protected:
  BondedLoopback() {
    silent_.open(udp::v4());
    silent_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  static QuicClientConfig config_for(Kx kx) {
    QuicClientConfig cc = client_config();
    if (kx == Kx::Classical) {
      cc.crypto.groups = {tls::group::kX25519};
      cc.crypto.key_share_groups.reset();
    }
    return cc;
  }

  void add(Subflows& s, Kx kx) {
    auto ep = loopback_endpoint();
    s.client_eps.push_back(ep);
    if (kx == Kx::Pending) {
      auto c = ep->connect(config_for(Kx::Pq), silent_.local_endpoint(), "vorna");
      ASSERT_TRUE(c) << c.error().text;
      s.clients.push_back(*c);
      s.servers.push_back(nullptr);
      return;
    }
    QuicPair p = run_value(connect_task(QuicPair{s.server_ep, ep, nullptr, nullptr}, config_for(kx)));
    ASSERT_TRUE(p.client && p.server);
    s.clients.push_back(p.client);
    s.servers.push_back(p.server);
  }

  Subflows make(const std::vector<Kx>& kinds) {
    Subflows s;
    s.server_ep = loopback_endpoint(server_config());
    for (Kx k : kinds) add(s, k);
    return s;
  }
  Subflows make(size_t n) { return make(std::vector<Kx>(n, Kx::Pq)); }

  // Subflow i dies: its peer closes it, and the dialling end has heard of it.
  void kill(Subflows& s, size_t i) {
    s.servers[i]->close(0, "gone");
    run([](std::shared_ptr<QuicConnection> c) -> rt::Task<void> { co_await c->closed(); }(s.clients[i]), 5s);
    EXPECT_TRUE(s.clients[i]->is_closed());
  }

  static std::shared_ptr<BondedPeerConn> dialer(const Subflows& s, std::vector<std::string> labels) {
    auto d = bonded_quic_dialer(s.clients, s.client_paths(), std::move(labels));
    EXPECT_TRUE(d) << d.error().text;
    return d ? *d : nullptr;
  }
  std::shared_ptr<BondedPeerConn> listener(const Subflows& s) {
    auto l = bonded_quic_listener(rt_.executor(), s.servers, s.server_paths());
    EXPECT_TRUE(l) << l.error().text;
    return l ? *l : nullptr;
  }

  asio::ip::udp::socket silent_{rt_.executor()};
};

// Opens the next bidirectional stream, sends tag on it and finishes; the slot it went on.
rt::Task<Result<size_t>> send_tagged(PeerConn& conn, std::string tag) {
  VORNA_CO_TRY_ASSIGN(auto s, co_await conn.open_bi_indexed());
  VORNA_CO_CHECK(co_await send_all(*s.send, bytes_of(tag)));
  co_return s.slot;
}

// The next stream the peer opened on this very QUIC connection, read to its end.
rt::Task<Result<std::string>> read_stream_on(QuicConnection& c) {
  VORNA_CO_TRY_ASSIGN(auto bi, co_await rt::with_timeout(5s, c.accept_bi()));
  VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*bi.recv));
  co_return text_of(got);
}

// A stream to the peer over one raw subflow, carrying text.
rt::Task<Result<BiStream>> raw_stream(QuicConnection& c, std::string text) {
  VORNA_CO_TRY_ASSIGN(auto bi, co_await c.open_bi());
  VORNA_CO_CHECK(co_await send_all(*bi.send, bytes_of(text)));
  co_return std::move(bi);
}

rt::Task<Result<std::unique_ptr<PeerSend>>> raw_uni(QuicConnection& c, std::string text) {
  VORNA_CO_TRY_ASSIGN(auto s, co_await c.open_uni());
  VORNA_CO_CHECK(co_await send_all(*s, bytes_of(text)));
  co_return std::move(s);
}

// A datagram from one end of a subflow to the other, sent after everything written before it,
// so that the far end has taken in the streams by the time it arrives.
rt::Task<Result<void>> delivered(QuicConnection& from, QuicConnection& to) {
  VORNA_CO_CHECK(co_await from.send_datagram(bytes_of("marker")));
  VORNA_CO_TRY_ASSIGN(auto d, co_await rt::with_timeout(5s, to.recv_datagram()));
  if (text_of(d) != "marker") co_return fail("unexpected datagram");
  co_return Result<void>{};
}

// "data on 1" on subflow 1, delivered to the listening end before anything else happens.
rt::Task<Result<BiStream>> early_stream(Subflows& s) {
  VORNA_CO_TRY_ASSIGN(auto bi, co_await raw_stream(*s.clients[1], "data on 1"));
  VORNA_CO_CHECK(co_await delivered(*s.clients[1], *s.servers[1]));
  co_return std::move(bi);
}

rt::Task<Result<std::string>> accepted_text(PeerConn& conn) {
  VORNA_CO_TRY_ASSIGN(auto bi, co_await rt::with_timeout(5s, conn.accept_bi()));
  VORNA_CO_TRY_ASSIGN(Bytes got, co_await read_to_end(*bi.recv));
  co_return text_of(got);
}

TEST_F(BondedLoopback, DataStreamsRotateOverTheLiveExtraSubflows) {
  struct Case {
    const char* name;
    size_t subflows;
    std::vector<size_t> dead;   // killed after the control stream
    std::vector<size_t> slots;  // of the data streams that follow
  } cases[] = {
      {"one subflow carries everything", 1, {}, {0, 0, 0}},
      {"all live", 3, {}, {1, 2, 1, 2}},
      {"first extra dead", 3, {1}, {2, 2, 2}},
      {"skipped attempts advance the counter", 4, {1}, {2, 3, 2, 3}},
      {"middle extra dead", 4, {2}, {1, 3, 1, 3}},
      {"every extra dead: back to the control subflow", 3, {1, 2}, {0, 0}},
      {"control dead: the extras carry on", 3, {0}, {1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subflows s = make(c.subflows);
    auto conn = dialer(s, {});
    ASSERT_TRUE(conn);
    run([&]() -> rt::Task<void> {
      auto control = co_await send_tagged(*conn, "control");
      QUIC_REQUIRE(control);
      EXPECT_EQ(*control, 0u);
      auto got = co_await read_stream_on(*s.servers[0]);
      QUIC_REQUIRE(got);
      EXPECT_EQ(*got, "control");
    }());
    for (size_t d : c.dead) kill(s, d);
    run([&]() -> rt::Task<void> {
      for (size_t k = 0; k < c.slots.size(); ++k) {
        const std::string tag = "data " + std::to_string(k);
        auto slot = co_await send_tagged(*conn, tag);
        QUIC_REQUIRE(slot);
        EXPECT_EQ(*slot, c.slots[k]) << "stream " << k;
        // The stream arrives on the subflow the index names.
        auto got = co_await read_stream_on(*s.servers[*slot]);
        QUIC_REQUIRE(got);
        EXPECT_EQ(*got, tag);
      }
    }());
  }
}

TEST_F(BondedLoopback, OpenBiOnPlacesAStreamWithoutTakingTheControlStreamsTurn) {
  Subflows s = make(3);
  auto conn = dialer(s, {});
  ASSERT_TRUE(conn);
  run([&]() -> rt::Task<void> {
    for (size_t slot : {2u, 0u}) {
      auto on = co_await conn->open_bi_on(slot);
      QUIC_REQUIRE(on);
      EXPECT_EQ(on->slot, slot);
      QUIC_REQUIRE(co_await send_all(*on->send, bytes_of("placed")));
      auto got = co_await read_stream_on(*s.servers[slot]);
      QUIC_REQUIRE(got);
      EXPECT_EQ(*got, "placed");
    }
    // The first stream of open_bi is still the control stream, and the rotation starts after.
    for (size_t want : {0u, 1u, 2u}) {
      auto slot = co_await send_tagged(*conn, "next");
      QUIC_REQUIRE(slot);
      EXPECT_EQ(*slot, want);
    }
  }());
  kill(s, 1);
  run([&]() -> rt::Task<void> {
    for (size_t slot : {1u, 3u, 99u}) {
      auto on = co_await conn->open_bi_on(slot);
      EXPECT_EQ(error_text(on), "subflow slot " + std::to_string(slot) + " is not live");
    }
  }());
}

TEST_F(BondedLoopback, WithEverySubflowClosedOpeningFails) {
  Subflows s = make(2);
  auto conn = dialer(s, {"a", "b"});
  ASSERT_TRUE(conn);
  kill(s, 0);
  kill(s, 1);
  run([&]() -> rt::Task<void> {
    // The control stream is tried once on subflow 0 and fails with the connection's own text;
    // it is not tried again.
    auto control = co_await conn->open_bi_indexed();
    EXPECT_EQ(error_text(control), "connection closed by peer (code 0): gone");
    auto data = co_await conn->open_bi();
    EXPECT_EQ(error_text(data), "all bonded QUIC subflows are closed");
    auto uni = co_await conn->open_uni();
    EXPECT_EQ(error_text(uni), "all bonded QUIC subflows are closed");
    auto on = co_await conn->open_bi_on(0);
    EXPECT_EQ(error_text(on), "subflow slot 0 is not live");
  }());
  EXPECT_EQ(conn->lane_count(), 2u);
  EXPECT_EQ(bonded_subflow_count(*conn), 0u);
  EXPECT_EQ(conn->link_stats(), (std::vector<LinkStat>{{"a", 0}, {"b", 0}}));
}

TEST_F(BondedLoopback, LinkCountersCountDataStreamsOnly) {
  struct Case {
    const char* name;
    size_t subflows;
    std::vector<std::string> labels;
    std::vector<LinkStat> expected;
  } cases[] = {
      {"a label per subflow", 3, {"a", "b", "c"}, {{"a", 700}, {"b", 3000}, {"c", 5000}}},
      {"fewer labels than subflows", 3, {"a", "b"}, {{"a", 700}, {"b", 3000}}},
      {"one subflow", 1, {"a"}, {{"a", 8700}}},
      {"no labels", 2, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subflows s = make(c.subflows);
    auto conn = dialer(s, c.labels);
    ASSERT_TRUE(conn);
    run([&]() -> rt::Task<void> {
      auto control = co_await conn->open_bi();
      QUIC_REQUIRE(control);
      QUIC_REQUIRE(co_await send_all(*control->send, pattern_bytes(1000, 1)));
      for (const auto& st : conn->link_stats()) EXPECT_EQ(st.bytes, 0u) << "control stream counted on " << st.label;
      // Data streams on slots 1 and 2 (both slot 0 with one subflow), one placed on slot 0.
      for (size_t n : {3000u, 5000u}) {
        auto d = co_await conn->open_bi();
        QUIC_REQUIRE(d);
        QUIC_REQUIRE(co_await send_all(*d->send, pattern_bytes(n, n)));
      }
      auto on0 = co_await conn->open_bi_on(0);
      QUIC_REQUIRE(on0);
      QUIC_REQUIRE(co_await send_all(*on0->send, pattern_bytes(700, 7)));
      // Send-only streams are never counted.
      auto uni = co_await conn->open_uni();
      QUIC_REQUIRE(uni);
      QUIC_REQUIRE(co_await send_all(**uni, pattern_bytes(400, 4)));
    }());
    EXPECT_EQ(conn->link_stats(), c.expected);
  }
}

TEST_F(BondedLoopback, ListenerHandsOutTheControlStreamBeforeEarlierDataStreams) {
  Subflows s = make(2);
  auto conn = listener(s);
  ASSERT_TRUE(conn);
  run([&]() -> rt::Task<void> {
    // A caller that gives up waiting for the control stream leaves it to the next one.
    auto gave_up = co_await rt::with_timeout(100ms, conn->accept_bi());
    EXPECT_EQ(error_text(gave_up), "timed out");
    // Subflow 1's streams reach the listener before the control stream exists.
    auto uni = co_await raw_uni(*s.clients[1], "uni on 1");
    QUIC_REQUIRE(uni);
    auto data = co_await early_stream(s);
    QUIC_REQUIRE(data);
    auto control = co_await raw_stream(*s.clients[0], "control");
    QUIC_REQUIRE(control);

    auto first = co_await rt::with_timeout(5s, conn->accept_bi());
    QUIC_REQUIRE(first);
    auto first_text = co_await read_to_end(*first->recv);
    QUIC_REQUIRE(first_text);
    EXPECT_EQ(text_of(*first_text), "control");
    auto second = co_await accepted_text(*conn);
    EXPECT_EQ(second.value_or("(failed)"), "data on 1");
    auto u = co_await rt::with_timeout(5s, conn->accept_uni());
    QUIC_REQUIRE(u);
    auto u_text = co_await read_to_end(**u);
    QUIC_REQUIRE(u_text);
    EXPECT_EQ(text_of(*u_text), "uni on 1");

    // The control stream's halves are the peer's: an answer reaches the dialler.
    QUIC_REQUIRE(co_await send_all(*first->send, bytes_of("ack")));
    auto answer = co_await read_to_end(*control->recv);
    QUIC_REQUIRE(answer);
    EXPECT_EQ(text_of(*answer), "ack");
  }());
  EXPECT_TRUE(conn->link_stats().empty());
}

TEST_F(BondedLoopback, ListenerWhoseSubflowsAllFailedHandsOutWhatWasQueuedThenReportsClosed) {
  Subflows s = make(2);
  auto conn = listener(s);
  ASSERT_TRUE(conn);
  run([&]() -> rt::Task<void> {
    std::vector<BiStream> bis;
    std::vector<std::unique_ptr<PeerSend>> unis;
    const std::pair<size_t, const char*> streams[] = {{0, "control"}, {1, "data a"}, {1, "data b"}};
    for (const auto& [sub, text] : streams) {
      auto b = co_await raw_stream(*s.clients[sub], text);
      QUIC_REQUIRE(b);
      bis.push_back(std::move(*b));
    }
    for (size_t sub : {0u, 1u}) {
      auto u = co_await raw_uni(*s.clients[sub], "uni");
      QUIC_REQUIRE(u);
      unis.push_back(std::move(*u));
      QUIC_REQUIRE(co_await delivered(*s.clients[sub], *s.servers[sub]));
    }
    // Streams the QUIC layer still holds un-accepted die with their connection; the accept
    // loops move what arrived into the queues as soon as they run, one wake-up after the
    // marker datagram came through. Nothing shows that they have, so they are given a second.
    co_await rt::sleep_for(1s);
    for (auto& c : s.clients) c->close(0, "bye");
    for (auto& c : s.servers) co_await c->closed();

    for (int k = 0; k < 3; ++k) {
      auto r = co_await rt::with_timeout(5s, conn->accept_bi());
      EXPECT_TRUE(r) << "queued stream " << k << ": " << error_text(r);
    }
    for (int k = 0; k < 2; ++k) {
      auto r = co_await rt::with_timeout(5s, conn->accept_uni());
      EXPECT_TRUE(r) << "queued send-only stream " << k << ": " << error_text(r);
    }
    // Then the end, at once and for good.
    for (int k = 0; k < 2; ++k) {
      auto bi = co_await rt::with_timeout(5s, conn->accept_bi());
      EXPECT_EQ(error_text(bi), "all bonded QUIC subflows closed");
      auto uni = co_await rt::with_timeout(5s, conn->accept_uni());
      EXPECT_EQ(error_text(uni), "all bonded QUIC subflows closed");
    }
  }());
}

TEST_F(BondedLoopback, ControlSubflowEndingFirstFailsTheFirstAcceptBi) {
  Subflows s = make(2);
  auto conn = listener(s);
  ASSERT_TRUE(conn);
  run([&]() -> rt::Task<void> {
    auto data = co_await early_stream(s);
    QUIC_REQUIRE(data);
    s.clients[0]->close(0, "no control stream");
    auto first = co_await rt::with_timeout(5s, conn->accept_bi());
    EXPECT_EQ(error_text(first), "control subflow closed before the control stream");
    // The connection counts as closed with its control subflow, while subflow 1 still runs
    // and its queued stream is still handed out.
    const bool closed = co_await rt::select_timeout(5s, conn->closed());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(conn->is_closed());
    EXPECT_FALSE(s.servers[1]->is_closed());
    auto next = co_await accepted_text(*conn);
    EXPECT_EQ(next.value_or("(failed)"), "data on 1");
  }());
  EXPECT_EQ(bonded_subflow_count(*conn), 1u);
  EXPECT_EQ(conn->lane_count(), 2u);
}

TEST_F(BondedLoopback, EachSideRefusesTheOtherSidesOperations) {
  EXPECT_EQ(error_text(bonded_quic_dialer({}, {}, {"a"})), "BondedQuicConn needs >= 1 subflow");
  EXPECT_EQ(error_text(bonded_quic_listener(rt_.executor(), {}, {})), "BondedQuicConn needs >= 1 subflow");

  Subflows s = make(1);
  auto d = dialer(s, {"a"});
  auto l = listener(s);
  ASSERT_TRUE(d && l);
  EXPECT_EQ(d->side(), ConnSide::Dialling);
  EXPECT_EQ(l->side(), ConnSide::Listening);
  struct Case {
    const char* text;
    std::function<rt::Task<std::string>()> call;
  } cases[] = {
      {"open_bi on a listener BondedQuicConn", [&]() -> rt::Task<std::string> { co_return error_text(co_await l->open_bi()); }},
      {"open_bi on a listener BondedQuicConn",
       [&]() -> rt::Task<std::string> { co_return error_text(co_await l->open_bi_indexed()); }},
      {"open_uni on a listener BondedQuicConn", [&]() -> rt::Task<std::string> { co_return error_text(co_await l->open_uni()); }},
      {"open_bi_on on a listener BondedQuicConn",
       [&]() -> rt::Task<std::string> { co_return error_text(co_await l->open_bi_on(0)); }},
      {"accept_bi on a dialer BondedQuicConn", [&]() -> rt::Task<std::string> { co_return error_text(co_await d->accept_bi()); }},
      {"accept_uni on a dialer BondedQuicConn",
       [&]() -> rt::Task<std::string> { co_return error_text(co_await d->accept_uni()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(run_value(c.call(), 5s), c.text);
  }
  // A refused open on the listener did not use up the dialler's control stream either.
  run([&]() -> rt::Task<void> {
    auto control = co_await send_tagged(*d, "control");
    QUIC_REQUIRE(control);
    auto got = co_await accepted_text(*l);
    EXPECT_EQ(got.value_or("(failed)"), "control");
  }());
}

TEST(BondedKxGroup, TheWeakestSubflowRule) {
  using G = std::optional<uint16_t>;
  struct Case {
    const char* name;
    std::vector<G> groups;  // control first
    G expected;
  } cases[] = {
      {"every subflow post-quantum", {0x11EC, 0x11EC, 0x11EC}, 0x11EC},
      {"mixed post-quantum groups report the control's", {0x0202, 0x11EC, 0x0201}, 0x0202},
      {"classical subflow under a post-quantum control", {0x11EC, 0x001D}, 0x001D},
      {"ML-KEM-512 counts as classical", {0x0201, 0x0200}, 0x0200},
      {"the first classical subflow decides", {0x11EC, 0x0017, 0x001D}, 0x0017},
      {"classical control", {0x001D, 0x11EC}, 0x001D},
      {"a subflow without a group", {0x11EC, std::nullopt, 0x11EC}, std::nullopt},
      {"a control without a group", {std::nullopt, 0x11EC}, std::nullopt},
      {"no subflows", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bonded_kx_group(c.groups), c.expected) << c.name;
}

TEST_F(BondedLoopback, SecurityFactsComeFromTheControlSubflowAndKxGroupFromTheWeakest) {
  struct Case {
    const char* name;
    std::vector<Kx> kinds;
    std::optional<uint16_t> expected;
  } cases[] = {
      {"post-quantum subflows", {Kx::Pq, Kx::Pq}, tls::group::kX25519MlKem768},
      {"classical subflow under a post-quantum control", {Kx::Pq, Kx::Classical}, tls::group::kX25519},
      {"classical control", {Kx::Classical, Kx::Pq}, tls::group::kX25519},
      {"a subflow still in its handshake", {Kx::Pq, Kx::Pending}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Subflows s = make(c.kinds);
    auto d = dialer(s, {});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kx_group(), c.expected);
    EXPECT_EQ(d->peer_fingerprint(), server_cert().fingerprint);
    EXPECT_EQ(d->quic_connection(), s.clients[0]);
    if (s.servers.back() == nullptr) continue;
    auto l = listener(s);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->kx_group(), c.expected);
    EXPECT_EQ(l->peer_fingerprint(), client_cert().fingerprint);
    EXPECT_EQ(l->quic_connection(), s.servers[0]);
    // Both ends export the control subflow's keying material, not another subflow's.
    auto kd = d->sas_keying_material();
    auto kl = l->sas_keying_material();
    auto k1 = QuicPeerConn(s.clients[1], {}).sas_keying_material();
    ASSERT_TRUE(kd && kl && k1);
    EXPECT_EQ(*kd, *kl);
    EXPECT_NE(*kd, *k1);
  }
}

TEST_F(BondedLoopback, AdmitSubflowTakesOnlyWhatTheSessionAllows) {
  const std::string line(kRefusedSubflowLine);
  struct Case {
    const char* name;
    Kx control, added;
    bool close_first;
    const char* refusal;  // the close reason, or null when admitted
  } cases[] = {
      {"post-quantum under post-quantum", Kx::Pq, Kx::Pq, false, nullptr},
      {"classical under post-quantum", Kx::Pq, Kx::Classical, false, "key exchange weaker than the session's"},
      {"no group yet under post-quantum", Kx::Pq, Kx::Pending, false, "key exchange weaker than the session's"},
      {"classical under classical", Kx::Classical, Kx::Classical, false, nullptr},
      {"post-quantum under classical", Kx::Classical, Kx::Pq, false, nullptr},
      {"after the control subflow closed", Kx::Pq, Kx::Pq, true, "session ending"},
  };
  for (const auto& c : cases) {
    for (const ConnSide side : {ConnSide::Dialling, ConnSide::Listening}) {
      const bool dialling = side == ConnSide::Dialling;
      if (!dialling && c.added == Kx::Pending) continue;
      SCOPED_TRACE(std::string(c.name) + (dialling ? " (dialler)" : " (listener)"));
      Subflows s = make({c.control});
      auto conn = dialling ? dialer(s, {"first"}) : listener(s);
      ASSERT_TRUE(conn);
      if (c.close_first) conn->close(0, "done");
      add(s, c.added);
      auto mine = dialling ? s.clients[1] : s.servers[1];
      auto theirs = dialling ? s.servers[1] : s.clients[1];
      auto path = path_of(dialling ? s.client_eps[1] : s.server_ep);

      testsupport::DiagCapture diag;
      conn->admit_subflow(mine, std::move(path), "second");
      const std::string err = diag.text();
      const bool downgrade = c.refusal && std::string(c.refusal) != "session ending";
      EXPECT_EQ(err.find(line + "\n") != std::string::npos, downgrade) << err;

      if (c.refusal) {
        EXPECT_EQ(conn->lane_count(), 1u);
        EXPECT_TRUE(mine->is_closed());
        if (!theirs) continue;
        run([](std::shared_ptr<QuicConnection> t) -> rt::Task<void> { co_await t->closed(); }(theirs), 5s);
        const auto info = theirs->close_info();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->origin, QuicCloseInfo::Origin::Peer);
        EXPECT_EQ(info->code, 0u);
        EXPECT_EQ(info->reason, c.refusal);
        continue;
      }
      EXPECT_EQ(conn->lane_count(), 2u);
      EXPECT_EQ(bonded_subflow_count(*conn), 2u);
      // The admitted subflow carries data streams.
      run([&]() -> rt::Task<void> {
        if (dialling) {
          EXPECT_EQ(conn->link_stats(), (std::vector<LinkStat>{{"first", 0}, {"second", 0}}));
          auto control = co_await send_tagged(*conn, "control");
          auto data = co_await send_tagged(*conn, "data");
          QUIC_REQUIRE(control && data);
          EXPECT_EQ(*data, 1u);
          auto got = co_await read_stream_on(*s.servers[1]);
          EXPECT_EQ(got.value_or("(failed)"), "data");
        } else {
          auto control = co_await raw_stream(*s.clients[0], "control");
          auto data = co_await raw_stream(*s.clients[1], "data");
          QUIC_REQUIRE(control && data);
          auto first = co_await accepted_text(*conn);
          auto second = co_await accepted_text(*conn);
          EXPECT_EQ(first.value_or("(failed)"), "control");
          EXPECT_EQ(second.value_or("(failed)"), "data");
        }
      }());
    }
  }
}

TEST_F(BondedLoopback, ClosedFollowsTheControlSubflowAndCloseReachesEverySubflow) {
  Subflows s = make(3);
  auto conn = dialer(s, {});
  ASSERT_TRUE(conn);
  kill(s, 1);
  EXPECT_EQ(conn->lane_count(), 3u);
  EXPECT_EQ(bonded_subflow_count(*conn), 2u);
  run([&]() -> rt::Task<void> {
    // A dead extra subflow does not close the connection.
    const bool closed_early = co_await rt::select_timeout(200ms, conn->closed());
    EXPECT_FALSE(closed_early);
    EXPECT_FALSE(conn->is_closed());
    conn->close(7, "finished");
    const bool closed = co_await rt::select_timeout(5s, conn->closed());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(conn->is_closed());
    for (size_t i : {0u, 2u}) {
      co_await s.servers[i]->closed();
      const auto info = s.servers[i]->close_info();
      QUIC_REQUIRE(info);
      EXPECT_EQ(info->code, 7u) << "subflow " << i;
      EXPECT_EQ(info->reason, "finished") << "subflow " << i;
    }
  }());
  EXPECT_EQ(conn->lane_count(), 3u);
  EXPECT_EQ(bonded_subflow_count(*conn), 0u);
}

}  // namespace
}  // namespace vorna::transport::quic_test
