// Peer configurations between two engine instances over an in-memory pipe: the hybrid handshake
// with mutual pinning, every refusal of a bad pin, certificate or signature with its text, the
// post-quantum policies and cipher choices against each other, what a ClientHello offers, the
// QUIC forms and the SAS keying material on both ends.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "cert_fixtures.hpp"
#include "tls_support.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/trust/hybrid_tls.hpp"
#include "vorna/transport/labels.hpp"
#include "vorna/transport/trust/pq_policy.hpp"
#include "vorna/transport/trust/sasdh.hpp"
#include "vorna/transport/tls/connection.hpp"
#include "vorna/transport/tls/quic.hpp"
#include "vorna/transport/tls/stream.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<uint8_t>;
using tls::TlsStream;
using StreamPtr = std::unique_ptr<TlsStream>;

// Prefix of the refusals raised by the pin, certificate and signature checks. Refusals by the
// handshake itself, such as a missing client certificate, are expected without it.
constexpr std::string_view kE = "unexpected error: ";

// Returns a view into the certificate's own string, so c must outlive every use of the span.
std::span<const uint8_t> fp_of(const SessionCert& c) {
  return bytes_of(c.fingerprint);
}
std::string fp_text(std::span<const uint8_t> der) { return core::cert_fingerprint_hex(der); }

// Both sides start as failures, so a side that was never assigned cannot pass for a finished
// handshake.
struct Pair {
  Result<StreamPtr> client = fail("not run");
  Result<StreamPtr> server = fail("not run");
};

// Despite the name, the text travels one way: written to one stream, read from the other. Callers
// swap the arguments to test the opposite direction.
rt::Task<Result<std::string>> echo_once(TlsStream& from, TlsStream& to, std::string text) {
  VORNA_CO_CHECK(co_await rt::write_all(from, bytes_of(text)));
  // The same coroutine reads next, so bytes still held back by the writer would leave read_exact
  // waiting for good.
  VORNA_CO_CHECK(co_await from.flush());
  std::string got(text.size(), '\0');
  auto buf = std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size());
  VORNA_CO_CHECK(co_await rt::read_exact(to, buf));
  co_return got;
}

// Runs both handshakes over one pipe. The server is spawned as a separate task while the client
// runs in this one, because each waits for the other's messages and awaiting them in turn would
// never finish.
rt::Task<Pair> handshake_pair(tls::Config c, tls::Config s) {
  auto [a, b] = rt::duplex_pipe();
  auto ex = co_await asio::this_coro::executor;
  auto server = rt::spawn(ex, TlsStream::handshake(std::make_unique<rt::PipeStream>(std::move(b)), std::move(s)));
  Pair out;
  out.client = co_await TlsStream::handshake(std::make_unique<rt::PipeStream>(std::move(a)), std::move(c));
  auto joined = co_await server.join();
  // Joining yields two layers of result: the outer one fails if the task itself failed, the inner
  // one is the handshake's. Both end up as one Result for the server.
  out.server = joined ? std::move(*joined) : Result<StreamPtr>(tl::unexpected<Error>(joined.error()));
  // A client whose last flight the server refused learns it on its first read.
  if (out.client && !out.server) {
    std::array<uint8_t, 1> one{};
    // Done only when the server has failed. After a good handshake nobody sends application data
    // here, and this read would wait forever.
    auto r = co_await (*out.client)->read_some(one);
    if (!r) out.client = tl::unexpected<Error>(r.error());
  }
  co_return out;
}

// Restores the process-wide inputs after each test; one pair of session certificates per suite.
class PeerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new SessionCert(std::move(*generate_self_signed_cert()));
    b_ = new SessionCert(std::move(*generate_self_signed_cert()));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  void SetUp() override {
    mode_ = pq_mode();
    choice_ = cipher_choice();
    // The rates are saved but not reset, so a test that depends on them has to set them itself, as
    // WhatTheClientHelloOffers does.
    rates_ = bench_rates();
    set_pq_mode(pq::kPrefer);
    set_cipher_choice(CipherChoice::Auto);
  }
  void TearDown() override {
    set_pq_mode(mode_);
    set_cipher_choice(choice_);
    set_bench_rates(rates_);
    runtime_.shutdown();
  }
  // The listener holds b and pins a; the dialler holds a and pins b.
  tls::Config listener() { return *peer_tls_config(*b_, fp_of(*a_)); }
  // Both helpers build a new configuration on each call, so it reflects the mode and cipher choice
  // in force at that moment. Tests change the policy first and call them afterwards.
  tls::Config dialler() { return *peer_tls_client_config(*a_, fp_of(*b_)); }
  Pair run(tls::Config c, tls::Config s) { return runtime_.block_on(handshake_pair(std::move(c), std::move(s))); }

  static SessionCert* a_;
  static SessionCert* b_;
  rt::Runtime runtime_{2, 1};

 private:
  uint8_t mode_ = 0;
  CipherChoice choice_ = CipherChoice::Auto;
  BenchRates rates_;
};
SessionCert* PeerTls::a_ = nullptr;
SessionCert* PeerTls::b_ = nullptr;

TEST_F(PeerTls, HybridHandshakeWithMutualPinsAndEqualKeyingMaterial) {
  tls::Config c = dialler();
  c.server_name = "any-name.example";  // the listener serves its certificate whatever the name
  auto seen = std::make_shared<std::vector<uint16_t>>();
  // Wraps the dialler's signer to record the schemes the listener asked for. The init-capture
  // copies the old hook before the assignment replaces it, so inner is not the wrapper itself. The
  // list is shared because the configuration moves into the handshake while the test reads the
  // list afterwards.
  c.signer = [inner = c.signer, seen](std::span<const uint16_t> schemes) {
    seen->assign(schemes.begin(), schemes.end());
    return inner(schemes);
  };
  Pair p = run(c, listener());
  ASSERT_TRUE(p.client) << p.client.error().text;
  ASSERT_TRUE(p.server) << p.server.error().text;
  TlsStream& cl = **p.client;
  TlsStream& sv = **p.server;
  for (TlsStream* s : {&cl, &sv}) {
    EXPECT_EQ(s->info().peer_signature_scheme, 0xFE65);
    EXPECT_EQ(s->info().group, tls::group::kX25519MlKem768);
    EXPECT_EQ(s->info().alpn, "vorna/1");
    EXPECT_FALSE(s->info().hello_retry);
  }
  // Each side must report the other's certificate, so the two expectations are crossed.
  EXPECT_EQ(cl.info().peer_certificate, b_->cert_der);
  EXPECT_EQ(sv.info().peer_certificate, a_->cert_der);
  EXPECT_EQ(sv.info().server_name, "any-name.example");
  EXPECT_EQ(*seen, std::vector<uint16_t>{0xFE65}) << "the listener's CertificateRequest lists the hybrid scheme alone";

  auto ksc = export_sas_keying_material(cl);
  auto kss = export_sas_keying_material(sv);
  ASSERT_TRUE(ksc) << ksc.error().text;
  ASSERT_TRUE(kss) << kss.error().text;
  EXPECT_EQ(*ksc, *kss);
  // Equality alone would also hold if both ends returned an untouched array, so an all-zero result
  // is ruled out.
  EXPECT_NE(*ksc, (std::array<uint8_t, 32>{}));
  // The same bytes as the exporter itself under the SAS label with an empty context.
  auto direct = sv.export_keying_material(labels::kSasExporter, {}, 32);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(std::equal(direct->begin(), direct->end(), ksc->begin()));

  // Application data in both directions shows that the traffic keys agree, which the handshake
  // fields alone do not.
  auto up = runtime_.block_on(echo_once(cl, sv, "lane preamble"));
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(*up, "lane preamble");
  auto down = runtime_.block_on(echo_once(sv, cl, "ok"));
  ASSERT_TRUE(down) << down.error().text;
  EXPECT_EQ(*down, "ok");

  // A second connection between the same two certificates exports other bytes.
  Pair q = run(dialler(), listener());
  ASSERT_TRUE(q.client && q.server);
  auto k2 = export_sas_keying_material(**q.client);
  ASSERT_TRUE(k2);
  EXPECT_NE(*k2, *ksc);
  EXPECT_EQ(*k2, *export_sas_keying_material(**q.server));
}

// Signer hooks for a dialler or listener that misbehaves.
tls::SignerHook mangled_signer(const SessionCert& cert, std::function<void(Bytes&)> edit) {
  // Starts from the genuine hook and lets edit change the finished signature. The signature is
  // valid until edit touches it, so the peer's refusal comes from that one change.
  auto base = hybrid_signer_hook(*load_hybrid_key(cert));
  return [base, edit](std::span<const uint16_t> schemes) -> std::optional<tls::Signer> {
    // When the genuine hook has nothing for the offered schemes, its empty answer is passed on
    // unchanged.
    auto s = base(schemes);
    if (!s) return s;
    // The original sign function is captured before it is overwritten, otherwise the wrapper would
    // call itself. A failed signature is returned without calling edit.
    s->sign = [inner = s->sign, edit](std::span<const uint8_t> m) -> Result<Bytes> {
      auto r = inner(m);
      if (r) edit(*r);
      return r;
    };
    return s;
  };
}
// Presents certificate_der and signs with the hybrid key of cert (a real signature by a key the
// certificate may not hold).
tls::SignerHook presenting(Bytes certificate_der, const SessionCert& cert) {
  auto key = load_hybrid_key(cert)->key;
  // Ignores the schemes the peer offered and always answers with the hybrid one. The certificate
  // and the key are captured by value, so the hook does not depend on the caller's objects.
  return [certificate_der, key](std::span<const uint16_t>) -> std::optional<tls::Signer> {
    tls::Signer s;
    s.scheme = 0xFE65;
    s.certificate_der = certificate_der;
    s.sign = [key](std::span<const uint8_t> m) { return key.sign(m); };
    return s;
  };
}

// A hybrid signature opens with the ECDSA length as two big-endian bytes, followed by the ECDSA
// half and then the ML-DSA half. For 00 47 the result is 71, so the ECDSA half fills bytes 2 to 72
// and its last byte is 2 + 71 - 1 = 72. The caller must pass at least two bytes.
size_t ecdsa_len(const Bytes& sig) { return (size_t(sig[0]) << 8) | sig[1]; }

// Each row takes a working pair of configurations, changes one side or both, and checks which side
// refuses and with what exact text.
TEST_F(PeerTls, EveryRefusalHasItsText) {
  const CertifiedKey certified_a = *load_hybrid_key(*a_);
  // A reference into certified_a, which therefore has to stay alive as long as key_a is used.
  const HybridKey& key_a = certified_a.key.key();
  const Bytes point = Bytes(key_a.ecdsa_public_point().begin(), key_a.ecdsa_public_point().end());
  const Bytes alt = mldsa65_spki(key_a.mldsa_public_key());
  using namespace certtest;
  // The hand-made certificates carry the real ECDSA point of a_ and differ only in the alternative
  // key extension, so that extension is what gets them refused.
  const Bytes no_alt = certtest::make_cert(ec_spki(point), {});
  const Bytes two_alts = certtest::make_cert(ec_spki(point), {extension(kOidAltKey, alt), extension(kOidAltKey, alt)});
  // 1312 bytes is the proper size of an ML-DSA-44 public key, so the refusal is about the
  // algorithm and not about a malformed length.
  const Bytes mldsa44 = certtest::make_cert(ec_spki(point), {extension(kOidAltKey, spki(kOidMldsa44, nullptr, Bytes(1312, 7)))});
  const tls::test::TestCert plain = tls::test::make_cert(tls::test::KeyKind::P256, "vorna");

  enum class Side { Client, Server };
  struct Row {
    const char* name;
    std::function<void(tls::Config& c, tls::Config& s)> edit;
    // The side whose own error text is compared; the other side only has to fail.
    Side failing;
    std::string text;
  };
  // Replaces the listener's verifier with one that pins der. Without it these certificates would
  // fail at the fingerprint and the later checks would never run.
  auto pin_listener_on = [](Bytes der) {
    return [der](tls::Config&, tls::Config& s) {
      // The listener pins the certificate the dialler is about to present.
      std::string fp = fp_text(der);
      auto v = PinnedVerifier::create(fp, std::make_shared<const CryptoProvider>(crypto_provider_for(0, 0)), PinAuth::Hybrid);
      PinnedVerifier::install(v, s);
    };
  };
  // Moves the pin and the presented certificate together. The signature is made with a_'s hybrid
  // key even for the plain certificate, which holds a different key; that row still expects the
  // missing post-quantum key to be reported, not a bad signature.
  auto present = [&](Bytes der) {
    return [der, pin = pin_listener_on(der), this](tls::Config& c, tls::Config& s) {
      pin(c, s);
      c.signer = presenting(der, *a_);
    };
  };
  auto dialler_signature = [this](std::function<void(Bytes&)> edit) {
    return [edit, this](tls::Config& c, tls::Config&) { c.signer = mangled_signer(*a_, edit); };
  };
  const std::string mismatch = std::string(kE) + "vorna: peer certificate fingerprint mismatch (pin failed)";
  // The signature rows walk through the layout. Length 73 is one more than the 72 bytes a
  // DER-encoded P-256 signature can take, and 0 leaves no ECDSA half at all. The appended byte
  // keeps the length prefix intact, so only the total size is wrong.
  const std::vector<Row> rows = {
      {"dialler pins another certificate",
       [this](tls::Config& c, tls::Config&) { c = *peer_tls_client_config(*a_, fp_of(*a_)); }, Side::Client, mismatch},
      {"listener pins another certificate",
       [this](tls::Config&, tls::Config& s) { s = *peer_tls_config(*b_, fp_of(*b_)); }, Side::Server, mismatch},
      {"dialler pin in upper case",
       [this](tls::Config& c, tls::Config&) {
         // The fingerprint is lower-case hex and is compared as text, so the same value in
         // capitals is a different pin.
         std::string up = b_->fingerprint;
         for (char& ch : up) ch = char(std::toupper(static_cast<unsigned char>(ch)));
         c = *peer_tls_client_config(*a_, bytes_of(up));
       },
       Side::Client, mismatch},
      {"listener pin one character short",
       [this](tls::Config&, tls::Config& s) { s = *peer_tls_config(*b_, fp_of(*a_).first(63)); }, Side::Server, mismatch},
      {"dialler without the hybrid scheme",
       [&](tls::Config& c, tls::Config&) {
         // Falls back to the default schemes, the default signature check and a plain P-256
         // signer. The listener has only a hybrid certificate, so it stops before any pin is
         // compared.
         c.signature_schemes = tls::Config{}.signature_schemes;
         c.verify_signature = nullptr;
         c.signer = *tls::classical_signer(plain.key.get(), plain.der);
       },
       Side::Server, "no certificate for the peer's signature schemes"},
      {"dialler without a client certificate", [](tls::Config& c, tls::Config&) { c.signer = nullptr; }, Side::Server,
       "peer sent no certificate"},
      {"plain ECDSA certificate that passes the pin", present(plain.der), Side::Server,
       std::string(kE) + "vorna: certificate has no post-quantum key (peer runs an older vorna?)"},
      {"hand-made certificate without the alternative key", present(no_alt), Side::Server,
       std::string(kE) + "vorna: certificate has no post-quantum key (peer runs an older vorna?)"},
      {"two alternative keys", present(two_alts), Side::Server,
       std::string(kE) + "vorna: certificate has more than one alternative key"},
      {"an ML-DSA-44 key", present(mldsa44), Side::Server, std::string(kE) + "vorna: alternative key is not ML-DSA-65"},
      {"signature of one byte", dialler_signature([](Bytes& s) { s.resize(1); }), Side::Server,
       std::string(kE) + "vorna: hybrid signature is truncated"},
      {"ECDSA length 73", dialler_signature([](Bytes& s) { s[0] = 0, s[1] = 73; }), Side::Server,
       std::string(kE) + "vorna: hybrid signature has an impossible ECDSA length"},
      {"ECDSA length 0", dialler_signature([](Bytes& s) { s[0] = 0, s[1] = 0; }), Side::Server,
       std::string(kE) + "vorna: hybrid signature has an impossible ECDSA length"},
      {"one byte too many", dialler_signature([](Bytes& s) { s.push_back(0); }), Side::Server,
       std::string(kE) + "vorna: hybrid signature has the wrong length"},
      {"flipped byte in the ECDSA half", dialler_signature([](Bytes& s) { s[2 + ecdsa_len(s) - 1] ^= 0x01; }),
       Side::Server, std::string(kE) + "vorna: hybrid signature: the ECDSA half does not verify"},
      {"flipped byte in the ML-DSA half", dialler_signature([](Bytes& s) { s[s.size() - 100] ^= 0x80; }), Side::Server,
       std::string(kE) + "vorna: hybrid signature: the ML-DSA half does not verify"},
      {"flipped bytes in both halves",
       dialler_signature([](Bytes& s) {
         // With both halves damaged the ECDSA text is expected, which fixes the order in which the
         // halves are reported.
         s[2 + ecdsa_len(s) - 1] ^= 0x01;
         s.back() ^= 0x01;
       }),
       Side::Server, std::string(kE) + "vorna: hybrid signature: the ECDSA half does not verify"},
      {"listener's ML-DSA half flipped",
       [this](tls::Config&, tls::Config& s) { s.signer = mangled_signer(*b_, [](Bytes& sig) { sig[sig.size() / 2] ^= 4; }); },
       Side::Client, std::string(kE) + "vorna: hybrid signature: the ML-DSA half does not verify"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Built anew for each row, because edit alters the configurations and run consumes them.
    tls::Config c = dialler(), s = listener();
    r.edit(c, s);
    Pair p = run(std::move(c), std::move(s));
    const Result<StreamPtr>& failed = r.failing == Side::Client ? p.client : p.server;
    const Result<StreamPtr>& other = r.failing == Side::Client ? p.server : p.client;
    ASSERT_FALSE(failed) << "the refusing side completed the handshake";
    EXPECT_EQ(failed.error().text, r.text);
    // For a refused dialler this relies on the extra read in handshake_pair: a TLS 1.3 client can
    // complete before the server has judged its certificate.
    EXPECT_FALSE(other) << "the other side must not end up with a connection";
    if (!other) {
      // The local reason must stay local, so no text of the refusing side may show up in the other
      // side's error.
      EXPECT_EQ(other.error().text.find("vorna:"), std::string::npos) << "the peer sees only an alert: " << other.error().text;
    }
  }
}

TEST_F(PeerTls, PolicyAgainstPolicy) {
  struct Row {
    uint8_t listener, dialler;
    bool ok;
    uint16_t group;
    std::string server_error;
  };
  using namespace tls::group;
  // Prefer falls back to X25519 when the other side is off. Require offers only the hybrid group
  // and off only classical ones, so these two share nothing, whichever of them listens.
  const std::vector<Row> rows = {
      {pq::kPrefer, pq::kPrefer, true, kX25519MlKem768, ""},
      {pq::kRequire, pq::kPrefer, true, kX25519MlKem768, ""},
      {pq::kPrefer, pq::kRequire, true, kX25519MlKem768, ""},
      {pq::kRequire, pq::kRequire, true, kX25519MlKem768, ""},
      {pq::kPrefer, pq::kOff, true, kX25519, ""},
      {pq::kOff, pq::kPrefer, true, kX25519, ""},
      {pq::kNotSet, pq::kNotSet, true, kX25519MlKem768, ""},  // VORNA_PQ unset: prefer
      {pq::kRequire, pq::kOff, false, 0, "no key exchange group in common"},
      {pq::kOff, pq::kRequire, false, 0, "no key exchange group in common"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.listener) + " against " + std::to_string(r.dialler));
    // An unset mode falls back to the environment, so this row means prefer only when VORNA_PQ is
    // absent.
    if (r.listener == pq::kNotSet && pq_env_mode() != pq::kNotSet) continue;  // VORNA_PQ set outside
    // The mode is process-wide and read while a configuration is built. The listener's must be
    // complete before the mode switches to the dialler's, otherwise both would follow the same
    // policy.
    set_pq_mode(r.listener);
    tls::Config s = listener();
    set_pq_mode(r.dialler);
    tls::Config c = dialler();
    Pair p = run(std::move(c), std::move(s));
    if (r.ok) {
      ASSERT_TRUE(p.client) << p.client.error().text;
      ASSERT_TRUE(p.server) << p.server.error().text;
      EXPECT_EQ((*p.client)->info().group, r.group);
      EXPECT_EQ((*p.server)->info().group, r.group);
    } else {
      // The server chooses the group, so the specific text is expected there and the client merely
      // has to fail.
      ASSERT_FALSE(p.server);
      EXPECT_EQ(p.server.error().text, r.server_error);
      EXPECT_FALSE(p.client);
    }
  }
}

TEST_F(PeerTls, CipherChoicesAndTheListenersOrder) {
  using namespace tls::suite;
  // One choice on both sides.
  const std::vector<std::pair<CipherChoice, uint16_t>> same = {
      {CipherChoice::Aes128, kAes128GcmSha256},
      {CipherChoice::Aes256, kAes256GcmSha384},
      {CipherChoice::ChaCha20, kChacha20Poly1305Sha256},
  };
  for (const auto& [choice, want] : same) {
    SCOPED_TRACE(int(choice));
    set_cipher_choice(choice);
    Pair p = run(dialler(), listener());
    ASSERT_TRUE(p.client && p.server) << (p.client ? p.server.error().text : p.client.error().text);
    EXPECT_EQ((*p.client)->info().cipher_suite, want);
  }
  // Auto: the hardware rule decides the listener's order, else it follows the dialler.
  auto inputs = [](bool has_aes, BenchRates rates) {
    // Fields not set here keep their defaults, so a row varies only the AES capability and the two
    // benchmark rates.
    ProviderInputs in;
    in.has_aes = has_aes;
    in.rates = rates;
    return build_peer_provider(in);
  };
  struct Row {
    const char* name;
    PeerProvider listener, dialler;
    uint16_t want;
  };
  // The benchmark rows sit on both sides of the threshold: 1151/1000 = 1.151 moves the listener to
  // ChaCha20, while 1150/1000 = 1.15 exactly does not. In the last row the listener would put
  // ChaCha20 first, but the dialler offers only AES-128, so the order gives way to what was
  // offered.
  const std::vector<Row> rows = {
      {"both with AES instructions", inputs(true, {}), inputs(true, {}), kAes256GcmSha384},
      {"listener without AES instructions imposes ChaCha20", inputs(false, {}), inputs(true, {}), kChacha20Poly1305Sha256},
      {"dialler without AES instructions is followed", inputs(true, {}), inputs(false, {}), kChacha20Poly1305Sha256},
      {"listener with a fast ChaCha20 benchmark", inputs(true, {1000, 1151}), inputs(true, {}), kChacha20Poly1305Sha256},
      {"listener at exactly 1.15", inputs(true, {1000, 1150}), inputs(true, {}), kAes256GcmSha384},
      {"dialler allows AES-128 only", inputs(false, {}), build_peer_provider(ProviderInputs{CipherChoice::Aes128, 0, true, true, {}}), kAes128GcmSha256},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The providers are passed in explicitly, so neither this machine's processor nor the ChaCha20
    // choice left over from the loop above decides the outcome.
    Pair p = run(*peer_tls_client_config(*a_, fp_of(*b_), r.dialler), *peer_tls_config(*b_, fp_of(*a_), r.listener));
    ASSERT_TRUE(p.client && p.server);
    EXPECT_EQ((*p.server)->info().cipher_suite, r.want);
  }
}

// ---- what a ClientHello offers

struct Offer {
  // The lists keep the order on the wire, so comparing them also checks the order of preference.
  std::vector<uint16_t> suites, groups, share_groups, schemes;
  std::vector<std::string> alpn;
};

// Parses the first record of a client: one ClientHello.
Offer parse_client_hello(const Bytes& rec) {
  Offer o;
  // 5 + 4 + 2 + 32 = 43, the offset of the session id length byte.
  size_t at = 5 + 4 + 2 + 32;  // record and handshake headers, legacy_version, random
  // Reads go through at(), so a truncated record throws instead of reading past its end.
  auto u8 = [&] { return rec.at(at++); };
  auto u16 = [&] {
    uint16_t v = uint16_t(rec.at(at) << 8 | rec.at(at + 1));
    at += 2;
    return v;
  };
  // Record type 22 is a handshake and message type 1 a ClientHello. The size check comes first, so
  // the two plain index reads stay in range.
  if (rec.size() < at || rec[0] != 22 || rec[5] != 1) throw std::runtime_error("not a ClientHello");
  // The right side of += is evaluated first, so the length byte is already consumed when its value
  // is added. With 32 at offset 43, u8 moves to 44 and the sum is 76, the start of the cipher
  // suites.
  at += u8();  // session id
  for (size_t end = u16() + at; at < end;) o.suites.push_back(u16());
  at += u8();  // compression
  const size_t ext_end = u16() + at;
  while (at < ext_end) {
    const uint16_t type = u16();
    // The end of this extension is fixed before its body is parsed, so extensions that are not
    // handled below are stepped over by their length.
    const size_t len = u16(), next = at + len;
    // Extension numbers from the TLS registry: 10 is supported_groups, 13 signature_algorithms, 51
    // key_share and 16 ALPN.
    if (type == 10) {
      for (size_t end = u16() + at; at < end;) o.groups.push_back(u16());
    } else if (type == 13) {
      for (size_t end = u16() + at; at < end;) o.schemes.push_back(u16());
    } else if (type == 51) {
      for (size_t end = u16() + at; at < end;) {
        o.share_groups.push_back(u16());
        // Skips the public key of this share; only the group it belongs to is kept.
        at += u16();
      }
    } else if (type == 16) {
      for (size_t end = u16() + at; at < end;) {
        // Each protocol name has a one-byte length in front, 7 for "vorna/1".
        const size_t n = u8();
        o.alpn.emplace_back(rec.begin() + ptrdiff_t(at), rec.begin() + ptrdiff_t(at + n));
        at += n;
      }
    }
    at = next;
  }
  return o;
}

// Needs no peer: start() alone makes the client produce its first flight. Failures are thrown,
// since a helper returning Offer cannot use the ASSERT macros.
Offer offer_of(tls::Config cfg) {
  auto conn = tls::Connection::create(std::move(cfg));
  if (!conn) throw std::runtime_error(conn.error().text);
  if (!(*conn)->start()) throw std::runtime_error("start failed");
  return parse_client_hello((*conn)->take_output());
}

TEST_F(PeerTls, WhatTheClientHelloOffers) {
  using namespace tls::group;
  using namespace tls::suite;
  const std::vector<uint16_t> tls13 = {kAes256GcmSha384, kAes128GcmSha256, kChacha20Poly1305Sha256};
  struct Row {
    const char* name;
    uint8_t mode;
    bool speedtest;
    std::vector<uint16_t> groups, shares;
  };
  // The speed-test rows show that this configuration treats require like prefer and keeps the
  // classical groups, yet still honours off. Under prefer a classical share goes out beside the
  // hybrid one, so a classical server can answer without asking for a retry.
  const std::vector<Row> rows = {
      {"prefer", pq::kPrefer, false, {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1}, {kX25519MlKem768, kX25519}},
      {"require", pq::kRequire, false, {kX25519MlKem768}, {kX25519MlKem768}},
      {"off", pq::kOff, false, {kX25519, kSecp256r1, kSecp384r1}, {kX25519, kSecp256r1}},
      {"an unknown byte is prefer", 9, false, {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1}, {kX25519MlKem768, kX25519}},
      {"speed test under require", pq::kRequire, true, {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1},
       {kX25519MlKem768, kX25519}},
      {"speed test under off", pq::kOff, true, {kX25519, kSecp256r1, kSecp384r1}, {kX25519, kSecp256r1}},
  };
  // Clears measured rates, which could otherwise move ChaCha20 ahead in the expected suite order.
  set_bench_rates({});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    set_pq_mode(r.mode);
    const Offer o = offer_of(r.speedtest ? *speedtest_tls_config(fp_of(*b_), "vorna-st/1") : dialler());
    EXPECT_EQ(o.groups, r.groups);
    EXPECT_EQ(o.share_groups, r.shares);
    // On a processor without AES instructions and with the hardware rule enabled the order may
    // differ, so the suites are compared only where the default order applies.
    if (cpu_has_aes() || !cipher_auto_hw_enabled()) {
      EXPECT_EQ(o.suites, tls13) << "TLS 1.3 suites only, in the default order";
    }
    if (r.speedtest) {
      EXPECT_EQ(o.schemes, default_signature_schemes());
      EXPECT_EQ(o.alpn, std::vector<std::string>{"vorna-st/1"});
    } else {
      EXPECT_EQ(o.schemes, std::vector<uint16_t>{0xFE65});
      EXPECT_EQ(o.alpn, std::vector<std::string>{"vorna/1"});
    }
  }
  set_pq_mode(pq::kPrefer);
  set_cipher_choice(CipherChoice::ChaCha20);
  // An explicit choice narrows the offer to a single suite instead of merely moving it to the
  // front.
  EXPECT_EQ(offer_of(dialler()).suites, std::vector<uint16_t>{kChacha20Poly1305Sha256});
}

// ---- QUIC forms

struct QuicPair {
  std::unique_ptr<tls::QuicTls> client, server;
  // A default Result<void> counts as success, so each side stays good until its first error is
  // stored.
  Result<void> rc, rs;
};

// Plays the transport for two QUIC engines by carrying handshake bytes between them in memory.
// Only the client is started; the server reacts to what it is given.
QuicPair quic_handshake(tls::Config c, tls::Config s) {
  QuicPair q;
  q.client = std::move(*tls::QuicTls::create(std::move(c)));
  q.server = std::move(*tls::QuicTls::create(std::move(s)));
  q.rc = q.client->start();
  // Passes on Data events at their own encryption level and ignores other kinds. Once r holds an
  // error nothing more is fed to that side, so the first error text survives.
  auto deliver = [](tls::QuicTls& to, const std::vector<tls::HandshakeEvent>& ev, Result<void>& r) {
    for (const auto& e : ev)
      if (e.kind == tls::HandshakeEvent::Kind::Data && r) r = to.provide_data(e.level, e.data);
  };
  // Both queues are emptied before either is delivered, so a reply travels in the next round: the
  // ClientHello goes over in the first, the server's answer in the second. The loop ends when both
  // sides are silent, and 16 rounds cap an exchange that never settles.
  for (int i = 0; i < 16; ++i) {
    auto ce = q.client->take_events();
    auto se = q.server->take_events();
    if (ce.empty() && se.empty()) break;
    deliver(*q.server, ce, q.rs);
    deliver(*q.client, se, q.rc);
  }
  return q;
}

TEST_F(PeerTls, QuicFormsHandshakeAndExportTheSameKeyingMaterial) {
  for (CipherChoice choice : {CipherChoice::Auto, CipherChoice::Aes128}) {
    SCOPED_TRACE(int(choice));
    set_cipher_choice(choice);
    // The two byte strings differ, so the checks below would notice a side that got its own
    // parameters back instead of the peer's.
    const Bytes tp_client = {0x04, 0x01, 0x10}, tp_server = {0x05, 0x01, 0x20};
    auto c = quic_client_crypto(*a_, fp_of(*b_), tp_client);
    auto s = quic_server_crypto(*b_, fp_of(*a_), tp_server);
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE(s) << s.error().text;
    QuicPair q = quic_handshake(std::move(*c), std::move(*s));
    ASSERT_TRUE(q.rc) << q.rc.error().text;
    ASSERT_TRUE(q.rs) << q.rs.error().text;
    ASSERT_TRUE(q.client->handshake_complete() && q.server->handshake_complete());
    EXPECT_EQ(q.server->info().group, tls::group::kX25519MlKem768);
    EXPECT_EQ(q.server->info().peer_signature_scheme, 0xFE65);
    EXPECT_EQ(q.client->info().peer_signature_scheme, 0xFE65);
    EXPECT_EQ(q.client->info().alpn, "vorna/1");
    // Under Auto the suite depends on the hardware, so it is checked only for the explicit choice.
    if (choice == CipherChoice::Aes128) {
      EXPECT_EQ(q.client->info().cipher_suite, tls::suite::kAes128GcmSha256);
    }
    EXPECT_EQ(q.server->peer_transport_parameters(), tp_client);
    EXPECT_EQ(q.client->peer_transport_parameters(), tp_server);
    auto kc = export_sas_keying_material(*q.client);
    auto ks = export_sas_keying_material(*q.server);
    ASSERT_TRUE(kc && ks);
    EXPECT_EQ(*kc, *ks);
  }
  // A wrong pin over QUIC ends the handshake with the pin text and a bad_certificate alert.
  set_cipher_choice(CipherChoice::Auto);
  // The client pins its own certificate instead of the server's, while the server's pin is
  // correct, so the refusal has to come from the client.
  QuicPair bad = quic_handshake(*quic_client_crypto(*a_, fp_of(*a_)), *quic_server_crypto(*b_, fp_of(*a_)));
  ASSERT_FALSE(bad.rc);
  EXPECT_EQ(bad.rc.error().text, std::string(kE) + "vorna: peer certificate fingerprint mismatch (pin failed)");
  EXPECT_EQ(bad.client->alert(), tls::alert::kBadCertificate);
}

TEST_F(PeerTls, KeyingMaterialIsRefusedBeforeTheHandshake) {
  // The engine is created but never started, so there is no secret to export from and the call
  // must report an error instead of returning bytes.
  auto q = tls::QuicTls::create(*quic_client_crypto(*a_, fp_of(*b_)));
  ASSERT_TRUE(q);
  auto r = export_sas_keying_material(**q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exporter: the handshake is not complete");
}

}  // namespace
}  // namespace vorna::transport
