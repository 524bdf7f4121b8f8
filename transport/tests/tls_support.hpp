/*
 * Sets the project's Connection against other TLS implementations, either in memory or over
 * loopback TCP. In memory, pump() carries the records: what Connection puts out goes into the
 * SslPeer's read BIO, step() lets libssl act on it, and whatever libssl wrote goes back through
 * receive(). SslPeer keeps the outcome (plaintext, alerts, failure, close) in public fields to be
 * read after pumping. One TestCert can serve both ends, its DER as pin or signer certificate and
 * its libcrypto objects as the peer's credentials. Over TCP, the connect and accept helpers wrap a
 * socket as an rt::AsyncStream, and an openssl server can run as a child process.
 */
#pragma once
// Fixtures of the TLS tests: certificates made with libcrypto, a libssl peer over memory BIOs,
// a TCP stream for the stream face, and child processes (openssl, gnutls) on 127.0.0.1.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/connection.hpp"
#include "vorna/transport/tls/signing.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::transport::tls::test {

using Bytes = std::vector<uint8_t>;

inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Empties the calling thread's libcrypto error queue, oldest entry first. Draining matters beyond
// the text: SSL_get_error() also looks at this queue, so a leftover entry could make a later,
// harmless result look fatal.
inline std::string ssl_errors() {
  std::string out;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// ------------------------------------------------------------------ certificates

enum class KeyKind { P256, P384, Ed25519, Rsa2048 };

inline const char* key_kind_name(KeyKind k) {
  switch (k) {
    case KeyKind::P256: return "P256";
    case KeyKind::P384: return "P384";
    case KeyKind::Ed25519: return "Ed25519";
    case KeyKind::Rsa2048: return "Rsa2048";
  }
  return "?";
}

// One certificate in every form the tests need. The shared pointers carry the libcrypto free
// functions as deleters, so copies of a TestCert share the same key and X509.
struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> x509;
  Bytes der;
  std::string key_pem;
  std::string cert_pem;
};

// A self-signed certificate with a fresh key of the given kind.
inline TestCert make_cert(KeyKind kind, const std::string& cn = "vorna-test") {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    case KeyKind::P256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyKind::P384: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"); break;
    case KeyKind::Ed25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyKind::Rsa2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)); break;
  }
  if (!k) throw std::runtime_error("keygen failed");
  TestCert c;
  // Ownership moves to the shared pointer at once, so the throw after a failed signature still
  // frees the key; the X509 below is handled the same way.
  c.key.reset(k, EVP_PKEY_free);
  X509* x = X509_new();
  c.x509.reset(x, X509_free);
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day ahead, which leaves room for small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. Every field has to be set
  // before X509_sign(), because the signature covers them.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, k);
  // Ed25519 hashes internally and libcrypto refuses a separate digest for it, hence null. The
  // other kinds, P-384 included, sign with SHA-256.
  const EVP_MD* md = kind == KeyKind::Ed25519 ? nullptr : EVP_sha256();
  if (X509_sign(x, k, md) <= 0) throw std::runtime_error("self-sign failed: " + ssl_errors());
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509() allocates the buffer itself, so it is released with
  // OPENSSL_free() after the copy.
  const int n = i2d_X509(x, &der);
  c.der.assign(der, der + n);
  OPENSSL_free(der);
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written as plain PEM, which a tool can load without
  // prompting.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text must be copied before BIO_free().
  long len = BIO_get_mem_data(b, &p);
  c.key_pem.assign(p, size_t(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  len = BIO_get_mem_data(b, &p);
  c.cert_pem.assign(p, size_t(len));
  BIO_free(b);
  return c;
}

// ------------------------------------------------------------------ our configurations

// Accepts exactly the expected certificate; records what was presented.
struct PinCheck {
  // Empty means no pin: the hook then accepts whatever certificate is presented.
  Bytes expected;
  // Shared, so a hook writes to the same buffer the test reads, even when the hook has been copied
  // or outlives this object.
  std::shared_ptr<Bytes> seen = std::make_shared<Bytes>();
  CertificateHook hook() const {
    return [exp = expected, seen = seen](std::span<const uint8_t> der) -> Result<void> {
      // Recorded before the comparison, so a refused certificate can be inspected too.
      seen->assign(der.begin(), der.end());
      if (exp.empty() || Bytes(der.begin(), der.end()) == exp) return {};
      return fail("test pin mismatch");
    };
  }
};

// Without an argument any server certificate passes. The temporary PinCheck is gone on return, but
// the hook holds its own copy of the pin. A test that wants to read `seen` has to build its own
// PinCheck.
inline Config client_config(const Bytes& server_cert = {}) {
  Config c;
  c.role = Role::Client;
  c.verify_certificate = PinCheck{server_cert}.hook();
  return c;
}

inline Config server_config(const TestCert& cert) {
  Config c;
  c.role = Role::Server;
  c.signer = *classical_signer(cert.key.get(), cert.der);
  return c;
}

// ------------------------------------------------------------------ libssl over memory BIOs

struct SslOptions {
  bool server = false;
  std::string ciphersuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
  std::string groups = "X25519:P-256:P-384";
  // When false, libssl as server follows the client's order of cipher suites.
  bool server_preference = false;
  std::vector<std::string> alpn;
  bool request_client_cert = false;  // server: mandatory client certificate
  const TestCert* cert = nullptr;    // server always; client when asked
  const TestCert* extra_chain = nullptr;  // a second certificate sent after cert
  // Zero keeps a libssl server from sending session tickets after the handshake.
  int num_tickets = 0;
  std::string sigalgs;               // empty: libssl's default list
  std::string server_name;           // client: the SNI host_name sent, byte for byte; empty: none
};

class SslPeer {
 public:
  explicit SslPeer(const SslOptions& o) : opts_(o) {
    ctx_ = SSL_CTX_new(o.server ? TLS_server_method() : TLS_client_method());
    // Minimum and maximum are both TLS 1.3, so a handshake either uses that version or fails.
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx_, o.ciphersuites.c_str()) != 1) throw std::runtime_error("ciphersuites");
    if (SSL_CTX_set1_groups_list(ctx_, o.groups.c_str()) != 1) throw std::runtime_error("groups");
    if (!o.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx_, o.sigalgs.c_str()) != 1) throw std::runtime_error("sigalgs");
    if (o.cert) {
      // libssl takes its own references to certificate and key, so the TestCert has to live only
      // until the constructor returns.
      SSL_CTX_use_certificate(ctx_, o.cert->x509.get());
      SSL_CTX_use_PrivateKey(ctx_, o.cert->key.get());
    }
    if (o.extra_chain) SSL_CTX_add1_chain_cert(ctx_, o.extra_chain->x509.get());
    if (o.server) {
      SSL_CTX_set_num_tickets(ctx_, size_t(o.num_tickets));
      if (o.server_preference) SSL_CTX_set_options(ctx_, SSL_OP_CIPHER_SERVER_PREFERENCE);
      // A missing client certificate still fails the handshake. The callback returns 1 because a
      // self-signed certificate would not pass chain verification.
      if (o.request_client_cert)
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
      if (!o.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx_, &SslPeer::select_alpn, this);
    } else {
      // No trust store is loaded, so the callback overrides the chain result; otherwise a
      // self-signed server certificate would end the handshake.
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
      if (!o.alpn.empty()) {
        // libssl copies the list, so this local may go out of scope.
        const Bytes wire = alpn_wire(o.alpn);
        SSL_CTX_set_alpn_protos(ctx_, wire.data(), unsigned(wire.size()));
      }
    }
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // Hands both BIOs to the SSL object. SSL_free() releases them, which is why the destructor
    // does not.
    SSL_set_bio(ssl_, rbio_, wbio_);
    // The info callback is a plain C function pointer and cannot capture, so it finds its SslPeer
    // through the app data.
    SSL_set_app_data(ssl_, this);
    SSL_set_info_callback(ssl_, [](const SSL* s, int where, int ret) {
      auto* self = static_cast<SslPeer*>(SSL_get_app_data(s));
      // ret holds the alert level in the high byte and the description in the low one: a fatal
      // handshake_failure is 0x0228 and is stored as 40. A close_notify is recorded too, as 0.
      if (where & SSL_CB_READ_ALERT) self->alerts_received.push_back(uint8_t(ret & 0xff));
      if (where & SSL_CB_WRITE_ALERT) self->alerts_sent.push_back(uint8_t(ret & 0xff));
    });
    if (!o.server && !o.server_name.empty() && SSL_set_tlsext_host_name(ssl_, o.server_name.c_str()) != 1)
      throw std::runtime_error("server name");
    if (o.server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  ~SslPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // The ALPN callback and the app data hold this object's address, and the handles are owned raw
  // pointers, so the peer can be neither copied nor moved.
  SslPeer(const SslPeer&) = delete;
  SslPeer& operator=(const SslPeer&) = delete;

  // Each name is preceded by its length in one byte, so names must be 1 to 255 bytes long. {"h2",
  // "http/1.1"} gives 3 + 9 = 12 bytes, starting 02 'h' '2' 08.
  static Bytes alpn_wire(const std::vector<std::string>& list) {
    Bytes w;
    for (const auto& p : list) {
      w.push_back(uint8_t(p.size()));
      w.insert(w.end(), p.begin(), p.end());
    }
    return w;
  }

  // Only queues the bytes; libssl looks at them in the next step().
  void push(std::span<const uint8_t> b) {
    if (!b.empty()) BIO_write(rbio_, b.data(), int(b.size()));
  }
  Bytes pull() {
    // Sized from what is pending, so one read empties the BIO. An empty result is what pump()
    // takes as nothing to send.
    Bytes out(size_t(BIO_ctrl_pending(wbio_)));
    if (!out.empty()) BIO_read(wbio_, out.data(), int(out.size()));
    return out;
  }

  // Drives the handshake, then reads whatever application data is there.
  void step() {
    // A failure is final for step(), but an alert libssl has already written can still be fetched
    // with pull().
    if (failed) return;
    // When the handshake completes in this call, control falls through to reading, since
    // application data may have arrived together with the last handshake bytes.
    if (!SSL_is_init_finished(ssl_)) {
      const int r = SSL_do_handshake(ssl_);
      if (r != 1) {
        note(r);
        return;
      }
    }
    for (;;) {
      uint8_t buf[16384];
      // Also handles post-handshake messages such as tickets. An empty memory BIO asks for a retry
      // instead of reporting end of file, so the loop normally ends in note() with WANT_READ.
      const int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) {
        note(r);
        return;
      }
      received.insert(received.end(), buf, buf + r);
    }
  }

  // The ciphertext stays in the write BIO until pull(). False means libssl could not go on, which
  // includes merely wanting input; `failed` tells a real error apart.
  bool write(std::span<const uint8_t> b) {
    size_t done = 0;
    while (done < b.size()) {
      const int r = SSL_write(ssl_, b.data() + done, int(b.size() - done));
      if (r <= 0) {
        note(r);
        return false;
      }
      done += size_t(r);
    }
    return true;
  }

  bool done() const { return SSL_is_init_finished(ssl_); }
  SSL* ssl() { return ssl_; }

  // Exports without a context. Empty on failure, for example before the handshake has produced the
  // secrets.
  Bytes exporter(std::string_view label, size_t n = 32) {
    Bytes out(n);
    if (SSL_export_keying_material(ssl_, out.data(), n, label.data(), label.size(), nullptr, 0, 0) != 1) return {};
    return out;
  }
  std::string cipher() const { return SSL_get_cipher_name(ssl_); }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  Bytes peer_cert_der() const {
    // A borrowed pointer, so it is not freed. It is null when the peer presented no certificate.
    X509* x = SSL_get0_peer_certificate(ssl_);
    if (!x) return {};
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
  }
  int negotiated_group() const { return SSL_get_negotiated_group(ssl_); }
  std::string server_name() const {
    const char* n = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return n ? n : "";
  }

  Bytes received;
  bool failed = false;
  // Set by the peer's close_notify. `failed` stays false then, so an orderly close and an error
  // can be told apart.
  bool peer_closed = false;
  std::string error;
  std::vector<uint8_t> alerts_received;
  std::vector<uint8_t> alerts_sent;

 private:
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned inlen, void* arg) {
    auto* self = static_cast<SslPeer*>(arg);
    const Bytes mine = alpn_wire(self->opts_.alpn);
    unsigned char* o = nullptr;
    // The server's own list comes first, so its order decides. Without overlap o still points at
    // some protocol, so only the return value tells whether there was a match.
    if (SSL_select_next_proto(&o, outlen, mine.data(), unsigned(mine.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    // o points into `in` or into `mine`; point into `in`, which outlives the callback.
    for (unsigned i = 0; i < inlen;) {
      // Walks the client's list entry by entry. With "h2" and "http/1.1" offered and the latter
      // chosen, i goes from 0 to 3, where the length 8 and the text match, and *out becomes in +
      // 4.
      const unsigned l = in[i];
      if (l == *outlen && std::memcmp(in + i + 1, o, l) == 0) {
        *out = in + i + 1;
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + l;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // Sorts a non-positive libssl result. It must run straight after the call that gave r, because
  // SSL_get_error() depends on the state that call left.
  void note(int r) {
    const int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    if (e == SSL_ERROR_ZERO_RETURN) {
      peer_closed = true;
      return;
    }
    failed = true;
    error = ssl_errors();
  }

  SslOptions opts_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
};

// Moves bytes both ways until neither side has anything more to say.
inline void pump(Connection& ours, SslPeer& peer, Result<void>* our_result = nullptr) {
  // The cap ends the exchange even if the two sides keep answering each other.
  for (int i = 0; i < 64; ++i) {
    bool progress = false;
    Bytes out = ours.take_output();
    if (!out.empty()) {
      peer.push(out);
      progress = true;
    }
    // Runs even when nothing was pushed: a client peer has to produce its ClientHello before any
    // input exists.
    peer.step();
    Bytes in = peer.pull();
    if (!in.empty()) {
      auto r = ours.receive(in);
      // Keeps the first error only, so the caller must pass in a success value. Pumping goes on
      // after an error, so output that Connection still has, such as an alert, reaches the peer.
      if (our_result && !r && *our_result) *our_result = r;
      progress = true;
    }
    if (!progress) return;
  }
}

// ------------------------------------------------------------------ the stream face over TCP

namespace asio = boost::asio;

class TcpStream final : public rt::AsyncStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    // as_tuple returns the error code as a value, where use_awaitable alone would throw.
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // End of stream is reported as a successful read of 0 bytes, not as an error.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return fail(ErrorKind::ConnectionReset, ec.message());
    co_return n;
  }
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::BrokenPipe, ec.message());
    co_return n;
  }
  rt::Task<Result<void>> flush() override { co_return Result<void>{}; }
  rt::Task<Result<void>> shutdown() override {
    boost::system::error_code ec;
    // Closes the sending direction only, so the other side's remaining data can still be read. A
    // socket that is no longer connected counts as already shut down.
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return fail(ec.message());
    co_return Result<void>{};
  }
  asio::ip::tcp::socket& socket() { return s_; }

 private:
  asio::ip::tcp::socket s_;
};

inline rt::Task<Result<std::unique_ptr<rt::AsyncStream>>> tcp_connect(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::ConnectionRefused, ec.message());
  co_return std::unique_ptr<rt::AsyncStream>(new TcpStream(std::move(s)));
}

// The acceptor is held by reference while the task is suspended, so it must outlive the task.
inline rt::Task<Result<std::unique_ptr<rt::AsyncStream>>> tcp_accept(asio::ip::tcp::acceptor& a) {
  auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  co_return std::unique_ptr<rt::AsyncStream>(new TcpStream(std::move(s)));
}

// ------------------------------------------------------------------ child processes

using testsupport::TempDir;

using Child = testsupport::ChildProcess;

// How the openssl and gnutls tools run here: what they send comes on stdin, and their stdout and
// stderr share one file.
inline testsupport::ChildOptions tool_io(const std::string& file) { return testsupport::ChildOptions(file).piped_stdin(); }

// `openssl s_server -accept 127.0.0.1:<a free port>` and then args, in srv once it accepts; its
// port, or 0 when it did not start (srv's output tells why).
inline uint16_t start_s_server(std::optional<Child>& srv, const std::vector<std::string>& args, const std::string& out_file) {
  // The first callback starts a server on the port it is given, and emplace() destroys any child
  // already in srv. The second names the text to wait for, which s_server prints once it is
  // listening.
  return testsupport::listen_on_free_port(
      [&](uint16_t port) -> Child& {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return srv.emplace(std::move(argv), tool_io(out_file));
      },
      [](uint16_t) { return std::string("ACCEPT"); });
}

// The upper-case hex after "Keying material: " in an openssl output, lower-cased.
inline std::string keying_material(const std::string& out) {
  const std::string key = "Keying material: ";
  const auto at = out.find(key);
  if (at == std::string::npos) return {};
  std::string hex;
  // Stops at the first character that is not a hex digit, so "Keying material: 0AFF" and a newline
  // give "0aff". The casts matter because the ctype functions are undefined for negative char
  // values.
  for (size_t i = at + key.size(); i < out.size() && std::isxdigit(static_cast<unsigned char>(out[i])); ++i)
    hex.push_back(char(std::tolower(static_cast<unsigned char>(out[i]))));
  return hex;
}

}  // namespace vorna::transport::tls::test
