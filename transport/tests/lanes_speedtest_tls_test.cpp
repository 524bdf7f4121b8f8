// tls_connect, the speed test's pinned handshake, against openssl s_server: a pinned server
// with its application protocol, a DNS or IP server name, a wrong pin, a bad server name.
#include <gtest/gtest.h>

#include "tls_support.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/pinning.hpp"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tls::test;

TEST(SpeedTestTls, PinnedHandshakeAgainstOpensslServer) {
  rt::Runtime runtime(2, 1);
  TempDir dir;
  const TestCert server = make_cert(KeyKind::P256, "speed-server");
  const std::string cert = dir.write("server.pem", server.cert_pem);
  const std::string key = dir.write("server.key", server.key_pem);
  // The pin is taken from the DER form of the very certificate the server presents, so the first
  // two rows must match whatever server name is sent.
  const std::string pin = core::cert_fingerprint_hex(server.der);

  struct Case {
    const char* what;
    std::string fingerprint;
    std::string server_name;
    std::string error_prefix;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"dns name", pin, "speed.example", ""},
      {"ip address", pin, "127.0.0.1", ""},
      {"wrong pin", std::string(64, '0'), "speed.example", "tls: "},
      {"bad server name", pin, "no spaces here", "bad SNI label 'no spaces here'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own server, because -naccept 1 makes s_server exit after one connection.
    // The name hides the certificate above, whose files and pin have already been taken.
    std::optional<Child> server;
    const uint16_t port = start_s_server(
        server, {"-cert", cert, "-key", key, "-tls1_3", "-num_tickets", "0", "-alpn", "vorna-st/1", "-naccept", "1"},
        dir.file("s_server.out"));
    Child& srv = *server;
    ASSERT_NE(port, 0) << srv.out();
    // The coroutine reads port and c by reference, which holds because block_on waits for its
    // result within this statement. A failed step returns its error early, and that becomes r.
    auto r = runtime.block_on([&]() -> rt::Task<Result<std::string>> {
      VORNA_CO_TRY_ASSIGN(tcp::socket s,
                          co_await bind_and_connect_socket({asio::ip::make_address("127.0.0.1"), port}, std::nullopt));
      VORNA_CO_TRY_ASSIGN(auto lane, co_await tls_connect(std::move(s), c.fingerprint, "vorna-st/1", c.server_name));
      // Copied out, since the lane ends with the coroutine while the name is checked after it.
      const std::string alpn = lane->info().alpn;
      VORNA_CO_CHECK(co_await rt::write_all(*lane, bytes_of("speed probe\n")));
      VORNA_CO_CHECK(co_await lane->shutdown());
      co_return alpn;
    }());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << r.error().text << "\n" << srv.out();
      EXPECT_EQ(*r, "vorna-st/1");
      // s_server prints the decrypted bytes it receives, but it is a separate process and may do
      // so after the client has finished, hence the wait.
      EXPECT_TRUE(srv.wait_out("speed probe")) << srv.out();
    } else {
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only there, so this tests that the error
      // starts with the prefix.
      EXPECT_EQ(r.error().text.rfind(c.error_prefix, 0), 0u) << r.error().text;
      // The prefix "tls: " alone does not tell which check failed, so this row also looks for the
      // pin mismatch text.
      if (std::string_view(c.what) == "wrong pin") {
        EXPECT_NE(r.error().text.find(kPinMismatchText), std::string::npos) << r.error().text;
      }
    }
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace vorna::transport
