// The peer and speed-test configurations against OpenSSL in its own process on 127.0.0.1:
// `openssl s_client` cannot offer the hybrid scheme and is refused by the listener; the
// speed-test configuration talks to `openssl s_server` and pins its classical certificate.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "tls_support.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/trust/pq_policy.hpp"
#include "vorna/transport/tls/stream.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {
namespace {

using namespace tls::test;
using namespace std::chrono_literals;
using StreamPtr = std::unique_ptr<tls::TlsStream>;

// Runs the task on its own strand and blocks the test thread until it ends. On timeout the child
// is terminated but the task is not cancelled, so the task is expected to finish through its own
// I/O once the peer is gone.
template <class T>
T run_with_deadline(rt::Runtime& runtime, rt::Task<T> t, Child& child) {
  auto fut = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(t), asio::use_future);
  if (fut.wait_for(30s) == std::future_status::timeout) child.terminate();
  // Waits without a limit and rethrows whatever the task threw. Because it returns only when the
  // task has ended, callers may pass references to their locals into the task.
  return fut.get();
}

// Serves one connection. The acceptor is held by reference and must outlive the task, while cfg is
// taken by value so that the coroutine frame owns it across suspensions.
rt::Task<Result<StreamPtr>> accept_tls(asio::ip::tcp::acceptor& acc, tls::Config cfg) {
  auto io = co_await tcp_accept(acc);
  if (!io) co_return tl::unexpected<Error>(io.error());
  co_return co_await tls::TlsStream::handshake(std::move(*io), std::move(cfg));
}

// The outcome of one conversation. info is filled once the handshake succeeds, so a later failure
// leaves status in error with info already set.
struct Talk {
  Result<void> status;
  tls::SessionInfo info;
};

// Handshake, a line each way, close_notify.
rt::Task<Talk> talk_to_s_server(uint16_t port, tls::Config cfg, Child* srv) {
  Talk out;
  auto io = co_await tcp_connect(port);
  if (!io) {
    out.status = tl::unexpected<Error>(io.error());
    co_return out;
  }
  auto hs = co_await tls::TlsStream::handshake(std::move(*io), std::move(cfg));
  if (!hs) {
    out.status = tl::unexpected<Error>(hs.error());
    co_return out;
  }
  tls::TlsStream& s = **hs;
  // Copied out because hs owns the stream and destroys it when the coroutine ends.
  out.info = s.info();
  auto w = co_await rt::write_all(s, bytes_of("speed test hello\n"));
  if (!w) {
    out.status = w;
    co_return out;
  }
  // The child gets its line only after the handshake and the client's write have passed, so a
  // refused pin never reaches this step.
  srv->send("from s_server\n");
  std::string got;
  std::vector<uint8_t> buf(256);
  // The line may arrive split over several reads, so the search runs over everything received so
  // far.
  while (got.find("from s_server\n") == std::string::npos) {
    auto n = co_await s.read_some(buf);
    // A read error and a clean end of stream (zero bytes) are both failures here, and the message
    // quotes what had arrived.
    if (!n || *n == 0) {
      out.status = fail("s_server ended early; had \"" + got + "\"");
      co_return out;
    }
    got.append(buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  out.status = co_await s.shutdown();
  co_return out;
}

// The post-quantum mode and cipher choice are process-wide. Each test starts from prefer and Auto
// and puts the earlier values back, so test order does not matter.
class SetPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    mode_ = pq_mode();
    choice_ = cipher_choice();
    set_pq_mode(pq::kPrefer);
    set_cipher_choice(CipherChoice::Auto);
  }
  void TearDown() override {
    set_pq_mode(mode_);
    set_cipher_choice(choice_);
  }

 private:
  uint8_t mode_ = 0;
  CipherChoice choice_ = CipherChoice::Auto;
};

using PeerTlsCli = SetPolicy;

TEST_F(PeerTlsCli, OpensslClientCannotOfferTheHybridScheme) {
  rt::Runtime runtime(2, 1);
  TempDir dir;
  const TestCert id = make_cert(KeyKind::P256, "vorna");
  const std::string cert = dir.write("c.pem", id.cert_pem), key = dir.write("c.key", id.key_pem);
  auto session = generate_self_signed_cert();
  ASSERT_TRUE(session);
  struct Row {
    const char* name;
    std::vector<std::string> extra;
  };
  // The second row presents the very certificate the listener pins and still expects the same
  // refusal, which shows that a good pin cannot make up for the missing scheme.
  const std::vector<Row> rows = {
      {"without a certificate", {}},
      {"with a pinned P-256 certificate", {"-cert", cert, "-key", key}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Port 0 lets the system pick a free port. The acceptor already listens before the child
    // starts, so an early connection waits in the backlog until accept_tls takes it.
    asio::ip::tcp::acceptor acc(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::string> args = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(acc.local_endpoint().port()), "-tls1_3", "-alpn",
                                     "vorna/1"};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    Child cli(args, tool_io(dir.file("s_client.out")));
    const std::string fp = core::cert_fingerprint_hex(id.der);
    auto cfg = peer_tls_config(*session, bytes_of(fp));
    ASSERT_TRUE(cfg) << cfg.error().text;
    auto got = run_with_deadline(runtime, accept_tls(acc, std::move(*cfg)), cli);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "no certificate for the peer's signature schemes");
    // The child's output can lag behind the listener's error, hence a wait instead of a plain
    // search.
    EXPECT_TRUE(cli.wait_out("alert handshake failure")) << cli.out();
    EXPECT_EQ(cli.out().find("vorna:"), std::string::npos) << "the peer sees only the alert";
  }
  runtime.shutdown();
}

TEST_F(PeerTlsCli, SpeedTestAgainstOpensslServer) {
  rt::Runtime runtime(2, 1);
  TempDir dir;
  const TestCert id = make_cert(KeyKind::P256, "speedtest.invalid");
  const std::string cert = dir.write("s.pem", id.cert_pem), key = dir.write("s.key", id.key_pem);
  const std::string fp = core::cert_fingerprint_hex(id.der);
  std::string upper = fp;
  // The cast matters: std::toupper is undefined for a negative char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string mismatch = "unexpected error: vorna: peer certificate fingerprint mismatch (pin failed)";
  struct Row {
    const char* name;
    uint8_t mode;
    std::string pin;
    std::string error;  // empty: passes
    uint16_t group;
  };
  // The failing rows leave group at 0 because nothing is compared after a refusal. The upper-case
  // row shows that the pin is matched as exact text, not as a hex value.
  const std::vector<Row> rows = {
      {"pinned, prefer", pq::kPrefer, fp, "", tls::group::kX25519},
      {"pinned, require still offers the classical groups", pq::kRequire, fp, "", tls::group::kX25519},
      {"pinned, off", pq::kOff, fp, "", tls::group::kX25519},
      {"another fingerprint", pq::kPrefer, core::cert_fingerprint_hex(bytes_of("x")), mismatch, 0},
      {"pin in upper case", pq::kPrefer, upper, mismatch, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    set_pq_mode(r.mode);
    // A new server for each row, since -naccept 1 makes s_server stop after one connection.
    std::optional<Child> server;
    const uint16_t port = start_s_server(
        server, {"-cert", cert, "-key", key, "-tls1_3", "-naccept", "1", "-alpn", "vorna-st/1", "-num_tickets", "0"},
        dir.file("s_server.out"));
    Child& srv = *server;
    ASSERT_NE(port, 0) << srv.out();
    auto cfg = speedtest_tls_config(bytes_of(r.pin), "vorna-st/1");
    ASSERT_TRUE(cfg) << cfg.error().text;
    Talk t = run_with_deadline(runtime, talk_to_s_server(port, std::move(*cfg), &srv), srv);
    if (r.error.empty()) {
      ASSERT_TRUE(t.status) << t.status.error().text << "\n" << srv.out();
      EXPECT_EQ(t.info.alpn, "vorna-st/1");
      EXPECT_EQ(t.info.group, r.group);
      EXPECT_EQ(t.info.peer_signature_scheme, tls::scheme::kEcdsaSecp256r1Sha256);
      EXPECT_EQ(t.info.peer_certificate, id.der);
      EXPECT_TRUE(srv.wait_out("speed test hello")) << srv.out();
    } else {
      ASSERT_FALSE(t.status);
      EXPECT_EQ(t.status.error().text, r.error);
      EXPECT_TRUE(srv.wait_out("bad certificate")) << srv.out();
    }
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace vorna::transport
