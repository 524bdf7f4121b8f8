// The stream face between two engines over TCP on 127.0.0.1: both directions at once from
// separate tasks with KeyUpdates in flight, close_notify against a bare transport end, and
// failed or cut handshakes.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "tls_support.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::transport::tls {
namespace {

using namespace test;
using StreamPtr = std::unique_ptr<TlsStream>;

// Both results start as failures, so when connect_pair stops early the tests' ASSERT lines have an
// error to print instead of a null stream. client_fd is a borrowed number: the client stream owns
// the socket, and the descriptor is good only while that stream lives.
struct Streams {
  Result<StreamPtr> client = fail("not run");
  Result<StreamPtr> server = fail("not run");
  int client_fd = -1;  // the client's TCP socket
};

// acc is taken by reference into a coroutine, so the acceptor has to outlive this task. cfg is
// taken by value, so the task owns its settings wherever it runs.
rt::Task<Result<StreamPtr>> accept_and_handshake(asio::ip::tcp::acceptor& acc, Config cfg) {
  auto io = co_await tcp_accept(acc);
  if (!io) co_return tl::unexpected<Error>(io.error());
  co_return co_await TlsStream::handshake(std::move(*io), std::move(cfg));
}

// The server side runs as its own task because each handshake waits for bytes from the other; run
// one after the other in a single task they would never finish. Port 0 lets the system pick a free
// port, which the client then reads back from the acceptor.
rt::Task<Streams> connect_pair(Config c, Config s) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto server = rt::spawn(ex, accept_and_handshake(acc, std::move(s)));
  Streams out;
  auto io = co_await tcp_connect(acc.local_endpoint().port());
  if (!io) co_return out;
  // Has to come before the handshake line, which moves the transport away and leaves io empty. The
  // cast relies on tcp_connect handing out a TcpStream.
  out.client_fd = static_cast<TcpStream&>(**io).socket().native_handle();
  out.client = co_await TlsStream::handshake(std::move(*io), std::move(c));
  // Two layers of result: the outer one says whether the task could be joined, the inner one is
  // the server's handshake. If the join fails, out.server keeps its "not run" error.
  auto joined = co_await server.join();
  if (joined) out.server = std::move(*joined);
  co_return out;
}

// Repeatable bytes from a 32-bit linear congruential generator. Bits 16 to 23 are used because the
// low byte would repeat every 256 bytes and hide data shifted by such a distance; these bits
// repeat only after 2^24 bytes, more than any test here sends.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 16);
  }
  return b;
}

// Writes data in uneven pieces, asking the peer for a KeyUpdate half way, then shuts down.
rt::Task<Result<void>> send_all(TlsStream& s, Bytes data) {
  // Piece sizes run 1, 4, 13, 40, 121 and so on up to 88573, then wrap: 88573 * 3 % 100003 + 1 =
  // 65714. The + 1 keeps a piece from ever being 0, which would stall the loop, and the sizes fall
  // both below and above one 16384-byte record.
  size_t at = 0, piece = 1;
  bool updated = false;
  while (at < data.size()) {
    if (!updated && at > data.size() / 2) {
      if (auto u = co_await s.update_keys(true); !u) co_return u;
      updated = true;
    }
    const size_t n = std::min(piece, data.size() - at);
    auto w = co_await rt::write_all(s, std::span<const uint8_t>(data).subspan(at, n));
    if (!w) co_return w;
    at += n;
    piece = piece * 3 % 100003 + 1;
  }
  // The shutdown is what ends receive_all on the other side; without it that reader would go on
  // waiting for data.
  co_return co_await s.shutdown();
}

// A read of 0 bytes is the clean end and returns what was collected. An error returns just the
// error and drops the bytes gathered so far, so a cut stream cannot pass for a short one.
rt::Task<Result<Bytes>> receive_all(TlsStream& s) {
  Bytes got;
  std::vector<uint8_t> buf(70000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return tl::unexpected<Error>(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  co_return got;
}

struct Transfer {
  Result<void> client_sent, server_sent;
  Result<Bytes> client_got = fail("not run"), server_got = fail("not run");
};

// Readers and writers run together because each side sends megabytes: with nobody reading, the
// socket buffers would fill and both writers would block. All four tasks hold references to c and
// s, so all are joined before this returns.
rt::Task<Transfer> both_ways(TlsStream& c, TlsStream& s, Bytes to_server, Bytes to_client) {
  auto ex = co_await asio::this_coro::executor;
  auto cw = rt::spawn(ex, send_all(c, std::move(to_server)));
  auto sw = rt::spawn(ex, send_all(s, std::move(to_client)));
  auto cr = rt::spawn(ex, receive_all(c));
  auto sr = rt::spawn(ex, receive_all(s));
  Transfer t;
  auto a = co_await cw.join();
  auto b = co_await sw.join();
  auto x = co_await cr.join();
  auto y = co_await sr.join();
  // A task that could not be joined is turned into a send error here, so it cannot be taken for a
  // successful send.
  t.client_sent = a ? *a : Result<void>(tl::unexpected<Error>(a.error()));
  t.server_sent = b ? *b : Result<void>(tl::unexpected<Error>(b.error()));
  if (x) t.client_got = std::move(*x);
  if (y) t.server_got = std::move(*y);
  co_return t;
}

TEST(TlsStream, BothDirectionsAtOnceWithKeyUpdates) {
  rt::Runtime runtime(4, 2);
  const TestCert cert = make_cert(KeyKind::P256);
  for (uint16_t suite_id : {suite::kAes128GcmSha256, suite::kChacha20Poly1305Sha256}) {
    SCOPED_TRACE(suite_name(suite_id));
    Config c = client_config(cert.der);
    // With a single suite on offer the handshake can only settle on that one, so each pass really
    // tests the suite named in the trace.
    c.cipher_suites = {suite_id};
    c.key_update_after_records = 8;  // many KeyUpdates while the other direction runs
    Config s = server_config(cert);
    s.key_update_after_records = 5;
    Streams p = runtime.block_on(connect_pair(c, s));
    ASSERT_TRUE(p.client) << p.client.error().text;
    ASSERT_TRUE(p.server) << p.server.error().text;
    // The upload is 3145728 bytes, or 192 full records of 16384. The download is 128 full records
    // plus 12345 bytes, so it ends in a partial record. The generation bounds below use these
    // counts.
    const Bytes up = pattern(3 << 20, 1), down = pattern((2 << 20) + 12345, 2);
    Transfer t = runtime.block_on(both_ways(**p.client, **p.server, up, down));
    ASSERT_TRUE(t.client_sent) << t.client_sent.error().text;
    ASSERT_TRUE(t.server_sent) << t.server_sent.error().text;
    ASSERT_TRUE(t.server_got) << t.server_got.error().text;
    ASSERT_TRUE(t.client_got) << t.client_got.error().text;
    EXPECT_TRUE(*t.server_got == up) << "upload arrived intact";
    EXPECT_TRUE(*t.client_got == down) << "download arrived intact";
    // Every KeyUpdate one side sent, the other followed.
    EXPECT_GE((*p.client)->write_key_generation(), 192u / 7);  // at least one per 7 full records
    // 128 / 4 = 32 updates at the least. It is a lower bound because small writes make extra
    // records and send_all adds an update of its own.
    EXPECT_GE((*p.server)->write_key_generation(), 128u / 4);
    EXPECT_EQ((*p.client)->write_key_generation(), (*p.server)->read_key_generation());
    EXPECT_EQ((*p.server)->write_key_generation(), (*p.client)->read_key_generation());
    // After close_notify both ways: reads keep giving 0, writes are refused.
    std::vector<uint8_t> buf(10);
    auto again = runtime.block_on((*p.client)->read_some(buf));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    const Bytes one = {1};
    auto late = runtime.block_on((*p.client)->write_some(one));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "write after shutdown");
    // The exporter secret comes from the handshake and not from the traffic keys, so both ends
    // must still agree after all the KeyUpdates.
    EXPECT_EQ(*(*p.client)->export_keying_material("EXPORTER-x", {}, 32),
              *(*p.server)->export_keying_material("EXPORTER-x", {}, 32));
  }
  runtime.shutdown();
}

TEST(TlsStream, TransportEndWithoutCloseNotifyIsAnError) {
  rt::Runtime runtime(2, 2);
  const TestCert cert = make_cert(KeyKind::P256);
  Streams p = runtime.block_on(connect_pair(client_config(cert.der), server_config(cert)));
  ASSERT_TRUE(p.client && p.server);
  const Bytes hello = {'p', 'a', 'r', 't', 'i', 'a', 'l'};
  ASSERT_TRUE(runtime.block_on(rt::write_all(**p.server, hello)));
  // The arrow reaches the unique_ptr inside the Result, so reset destroys the stream. p.server
  // still tests true afterwards but holds a null pointer.
  p.server->reset();  // the socket closes with no close_notify
  std::vector<uint8_t> buf(64);
  // Data received ahead of the cut is delivered first; the error waits for the next read.
  auto first = runtime.block_on((*p.client)->read_some(buf));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + ptrdiff_t(*first)), "partial");
  auto cut = runtime.block_on((*p.client)->read_some(buf));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::UnexpectedEof);
  EXPECT_EQ(cut.error().text, "peer closed the connection without close_notify");
  runtime.shutdown();
}

TEST(TlsStream, OneReadTakesEveryRecordAlreadyReceivedAndTheCutComesAfterThem) {
  rt::Runtime runtime(2, 2);
  const TestCert cert = make_cert(KeyKind::P256);
  Streams p = runtime.block_on(connect_pair(client_config(cert.der), server_config(cert)));
  ASSERT_TRUE(p.client && p.server);
  const Bytes data = pattern(5 * 16384 + 777, 3);  // six records
  ASSERT_TRUE(runtime.block_on(rt::write_all(**p.server, data)));
  p.server->reset();  // no close_notify after the records
  // Everything has arrived once the end of the stream has: it comes after the records.
  pollfd end{p.client_fd, POLLRDHUP, 0};
  // poll takes no bytes from the socket, so the stream still finds all of them. It returns 0 if
  // the end has not come within 60 seconds.
  ASSERT_EQ(::poll(&end, 1, 60000), 1);
  ASSERT_TRUE(end.revents & POLLRDHUP);
  // The spare 1000 bytes mean the buffer's size cannot be what stops the read. A read that gave
  // one record at a time would return 16384 instead of 82697.
  std::vector<uint8_t> buf(data.size() + 1000);
  auto first = runtime.block_on((*p.client)->read_some(buf));
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(*first, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  auto cut = runtime.block_on((*p.client)->read_some(buf));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::UnexpectedEof);
  runtime.shutdown();
}

TEST(TlsStream, FailedHandshakeReachesThePeerAsAnAlert) {
  rt::Runtime runtime(2, 2);
  const TestCert cert = make_cert(KeyKind::P256);
  Config c = client_config(cert.der);
  // Refuses whatever certificate it is given, so the client fails by its own decision.
  // connect_pair still joins the server after that, which is how the test sees both ends of the
  // same failure.
  c.verify_certificate = [](std::span<const uint8_t>) -> Result<void> {
    return fail("vorna: peer certificate fingerprint mismatch (pin failed)");
  };
  Streams p = runtime.block_on(connect_pair(c, server_config(cert)));
  ASSERT_FALSE(p.client);
  EXPECT_EQ(p.client.error().text, "unexpected error: vorna: peer certificate fingerprint mismatch (pin failed)");
  ASSERT_FALSE(p.server);
  EXPECT_EQ(p.server.error().text, "received fatal alert: bad_certificate");
  runtime.shutdown();
}

// Writes until the stream fails (a reader running beside the writes when asked); the write's
// error and the reader's.
rt::Task<std::pair<Error, Error>> write_until_it_fails(TlsStream& s, bool with_reader) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<rt::JoinHandle<Result<Bytes>>> reader;
  if (with_reader) reader.emplace(rt::spawn(ex, receive_all(s)));
  const Bytes piece(1024, 'x');
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stays in place if no write fails before the deadline, and the caller's comparison of the text
  // then fails. Early writes may well succeed, since the alert can still be on its way; hence the
  // loop.
  Error written("every write went through");
  while (std::chrono::steady_clock::now() < until) {
    auto w = co_await rt::write_all(s, piece);
    if (!w) {
      written = w.error();
      break;
    }
  }
  Error read("no reader");
  if (reader) {
    auto got = co_await reader->join();
    // Three outcomes are folded into one Error: the task was lost, the reader ended cleanly, or it
    // failed with an error of its own. The test wants the last.
    read = !got ? Error("reader lost") : *got ? Error("the reader saw a clean end") : got->error();
  }
  co_return std::pair{written, read};
}

// The server refuses the client's certificate after the client's side of the handshake is
// done: the client learns why from its next writes, with or without a read under way, not as
// the broken pipe of the socket the server closed.
TEST(TlsStream, WriteAfterTheServerRefusedTheClientNamesTheAlert) {
  const TestCert server_cert = make_cert(KeyKind::P256, "server");
  const TestCert client_cert = make_cert(KeyKind::P256, "client");
  for (bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "a read under way" : "no read under way");
    rt::Runtime runtime(2, 2);
    Config c = client_config(server_cert.der);
    c.signer = *classical_signer(client_cert.key.get(), client_cert.der);
    Config s = server_config(server_cert);
    s.require_client_certificate = true;
    s.verify_certificate = PinCheck{Bytes{1, 2, 3}}.hook();
    Streams p = runtime.block_on(connect_pair(c, s));
    // In TLS 1.3 the client is done once it has sent its Finished and does not wait for the
    // server's verdict on its certificate, so this handshake succeeds although the server's fails.
    ASSERT_TRUE(p.client) << p.client.error().text;
    ASSERT_FALSE(p.server);  // and its socket is closed
    auto [written, read] = runtime.block_on(write_until_it_fails(**p.client, with_reader));
    EXPECT_EQ(written.text, "received fatal alert: bad_certificate");
    EXPECT_EQ(written.kind, ErrorKind::ConnectionAborted);
    if (with_reader) EXPECT_EQ(read.text, "received fatal alert: bad_certificate");
    // Destroys the stream while its runtime is still running; p itself lives to the end of the
    // loop body, past the shutdown.
    p.client->reset();
    runtime.shutdown();
  }
}

// A peer that sends part of a handshake and hangs up.
rt::Task<Result<StreamPtr>> cut_peer_then_handshake(Config ours, bool ours_is_client, Bytes fragment) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acc.local_endpoint().port();
  if (ours_is_client) {
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine frame. Captures would live in the temporary lambda object, gone before the task
    // ends.
    auto peer = rt::spawn(ex, [](asio::ip::tcp::acceptor& a, Bytes frag) -> rt::Task<Result<void>> {
      auto io = co_await tcp_accept(a);
      if (!io) co_return tl::unexpected<Error>(io.error());
      // The client's first bytes are read before the socket closes, because closing TCP with
      // unread input can send a reset, and the client would then see that instead of an end of
      // stream.
      std::vector<uint8_t> buf(4096);
      (void)co_await (*io)->read_some(buf);
      co_return co_await rt::write_all(**io, frag);  // then the socket closes
    }(acc, fragment));
    auto io = co_await tcp_connect(port);
    // The result is held until the peer is joined, because that task uses acc by reference.
    auto r = co_await TlsStream::handshake(std::move(*io), std::move(ours));
    (void)co_await peer.join();
    co_return r;
  }
  auto peer = rt::spawn(ex, [](uint16_t port, Bytes frag) -> rt::Task<Result<void>> {
    auto io = co_await tcp_connect(port);
    if (!io) co_return tl::unexpected<Error>(io.error());
    co_return co_await rt::write_all(**io, frag);
  }(port, fragment));
  (void)co_await peer.join();
  // The peer may connect, write and close before anyone accepts: the listening socket queues the
  // connection and the fragment waits in its buffer.
  co_return co_await accept_and_handshake(acc, std::move(ours));
}

TEST(TlsStream, TruncatedHandshake) {
  rt::Runtime runtime(2, 2);
  const TestCert cert = make_cert(KeyKind::P256);
  // Real first flights, cut short.
  auto c = std::move(*Connection::create(client_config(cert.der)));
  // These two engines have no transport; their output is carried over by hand to obtain genuine
  // handshake bytes.
  ASSERT_TRUE(c->start());
  const Bytes client_hello = c->take_output();
  auto s = std::move(*Connection::create(server_config(cert)));
  ASSERT_TRUE(s->receive(client_hello));
  const Bytes server_flight = s->take_output();
  struct Case {
    const char* name;
    bool ours_is_client;
    Bytes fragment;
  };
  // The cuts are half of the server's flight, nothing at all, and 40 bytes of the client hello.
  // The last stops inside the 32-byte random, which ends at 5 + 4 + 2 + 32 = 43. All three must
  // give the same error.
  const Case cases[] = {
      {"server flight cut", true, Bytes(server_flight.begin(), server_flight.begin() + ptrdiff_t(server_flight.size() / 2))},
      {"nothing from the server", true, {}},
      {"client hello cut", false, Bytes(client_hello.begin(), client_hello.begin() + 40)},
  };
  for (const auto& k : cases) {
    Config ours = k.ours_is_client ? client_config(cert.der) : server_config(cert);
    auto r = runtime.block_on(cut_peer_then_handshake(ours, k.ours_is_client, k.fragment));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof) << k.name;
    EXPECT_EQ(r.error().text, "peer closed the connection during the handshake") << k.name;
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace vorna::transport::tls
