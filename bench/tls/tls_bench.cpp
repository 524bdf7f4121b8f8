// One-core rates of the TLS 1.3 engine beside libssl, in one run:
//  (a) full mutual handshakes per second: ours in hybrid mode (X25519MLKEM768, 0xFE65 on both
//      sides) against libssl's classical ECDSA P-256 + x25519 ones;
//  (b) record throughput per suite, 16 KiB records sealed on one side and opened on the other.
// Both sides of every connection run in this thread; ours pass bytes between two sans-I/O
// Connections, libssl's between two SSL objects over a BIO pair. The process pins itself to
// one core first (argument: the core number; default the one it starts on).
#include <sched.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorna/crypto/secure.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/hybrid_tls.hpp"
#include "vorna/transport/tls/connection.hpp"
#include "vorna/transport/tls/signing.hpp"

namespace {

namespace tls = vorna::transport::tls;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Exits with status 1, which keeps a broken run apart from the status 3 that main returns for a
// missed goal. The libssl error queue is printed as well and adds nothing when the failure came
// from elsewhere.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tls: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

// Runs op repeatedly for at least `seconds`; the rate of ops per second (best of `rounds`).
double rate(const std::function<void()>& op, double seconds, int rounds = 3) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    size_t n = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The test comes after the op, so even an op longer than `seconds` runs once and n is at least
    // 1.
    do {
      op();
      ++n;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    // Divides by the time really spent, not by `seconds`, because the last op usually overshoots:
    // ops of 0.4 s with seconds = 1.0 give n = 3 and elapsed = 1.2, so 2.5 per second.
    best = std::max(best, double(n) / elapsed);
  }
  return best;
}

// ------------------------------------------------------------------ our engine

std::string sha256_hex(std::span<const uint8_t> der) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // High nibble first, in lower case: the byte 0xAF becomes "af", and the 32-byte digest 64
  // characters. pin() compares this text, so a fingerprint in another form would not match.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

// Accepts exactly the certificate with this fingerprint, as a peer configuration does.
tls::CertificateHook pin(std::string fp) {
  // The returned hook owns its copy of the fingerprint, so it can outlive the caller's string.
  return [fp = std::move(fp)](std::span<const uint8_t> der) -> vorna::Result<void> {
    const std::string got = sha256_hex(der);
    // The lengths are compared first, so ct_equal only sees spans of equal size.
    if (got.size() == fp.size() &&
        vorna::crypto::ct_equal(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()),
                                std::span(reinterpret_cast<const uint8_t*>(fp.data()), fp.size())))
      return {};
    return vorna::fail("pin failed");
  };
}

// One endpoint's identity: the key signs its own handshakes, while the certificate's fingerprint
// is what the other endpoint pins.
struct HybridSide {
  vorna::transport::SessionCert cert;
  vorna::transport::CertifiedKey key;
};

HybridSide hybrid_side() {
  auto c = vorna::transport::generate_self_signed_cert();
  if (!c) die(c.error().text);
  auto k = vorna::transport::load_hybrid_key(*c);
  if (!k) die(k.error().text);
  return {std::move(*c), std::move(*k)};
}

// Signs with self's key and pins peer's certificate, so the two ends of a connection need the same
// two sides in swapped order. Cipher suites and groups keep the Config defaults, which is why main
// checks the negotiated group before timing.
tls::Config hybrid_config(tls::Role role, const HybridSide& self, const HybridSide& peer) {
  tls::Config c;
  c.role = role;
  c.signature_schemes = {tls::scheme::kHybrid};
  c.signer = vorna::transport::hybrid_signer_hook(self.key);
  c.verify_signature = vorna::transport::hybrid_signature_hook();
  c.verify_certificate = pin(peer.cert.fingerprint);
  // Only the server has to ask for the other side's certificate; this is what makes the handshake
  // mutual.
  c.require_client_certificate = role == tls::Role::Server;
  c.alpn = {"vorna/1"};
  if (role == tls::Role::Client) c.server_name = "vorna";
  return c;
}

// Passes output to input until both handshakes are complete.
void pump(tls::Connection& client, tls::Connection& server) {
  // The client's bytes go first because only the client was started; the server has nothing to say
  // until it has read them. The limit of 16 rounds turns a handshake that stops making progress
  // into an error instead of an endless loop.
  for (int i = 0; i < 16 && !(client.handshake_complete() && server.handshake_complete()); ++i) {
    Bytes a = client.take_output();
    if (!a.empty() && !server.receive(a)) die("server: handshake failed");
    Bytes b = server.take_output();
    if (!b.empty() && !client.receive(b)) die("client: handshake failed");
  }
  // The loop also ends when its rounds run out, so completion is checked again here.
  if (!client.handshake_complete() || !server.handshake_complete()) die("handshake did not complete");
}

// Builds both ends anew on each call, so a timed call covers creation, the whole handshake and,
// when the result is dropped, destruction. The configs are only read and serve every call.
std::pair<std::unique_ptr<tls::Connection>, std::unique_ptr<tls::Connection>> connect(const tls::Config& c,
                                                                                      const tls::Config& s) {
  auto client = tls::Connection::create(c);
  auto server = tls::Connection::create(s);
  if (!client || !server) die("Connection::create failed");
  // Must come before pump(), whose first step collects the client's opening output.
  if (!(*client)->start()) die("start failed");
  pump(**client, **server);
  return {std::move(*client), std::move(*server)};
}

// ------------------------------------------------------------------ libssl

struct Ctx {
  // Stays null until make_ctx fills it; SSL_CTX_free accepts null. The struct owns the context, so
  // pass it by reference: a copy would free it twice.
  SSL_CTX* ctx = nullptr;
  ~Ctx() { SSL_CTX_free(ctx); }
};

// Owns the key and the certificate, and is handed around by pointer because a copy would free both
// twice. The DER bytes are kept beside them for our engine's classical signer, which takes the
// encoded certificate.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  Bytes der;
  ~Cert() {
    EVP_PKEY_free(key);
    X509_free(x509);
  }
};

std::unique_ptr<Cert> p256_cert(const char* cn) {
  auto c = std::make_unique<Cert>();
  c->key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!c->key) die("keygen");
  c->x509 = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(c->x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->x509), 1);
  // Starts an hour in the past and ends a day ahead, so the certificate is already valid when it
  // is first used.
  X509_gmtime_adj(X509_getm_notBefore(c->x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->x509), 3600 * 24);
  X509_NAME* name = X509_get_subject_name(c->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Issuer equals subject, as a self-signed certificate needs. All fields have to be set before
  // X509_sign, since the signature covers them.
  X509_set_issuer_name(c->x509, name);
  X509_set_pubkey(c->x509, c->key);
  if (X509_sign(c->x509, c->key, EVP_sha256()) <= 0) die("self-sign");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the copy.
  const int n = i2d_X509(c->x509, &der);
  c->der.assign(der, der + n);
  OPENSSL_free(der);
  return c;
}

// Returning 1 overrides every chain error, which the self-signed certificates would otherwise
// raise. The peer's handshake signature is still checked, so that cost stays in the measurement.
int accept_any(int, X509_STORE_CTX*) { return 1; }

// A TLS 1.3-only context with one suite list, x25519 only, no tickets; mutual when cert is given
// on both sides.
void make_ctx(Ctx& c, bool server, const Cert* cert, const char* suites, bool mutual) {
  c.ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(c.ctx, TLS1_3_VERSION);
  if (SSL_CTX_set_ciphersuites(c.ctx, suites) != 1) die("ciphersuites");
  if (SSL_CTX_set1_groups_list(c.ctx, "X25519") != 1) die("groups");
  if (SSL_CTX_set1_sigalgs_list(c.ctx, "ECDSA+SHA256") != 1) die("sigalgs");
  if (cert) {
    // libssl takes its own references here, so the Cert still frees its key and certificate
    // itself.
    SSL_CTX_use_certificate(c.ctx, cert->x509);
    SSL_CTX_use_PrivateKey(c.ctx, cert->key);
  }
  // No cached sessions, and below no tickets: every handshake is a full one, and the server sends
  // no ticket messages after it.
  SSL_CTX_set_session_cache_mode(c.ctx, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_num_tickets(c.ctx, 0);
    // `mutual` matters only on the server, which then refuses a client without a certificate. A
    // client context merely offers the certificate it was given when asked.
    if (mutual) SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
  } else {
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, accept_any);
  }
}

struct SslPair {
  SSL* client = nullptr;
  SSL* server = nullptr;
  // The constructor runs the whole handshake and the destructor frees both ends, so building one
  // temporary SslPair is one complete libssl handshake op.
  SslPair(SSL_CTX* cctx, SSL_CTX* sctx) {
    client = SSL_new(cctx);
    server = SSL_new(sctx);
    BIO *a = nullptr, *b = nullptr;
    // 64 KiB each way holds a full 16 KiB record with its overhead, so the throughput loop can
    // finish an SSL_write before the other side reads anything.
    if (BIO_new_bio_pair(&a, 64 * 1024, &b, 64 * 1024) != 1) die("bio pair");
    // The same BIO serves reading and writing, and the SSL takes over its single reference;
    // SSL_free therefore releases the BIO too.
    SSL_set_bio(client, a, a);
    SSL_set_bio(server, b, b);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    for (int i = 0; i < 32; ++i) {
      const int rc = SSL_do_handshake(client);
      const int rs = SSL_do_handshake(server);
      if (rc == 1 && rs == 1) return;
      for (auto [ssl, r] : {std::pair{client, rc}, std::pair{server, rs}}) {
        // Over a BIO pair, a side that has to wait returns at once with WANT_READ or WANT_WRITE.
        // Those mean another turn of the loop; any other error is fatal.
        const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) die("libssl handshake failed");
      }
    }
    die("libssl handshake did not complete");
  }
  ~SslPair() {
    SSL_free(client);
    SSL_free(server);
  }
};

// ------------------------------------------------------------------ the report

struct Goal {
  std::string what;
  double ours, theirs, want;  // pass when ours / theirs >= want
};

}  // namespace

int main(int argc, char** argv) {
  const int cpu = argc > 1 ? std::atoi(argv[1]) : sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Done before any key or connection is made, so all the measured work runs on the one core.
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity");
  const double secs = argc > 2 ? std::atof(argv[2]) : 1.0;
  std::printf("bench_tls: pinned to core %d; best of 3 rounds of %.1f s each\n\n", cpu, secs);
  std::vector<Goal> goals;

  // (a) handshakes
  const HybridSide hs_server = hybrid_side();
  const HybridSide hs_client = hybrid_side();
  const tls::Config hc = hybrid_config(tls::Role::Client, hs_client, hs_server);
  const tls::Config hsv = hybrid_config(tls::Role::Server, hs_server, hs_client);
  {
    // An untimed handshake first, to prove that the group and both signatures are the hybrid ones
    // before the rate is reported under that name.
    auto [c, s] = connect(hc, hsv);
    if (c->info().group != tls::group::kX25519MlKem768 || c->info().peer_signature_scheme != tls::scheme::kHybrid ||
        s->info().peer_signature_scheme != tls::scheme::kHybrid)
      die("the hybrid handshake negotiated something else");
  }
  const double ours_hs = rate([&] { connect(hc, hsv); }, secs);

  auto server_cert = p256_cert("server");
  auto client_cert = p256_cert("client");
  const char* all_suites = "TLS_AES_128_GCM_SHA256";
  Ctx mcli, msrv, scli, ssrv;
  make_ctx(mcli, false, client_cert.get(), all_suites, true);
  make_ctx(msrv, true, server_cert.get(), all_suites, true);
  make_ctx(scli, false, nullptr, all_suites, false);
  make_ctx(ssrv, true, server_cert.get(), all_suites, false);
  const double ssl_mutual = rate([&] { SslPair p(mcli.ctx, msrv.ctx); }, secs);
  const double ssl_server_only = rate([&] { SslPair p(scli.ctx, ssrv.ctx); }, secs);

  std::printf("handshakes per second (client + server, one core):\n");
  std::printf("  vorna hybrid, mutual (X25519MLKEM768, 0xFE65)    %9.1f\n", ours_hs);
  std::printf("  libssl classical, mutual (x25519, ECDSA P-256)   %9.1f\n", ssl_mutual);
  std::printf("  libssl classical, server certificate only        %9.1f   (for reference)\n\n", ssl_server_only);
  // 0.2 is the "within 5x" goal: 300 handshakes against libssl's 1200 give 0.25 and pass.
  goals.push_back({"hybrid handshake vs libssl classical (mutual)", ours_hs, ssl_mutual, 0.2});

  // (b) record throughput
  struct SuiteRow {
    uint16_t code;
    const char* name;
  };
  const SuiteRow suites[] = {{tls::suite::kAes128GcmSha256, "TLS_AES_128_GCM_SHA256"},
                             {tls::suite::kAes256GcmSha384, "TLS_AES_256_GCM_SHA384"},
                             {tls::suite::kChacha20Poly1305Sha256, "TLS_CHACHA20_POLY1305_SHA256"}};
  constexpr size_t kRecord = 16 * 1024;
  Bytes payload(kRecord);
  vorna::crypto::random_bytes(payload);
  Bytes got(kRecord);

  std::printf("record throughput, 16 KiB records, seal + open on one core (MB/s):\n");
  for (const auto& row : suites) {
    tls::Config c;
    c.role = tls::Role::Client;
    c.cipher_suites = {row.code};
    c.groups = {tls::group::kX25519};
    // Accepts whatever the server presents; only records are timed in this part, not
    // authentication.
    c.verify_certificate = [](std::span<const uint8_t>) -> vorna::Result<void> { return {}; };
    tls::Config s;
    s.role = tls::Role::Server;
    s.cipher_suites = {row.code};
    s.groups = {tls::group::kX25519};
    auto signer = tls::classical_signer(server_cert->key, server_cert->der);
    if (!signer) die(signer.error().text);
    s.signer = *signer;
    auto [client, server] = connect(c, s);
    if (client->info().cipher_suite != row.code) die("suite not negotiated");
    // These refer into the two connections, which must stay alive as long as one_record is used.
    tls::WriteHalf& w = client->writer();
    tls::ReadHalf& r = server->reader();
    Bytes wire;
    wire.reserve(kRecord + 64);
    auto one_record = [&] {
      // Keeps the reserved capacity, so the timed loop does not reallocate the buffer for each
      // record.
      wire.clear();
      if (!w.write(payload, wire)) die("seal failed");
      r.feed(wire);
      auto st = r.poll();
      if (!st || *st != tls::ReadHalf::Status::Data) die("open failed");
      size_t n = 0;
      while (r.buffered() > 0) n += r.read(std::span(got).subspan(n));
      if (n != kRecord) die("short record");
    };
    // One untimed record is compared byte for byte; the timed runs check only the length, so the
    // comparison costs nothing in the rate.
    one_record();
    if (got != payload) die("records do not round-trip");
    // Records per second to MB/s of payload: 100000 records/s x 16384 bytes / 1e6 = 1638.4.
    const double ours = rate(one_record, secs) * kRecord / 1e6;

    Ctx lc, ls;
    make_ctx(lc, false, nullptr, row.name, false);
    make_ctx(ls, true, server_cert.get(), row.name, false);
    SslPair p(lc.ctx, ls.ctx);
    if (std::string(SSL_get_cipher_name(p.client)) != row.name) die("libssl suite not negotiated");
    auto ssl_record = [&] {
      if (SSL_write(p.client, payload.data(), int(kRecord)) != int(kRecord)) die("SSL_write");
      size_t n = 0;
      // SSL_read may return less than asked for, so it is repeated until the whole record has
      // arrived.
      while (n < kRecord) {
        const int k = SSL_read(p.server, got.data() + n, int(kRecord - n));
        if (k <= 0) die("SSL_read");
        n += size_t(k);
      }
    };
    // `got` still holds the payload from our engine's run; without clearing it, the comparison
    // below could pass on old bytes.
    std::fill(got.begin(), got.end(), 0);
    ssl_record();
    if (got != payload) die("libssl records do not round-trip");
    const double theirs = rate(ssl_record, secs) * kRecord / 1e6;
    std::printf("  %-30s vorna %8.1f   libssl %8.1f\n", row.name, ours, theirs);
    goals.push_back({std::string("record throughput ") + row.name, ours, theirs, 0.9});
  }

  std::printf("\ngoals: record throughput at least 90 %% of libssl's for each suite; hybrid handshake within 5x of "
              "libssl's classical one\n");
  bool all = true;
  for (const auto& g : goals) {
    const double ratio = g.ours / g.theirs;
    const bool pass = ratio >= g.want;
    all = all && pass;
    std::printf("  %-52s ratio %.3f (goal >= %.2f)  %s\n", g.what.c_str(), ratio, g.want, pass ? "pass" : "MISS");
  }
  // Each goal has been printed by now, even after a miss; a single miss is enough for status 3.
  return all ? 0 : 3;
}
