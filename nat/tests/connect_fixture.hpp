/*
 * Lets both ends of a NAT connection set-up run inside one process, with real signaling and
 * scripted ICE. A test fills in the AgentScript of each side of a FakeIceNet, an AgentSlot hands
 * the set-up a FakeIceAgent that plays its script, and the agent's connect() yields that side's
 * half of a crossed pair of in-memory connections. ConnectTest supplies the runtime, the signaling
 * rooms and the requests, runs two set-ups at the same time and can then push a hashed QUIC stream
 * across the links they returned. The scripts are shared with the agents and read without a lock,
 * so they have to be complete before the set-up starts. MemoryLink stands apart from this and
 * replaces a whole datagram link.
 */
#pragma once
// Fixtures of the connection tests: the Node test signaling server with rooms of two members,
// an in-memory ICE agent of our own interface (scripted candidates, a pair of in-memory
// connections, scripted failures), an in-memory datagram link, and the QUIC check that moves a
// BLAKE3-checked stream across a pair of set-up results.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "session_fixture.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/nat/ice_agent.hpp"
#include "vorna/nat/ice_connect.hpp"
#include "vorna/nat/link_quic.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::nat::test {

using namespace std::chrono_literals;
using signal::test::Json;
using signal::test::NodeServer;
using signal::test::ScopedEnv;
using Bytes = std::vector<uint8_t>;
using boost::asio::ip::udp;

// ASSERT_* cannot be used inside coroutines; this records the failure and co_returns.
#define CONNECT_REQUIRE(cond)                  \
  do {                                         \
    const bool connect_required_ = bool(cond); \
    if (!connect_required_) {                  \
      ADD_FAILURE() << "required: " #cond;     \
      co_return;                               \
    }                                          \
  } while (0)

// Serves three purposes: the default limit of run(), the connect timeout that request() sets, and
// the sleep of fakes that are meant never to answer in time.
inline constexpr auto kHang = 60000ms;

inline udp::endpoint ep(const char* addr, uint16_t port) { return {boost::asio::ip::make_address(addr), port}; }

inline Candidate candidate(const char* addr, uint16_t port, CandidateType type, const char* foundation = "1") {
  Candidate c;
  c.foundation = foundation;
  c.transport = "udp";
  c.priority = 100;
  c.address = addr;
  c.port = port;
  c.type = type;
  return c;
}

// ------------------------------------------------------------------ an in-memory ICE agent

// The connection of one side of a FakeIceNet: what one side sends the other receives.
class MemoryIceConnection final : public IceConnection {
 public:
  MemoryIceConnection(rt::Sender<Bytes> tx, rt::Receiver<Bytes> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
  // One call takes one datagram. If the buffer is shorter than the datagram, the rest of it is
  // dropped, as with a UDP socket.
  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto d = co_await rx_.recv();
    if (!d) co_return fail("agent closed");
    const size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  rt::Task<Result<size_t>> send(std::span<const uint8_t> d) override {
    // Counted before the send is tried, so a send that fails is in the number too.
    sent.fetch_add(1);
    if (tx_.try_send(Bytes(d.begin(), d.end())) != rt::TrySend::Sent) co_return fail("agent closed");
    co_return d.size();
  }
  std::atomic<uint64_t> sent{0};

 private:
  rt::Sender<Bytes> tx_;
  rt::Receiver<Bytes> rx_;
};

// What a fake agent does, set by the test before the set-up runs.
struct AgentScript {
  // Both sides start with the same values, so a test that has to tell whose credentials arrived
  // gives each side its own.
  IceCredentials credentials{"ufrag-x", "pwd-x"};
  std::vector<Candidate> local;             // reported on gather, then the end of gathering
  size_t wait_for_remote = 0;               // connect waits until this many remote candidates came
  std::optional<std::string> connect_error; // then fails with this text
  bool report_failed = false;               // then reports Failed instead of answering
  // What selected_pair() reports. Left empty, the agent connects but names no pair.
  std::optional<SelectedPair> pair;
};

inline AgentScript agent_script(IceCredentials credentials, std::vector<Candidate> local, size_t wait_for_remote,
                                std::optional<std::string> connect_error = std::nullopt) {
  AgentScript s;
  s.credentials = std::move(credentials);
  s.local = std::move(local);
  s.wait_for_remote = wait_for_remote;
  s.connect_error = std::move(connect_error);
  return s;
}

class FakeIceAgent;

// Two fake agents that reach each other over a pair of in-memory connections.
struct FakeIceNet {
  FakeIceNet() {
    auto [a_tx, a_rx] = rt::unbounded_channel<Bytes>();
    auto [b_tx, b_rx] = rt::unbounded_channel<Bytes>();
    // Crossed on purpose: side 0 writes channel a and reads channel b, side 1 the reverse. With
    // the same letter twice, a side would read back its own datagrams.
    conn[0] = std::make_shared<MemoryIceConnection>(a_tx, b_rx);
    conn[1] = std::make_shared<MemoryIceConnection>(b_tx, a_rx);
  }
  std::shared_ptr<MemoryIceConnection> conn[2];
  AgentScript script[2];
};

// An IceAgent that plays net->script[side]. It counts calls and records what the set-up handed it,
// so a test can check afterwards which steps were reached.
class FakeIceAgent final : public IceAgent {
 public:
  FakeIceAgent(std::shared_ptr<FakeIceNet> net, int side, IceAgentConfig cfg)
      : config(std::move(cfg)), net_(std::move(net)), side_(side) {}

  // Has to be called before gather(), which calls this handler without testing it. It is stored
  // without the lock, unlike the state handler, which report() may read from another thread.
  void on_local_candidate(CandidateHandler h) override { candidates_ = std::move(h); }
  void on_state(StateHandler h) override {
    std::lock_guard lk(m_);
    state_ = std::move(h);
  }
  IceCredentials local_credentials() const override { return script().credentials; }
  // Reports everything before it returns: the scripted candidates in order, then nullopt as the
  // end mark. The set-up's handler therefore runs inside its own call to gather().
  Result<void> gather() override {
    gathers.fetch_add(1);
    for (const Candidate& c : script().local) candidates_(c);
    candidates_(std::nullopt);
    return {};
  }
  Result<void> add_remote_candidate(const Candidate& c) override {
    {
      std::lock_guard lk(m_);
      added_.push_back(c);
    }
    // Raised only after the candidate is stored, so whoever connect() wakes at a count of n finds
    // at least n entries in added().
    remote_count_.modify([](size_t& n) { ++n; });
    return {};
  }
  // Plays the script in a fixed order: record the peer's credentials, wait for enough remote
  // candidates, then report Failed, fail with connect_error, check the credentials, or hand out
  // the connection. The first case that applies wins, so a scripted error comes back even when the
  // credentials would not match.
  rt::Task<Result<std::shared_ptr<IceConnection>>> connect(IceCredentials peer) override {
    connects.fetch_add(1);
    {
      std::lock_guard lk(m_);
      peer_credentials = peer;
    }
    const size_t want = script().wait_for_remote;
    (void)co_await remote_count_.wait_for([want](size_t n) { return n >= want; });
    if (script().report_failed) {
      // The handler is copied under the lock and called outside it, so a handler that calls back
      // into the agent, for example added(), does not deadlock on m_.
      StateHandler h;
      {
        std::lock_guard lk(m_);
        h = state_;
      }
      h(IceState::Disconnected);
      h(IceState::Failed);
      // Keeps connect() from returning, so the set-up can learn of the failure only through the
      // state handler. One that ignored Failed would run into its time limit.
      co_await rt::sleep_for(kHang);
      co_return fail("never reached");
    }
    if (script().connect_error) co_return fail(*script().connect_error);
    if (!matches_peer(peer)) co_return fail("fake agent: wrong peer credentials");
    co_return std::shared_ptr<IceConnection>(net_->conn[side_]);
  }
  std::optional<SelectedPair> selected_pair() const override { return script().pair; }
  // Only counts. A connect() that is still waiting is not woken by it.
  rt::Task<void> close() override {
    closes.fetch_add(1);
    co_return;
  }

  std::vector<Candidate> added() const {
    std::lock_guard lk(m_);
    return added_;
  }
  // Fires the state handler as the agent's own thread would.
  void report(IceState s) {
    StateHandler h;
    {
      std::lock_guard lk(m_);
      h = state_;
    }
    if (h) h(s);
  }

  // The configuration as the set-up built it, kept for the tests to compare.
  const IceAgentConfig config;
  std::atomic<int> gathers{0};
  std::atomic<int> connects{0};
  std::atomic<int> closes{0};
  // Written under the lock in connect(), but read directly by the tests, which look at it only
  // after the set-up has returned. Empty means connect() was never called.
  std::optional<IceCredentials> peer_credentials;

 private:
  const AgentScript& script() const { return net_->script[side_]; }
  // Compares with the script of the other side, so it holds only if the credentials really crossed
  // through the signaling exchange.
  bool matches_peer(const IceCredentials& peer) const {
    const IceCredentials& other = net_->script[1 - side_].credentials;
    return peer.ufrag == other.ufrag && peer.pwd == other.pwd;
  }
  std::shared_ptr<FakeIceNet> net_;
  int side_;
  CandidateHandler candidates_;
  mutable std::mutex m_;
  StateHandler state_;
  std::vector<Candidate> added_;
  rt::Watch<size_t> remote_count_{0};
};

// The factory a request takes; keeps the agent it made for the test to look at.
struct AgentSlot {
  AgentSlot(std::shared_ptr<FakeIceNet> n, int s) : net(std::move(n)), side(s) {}
  std::shared_ptr<FakeIceNet> net;
  int side = 0;
  // Null until the factory has run, and still null if it refused.
  std::shared_ptr<FakeIceAgent> agent;
  std::optional<std::string> refuse;  // make fails with this text
  // The returned function holds a plain pointer to this slot, so the slot must stay alive and in
  // place until the set-up has called it.
  IceAgentFactory factory() {
    return [this](IceAgentConfig cfg) -> Result<SharedIceAgent> {
      if (refuse) return fail(*refuse);
      agent = std::make_shared<FakeIceAgent>(net, side, std::move(cfg));
      return agent;
    };
  }
};

// ------------------------------------------------------------------ an in-memory datagram link

// A DatagramLink fed by the test: datagrams the test pushes arrive, datagrams sent are kept.
class MemoryLink final : public DatagramLink {
 public:
  // batch: with a number, send_now takes batches of up to that many datagrams (recorded whole).
  explicit MemoryLink(size_t batch = 0) : batch_(batch) { std::tie(feed_, in_) = rt::unbounded_channel<Bytes>(); }
  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto d = co_await in_.recv();
    if (!d) co_return fail(ErrorKind::Other, "memory link ended");
    const size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    co_return n;
  }
  // Gives nullopt whenever no datagram is waiting. The end of the link is not reported here, only
  // by recv().
  std::optional<Result<size_t>> try_recv(std::span<uint8_t> buf) override {
    auto d = in_.try_recv();
    if (!d) return std::nullopt;
    const size_t n = std::min(buf.size(), d->size());
    std::copy_n(d->begin(), n, buf.begin());
    return n;
  }
  rt::Task<Result<size_t>> send(std::span<const uint8_t> d) override {
    sends.fetch_add(1);
    if (fail_sends) co_return fail(ErrorKind::Other, "memory link refused");
    std::lock_guard lk(m_);
    sent_.emplace_back(d.begin(), d.end());
    co_return d.size();
  }
  // Without a batch size this answers nullopt before anything is counted or refused, which tells
  // the caller that batches are not taken. Otherwise the contents are stored unsplit beside their
  // segment size, so a test can check how the caller cut them.
  std::optional<Result<void>> send_now(std::span<const uint8_t> contents, size_t segment_size) override {
    if (batch_ == 0) return std::nullopt;
    batch_calls.fetch_add(1);
    if (fail_sends) return fail(ErrorKind::Other, "memory link refused");
    std::lock_guard lk(m_);
    batches_.push_back({Bytes(contents.begin(), contents.end()), segment_size});
    return Result<void>{};
  }
  size_t max_batch() const override { return batch_ == 0 ? 1 : batch_; }
  void push(Bytes d) { (void)feed_.try_send(std::move(d)); }
  // Drops the only sender, which is what makes recv() fail with its "ended" error.
  void end() { feed_.reset(); }
  std::vector<Bytes> sent() const {
    std::lock_guard lk(m_);
    return sent_;
  }
  // What send_now took: each batch's contents and segment size.
  std::vector<std::pair<Bytes, size_t>> batches() const {
    std::lock_guard lk(m_);
    return batches_;
  }
  // Makes send() and send_now() fail. Refused calls are still counted, but their data is not kept.
  std::atomic<bool> fail_sends{false};
  std::atomic<uint64_t> sends{0};
  std::atomic<uint64_t> batch_calls{0};

 private:
  const size_t batch_;
  std::vector<std::pair<Bytes, size_t>> batches_;
  rt::Sender<Bytes> feed_;
  rt::Receiver<Bytes> in_;
  mutable std::mutex m_;
  std::vector<Bytes> sent_;
};

// ------------------------------------------------------------------ the fixture

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Token and provider are set through free functions and outlive a test, so they are cleared
    // here before each one. Otherwise a value left by an earlier test would reach this one's
    // signaling.
    signal::set_signal_token(std::nullopt);
    signal::set_signal_token_provider(std::nullopt);
  }

  template <class T>
  T run(rt::Task<T> t, std::chrono::milliseconds limit = kHang) {
    return signal::test::run(rt_, std::move(t), limit);
  }

  SharedSignalClient connect(const NodeServer& srv, const std::string& code, signal::SignalRole role) {
    auto c = run(signal::signal_connect(srv.url(), code, role, false));
    // Throws because ASSERT_* needs a function returning void. GoogleTest reports the exception as
    // a failure of the test.
    if (!c) throw std::runtime_error(c.error().text);
    return std::make_shared<signal::SignalClient>(std::move(*c));
  }
  // Takes events until "peerJoined"; the others go back to the session.
  void wait_peer_joined(signal::SignalClient& c) {
    std::vector<signal::SignalEvent> other;
    for (;;) {
      auto e = run(c.recv());
      if (!e) throw std::runtime_error("signaling ended before the peer joined");
      if (e->is<signal::SignalEvent::PeerJoined>()) break;
      other.push_back(std::move(*e));
    }
    // The events taken on the way, such as an early message of the peer, belong to the set-up that
    // runs next. Without this they would be lost to it.
    c.put_back(std::move(other));
  }
  // A sender and a receiver in one room, both past "peerJoined".
  std::pair<SharedSignalClient, SharedSignalClient> room(const NodeServer& srv, const std::string& code) {
    auto s = connect(srv, code, signal::SignalRole::Sender);
    auto r = connect(srv, code, signal::SignalRole::Receiver);
    // Both members connect before either is waited for: alone in the room, the sender would wait
    // for a peer that has not been asked to join yet.
    wait_peer_joined(*s);
    wait_peer_joined(*r);
    return {s, r};
  }
  // The server's id of the room member with this role.
  static std::string conn_id(const NodeServer& srv, const std::string& code, const char* role) {
    for (const Json& c : srv.connections())
      if (c.value("room", Json()).is_string() && c["room"] == code && c["role"] == role) return c["id"].dump();
    throw std::runtime_error("no such connection");
  }
  static std::vector<Json> messages_in(const NodeServer& srv, const std::string& conn, const char* type) {
    return srv.log("kind=in&type=" + std::string(type) + "&conn=" + conn);
  }

  // Leaves the agent factory and the relay fallback to the test. Without a change the fallback is
  // off.
  IceConnectRequest request(SharedSignalClient signal, const transport::SessionCert& cert, bool answering) {
    IceConnectRequest r;
    r.signal = std::move(signal);
    r.local_fingerprint = cert.fingerprint;
    r.answering = answering;
    r.connect_timeout = kHang;
    return r;
  }

  // Both set-ups at once; their results.
  std::pair<Result<NatConnection>, Result<NatConnection>> both(rt::Task<Result<NatConnection>> a,
                                                               rt::Task<Result<NatConnection>> b) {
    // Both are spawned before either is joined, since each set-up waits for messages of the other.
    // Run one after the other, the first would wait until its timeout.
    auto ja = rt_.spawn(std::move(a));
    auto jb = rt_.spawn(std::move(b));
    auto ra = run(ja.join());
    auto rb = run(jb.join());
    if (!ra || !rb) throw std::runtime_error("a set-up task was lost");
    return {std::move(*ra), std::move(*rb)};
  }

  // QUIC over both links, pinned to the fingerprints the set-up exchanged; the answering side
  // b sends `size` random bytes and their BLAKE3 on one stream, which a checks.
  void quic_stream_across(const NatConnection& a, const transport::SessionCert& a_cert, const NatConnection& b,
                          const transport::SessionCert& b_cert, size_t size) {
    // The ASSERT_* lines end only this helper. The test that called it goes on and is marked as
    // failed.
    ASSERT_EQ(a.peer_fingerprint, b_cert.fingerprint);
    ASSERT_EQ(b.peer_fingerprint, a_cert.fingerprint);
    auto dialer = rt_.spawn(quic_over_link(a.link, a_cert, a.peer_fingerprint, true));
    auto acceptor = rt_.spawn(quic_over_link(b.link, b_cert, b.peer_fingerprint, false));
    auto qa = run(dialer.join());
    auto qb = run(acceptor.join());
    ASSERT_TRUE(qa && qb);
    ASSERT_TRUE(*qa) << qa->error().text;
    ASSERT_TRUE(*qb) << qb->error().text;
    LinkQuic da = std::move(**qa);
    LinkQuic db = std::move(**qb);
    // QUIC sees the placeholder, not the address of the real path. The real addresses are in the
    // NatConnection.
    EXPECT_EQ(da.connection->remote_address(), ice_link_placeholder_addr());

    Bytes data(size);
    crypto::random_bytes(data);
    const crypto::Blake3Hash want = crypto::blake3(data);
    // The coroutine takes its values as parameters, which are copied into its frame. Captures
    // would live in the temporary lambda, which is gone before the task ends.
    run([](std::shared_ptr<transport::QuicConnection> from, std::shared_ptr<transport::QuicConnection> to, Bytes data,
           crypto::Blake3Hash want) -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The writer is a task of its own because reading has to go on while it writes: a stream
      // larger than the flow-control window would otherwise stall. It ends once the verdict byte
      // has come back.
      auto writer = rt::spawn(ex, [](std::shared_ptr<transport::QuicConnection> c, Bytes data,
                                     crypto::Blake3Hash h) -> rt::Task<Result<void>> {
        VORNA_CO_TRY_ASSIGN(transport::BiStream s, co_await c->open_bi());
        VORNA_CO_CHECK(co_await rt::write_all(*s.send, data));
        VORNA_CO_CHECK(co_await rt::write_all(*s.send, h));
        VORNA_CO_CHECK(co_await s.send->finish());
        uint8_t verdict = 0;
        VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, std::span(&verdict, 1)));
        if (verdict != 1) co_return fail("the receiver refused the stream");
        co_return Result<void>{};
      }(from, data, want));
      auto s = co_await to->accept_bi();
      CONNECT_REQUIRE(s);
      Bytes got;
      Bytes buf(64 * 1024);
      for (;;) {
        auto n = co_await s->recv->read_some(buf);
        CONNECT_REQUIRE(n);
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      }
      // The stream is the data followed by the 32-byte hash, so 524288 bytes of data arrive as
      // 524320. Checking the size first also keeps got.end() - 32 inside the buffer.
      CONNECT_REQUIRE(got.size() == data.size() + 32);
      const crypto::Blake3Hash sent_hash = [&] {
        crypto::Blake3Hash h{};
        std::copy(got.end() - 32, got.end(), h.begin());
        return h;
      }();
      got.resize(got.size() - 32);
      // Two comparisons: the data against the hash that travelled with it, and that hash against
      // the one computed before sending. Data and hash damaged in a matching way would pass the
      // first alone.
      const bool intact = crypto::blake3(got) == sent_hash && sent_hash == want;
      EXPECT_TRUE(intact);
      const uint8_t verdict = intact ? 1 : 0;
      CONNECT_REQUIRE(co_await rt::write_all(*s->send, std::span(&verdict, 1)));
      CONNECT_REQUIRE(co_await s->send->finish());
      auto w = co_await writer.join();
      CONNECT_REQUIRE(w);
      EXPECT_TRUE(*w) << w->error().text;
    }(db.connection, da.connection, data, want));
    da.connection->close(0, "done");
    // Waits until the other side has seen the close, so neither connection is still at work when
    // the test drops the links.
    run(db.connection->closed());
  }

  // Made on the first call and kept for the process. Each call gives the same certificate, so the
  // fingerprint put into a request fits the certificate later handed to quic_stream_across().
  static const transport::SessionCert& cert_a() {
    static const transport::SessionCert c = *transport::generate_self_signed_cert();
    return c;
  }
  static const transport::SessionCert& cert_b() {
    static const transport::SessionCert c = *transport::generate_self_signed_cert();
    return c;
  }

  // Belongs to the fixture, so it outlives the local clients, agents and links of the test body,
  // whose tasks run on it.
  rt::Runtime rt_{2, 2};
};

}  // namespace vorna::nat::test
