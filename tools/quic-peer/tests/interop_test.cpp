// Our QUIC layer against vorna-quic-peer (ngtcp2 + GnuTLS) over loopback: our client against its
// echo server, and its checking client against our echo server. Classical TLS on both sides:
// the other peer knows neither the hybrid scheme nor the hybrid groups.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "peer_process.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/transport/tls/signing.hpp"
#include "vorna/transport/tls/types.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::quic_peer {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace transport;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using asio::ip::udp;

// Our client: the server certificate pinned by its SHA-256 hex, classical signatures, ALPN vorna/1.
QuicClientConfig classical_client(const std::string& pin_hex) {
  auto crypto = quic_crypto_from(speedtest_tls_config(bytes_of(pin_hex), kPeerAlpn), {});
  // ASSERT macros work only in functions that return void, so the failure is recorded here and an
  // empty config returned to keep the test running.
  EXPECT_TRUE(crypto) << crypto.error().text;
  return QuicClientConfig{crypto ? std::move(*crypto) : tls::Config{}, speedtest_transport_config()};
}

// Our server: the session certificate's P-256 key signing classically, no client certificate.
QuicServerConfig classical_server(const SessionCert& cert) {
  tls::Config c;
  c.role = tls::Role::Server;
  c.alpn = {std::string(kPeerAlpn)};
  // d2i_AutoPrivateKey() moves the pointer it is given past the bytes it read, so it gets this
  // copy.
  const unsigned char* p = cert.key_der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_AutoPrivateKey(nullptr, &p, long(cert.key_der.size())),
                                                          EVP_PKEY_free);
  EXPECT_TRUE(key);
  // Without this guard a key that failed to parse would go on to classical_signer() as null.
  if (key) {
    auto signer = tls::classical_signer(key.get(), cert.cert_der);
    EXPECT_TRUE(signer) << signer.error().text;
    if (signer) c.signer = std::move(*signer);
  }
  auto crypto = quic_crypto_from(std::move(c), {});
  EXPECT_TRUE(crypto) << crypto.error().text;
  return QuicServerConfig{crypto ? std::move(*crypto) : tls::Config{}, speedtest_transport_config()};
}

// Without a server config the endpoint is used to dial, with one to accept. Returns null after
// recording the failure, so callers have to check.
std::shared_ptr<QuicEndpoint> loopback_endpoint(const asio::any_io_executor& ex,
                                                std::optional<QuicServerConfig> server = std::nullopt) {
  BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
  auto s = udp_socket_at(ex, lo);
  EXPECT_TRUE(s) << s.error().text;
  if (!s) return nullptr;
  auto ep = quic_endpoint_on(std::move(*s), std::move(server));
  EXPECT_TRUE(ep) << ep.error().text;
  return ep ? *ep : nullptr;
}

rt::Task<Result<Bytes>> read_to_end(rt::AsyncRead& r) {
  Bytes out, buf(64 * 1024);
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r.read_some(buf));
    // A read of 0 bytes marks the end of the stream, not a pause.
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
}

// Owns both the stream and the data, because it runs as a task of its own while the caller reads.
// Data goes out in slices of 256 KiB: 1,572,864 bytes make six. Empty data skips the loop and only
// finishes the stream.
rt::Task<Result<void>> send_and_finish(std::unique_ptr<PeerSend> w, Bytes data) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min<size_t>(256 * 1024, data.size() - off);
    VORNA_CO_CHECK(co_await rt::write_all(*w, std::span<const uint8_t>(data).subspan(off, n)));
    off += n;
  }
  // The echo ends only after our side has ended, so without finish() the reader in echo_stream()
  // would wait forever.
  co_return co_await w->finish();
}

// One stream through the echo: our bytes go out while the echo is read back.
rt::Task<Result<Bytes>> echo_stream(std::shared_ptr<QuicConnection> conn, Bytes data) {
  VORNA_CO_TRY_ASSIGN(BiStream s, co_await conn->open_bi());
  // Writing needs its own task. The peer's echo handler returns flow-control credit only as its
  // echo is acknowledged, so sending everything before reading could stall with both windows full.
  auto writer = rt::spawn(co_await asio::this_coro::executor, send_and_finish(std::move(s.send), std::move(data)));
  auto back = co_await read_to_end(*s.recv);
  auto wrote = co_await writer.join();
  // Two results are checked: the outer one says whether the task itself ran to its end, the inner
  // one whether its writes succeeded.
  if (!wrote) co_return fail(wrote.error().text);
  VORNA_CO_CHECK(*wrote);
  co_return back;
}

// A datagram and its echo, sent again every 250 ms until the echo is back (for a minute at most).
rt::Task<Result<Bytes>> echo_datagram(std::shared_ptr<QuicConnection> conn, Bytes d) {
  for (int attempt = 0; attempt < 240; ++attempt) {
    // QUIC does not retransmit lost datagrams, so the test has to send again itself.
    VORNA_CO_CHECK(co_await conn->send_datagram(d));
    auto got = co_await rt::select_timeout(250ms, conn->recv_datagram());
    // got is set when the receive finished within 250 ms, even with an error, which is then passed
    // on. Only a timeout leads to another attempt.
    if (got) co_return std::move(*got);
  }
  co_return fail("no datagram echo");
}

// What one client run leaves for the test to check. If dialing fails, connected stays false and
// dial_error says why; sent and echoed belong together by index.
struct ClientSideOutcome {
  bool connected = false;
  std::string dial_error;
  std::vector<Bytes> sent, echoed;
  Bytes datagram_sent;
  std::optional<Bytes> datagram_echoed;
  std::optional<tls::SessionInfo> info;
};

// Returns an outcome even when a step fails, so that the test can print it beside the server's
// log.
rt::Task<ClientSideOutcome> run_our_client(QuicClientConfig cfg, uint16_t port, int streams, size_t bytes) {
  ClientSideOutcome out;
  auto ex = co_await asio::this_coro::executor;
  auto ep = loopback_endpoint(ex);
  if (!ep) co_return out;
  auto conn = co_await ep->dial(cfg, udp::endpoint(asio::ip::make_address("127.0.0.1"), port), "vorna");
  if (!conn) {
    out.dial_error = conn.error().text;
    co_return out;
  }
  out.connected = true;
  out.info = (*conn)->session_info();
  std::vector<rt::JoinHandle<Result<Bytes>>> running;
  for (int k = 0; k < streams; ++k) {
    // Streams differ in length and content, so a mix-up between them shows: with 1,572,864 bytes
    // as the base, stream 3 sends 1,575,864.
    out.sent.push_back(testsupport::pattern_bytes(bytes + size_t(k) * 1000, uint64_t(k) + 1));
    // echo_stream() takes its data by value, so later growth of out.sent cannot pull the bytes
    // away from a running task.
    running.push_back(rt::spawn(ex, echo_stream(*conn, out.sent.back())));
  }
  // Joined in the order of their start, so echoed[k] answers sent[k]. A failed stream adds an
  // empty entry to keep the indexes in step.
  for (auto& h : running) {
    auto r = co_await h.join();
    if (!r || !*r) {
      ADD_FAILURE() << "stream: " << (r ? r->error().text : r.error().text);
      out.echoed.emplace_back();
    } else {
      out.echoed.push_back(std::move(**r));
    }
  }
  // 1000 bytes fit into a single packet even at QUIC's smallest datagram size of 1200 bytes.
  out.datagram_sent = testsupport::pattern_bytes(1000, 77);
  auto d = co_await echo_datagram(*conn, out.datagram_sent);
  if (d) out.datagram_echoed = std::move(*d);
  else ADD_FAILURE() << d.error().text;
  (*conn)->close(42, "interop done");
  // Leaves the close up to 5 s to complete before the endpoint goes away with this coroutine; the
  // server's log is later checked for its code and reason.
  co_await rt::select_timeout(5s, (*conn)->closed());
  co_return out;
}

// The names the peer prints for what was negotiated.
std::string suite_text(uint16_t s) {
  switch (s) {
    case tls::suite::kAes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case tls::suite::kAes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case tls::suite::kChacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "suite " + std::to_string(s);
}

// Counterpart of group_name() in the peer, with the same lower-case spellings.
std::string group_text(uint16_t g) {
  switch (g) {
    case tls::group::kX25519: return "x25519";
    case tls::group::kSecp256r1: return "secp256r1";
    case tls::group::kSecp384r1: return "secp384r1";
  }
  return "group " + std::to_string(g);
}

// The words of a line, split at spaces.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// One set of server flags and the negotiation it has to lead to. The group and cipher are checked
// twice: in the server's handshake line and in our own session info.
struct PeerServerCase {
  const char* name;
  std::string server_args;
  std::string group;   // what the server's handshake line must name
  std::string cipher;
  bool retry = false;  // a HelloRetryRequest on the way
};

// Starts a new server process per case, sends four streams and a datagram through it, and compares
// the returned bytes, the server's log and our client's view of the handshake.
TEST(QuicInterop, OurClientThroughThePeersEchoServer) {
  const std::vector<PeerServerCase> cases = {
      {"peer's defaults", "", "x25519", "TLS_AES_256_GCM_SHA384"},
      // Our key shares hold no P-256 share: the server asks again (HelloRetryRequest).
      {"P-256 after a retry, AES-128", "--groups secp256r1 --ciphers aes128", "secp256r1", "TLS_AES_128_GCM_SHA256", true},
      {"Ed25519 certificate, ChaCha20", "--key-type ed25519 --ciphers chacha20", "x25519", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const PeerServerCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-quic-interop");
    // With --once the server exits after its first connection, with code 0 only if the client
    // closed it with an application code, so the exit code is a check in itself.
    ServerProcess server(dir, "--once " + c.server_args);
    ASSERT_TRUE(server.started()) << server.err();
    rt::Runtime rt{4, 2};
    constexpr int kStreams = 4;
    constexpr size_t kBytes = 1536 * 1024;
    auto r = rt.block_on(rt::select_timeout(60s, run_our_client(classical_client(server.fingerprint),
                                                                uint16_t(std::stoi(server.address().substr(10))),
                                                                kStreams, kBytes)));
    ASSERT_TRUE(r) << "timed out\n" << server.err();
    ASSERT_TRUE(r->connected) << r->dial_error << "\n" << server.err();
    // Comes to 4 x 1,572,864 plus 0, 1000, 2000 and 3000, which is 6,297,456 bytes.
    uint64_t total = 0;
    for (int k = 0; k < kStreams; ++k) {
      EXPECT_EQ(r->echoed[size_t(k)].size(), r->sent[size_t(k)].size()) << "stream " << k;
      // Compared inside EXPECT_TRUE because EXPECT_EQ would try to print the vectors on a
      // mismatch.
      EXPECT_TRUE(r->echoed[size_t(k)] == r->sent[size_t(k)]) << "stream " << k << " echo differs";
      total += r->sent[size_t(k)].size();
    }
    ASSERT_TRUE(r->datagram_echoed);
    EXPECT_TRUE(*r->datagram_echoed == r->datagram_sent);
    // Waiting for the exit before reading the log makes sure the closing lines have been written.
    EXPECT_EQ(server.wait_exit_code(), 0) << server.err();
    const std::string log = server.err();
    EXPECT_TRUE(has_line(log, "close app 42 interop done")) << log;
    // Datagrams sent again before the echo arrived are echoed too.
    const auto echoed = words_of(line_starting(log, "echoed "));
    // The line is "echoed", then streams, bytes and datagrams, for example "echoed 4 6297456 1".
    ASSERT_EQ(echoed.size(), 4u) << log;
    EXPECT_EQ(echoed[1], std::to_string(kStreams)) << log;
    EXPECT_EQ(echoed[2], std::to_string(total)) << log;
    EXPECT_GE(std::stoi(echoed[3]), 1) << log;
    const auto hs = words_of(line_starting(log, "handshake "));
    // The word itself, then protocol, group and cipher suite. ASSERT is needed because the words
    // are indexed next.
    ASSERT_EQ(hs.size(), 4u) << log;
    EXPECT_EQ(hs[1], "vorna/1");
    EXPECT_EQ(hs[2], c.group);
    EXPECT_EQ(hs[3], c.cipher);
    ASSERT_TRUE(r->info);
    EXPECT_EQ(r->info->alpn, "vorna/1");
    EXPECT_EQ(suite_text(r->info->cipher_suite), c.cipher);
    EXPECT_EQ(group_text(r->info->group), c.group);
    // Only the case that forces P-256 expects a second ClientHello.
    EXPECT_EQ(r->info->hello_retry, c.retry);
    rt.shutdown();
  }
}

// Checks the refusal from both ends: our client names the pin mismatch, and the server sees a
// failed handshake.
TEST(QuicInterop, OurClientRefusesAServerOffThePin) {
  TempDir dir("vorna-quic-interop");
  ServerProcess server(dir, "--once");
  ASSERT_TRUE(server.started()) << server.err();
  std::string wrong = server.fingerprint;
  // Swaps one hex digit for another, '0' for '1' and anything else for '0', so the pin stays well
  // formed but is sure to differ.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  rt::Runtime rt{2, 1};
  auto r = rt.block_on(rt::select_timeout(
      30s, run_our_client(classical_client(wrong), uint16_t(std::stoi(server.address().substr(10))), 1, 1000)));
  // r being set means the dial ended within 30 s; the refusal has to come as an error, not as a
  // timeout.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->connected);
  EXPECT_NE(r->dial_error.find(kPinMismatchText), std::string::npos) << r->dial_error;
  // Our refusal reaches the peer as a TLS alert in a transport close (0x100 + 42 bad_certificate).
  EXPECT_EQ(server.wait_exit_code(), 1);
  EXPECT_EQ(line_starting(server.err(), "close transport 298").empty(), false) << server.err();
  // The server's handshake completes only with our Finished message, which a client that refuses
  // the certificate does not send.
  EXPECT_EQ(line_starting(server.err(), "handshake ").empty(), true) << server.err();
  rt.shutdown();
}

// ---- the peer's client against our echo server ----

struct ServedCounts {
  // The case table fills these fields by position, so adding or moving one means changing the rows
  // too.
  uint64_t bi_streams = 0, bi_bytes = 0, uni_streams = 0, uni_bytes = 0, datagrams = 0;
  std::optional<QuicCloseInfo> close;
  std::optional<tls::SessionInfo> info;
  // Set once the handshake has completed, so false also covers a connection that arrived but
  // failed.
  bool accepted = false;
};

// Writes each chunk back before reading the next, so at most 64 KiB per stream wait here and a
// slow reader holds the sender back. Returns the bytes echoed only if the stream ended cleanly.
rt::Task<Result<uint64_t>> echo_back(BiStream s) {
  Bytes buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await s.recv->read_some(buf));
    if (n == 0) break;
    VORNA_CO_CHECK(co_await rt::write_all(*s.send, std::span<const uint8_t>(buf.data(), n)));
    total += n;
  }
  VORNA_CO_CHECK(co_await s.send->finish());
  co_return total;
}

// Holds the stream by value, so it lives in the coroutine frame for as long as the read goes on.
rt::Task<Result<uint64_t>> drain(std::unique_ptr<PeerRecv> r) {
  VORNA_CO_TRY_ASSIGN(Bytes all, co_await read_to_end(*r));
  co_return uint64_t(all.size());
}

// Joins the tasks and adds up the successful ones. A failed stream is missing from both count and
// bytes, so it shows up as totals that are too low.
template <class T>
rt::Task<void> collect(std::vector<rt::JoinHandle<Result<T>>>& hs, uint64_t& count, uint64_t& bytes) {
  for (auto& h : hs) {
    auto r = co_await h.join();
    if (r && *r) ++count, bytes += **r;
  }
}

// Every stream the peer opens (accept gives them), each handled in a task of its own.
template <class Accept, class Handle>
rt::Task<void> serve_streams(std::shared_ptr<QuicConnection> c, Accept accept, Handle handle,
                             std::vector<rt::JoinHandle<Result<uint64_t>>>& hs) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // accept is a pointer to a member function, which lets one loop serve both accept_bi() and
    // accept_uni().
    auto s = co_await ((*c).*accept)();
    // An error here is the normal end: no more streams come once the connection has closed.
    if (!s) co_return;
    // Each stream kind has its own vector, and serve_one() reads it only after joining this loop,
    // so nothing reads it while it grows.
    hs.push_back(rt::spawn(ex, handle(std::move(*s))));
  }
}

// One connection served: bidirectional streams echoed, unidirectional ones counted,
// datagrams echoed, until the client closes.
rt::Task<ServedCounts> serve_one(std::shared_ptr<QuicEndpoint> ep) {
  ServedCounts out;
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await ep->accept();
  if (!conn) co_return out;
  auto up = co_await conn->established();
  // A failed handshake still returns the close details, with accepted left false.
  if (!up) {
    out.close = conn->close_info();
    co_return out;
  }
  out.accepted = true;
  out.info = conn->session_info();
  std::vector<rt::JoinHandle<Result<uint64_t>>> bi, uni;
  auto accept_bi = rt::spawn(ex, serve_streams(conn, &QuicConnection::accept_bi, echo_back, bi));
  auto accept_uni = rt::spawn(ex, serve_streams(conn, &QuicConnection::accept_uni, drain, uni));
  // Connection and counter are passed as arguments, not captured: the lambda object is a temporary
  // that is gone while its coroutine still runs, whereas arguments live in the coroutine frame.
  // The counter refers to out, so the task is joined before this function returns.
  auto datagrams = rt::spawn(ex, [](std::shared_ptr<QuicConnection> c, uint64_t& n) -> rt::Task<void> {
    for (;;) {
      auto d = co_await c->recv_datagram();
      if (!d) co_return;
      ++n;
      auto sent = co_await c->send_datagram(*d);
      if (!sent) co_return;
    }
  }(conn, out.datagrams));
  // The order matters: the close makes the three loops end, joining them completes the vectors,
  // and only then can the streams be counted and the final close details read.
  co_await conn->closed();
  co_await accept_bi.join();
  co_await accept_uni.join();
  co_await datagrams.join();
  co_await collect(bi, out.bi_streams, out.bi_bytes);
  co_await collect(uni, out.uni_streams, out.uni_bytes);
  out.close = conn->close_info();
  co_return out;
}

// An empty ok_prefix marks a case that has to fail; then only err_part is compared and want is
// ignored.
struct PeerClientCase {
  const char* name;
  std::string client_args;  // --connect is added, and --pin unless the case has its own
  bool pin = true;
  std::string ok_prefix;    // empty: the client must fail
  std::string err_part;     // part of the failing client's message
  ServedCounts want;        // streams, bytes, datagrams (at least) and the close seen on our side
};

// Runs the peer's client as a process against our server in this one, then compares its exit code
// and output with what serve_one() counted.
TEST(QuicInterop, PeersClientAgainstOurEchoServer) {
  const auto cert = generate_self_signed_cert();
  ASSERT_TRUE(cert) << cert.error().text;
  QuicCloseInfo app7{QuicCloseInfo::Origin::Peer, true, 7, "bye now"};
  // The close we expect to see when the client's flags name no close code.
  QuicCloseInfo app0{QuicCloseInfo::Origin::Peer, true, 0, ""};
  // The suffixes are binary: 2m is 2,097,152 bytes per stream, so three streams make 6,291,456 and
  // two unidirectional ones 4,194,304. Likewise 300k is 307,200, and 100 streams of 10k make
  // 1,024,000.
  const std::vector<PeerClientCase> cases = {
      {"streams, uni streams, datagram, close code",
       "--streams 3 --bytes 2m --uni 2 --datagram 1100 --close-code 7 --close-reason 'bye now'", true,
       "ok 6291456 x25519 ", "", {3, 6291456, 2, 4194304, 1, app7, {}, true}},
      {"P-384 and ChaCha20 of the client, BBR2 on its side",
       "--groups secp384r1 --ciphers chacha20 --cc bbr2 --bytes 300k", true,
       "ok 307200 secp384r1 TLS_CHACHA20_POLY1305_SHA256", "", {1, 307200, 0, 0, 0, app0, {}, true}},
      {"more streams than our concurrent limit", "--streams 100 --bytes 10k", true, "ok 1024000 ", "",
       {100, 1024000, 0, 0, 0, app0, {}, true}},
      {"a pin that is not our certificate", "--pin " + std::string(64, 'a'), false, "",
       "does not match the pin", {}},
  };
  for (const PeerClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-quic-interop");
    rt::Runtime rt{4, 2};
    auto ep = loopback_endpoint(rt.executor(), classical_server(*cert));
    ASSERT_TRUE(ep);
    const uint16_t port = ep->local_endpoint().port();
    // Serving starts before the client, because run_client() holds this thread until the client
    // process is done.
    auto served = rt.spawn(rt::select_timeout(60s, serve_one(ep)));
    // The fingerprint is added only for cases with pin set; the failing case brings a wrong one in
    // its own arguments.
    const std::string args = "--connect 127.0.0.1:" + std::to_string(port) +
                             (c.pin ? " --pin " + cert->fingerprint : "") + " " + c.client_args;
    const ClientRun client = run_client(dir, args);
    if (c.ok_prefix.empty()) {
      EXPECT_EQ(client.exit_code, 1) << client.out;
      EXPECT_NE(client.err.find(c.err_part), std::string::npos) << client.err;
      // Lets a serve_one() that is still waiting in accept() end without using up its 60 s.
      ep->close();
      auto s = rt.block_on(served.join());
      ASSERT_TRUE(s);
      // If serve_one() ran into its timeout, there is no outcome to look at.
      if (*s) {
        EXPECT_FALSE((*s)->accepted);  // nothing got past the handshake
      }
      rt.shutdown();
      continue;
    }
    EXPECT_EQ(client.exit_code, 0) << client.err;
    // rfind() with position 0 tests only the start of the text, so a result of 0 means that it
    // begins with the prefix.
    EXPECT_EQ(client.out.rfind(c.ok_prefix, 0), 0u) << client.out << client.err;
    auto s = rt.block_on(served.join());
    ASSERT_TRUE(s);
    // Three layers are opened in turn: whether the task was joined, whether it beat the timeout,
    // and then its counts.
    ASSERT_TRUE(*s) << "our server timed out";
    const ServedCounts& got = **s;
    ASSERT_TRUE(got.accepted);
    EXPECT_EQ(got.bi_streams, c.want.bi_streams);
    EXPECT_EQ(got.bi_bytes, c.want.bi_bytes);
    EXPECT_EQ(got.uni_streams, c.want.uni_streams);
    EXPECT_EQ(got.uni_bytes, c.want.uni_bytes);
    EXPECT_GE(got.datagrams, c.want.datagrams);
    ASSERT_TRUE(got.close);
    EXPECT_EQ(got.close->origin, c.want.close->origin);
    EXPECT_EQ(got.close->application, c.want.close->application);
    EXPECT_EQ(got.close->code, c.want.close->code);
    EXPECT_EQ(got.close->reason, c.want.close->reason);
    // The client's group and suite are the ones our side negotiated.
    const auto ok = words_of(client.out);
    ASSERT_TRUE(got.info);
    // The line reads "ok", bytes, group and suite, for example "ok 307200 secp384r1
    // TLS_CHACHA20_POLY1305_SHA256". Some prefixes in the table stop earlier, so group and suite
    // are compared here with our own session info.
    ASSERT_EQ(ok.size(), 4u) << client.out;
    EXPECT_EQ(group_text(got.info->group), ok[2]);
    EXPECT_EQ(suite_text(got.info->cipher_suite), ok[3]);
    EXPECT_EQ(got.info->alpn, "vorna/1");
    rt.shutdown();
  }
}

}  // namespace
}  // namespace vorna::quic_peer
