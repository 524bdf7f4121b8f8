/*
 * Accepts connections in a background task on the given runtime and serves each one in a task of
 * its own. An upload is a four-byte length, a JSON header and the file bytes; it is recorded, then
 * checked, stored and answered, unless the test has set a fixed answer or silence. The tasks and
 * the test's calls meet in one shared State, whose mutex guards the recorded uploads and the two
 * settings. Settings must be made before the upload they are meant for, because each upload reads
 * them once, after its last byte.
 */
#pragma once
// A QUIC upload plane for tests on our own QUIC transport: loopback, a self-signed certificate,
// ALPN "vorna-cloud/1", one stream per connection. It checks the token and the part checksum
// (recomputed here), stores the file in a folder, and answers as told.
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "vorna/core/partsum.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/transport/tls/signing.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::cloud::test {

class QuicPlaneServer {
 public:
  // One entry for each upload whose bytes all arrived, refused ones included.
  struct Seen {
    nlohmann::json header;
    uint64_t bytes = 0;
    std::string alpn_ok;
  };

  // Throws std::runtime_error with the text of a failed setup step, so a test does not go on
  // without a server. The runtime is kept by reference and must outlive this object.
  QuicPlaneServer(rt::Runtime& rt, std::string token) : rt_(rt), token_(std::move(token)) {
    cert_ = std::move(*transport::generate_self_signed_cert());
    transport::tls::Config c;
    c.role = transport::tls::Role::Server;
    c.alpn = {"vorna-cloud/1"};
    // d2i_AutoPrivateKey moves the pointer it is given past what it has read, so it gets a local
    // one.
    const unsigned char* p = cert_.key_der.data();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_AutoPrivateKey(nullptr, &p, long(cert_.key_der.size())),
                                                            EVP_PKEY_free);
    auto signer = transport::tls::classical_signer(key.get(), cert_.cert_der);
    if (!signer) throw std::runtime_error(signer.error().text);
    c.signer = std::move(*signer);
    auto crypto = transport::quic_crypto_from(std::move(c), {});
    if (!crypto) throw std::runtime_error(crypto.error().text);
    transport::QuicServerConfig server{std::move(*crypto), transport::speedtest_transport_config()};
    transport::BondedInterface lo{std::nullopt, std::nullopt, boost::asio::ip::make_address("127.0.0.1")};
    auto s = transport::udp_socket_at(rt_.executor(), lo);
    if (!s) throw std::runtime_error(s.error().text);
    auto ep = transport::quic_endpoint_on(std::move(*s), std::move(server));
    if (!ep) throw std::runtime_error(ep.error().text);
    ep_ = *ep;
    // The task gets its own shared pointers to the endpoint and the state and never touches this
    // object.
    loop_ = rt_.spawn(accept_loop(ep_, state_));
  }
  ~QuicPlaneServer() {
    // Closing comes first, so the endpoint takes no more connections when the accept loop is
    // aborted.
    ep_->close();
    loop_.abort();
  }

  // The port is read back from the endpoint, as the constructor does not choose one.
  std::string addr() const { return "127.0.0.1:" + std::to_string(ep_->local_endpoint().port()); }
  const std::string& fingerprint() const { return cert_.fingerprint; }
  std::filesystem::path stored(const std::string& path) const { return state_->dir.path() / path; }
  // The answer of the next uploads instead of the real one (empty: the real one).
  void answer_with(std::string reply) {
    std::lock_guard lk(state_->m);
    state_->forced_reply = std::move(reply);
  }
  // The next uploads are taken whole and never answered; the connection stays up.
  void stay_silent() {
    std::lock_guard lk(state_->m);
    // Nothing sets this back, so it holds for the rest of the server's life.
    state_->silent = true;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(state_->m);
    // Returns a copy made under the lock; uploads that end later do not change what the caller
    // holds.
    return state_->seen;
  }
  // Counts connections as they are accepted, before the handshake is known to succeed.
  int connections() const { return state_->connections.load(); }

 private:
  // Held by shared pointer from the server and from each running task, so the folder and the mutex
  // last until the last of them is gone. The token is set before any task starts and not changed
  // afterwards, so it is read without the lock.
  struct State {
    std::mutex m;
    std::vector<Seen> seen;
    std::string forced_reply;
    bool silent = false;
    std::string token;
    testsupport::TempDir dir;
    std::atomic<int> connections{0};
  };

  // The parameters are taken by value so that the coroutine frame owns them; references could
  // dangle after the first suspension.
  static rt::Task<void> serve(std::shared_ptr<transport::QuicConnection> conn, std::shared_ptr<State> st) {
    if (!co_await conn->established()) co_return;
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    uint8_t lenb[4];
    if (!co_await rt::read_exact(*bi->recv, lenb)) co_return;
    // The length is big-endian: the bytes 0, 0, 1, 44 give 256 + 44 = 300.
    const uint32_t len = (uint32_t(lenb[0]) << 24) | (uint32_t(lenb[1]) << 16) | (uint32_t(lenb[2]) << 8) | lenb[3];
    std::string head(len, '\0');
    if (!co_await rt::read_exact(*bi->recv, std::span(reinterpret_cast<uint8_t*>(head.data()), head.size()))) co_return;
    auto header = nlohmann::json::parse(head, nullptr, false);
    const uint64_t size = header.value("size", uint64_t{0});
    core::PartsumHasher h(16777216);
    std::string data;
    std::vector<uint8_t> buf(1 << 16);
    while (data.size() < size) {
      // Never asks for more than is still due. For a size of 100000 the first read takes at most
      // 65536 bytes, and if it gets them all the next takes at most 34464.
      auto n = co_await bi->recv->read_some(std::span(buf.data(), std::min<size_t>(buf.size(), size - data.size())));
      // A stream that fails or ends early leaves no record and gets no answer.
      if (!n || *n == 0) co_return;
      h.update(std::span(buf.data(), *n));
      data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string reply;
    bool silent = false;
    {
      // The settings are copied in a block of their own so that the lock is released before the
      // next co_await; a suspended task must not hold it.
      std::lock_guard lk(st->m);
      st->seen.push_back(Seen{header, data.size(), ""});
      reply = st->forced_reply;
      silent = st->silent;
    }
    if (silent) {
      co_await conn->closed();
      co_return;
    }
    // A fixed answer skips the checks and the storing. Otherwise the token is checked first, so an
    // upload with both a wrong token and a wrong checksum gets 401.
    if (reply.empty()) {
      if (header.value("token", "") != st->token)
        reply = R"({"ok":false,"status":401,"error":"bad token"})";
      else if (header.value("partsum", "") != core::partsum_to_text(h.finish()))
        reply = R"({"ok":false,"status":422,"error":"checksum mismatch"})";
      else {
        auto p = st->dir.path() / header.value("path", "unnamed");
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the client hears of success.
        std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        reply = R"({"ok":true})";
      }
    }
    (void)co_await rt::write_all(*bi->send, std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    (void)co_await bi->send->finish();
    // Keeps the connection alive until it closes; ending here at once could drop it before the
    // answer has arrived.
    co_await conn->closed();
  }

  static rt::Task<void> accept_loop(std::shared_ptr<transport::QuicEndpoint> ep, std::shared_ptr<State> st) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Holds the handles of the serving tasks for as long as the loop runs.
    std::vector<rt::JoinHandle<void>> running;
    for (;;) {
      auto conn = co_await ep->accept();
      if (!conn) co_return;
      st->connections.fetch_add(1);
      running.push_back(rt::spawn(ex, serve(conn, st)));
    }
  }

  rt::Runtime& rt_;
  std::string token_;
  transport::SessionCert cert_;
  // Reads token_, so token_ has to be declared above it; the constructor body then finds the state
  // ready.
  std::shared_ptr<State> state_ = [this] {
    auto s = std::make_shared<State>();
    s->token = token_;
    return s;
  }();
  std::shared_ptr<transport::QuicEndpoint> ep_;
  rt::JoinHandle<void> loop_;
};

}  // namespace vorna::cloud::test
