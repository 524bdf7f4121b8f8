#pragma once
// Fixtures of the lane tests: two session certificates (dialler and listener pin each other),
// a runtime, a loopback listening socket, a connected pair of lane connections, and helpers to
// move bytes over stream halves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport::lanetest {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

inline rt::Task<Result<void>> send_and_finish(PeerSend& s, Bytes data) {
  VORNA_CO_CHECK(co_await rt::write_all(s, data));
  VORNA_CO_CHECK(co_await s.flush());
  co_return co_await s.finish();
}

// The same on a bare stream (a TLS lane): shutdown is its finish.
inline rt::Task<Result<void>> send_and_shutdown(rt::AsyncWrite& s, Bytes data) {
  VORNA_CO_CHECK(co_await rt::write_all(s, data));
  VORNA_CO_CHECK(co_await s.flush());
  co_return co_await s.shutdown();
}

inline rt::Task<Result<Bytes>> read_to_end(rt::AsyncRead& r) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    VORNA_CO_TRY_ASSIGN(size_t n, co_await r.read_some(buf));
    if (n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
  }
}

// Writes data on one end of a stream without ending it and reads as many bytes at the other.
inline rt::Task<Result<Bytes>> pass_along(rt::AsyncWrite& w, rt::AsyncRead& r, Bytes data) {
  VORNA_CO_CHECK(co_await rt::write_all(w, data));
  VORNA_CO_CHECK(co_await w.flush());
  Bytes got(data.size());
  VORNA_CO_CHECK(co_await rt::read_exact(r, got));
  co_return got;
}

// A spawned task's own result (an aborted task gives its abort error).
template <class T>
rt::Task<Result<T>> joined(rt::JoinHandle<Result<T>>& h) {
  auto r = co_await h.join();
  if (!r) co_return tl::unexpected<Error>(r.error());
  co_return std::move(*r);
}

// Waits for every task; the first failure, if any.
inline rt::Task<Result<void>> join_all(std::vector<rt::JoinHandle<Result<void>>>& hs) {
  Result<void> first;
  for (auto& h : hs) {
    auto r = co_await joined(h);
    if (!r && first) first = std::move(r);
  }
  co_return first;
}

// A settable clock for the pool's age rule.
struct FakeClock {
  std::shared_ptr<std::atomic<rt::Clock::time_point>> t =
      std::make_shared<std::atomic<rt::Clock::time_point>>(rt::Clock::now());
  void set(rt::Clock::time_point v) { t->store(v); }
  rt::Clock::time_point get() const { return t->load(); }
  std::function<rt::Clock::time_point()> fn() const {
    return [t = t] { return t->load(); };
  }
};

class LanePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dialler_cert_ = new SessionCert(std::move(*generate_self_signed_cert()));
    listener_cert_ = new SessionCert(std::move(*generate_self_signed_cert()));
  }
  static void TearDownTestSuite() {
    delete dialler_cert_;
    delete listener_cert_;
  }
  void TearDown() override { runtime_.shutdown(); }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime_.block_on(std::move(t));
  }

  tcp::acceptor loopback_acceptor() {
    return tcp::acceptor(runtime_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }

  static const SessionCert& dialler_cert() { return *dialler_cert_; }
  static const SessionCert& listener_cert() { return *listener_cert_; }

  // The dialler's configuration (pins the listener) and the listener's (pins the dialler).
  static SharedTlsConfig client_config() {
    auto c = peer_tls_client_config(*dialler_cert_, bytes_of(listener_cert_->fingerprint));
    return std::make_shared<const tls::Config>(std::move(*c));
  }
  static SharedTlsConfig server_config() {
    auto c = peer_tls_config(*listener_cert_, bytes_of(dialler_cert_->fingerprint));
    return std::make_shared<const tls::Config>(std::move(*c));
  }

  struct Pair {
    SharedLaneConn dialler;
    SharedLaneConn listener;
    tcp::endpoint listen_endpoint;
  };

  // https_listen on loopback and https_connect to it.
  rt::Task<Result<Pair>> make_pair(std::vector<BondedInterface> interfaces = {}, LaneSettings dial_settings = {},
                                   LaneSettings listen_settings = {}) {
    tcp::acceptor acc = loopback_acceptor();
    const tcp::endpoint ep = acc.local_endpoint();
    auto listening = rt::spawn(runtime_.executor(), https_listen(std::move(acc), listener_cert(), dialler_cert().fingerprint,
                                                                 counter_, token_, std::move(listen_settings)));
    auto d = co_await https_connect(std::move(interfaces), ep, dialler_cert(), listener_cert().fingerprint, token_,
                                    false, std::move(dial_settings));
    if (!d) co_return tl::unexpected<Error>(d.error());
    auto l = co_await listening.join();
    if (!l) co_return tl::unexpected<Error>(l.error());
    if (!*l) co_return tl::unexpected<Error>(l->error());
    co_return Pair{std::move(*d), std::move(**l), ep};
  }

  Pair pair(std::vector<BondedInterface> interfaces = {}, LaneSettings dial_settings = {},
            LaneSettings listen_settings = {}) {
    auto p = run(make_pair(std::move(interfaces), std::move(dial_settings), std::move(listen_settings)));
    if (!p) ADD_FAILURE() << p.error().text;
    return p ? std::move(*p) : Pair{};
  }

  // Polls cond (from the test thread) until it holds or a hang is certain.
  static bool eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds limit = testsupport::kHangBound) {
    return testsupport::eventually(cond, limit);
  }

  static inline SessionCert* dialler_cert_ = nullptr;
  static inline SessionCert* listener_cert_ = nullptr;
  rt::Runtime runtime_{4, 1};
  wire::SessionToken token_ = [] {
    wire::SessionToken t{};
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0xA0 + i);
    return t;
  }();
  InProgressCounter counter_ = make_in_progress_counter();
};

}  // namespace vorna::transport::lanetest
