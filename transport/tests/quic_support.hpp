#pragma once
// Fixtures of the QUIC tests: one runtime, a pair of session certificates, endpoints on
// 127.0.0.1 and connected pairs made with the pinned peer configurations.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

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

namespace vorna::transport::quic_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;
using asio::ip::udp;
using testsupport::pattern_bytes;

// ASSERT_* cannot be used inside coroutines (it returns); this records the failure and co_returns.
// The value is taken into a variable first: g++ 12 miscompiles some co_await expressions inside
// an if condition.
#define QUIC_REQUIRE(cond)                    \
  do {                                        \
    const bool quic_required_ = bool(cond);   \
    if (!quic_required_) {                    \
      ADD_FAILURE() << "required: " #cond;    \
      co_return;                              \
    }                                         \
  } while (0)

inline std::span<const uint8_t> fp_of(const SessionCert& c) {
  return bytes_of(c.fingerprint);
}

// Everything until the end of the stream, or the read error.
inline rt::Task<Result<Bytes>> read_to_end(rt::AsyncRead& r) {
  Bytes out;
  Bytes buf(64 * 1024);
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r.read_some(buf));
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
  }
}

// Writes data in pieces of at most `piece` bytes and finishes the stream.
inline rt::Task<Result<void>> send_all(PeerSend& w, std::span<const uint8_t> data, size_t piece = 256 * 1024) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(piece, data.size() - off);
    VORNA_CO_CHECK(co_await rt::write_all(w, data.subspan(off, n)));
    off += n;
  }
  co_return co_await w.finish();
}

struct QuicPair {
  std::shared_ptr<QuicEndpoint> server_ep, client_ep;
  std::shared_ptr<QuicConnection> client, server;
};

class QuicLoopback : public ::testing::Test {
 protected:
  // Client a, server b, each pinning the other; made once per process.
  static const SessionCert& client_cert() { return certs().first; }
  static const SessionCert& server_cert() { return certs().second; }
  static const std::pair<SessionCert, SessionCert>& certs() {
    static const std::pair<SessionCert, SessionCert> pair{std::move(*generate_self_signed_cert()),
                                                          std::move(*generate_self_signed_cert())};
    return pair;
  }

  static QuicServerConfig server_config(QuicTransportConfig tc = {}) {
    auto c = peer_quic_server_config(server_cert(), fp_of(client_cert()));
    EXPECT_TRUE(c) << c.error().text;
    c->transport = tc;
    return std::move(*c);
  }
  static QuicClientConfig client_config(QuicTransportConfig tc = {}, const SessionCert* pin = nullptr) {
    auto c = peer_quic_client_config(client_cert(), fp_of(pin ? *pin : server_cert()));
    EXPECT_TRUE(c) << c.error().text;
    c->transport = tc;
    return std::move(*c);
  }

  // An endpoint on a fresh socket bound to 127.0.0.1.
  std::shared_ptr<QuicEndpoint> loopback_endpoint(std::optional<QuicServerConfig> server = std::nullopt) {
    BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
    auto s = udp_socket_at(rt_.executor(), lo);
    EXPECT_TRUE(s) << s.error().text;
    auto ep = quic_endpoint_on(std::move(*s), std::move(server));
    EXPECT_TRUE(ep) << ep.error().text;
    return *ep;
  }

  static rt::Task<QuicPair> connect_task(QuicPair p, QuicClientConfig cc) {
    auto ex = co_await asio::this_coro::executor;
    auto server_ep = p.server_ep;
    auto accepted = rt::spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> rt::Task<std::shared_ptr<QuicConnection>> {
      auto c = co_await ep->accept();
      if (c) {
        auto r = co_await c->established();
        if (!r) ADD_FAILURE() << "server handshake: " << r.error().text;
      }
      co_return c;
    }(server_ep));
    auto dialled = co_await p.client_ep->dial(cc, p.server_ep->local_endpoint(), "vorna");
    if (!dialled) ADD_FAILURE() << "dial: " << dialled.error().text;
    else p.client = *dialled;
    auto s = co_await accepted.join();
    if (s) p.server = *s;
    co_return p;
  }

  // A connected pair over fresh endpoints; client and server are null when the handshake failed.
  QuicPair connect(QuicTransportConfig server_tc = {}, QuicTransportConfig client_tc = {}) {
    QuicPair p;
    p.server_ep = loopback_endpoint(server_config(server_tc));
    p.client_ep = loopback_endpoint();
    return run_value(connect_task(std::move(p), client_config(client_tc)));
  }

  // Runs t on the runtime with a time limit that only a hang reaches.
  template <class T>
  T run_value(rt::Task<T> t, std::chrono::seconds limit = 120s) {
    auto r = rt_.block_on(rt::select_timeout(limit, std::move(t)));
    if (!r) {
      ADD_FAILURE() << "timed out";
      return T{};
    }
    return std::move(*r);
  }
  void run(rt::Task<void> t, std::chrono::seconds limit = 120s) {
    if (!rt_.block_on(rt::select_timeout(limit, std::move(t)))) ADD_FAILURE() << "timed out";
  }

  rt::Runtime rt_{4, 2};
};

}  // namespace vorna::transport::quic_test
