/*
 * Runs one TLS session over TCP from start to exit status. run loads the identity and drives
 * run_async on a single-threaded io_context. That coroutine builds the engine's configuration,
 * opens the connection, does the handshake under a time limit and prints the report. After that a
 * separate reading task takes the peer's data while the main task copies stdin if asked, sends
 * close_notify and waits for the reader. The two tasks share the TLS stream and a small state
 * object, both held by shared_ptr because the reader can outlive the main task.
 */
#include "vorna/tlstool/session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <fstream>
#include <memory>
#include <sstream>

#include "vorna/base/hex.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/groups.hpp"
#include "vorna/transport/trust/hybrid_tls.hpp"
#include "vorna/transport/tls/signing.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::tlstool {

namespace tls = transport::tls;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The result is the file's exact bytes, opened in binary mode. A file that cannot be opened gives
// NotFound with its path.
Result<std::string> read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail(ErrorKind::NotFound, "cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads the first certificate in the PEM text and returns it in DER form, the form that
// fingerprints and pins are computed over. The unique_ptrs free the OpenSSL objects on each
// return.
Result<std::vector<uint8_t>> cert_der_from_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!x) return fail(ErrorKind::InvalidData, "no PEM certificate");
  // With a null pointer here i2d_X509 allocates the buffer itself, so it is copied out and must be
  // released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail(ErrorKind::InvalidData, "certificate does not encode");
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// A TCP connection as the engine's byte stream.
class TcpStream final : public rt::AsyncStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    // The end of the TCP stream is reported as zero bytes and not as an error, so that the layer
    // above can judge whether the end was expected. Other failures become ConnectionReset.
    if (ec == asio::error::eof) co_return size_t{0};
    if (ec) co_return fail(ErrorKind::ConnectionReset, "tcp read: " + ec.message());
    co_return n;
  }
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::BrokenPipe, "tcp write: " + ec.message());
    co_return n;
  }
  // Nothing is buffered in this class, so there is nothing to flush.
  rt::Task<Result<void>> flush() override { co_return Result<void>{}; }
  rt::Task<Result<void>> shutdown() override {
    boost::system::error_code ec;
    // Closes the sending direction alone, so data the peer still has on the way can be read. A
    // socket that is no longer connected counts as already shut down.
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return fail("tcp shutdown: " + ec.message());
    co_return Result<void>{};
  }

 private:
  asio::ip::tcp::socket s_;
};

// The flush makes each line visible at once even when stdout is a file or pipe, where a program
// waiting for "Listening on" would otherwise see nothing until the buffer filled.
void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::fprintf(stderr, "vorna-tls: %s\n", text.c_str());
  std::fflush(stderr);
}

// Gives a connected TCP stream for either role. A client resolves the host and tries its addresses
// in turn; a server listens, announces its address and accepts a single connection. The acceptor
// is a local object, so the listening socket closes when this returns.
rt::Task<Result<std::unique_ptr<rt::AsyncStream>>> open_transport(const Options& o) {
  auto ex = co_await asio::this_coro::executor;
  if (o.role == tls::Role::Client) {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, endpoints] =
        co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail(ErrorKind::NotFound, "resolve " + o.host + ": " + rec.message());
    asio::ip::tcp::socket s(ex);
    // The starting value is the error reported if the resolver succeeds with an empty list, since
    // the loop then never sets last.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& e : endpoints) {
      auto [cec] = co_await s.async_connect(e.endpoint(), asio::as_tuple(asio::use_awaitable));
      last = cec;
      if (!cec) break;
      // A closed socket is opened again by the next async_connect with the protocol of that
      // endpoint, so an IPv6 address that fails can be followed by an IPv4 one.
      s.close();
    }
    if (last) co_return fail(ErrorKind::ConnectionRefused, "connect " + o.host + ":" + std::to_string(o.port) + ": " + last.message());
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
    // acknowledged.
    s.set_option(asio::ip::tcp::no_delay(true));
    co_return std::unique_ptr<rt::AsyncStream>(new TcpStream(std::move(s)));
  }
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(o.host, ec);
  if (ec) co_return fail(ErrorKind::InvalidInput, "listen address '" + o.host + "' is not an IP address");
  asio::ip::tcp::acceptor acc(ex);
  const asio::ip::tcp::endpoint ep(addr, o.port);
  acc.open(ep.protocol(), ec);
  // Each step runs only if ec is still clear, so the message below reports the first step that
  // failed.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ErrorKind::AddrInUse, "listen " + o.host + ":" + std::to_string(o.port) + ": " + ec.message());
  // Asks the socket for its address because o.port may be 0; the line must show the port the
  // system chose. IPv6 addresses get brackets to keep the port apart from the address.
  const auto local = acc.local_endpoint();
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
  say("Listening on " + host + ":" + std::to_string(local.port()) + "\n");
  auto [aec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return fail("accept: " + aec.message());
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return std::unique_ptr<rt::AsyncStream>(new TcpStream(std::move(s)));
}

// State between peer_to_stdout, which writes it, and the main task, which reads it. Both run on
// the one thread that drives the io_context in run, so no lock is needed.
struct Shared {
  bool reader_done = false;
  std::optional<Error> read_error;
  Clock::time_point last_data = Clock::now();
};

// Texts the peer chose, as they are shown: without controls, cut to 256 characters.
std::string shown(std::string_view peer_text) { return core::sanitize_peer_text(peer_text, 256); }

// The report's group: "x25519" in lower case, as openssl prints it; the other names as people see them.
std::string report_group_name(uint16_t group) {
  return group == tls::group::kX25519 ? "x25519" : transport::kx_group_name(group);
}

// The peer's data (to stdout when show) until its close_notify or an error. The peer's
// close_notify ends only its direction: stdin is still copied to its end.
// It shares the stream, which outlives the main task while a read is still pending.
rt::Task<void> peer_to_stdout(std::shared_ptr<tls::TlsStream> stream, std::shared_ptr<Shared> st, bool show) {
  tls::TlsStream& s = *stream;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // Reading goes on without --stdio too, with the data dropped, because this is how the peer's
    // close_notify or a late alert is noticed.
    auto n = co_await s.read_some(buf);
    if (!n) {
      st->read_error = n.error();
      break;
    }
    if (*n == 0) break;
    if (show && std::fwrite(buf.data(), 1, *n, stdout) != *n) {
      st->read_error = Error{ErrorKind::BrokenPipe, "stdout: write failed"};
      break;
    }
    std::fflush(stdout);
    st->last_data = Clock::now();
  }
  // Set after read_error, and on each way out of the loop, so whoever sees reader_done also sees
  // the final error.
  st->reader_done = true;
}

// Waits for the reading task to end while the peer is not silent for longer than idle.
rt::Task<void> wait_reader(std::shared_ptr<Shared> st, std::chrono::milliseconds idle) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto from = Clock::now();
  // Silence counts from the later of the call and the last data. If the peer last sent something
  // 10 s before the call, it still gets the full idle time; if data arrives 2 s into a 3 s wait,
  // the end moves to 5 s after the call. The flag is polled every 10 ms.
  while (!st->reader_done && Clock::now() - std::max(from, st->last_data) < idle) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// stdin to the peer until stdin ends.
rt::Task<Result<void>> stdin_to_peer(tls::TlsStream& s) {
  std::vector<uint8_t> buf(16 * 1024);
  struct stat sb {};
  // A regular file is read with plain read, because epoll refuses regular files and an asio
  // descriptor on one would fail. Pipes and terminals go through asio, so that the reading task
  // can run while stdin has nothing to give.
  const bool plain_file = fstat(0, &sb) == 0 && S_ISREG(sb.st_mode);
  std::optional<asio::posix::stream_descriptor> in;
  if (!plain_file) {
    in.emplace(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    // The descriptor owns and closes what it is given, so it gets a duplicate and file descriptor
    // 0 stays open.
    in->assign(::dup(0), ec);
    if (ec) co_return fail("stdin: " + ec.message());
  }
  Result<void> out;
  for (;;) {
    size_t n = 0;
    if (plain_file) {
      const ssize_t r = ::read(0, buf.data(), buf.size());
      if (r < 0) {
        out = fail("stdin: read failed");
        break;
      }
      n = size_t(r);
    } else {
      auto [ec, got] = co_await in->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      // End of input is not an error here: it arrives with zero bytes and leaves the loop through
      // the n == 0 test, as it does for a regular file.
      if (ec && ec != asio::error::eof) {
        out = fail("stdin: " + ec.message());
        break;
      }
      n = got;
    }
    if (n == 0) break;
    auto w = co_await rt::write_all(s, std::span<const uint8_t>(buf.data(), n));
    if (!w) {
      out = tl::unexpected(w.error());
      break;
    }
  }
  co_return out;
}

// Returns the exit status: 2 for options the engine refuses, 1 for a failed connection, handshake
// or copy, 0 for a clean end. It holds o and id by reference across suspensions, so the caller
// must keep both alive until it is done.
rt::Task<int> run_async(const Options& o, const Identity& id) {
  auto cfg = make_config(o, id);
  if (!cfg) {
    complain(cfg.error().text);
    co_return 2;
  }
  auto io = co_await open_transport(o);
  if (!io) {
    complain(io.error().text);
    co_return 1;
  }
  // The clock starts once the TCP connection exists, so the time a server waits for its client
  // does not count.
  const auto deadline = rt::deadline_after(o.handshake_limit);
  // The result has two layers: the outer one is empty when the deadline came first, the inner one
  // is the outcome of the handshake itself.
  auto hs = co_await rt::select_until(deadline, tls::TlsStream::handshake(std::move(*io), std::move(*cfg)));
  // A handshake cut off by the limit may still end with its own (cancelled) error: the limit wins.
  if (!hs || (!*hs && rt::Clock::now() >= deadline)) {
    complain("handshake: timed out after " + std::to_string(o.handshake_limit.count()) + " ms");
    co_return 1;
  }
  if (!*hs) {
    complain("handshake: " + hs->error().text);
    co_return 1;
  }
  std::shared_ptr<tls::TlsStream> stream = std::move(**hs);
  tls::TlsStream& s = *stream;
  auto exported = s.export_keying_material(o.export_label, {}, 32);
  if (!exported) {
    complain("exporter: " + exported.error().text);
    co_return 1;
  }
  say(format_report(s.info(), *exported, o.export_label));

  auto st = std::make_shared<Shared>();
  // Started before stdin is copied, so both directions move at the same time and neither side
  // blocks because the other has stopped reading.
  asio::co_spawn(co_await asio::this_coro::executor, peer_to_stdout(stream, st, o.stdio), asio::detached);
  int status = 0;
  if (o.stdio) {
    auto copied = co_await stdin_to_peer(s);
    if (!copied) {
      complain(copied.error().text);
      status = 1;
    }
  }
  // close_notify, then wait for the peer's (or its silence).
  auto closed = co_await s.shutdown();
  // If the reader has already ended, a failed close is not reported here; read_error, if set,
  // decides the status below.
  if (!closed && !st->reader_done) {
    complain("close: " + closed.error().text);
    status = 1;
  }
  co_await wait_reader(st, 3s);
  // Without --stdio only a bare transport end after our close_notify is let pass; an alert
  // (a server refusing our certificate, say) is a failure.
  if (st->read_error) {
    complain("read: " + st->read_error->text);
    if (o.stdio || st->read_error->kind != ErrorKind::UnexpectedEof) status = 1;
  }
  co_return status;
}

}  // namespace

std::string fingerprint_of(std::span<const uint8_t> der) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return to_hex(std::span<const uint8_t>(md, n));
}

// Without a pin each certificate is accepted. Otherwise both sides are compared as lower-case hex
// text, so the pin must be in the form parse_command_line leaves it in.
Result<void> check_pin(std::span<const uint8_t> der, const std::optional<std::string>& pin) {
  if (!pin) return {};
  const std::string fp = fingerprint_of(der);
  if (pin->size() != fp.size() ||
      !crypto::ct_equal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fp.data()), fp.size()),
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pin->data()), pin->size())))
    return fail(ErrorKind::InvalidData, "peer certificate fingerprint mismatch (pin failed)");
  return {};
}

// Either loads the certificate and key files or makes a fresh self-signed certificate, whose key
// signs with the hybrid scheme or a classical one. It looks at cert_file alone and relies on the
// parser's rule that certificate and key come together.
Result<Identity> load_identity(const Options& o) {
  Identity id;
  if (!o.cert_file.empty()) {
    auto cert_pem = read_text_file(o.cert_file);
    if (!cert_pem) return tl::unexpected(cert_pem.error());
    auto key_pem = read_text_file(o.key_file);
    if (!key_pem) return tl::unexpected(key_pem.error());
    auto der = cert_der_from_pem(*cert_pem);
    if (!der) return tl::unexpected(der.error().context(o.cert_file));
    auto signer = tls::classical_signer_from_pem(*key_pem, *der);
    // The key text is wiped before the signer's result is checked, so this happens for a key that
    // does not load as well.
    crypto::secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(key_pem->data()), key_pem->size()));
    if (!signer) return tl::unexpected(signer.error().context(o.key_file));
    id.cert_der = std::move(*der);
    id.signer = std::move(*signer);
  } else {
    auto sc = transport::generate_self_signed_cert();
    if (!sc) return tl::unexpected(sc.error());
    id.cert_der = sc->cert_der;
    if (o.hybrid) {
      auto key = transport::load_hybrid_key(*sc);
      if (!key) return tl::unexpected(key.error());
      id.signer = transport::hybrid_signer_hook(*key);
    } else {
      // d2i_AutoPrivateKey advances the pointer it is given, so it works on a copy and not on the
      // vector's own pointer.
      const unsigned char* p = sc->key_der.data();
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_AutoPrivateKey(nullptr, &p, long(sc->key_der.size())),
                                                              EVP_PKEY_free);
      if (!key) return fail(ErrorKind::InvalidData, "session key does not load");
      auto signer = tls::classical_signer(key.get(), sc->cert_der);
      if (!signer) return tl::unexpected(signer.error());
      id.signer = std::move(*signer);
    }
  }
  id.fingerprint = fingerprint_of(id.cert_der);
  return id;
}

Result<tls::Config> make_config(const Options& o, const Identity& id) {
  tls::Config c;
  c.role = o.role;
  // An empty list means the option was not given, and the engine's default suites stay; the same
  // holds for the groups.
  if (!o.suites.empty()) c.cipher_suites = o.suites;
  if (!o.groups.empty()) c.groups = o.groups;
  c.server_preference = o.server_preference;
  c.alpn = o.alpn;
  c.server_name = o.sni;
  // A pin promises that only that certificate gets in, so a server with one asks for a
  // certificate and refuses a client without one.
  c.require_client_certificate = o.require_client_cert || (o.role == tls::Role::Server && o.pin);
  c.signer = id.signer;
  // The pin is captured by value, so the hook does not depend on the lifetime of o.
  c.verify_certificate = [pin = o.pin](std::span<const uint8_t> der) { return check_pin(der, pin); };
  if (o.hybrid) {
    // One entry means that a peer without the hybrid scheme is refused, since no classical scheme
    // is offered as a fallback.
    c.signature_schemes = {tls::scheme::kHybrid};
    c.verify_signature = transport::hybrid_signature_hook();
  }
  // Run before a socket is opened, so options that do not work together fail without a connection.
  if (auto v = tls::validate(c); !v) return tl::unexpected(v.error());
  return c;
}

// The Length line is taken from exporter_length and not from the size of exporter, so a caller has
// to keep the two equal. run_async exports 32 bytes, which gives 64 hex digits.
std::string format_report(const tls::SessionInfo& info, std::span<const uint8_t> exporter, std::string_view label,
                          uint16_t exporter_length) {
  std::string out = "---\n";
  out += "Protocol: TLSv1.3\n";
  out += "Cipher suite: " + tls::suite_name(info.cipher_suite) + "\n";
  out += "Group: " + report_group_name(info.group) + "\n";
  out += info.hello_retry ? "HelloRetryRequest: yes\n" : "HelloRetryRequest: no\n";
  out += info.alpn.empty() ? std::string("No ALPN negotiated\n") : "ALPN protocol: " + info.alpn + "\n";
  if (!info.server_name.empty()) out += "Server name: " + shown(info.server_name) + "\n";
  if (info.peer_certificate.empty()) {
    out += "No peer certificate\n";
  } else {
    char scheme[8];
    // A 16-bit scheme takes six characters, such as 0xFE65, plus the terminator, which fits the
    // eight bytes.
    std::snprintf(scheme, sizeof scheme, "0x%04X", unsigned(info.peer_signature_scheme));
    out += "Peer signature scheme: " + std::string(scheme) + "\n";
    out += "Peer certificate SHA-256: " + fingerprint_of(info.peer_certificate) + "\n";
  }
  std::string hex = to_hex(exporter);
  // Upper case matches how openssl prints its exporter value, so the two lines can be compared
  // directly. Fingerprints stay in lower case.
  for (char& ch : hex) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  out += "Keying material exporter:\n";
  out += "    Label: '" + std::string(label) + "'\n";
  out += "    Length: " + std::to_string(exporter_length) + " bytes\n";
  out += "    Keying material: " + hex + "\n";
  out += "---\n";
  return out;
}

// Blocks until the session is over and returns its exit status. id is declared before io, so the
// context, with a coroutine that may still be suspended in it, is destroyed first.
int run(const Options& o) {
  auto id = load_identity(o);
  if (!id) {
    complain(id.error().text);
    return 1;
  }
  say("Certificate SHA-256: " + id->fingerprint + "\n");
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, run_async(o, *id), asio::use_future);
  int status = 1;
  // Run until the main task ends; a reader still blocked on the socket is dropped with the context.
  while (fut.wait_for(0s) != std::future_status::ready) {
    // Zero means the context has no work left; the loop then ends and status keeps its failure
    // value unless the future is ready.
    if (io.run_one() == 0) break;
  }
  // get also rethrows an exception that left run_async.
  if (fut.wait_for(0s) == std::future_status::ready) status = fut.get();
  return status;
}

}  // namespace vorna::tlstool
