// Hybrid signing and the check of a peer's hybrid signature: round trips, every refusal with its
// text, both halves checked by independent implementations, and the TLS hooks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cert_fixtures.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/hybrid_tls.hpp"
#include "vorna/transport/labels.hpp"

namespace vorna::transport {
namespace {

using namespace certtest;
namespace mldsa = crypto::mldsa65;

// Builds two complete hybrid identities once, then signs, verifies and loads keys with them and
// with deliberately damaged variants. A signature is a two-byte big-endian length n, n bytes of
// DER-encoded ECDSA and 3309 bytes of ML-DSA-65, so the tests cut it at those offsets and join the
// pieces again. Certificates come from the project's own generator, from hand-built DER and from
// the OpenSSL command line. Refusals are compared by their text, so the order of the checks is
// tested along with the checks. Some tests start `openssl` or `node` through the shell and need
// both installed.
constexpr uint16_t kEcdsaP256 = 0x0403;

// The identities are static and shared by the whole suite, so tests get them as const references
// and must copy before changing anything.
class HybridTest : public ::testing::Test {
 protected:
  // The field order matters, because make() fills this as an aggregate. The last two fields are
  // obtained without going through the loaded key, so they can serve as expected values for it.
  struct Fixture {
    SessionCert cert;
    CertifiedKey key;
    Bytes point;     // the certificate's uncompressed P-256 point
    Bytes mldsa_pk;  // the 1952-byte ML-DSA-65 key from the seed
  };
  // The two calls to make() give separate identities: a() signs, while b() supplies the wrong
  // certificate, key or seed in the negative cases.
  static void SetUpTestSuite() {
    f_ = new std::pair<Fixture, Fixture>(make(), make());
  }
  static void TearDownTestSuite() {
    delete f_;
    f_ = nullptr;
  }
  static std::pair<Fixture, Fixture>* f_;
  // Both accessors dereference f_, so they work only between suite setup and teardown, not in
  // static initializers.
  static const Fixture& a() { return f_->first; }
  static const Fixture& b() { return f_->second; }

  // Throws instead of using ASSERT macros, which need a function returning void.
  static Fixture make() {
    auto c = generate_self_signed_cert();
    if (!c) throw std::runtime_error(c.error().text);
    auto k = load_hybrid_key(*c);
    if (!k) throw std::runtime_error(k.error().text);
    // load_hybrid_key has already read *c by now. Moving the certificate out any earlier would
    // hand it an emptied object.
    Fixture fx{std::move(*c), std::move(*k), {}, {}};
    fx.point = cert_ec_point(fx.cert.cert_der);
    // The fixed-extent span takes exactly 32 bytes from the pointer without checking the seed's
    // real size, so the seed must be at least that long.
    fx.mldsa_pk = mldsa::keygen(std::span<const uint8_t, 32>(fx.cert.mldsa_seed.data(), 32)).public_key;
    return fx;
  }
  // Turns a signing error into an exception, which lets callers use the result directly in const
  // initializers.
  static Bytes sign(const Fixture& fx, std::span<const uint8_t> m) {
    auto s = fx.key.key.sign(m);
    if (!s) throw std::runtime_error(s.error().text);
    return *s;
  }
  // The ECDSA half of the fixture's key over arbitrary bytes (for hand-made bad signatures).
  static Bytes ecdsa_raw(const Fixture& fx, std::span<const uint8_t> data) {
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a local copy.
    const unsigned char* p = fx.cert.key_der.data();
    EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(fx.cert.key_der.size()));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // A DER P-256 signature takes at most 72 bytes: a 2-byte header and two integers of up to 2 +
    // 33 bytes. 80 is therefore enough; n goes in as the capacity and comes back as the real
    // length.
    Bytes sig(80);
    size_t n = sig.size();
    // The chain stops at the first failure, so a null key or context never reaches the signing
    // calls.
    const bool ok = k && md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
                    EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    // Thrown only after both frees, which accept null, so the failure path leaks nothing.
    if (!ok) throw std::runtime_error("ecdsa sign failed");
    sig.resize(n);
    return sig;
  }
  // Joins two halves in wire order without checking either. An ECDSA half of 71 bytes gives the
  // prefix 00 47 and a total of 2 + 71 + 3309 = 3382 bytes.
  static Bytes assemble(const Bytes& ecdsa, const Bytes& mldsa_sig) {
    Bytes out{static_cast<uint8_t>(ecdsa.size() >> 8), static_cast<uint8_t>(ecdsa.size())};
    out.insert(out.end(), ecdsa.begin(), ecdsa.end());
    out.insert(out.end(), mldsa_sig.begin(), mldsa_sig.end());
    return out;
  }
};
std::pair<HybridTest::Fixture, HybridTest::Fixture>* HybridTest::f_ = nullptr;

// The content is 64 + 33 + 1 + 32 = 130 bytes long.
const Bytes kMessage = [] {
  // A TLS 1.3 CertificateVerify content: 64 spaces, the context string, a zero byte, a hash.
  std::string s(64, ' ');
  s += "TLS 1.3, server CertificateVerify";
  // Appended on its own because a zero inside a string literal would end the text for operator+=.
  s.push_back('\0');
  s += std::string(32, '\x5a');
  return Bytes(s.begin(), s.end());
}();

TEST_F(HybridTest, RoundTripOverMessagesOfEveryShape) {
  // The shapes are empty, a single zero byte, a realistic handshake content, and 70000 bytes,
  // which is more than a 16-bit length could express.
  const Bytes messages[] = {{}, {0x00}, kMessage, Bytes(70000, 0xA5)};
  for (const auto& m : messages) {
    const Bytes sig = sign(a(), m);
    // The shift binds tighter than the OR, and size_t keeps the arithmetic unsigned: bytes 00 47
    // give 0 << 8 | 71 = 71.
    const size_t n = size_t{sig[0]} << 8 | sig[1];
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 72u);
    // 3311 is the 2 length bytes plus the 3309 bytes of the ML-DSA half.
    EXPECT_EQ(sig.size(), n + 3311);
    EXPECT_EQ(sig[2], 0x30) << "the ECDSA half is a DER SEQUENCE";
    auto ok = verify_hybrid_signature(a().cert.cert_der, kHybridScheme, m, sig);
    EXPECT_TRUE(ok) << ok.error().text << " (message of " << m.size() << " bytes)";
  }
  // Hedged: two signatures of one message differ in both halves.
  const Bytes s1 = sign(a(), kMessage), s2 = sign(a(), kMessage);
  // The ML-DSA halves are taken from the end because their size is fixed, while the ECDSA length
  // can differ between the two signatures.
  EXPECT_NE(Bytes(s1.end() - 3309, s1.end()), Bytes(s2.end() - 3309, s2.end()));
}

TEST_F(HybridTest, EveryRefusalHasItsText) {
  const Bytes& cert = a().cert.cert_der;
  const Bytes good = sign(a(), kMessage);
  const size_t n = size_t{good[0]} << 8 | good[1];
  // Edits a copy, so every case starts again from the same valid signature.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes s = good;
    change(s);
    return s;
  };
  // Sets the length field and the total size independently, so they can contradict each other. The
  // 0x11 filler is no real signature, so these cases must be refused on length alone. The guards
  // on total allow sizes below two.
  auto sig_with_n = [](size_t n_field, size_t total) {
    Bytes s(total, 0x11);
    if (total > 0) s[0] = static_cast<uint8_t>(n_field >> 8);
    if (total > 1) s[1] = static_cast<uint8_t>(n_field);
    return s;
  };

  // Certificates made by hand around the fixture's real keys.
  const Bytes alt = mldsa65_spki(a().mldsa_pk);
  const Bytes alt_ext = extension(kOidAltKey, alt);
  // A BIT STRING with 5 unused bits and the byte A0 (1010 0000) keeps the three bits 101, which
  // are digitalSignature and keyEncipherment.
  const Bytes ku_ext = extension(kOidKeyUsage, tlv(0x03, {0x05, 0xA0}), true);
  const Bytes curve = oid(kOidPrime256v1);
  const Bytes p384 = oid(kOidSecp384r1);
  Bytes compressed(a().point.begin(), a().point.begin() + 33);
  // A compressed point is X with a prefix giving the parity of Y. Index 64 is the last byte of Y,
  // so an odd value gives 03 and an even one 02.
  compressed[0] = 0x02 | (a().point[64] & 1);
  Bytes not_04 = a().point;
  // The length stays 65 bytes, so only the leading byte can cause the refusal.
  not_04[0] = 0x05;
  // A control for the hand-built cases: this one must be accepted, which shows that the others are
  // refused for their one changed part and not for the way they were built.
  const Bytes hand_good = make_cert(ec_spki(a().point), {ku_ext, alt_ext});
  // 1312 bytes is the true ML-DSA-44 public key size, so this key is well formed and only its
  // algorithm is wrong.
  const Bytes mldsa44_key(1312, 0x44);
  Bytes alt_trailing = alt;
  alt_trailing.push_back(0x00);
  Bytes cert_trailing = cert;
  cert_trailing.push_back(0x00);
  // The outer length rewritten with a redundant leading zero byte (83 00 xx xx): BER, not DER.
  Bytes cert_long_len{0x30, 0x83, 0x00};
  // The rewrite assumes a length held in exactly two bytes (30 82 xx xx). Copying from index 2
  // then yields 30 83 00 xx xx, the same value in three bytes; any other form would make a
  // different error.
  ASSERT_EQ(cert[1], 0x82);
  cert_long_len.insert(cert_long_len.end(), cert.begin() + 2, cert.end());

  // Certificates made by the OpenSSL CLI.
  ScratchDir dir;
  // Uses EXPECT because the lambda returns a value, so a failed command is recorded and the test
  // goes on to read the file.
  auto cli_cert = [&](const std::string& name, const std::string& newkey) {
    auto r = run("openssl req -x509 -nodes -days 2 -subj /CN=other -outform DER -newkey " + newkey +
                 " -keyout " + shell_path(dir / (name + ".key")) + " -out " + shell_path(dir / (name + ".der")));
    EXPECT_EQ(r.status, 0) << r.out;
    return read_file(dir / (name + ".der"));
  };
  const Bytes plain_p256 = cli_cert("p256", "ec -pkeyopt ec_paramgen_curve:P-256");
  const Bytes plain_p384 = cli_cert("p384", "ec -pkeyopt ec_paramgen_curve:P-384");
  const Bytes plain_ed25519 = cli_cert("ed", "ed25519");

  // Signatures whose halves were made apart.
  const auto pair = mldsa::keygen(std::span<const uint8_t, 32>(a().cert.mldsa_seed.data(), 32));
  const Bytes ml_good = Bytes(good.end() - 3309, good.end());
  // Skips the two length bytes; with n = 71 this is the range from index 2 up to, but not
  // including, 73.
  const Bytes ec_good = Bytes(good.begin() + 2, good.begin() + 2 + static_cast<ptrdiff_t>(n));
  // A genuine signature by the right key, wrong only in that the context does not precede the
  // message.
  const Bytes ec_no_context = ecdsa_raw(a(), kMessage);
  const Bytes ml_empty_context = *mldsa::sign(pair.secret_key.span(), kMessage, std::string_view{});
  const Bytes ml_ecdsa_context = *mldsa::sign(pair.secret_key.span(), kMessage, labels::kHybridEcdsaContext);

  // One call to the verifier and its expected outcome; name appears only in failure output.
  struct Case {
    const char* name;
    Bytes cert;
    uint16_t scheme;
    Bytes message;
    Bytes signature;
    std::string text;  // empty: accepted
  };
  const std::string k = "vorna: ";
  // The numbered groups follow the order of the checks. Some rows break two things to fix which
  // one is reported: an empty certificate with a wrong scheme gives the scheme text, n = 73 in a
  // two-byte signature gives the impossible length rather than the wrong total, and damage to both
  // halves names the ECDSA half. A new check placed between existing ones can therefore change the
  // expected texts.
  const Case cases[] = {
      {"valid", cert, kHybridScheme, kMessage, good, ""},
      {"hand-made certificate with the same keys", hand_good, kHybridScheme, kMessage, good, ""},
      // 1
      {"classical scheme", cert, kEcdsaP256, kMessage, good,
       "vorna: peer did not sign the handshake with the hybrid post-quantum scheme (it runs an older vorna?)"},
      {"scheme checked before the certificate", {}, 0x0804, kMessage, good,
       "vorna: peer did not sign the handshake with the hybrid post-quantum scheme (it runs an older vorna?)"},
      // 2
      {"empty certificate", {}, kHybridScheme, kMessage, good, k + "certificate is not valid DER"},
      {"truncated certificate", Bytes(cert.begin(), cert.end() - 1), kHybridScheme, kMessage, good,
       k + "certificate is not valid DER"},
      {"trailing byte after the certificate", cert_trailing, kHybridScheme, kMessage, good,
       k + "certificate is not valid DER"},
      {"non-minimal length", cert_long_len, kHybridScheme, kMessage, good, k + "certificate is not valid DER"},
      {"random bytes", Bytes(600, 0x30), kHybridScheme, kMessage, good, k + "certificate is not valid DER"},
      // 3, 4, 5
      {"Ed25519 key", plain_ed25519, kHybridScheme, kMessage, good, k + "certificate key is not an EC key"},
      {"P-384 key", plain_p384, kHybridScheme, kMessage, good, k + "certificate key is not on P-256"},
      {"EC key without parameters", make_cert(spki(kOidEcPublicKey, nullptr, a().point), {alt_ext}), kHybridScheme,
       kMessage, good, k + "certificate key is not on P-256"},
      {"EC parameters not an OID", make_cert(spki(kOidEcPublicKey, &kDerNull, a().point), {alt_ext}), kHybridScheme,
       kMessage, good, k + "certificate key is not on P-256"},
      {"secp384r1 OID with a 65-byte point", make_cert(spki(kOidEcPublicKey, &p384, a().point), {alt_ext}),
       kHybridScheme, kMessage, good, k + "certificate key is not on P-256"},
      {"compressed point", make_cert(spki(kOidEcPublicKey, &curve, compressed), {alt_ext}), kHybridScheme, kMessage,
       good, k + "certificate key is not an uncompressed P-256 point"},
      {"point not starting 04", make_cert(spki(kOidEcPublicKey, &curve, not_04), {alt_ext}), kHybridScheme, kMessage,
       good, k + "certificate key is not an uncompressed P-256 point"},
      {"key bits with unused bits", make_cert(spki(kOidEcPublicKey, &curve, a().point, 1), {alt_ext}), kHybridScheme,
       kMessage, good, k + "certificate key is not an uncompressed P-256 point"},
      // 6
      {"plain ECDSA certificate", plain_p256, kHybridScheme, kMessage, good,
       k + "certificate has no post-quantum key (peer runs an older vorna?)"},
      {"no extensions at all", make_cert(ec_spki(a().point), {}), kHybridScheme, kMessage, good,
       k + "certificate has no post-quantum key (peer runs an older vorna?)"},
      {"two alternative keys", make_cert(ec_spki(a().point), {alt_ext, ku_ext, alt_ext}), kHybridScheme, kMessage,
       good, k + "certificate has more than one alternative key"},
      // 7
      {"alternative key not DER", make_cert(ec_spki(a().point), {extension(kOidAltKey, Bytes(1974, 0xFF))}),
       kHybridScheme, kMessage, good, k + "alternative key is not a valid SubjectPublicKeyInfo"},
      {"alternative key with a trailing byte", make_cert(ec_spki(a().point), {extension(kOidAltKey, alt_trailing)}),
       kHybridScheme, kMessage, good, k + "alternative key is not a valid SubjectPublicKeyInfo"},
      {"alternative key empty", make_cert(ec_spki(a().point), {extension(kOidAltKey, {})}), kHybridScheme, kMessage,
       good, k + "alternative key is not a valid SubjectPublicKeyInfo"},
      // 8
      {"ML-DSA-44 key", make_cert(ec_spki(a().point), {extension(kOidAltKey, spki(kOidMldsa44, nullptr, mldsa44_key))}),
       kHybridScheme, kMessage, good, k + "alternative key is not ML-DSA-65"},
      {"ML-DSA-87 OID with a 1952-byte key",
       make_cert(ec_spki(a().point), {extension(kOidAltKey, spki(kOidMldsa87, nullptr, a().mldsa_pk))}), kHybridScheme,
       kMessage, good, k + "alternative key is not ML-DSA-65"},
      {"ML-DSA-65 with parameters",
       make_cert(ec_spki(a().point), {extension(kOidAltKey, spki(kOidMldsa65, &kDerNull, a().mldsa_pk))}),
       kHybridScheme, kMessage, good, k + "alternative key is not ML-DSA-65"},
      // 9
      {"ML-DSA-65 key one byte short",
       make_cert(ec_spki(a().point),
                 {extension(kOidAltKey, spki(kOidMldsa65, nullptr, Bytes(a().mldsa_pk.begin(), a().mldsa_pk.end() - 1)))}),
       kHybridScheme, kMessage, good, k + "alternative key has the wrong length"},
      {"ML-DSA-65 key with unused bits",
       make_cert(ec_spki(a().point), {extension(kOidAltKey, spki(kOidMldsa65, nullptr, a().mldsa_pk, 1))}),
       kHybridScheme, kMessage, good, k + "alternative key has the wrong length"},
      // 10, 11, 12
      {"empty signature", cert, kHybridScheme, kMessage, {}, k + "hybrid signature is truncated"},
      {"one-byte signature", cert, kHybridScheme, kMessage, {0x00}, k + "hybrid signature is truncated"},
      {"n = 0", cert, kHybridScheme, kMessage, sig_with_n(0, 3311), k + "hybrid signature has an impossible ECDSA length"},
      {"n = 73 at its length", cert, kHybridScheme, kMessage, sig_with_n(73, 73 + 3311),
       k + "hybrid signature has an impossible ECDSA length"},
      {"n = 73 in two bytes", cert, kHybridScheme, kMessage, sig_with_n(73, 2),
       k + "hybrid signature has an impossible ECDSA length"},
      {"n = 65535", cert, kHybridScheme, kMessage, sig_with_n(0xFFFF, 4000),
       k + "hybrid signature has an impossible ECDSA length"},
      {"one byte short", cert, kHybridScheme, kMessage, Bytes(good.begin(), good.end() - 1),
       k + "hybrid signature has the wrong length"},
      {"one byte long", cert, kHybridScheme, kMessage, with([](Bytes& s) { s.push_back(0); }),
       k + "hybrid signature has the wrong length"},
      {"only the two length bytes", cert, kHybridScheme, kMessage, Bytes(good.begin(), good.begin() + 2),
       k + "hybrid signature has the wrong length"},
      // 13
      {"flipped byte in the ECDSA half", cert, kHybridScheme, kMessage, with([&](Bytes& s) { s[2 + n / 2] ^= 0x01; }),
       k + "hybrid signature: the ECDSA half does not verify"},
      {"flipped byte in the ML-DSA half", cert, kHybridScheme, kMessage, with([&](Bytes& s) { s[2 + n + 100] ^= 0x01; }),
       k + "hybrid signature: the ML-DSA half does not verify"},
      {"flipped last byte", cert, kHybridScheme, kMessage, with([&](Bytes& s) { s.back() ^= 0x80; }),
       k + "hybrid signature: the ML-DSA half does not verify"},
      {"flipped bytes in both halves", cert, kHybridScheme, kMessage,
       with([&](Bytes& s) {
         // The last byte of the ECDSA half: with n = 71 this is index 72.
         s[2 + n - 1] ^= 0x01;
         // The sixth byte of the ML-DSA half: with n = 71 this is index 78.
         s[2 + n + 5] ^= 0x01;
       }),
       k + "hybrid signature: the ECDSA half does not verify"},
      {"another message", cert, kHybridScheme, Bytes(kMessage.begin(), kMessage.end() - 1), good,
       k + "hybrid signature: the ECDSA half does not verify"},
      {"another peer's certificate", b().cert.cert_der, kHybridScheme, kMessage, good,
       k + "hybrid signature: the ECDSA half does not verify"},
      {"ECDSA over the message without its context", cert, kHybridScheme, kMessage, assemble(ec_no_context, ml_good),
       k + "hybrid signature: the ECDSA half does not verify"},
      {"ML-DSA with an empty context", cert, kHybridScheme, kMessage, assemble(ec_good, ml_empty_context),
       k + "hybrid signature: the ML-DSA half does not verify"},
      {"ML-DSA with the ECDSA context", cert, kHybridScheme, kMessage, assemble(ec_good, ml_ecdsa_context),
       k + "hybrid signature: the ML-DSA half does not verify"},
      {"halves made apart, right contexts", cert, kHybridScheme, kMessage,
       assemble(ecdsa_raw(a(), cat({Bytes(labels::kHybridEcdsaContext.begin(), labels::kHybridEcdsaContext.end()),
                                    kMessage})),
                *mldsa::sign(pair.secret_key.span(), kMessage, labels::kHybridMldsaContext)),
       ""},
  };
  for (const auto& c : cases) {
    auto r = verify_hybrid_signature(c.cert, c.scheme, c.message, c.signature);
    if (c.text.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    } else {
      // Has to be an ASSERT, since the next line reads an error that exists only after a refusal.
      ASSERT_FALSE(r) << c.name << " was accepted";
      EXPECT_EQ(r.error().text, c.text) << c.name;
    }
  }
}

// The ECDSA half, read by libcrypto from the certificate's own public key, verifies over the
// ECDSA context followed by the message.
TEST_F(HybridTest, EcdsaHalfVerifiesWithLibcrypto) {
  const Bytes sig = sign(a(), kMessage);
  const size_t n = size_t{sig[0]} << 8 | sig[1];
  auto x = parse_x509(a().cert.cert_der);
  ASSERT_TRUE(x);
  // A get0 call lends the key without a new reference: pub must not be freed and is valid only
  // while x lives.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  // Each call makes its own digest context, so one result cannot influence the next. A failed
  // setup (-1) and a mismatch both come out as false, which is why the positive check below
  // matters: without it, a broken setup would satisfy the two negative ones.
  auto verifies = [&](std::span<const uint8_t> data) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    const int r = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pub) == 1
                      ? EVP_DigestVerify(md, sig.data() + 2, n, data.data(), data.size())
                      : -1;
    EVP_MD_CTX_free(md);
    return r == 1;
  };
  // Built from begin and end rather than from a C string, so the context's final zero byte is
  // kept.
  const Bytes ctx(labels::kHybridEcdsaContext.begin(), labels::kHybridEcdsaContext.end());
  EXPECT_TRUE(verifies(cat({ctx, kMessage})));
  EXPECT_FALSE(verifies(kMessage));
  // Drops just that last byte of the context and expects the signature to fail.
  EXPECT_FALSE(verifies(cat({Bytes(ctx.begin(), ctx.end() - 1), kMessage}))) << "the zero byte is signed";
}

// The ML-DSA half is a standard FIPS 204 signature with the context string: @noble/post-quantum
// verifies ours, and its signature, put in our layout, passes our check.
TEST_F(HybridTest, MldsaHalfMatchesNoble) {
  const Bytes sig = sign(a(), kMessage);
  const size_t n = size_t{sig[0]} << 8 | sig[1];
  const Bytes ml(sig.begin() + 2 + static_cast<ptrdiff_t>(n), sig.end());
  Bytes tampered = ml;
  // Flips a single bit, leaving the length intact, so the refusal comes from the verification
  // itself.
  tampered[7] ^= 0x04;
  const std::string ctx = to_hex(bytes_of(labels::kHybridMldsaContext));
  const std::string pk = to_hex(a().mldsa_pk);
  const std::string msg = to_hex(kMessage);
  // The script's answers are read back by position, so the order here must match out[0] to out[3]:
  // valid, tampered, empty context, and a signature made from the seed.
  nlohmann::json ops = nlohmann::json::array({
      {{"op", "verify"}, {"pk", pk}, {"msg", msg}, {"ctx", ctx}, {"sig", to_hex(ml)}},
      {{"op", "verify"}, {"pk", pk}, {"msg", msg}, {"ctx", ctx}, {"sig", to_hex(tampered)}},
      {{"op", "verify"}, {"pk", pk}, {"msg", msg}, {"ctx", ""}, {"sig", to_hex(ml)}},
      {{"op", "sign"}, {"seed", to_hex(a().cert.mldsa_seed.span())}, {"msg", msg}, {"ctx", ctx}},
  });
  // The operations go through a file rather than the command line; one signature alone is 6618 hex
  // digits.
  ScratchDir dir;
  const std::string in = (dir / "ops.json").string();
  write_file(in, bytes_of(ops.dump()));
  auto r = run("node " + shell_path(fs::path(VORNA_REPO_ROOT) / "transport/tests/cert_mldsa_check.mjs") + " " + shell_path(in));
  // Stops here if the script failed, because its output would then not be the JSON parsed next.
  ASSERT_EQ(r.status, 0) << r.out;
  auto out = nlohmann::json::parse(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  // In these three checks the default is the opposite of the expected value, so a missing "ok"
  // field fails the test instead of passing it.
  EXPECT_EQ(out[0].value("ok", false), true) << r.out;
  EXPECT_EQ(out[1].value("ok", true), false) << r.out;
  EXPECT_EQ(out[2].value("ok", true), false) << "the context string is part of the signature";
  EXPECT_EQ(out[3].value("pk", ""), pk) << "the seed gives the certificate's ML-DSA key";
  // Bad or absent hex becomes an empty vector, which the length check below then catches.
  const Bytes noble_sig = from_hex(out[3].value("sig", "")).value_or(Bytes{});
  ASSERT_EQ(noble_sig.size(), 3309u);
  // Our ECDSA half with the other library's ML-DSA half. This can pass because the two halves sign
  // the message separately and neither covers the other.
  const Bytes mixed = assemble(Bytes(sig.begin() + 2, sig.begin() + 2 + static_cast<ptrdiff_t>(n)), noble_sig);
  auto ok = verify_hybrid_signature(a().cert.cert_der, kHybridScheme, kMessage, mixed);
  EXPECT_TRUE(ok) << ok.error().text;
}

// Compares the loaded key with values taken from the certificate and the seed, then fixes the
// exact printed text, which names the algorithms and contains no key bytes.
TEST_F(HybridTest, CertifiedKeyAndPrintableForms) {
  const auto& ck = a().key;
  ASSERT_EQ(ck.chain.size(), 1u);
  EXPECT_EQ(ck.chain[0], a().cert.cert_der);
  EXPECT_EQ(ck.key.algorithm(), HybridKeyAlgorithm::Ecdsa);
  EXPECT_EQ(to_hex(ck.key.key().ecdsa_public_point()), to_hex(a().point));
  EXPECT_EQ(to_hex(ck.key.key().mldsa_public_key()), to_hex(a().mldsa_pk));

  std::ostringstream os;
  os << ck.key.key() << "|" << ck.key;
  EXPECT_EQ(os.str(), "HybridKey(ecdsa-p256 + ml-dsa-65)|SharedHybridKey(HybridKey(ecdsa-p256 + ml-dsa-65))");
  EXPECT_EQ(ck.key.to_string(), "SharedHybridKey(HybridKey(ecdsa-p256 + ml-dsa-65))");
}

// The scheme must match as a 16-bit value anywhere in the peer's list. An empty list, classical
// schemes alone or the swapped bytes 65FE give no signer.
TEST_F(HybridTest, SignerOnlyWhenThePeerListsTheHybridScheme) {
  struct Case {
    std::vector<uint16_t> peer;
    bool signer;
  };
  const Case cases[] = {
      {{}, false},
      {{0x0403, 0x0804, 0x0807}, false},
      {{0x65FE}, false},  // byte-swapped
      {{0xFE65}, true},
      {{0x0403, 0xFE65}, true},
  };
  // Both hooks are built once and reused for each row, so they must not depend on an earlier call.
  const auto hook = hybrid_signer_hook(a().key);
  const auto check = hybrid_signature_hook();
  for (const auto& c : cases) {
    auto chosen = a().key.key.choose_scheme(c.peer);
    EXPECT_EQ(chosen.has_value(), c.signer);
    auto signer = hook(c.peer);
    ASSERT_EQ(signer.has_value(), c.signer);
    // For a peer without the scheme, the expected result is an absent signer, and there is nothing
    // more to check.
    if (!signer) continue;
    EXPECT_EQ(chosen->scheme(), kHybridScheme);
    EXPECT_EQ(signer->scheme, kHybridScheme);
    EXPECT_EQ(signer->certificate_der, a().cert.cert_der);
    auto sig = signer->sign(kMessage);
    ASSERT_TRUE(sig) << sig.error().text;
    // Passes the signer's own certificate and scheme to the checking hook, so the two hooks are
    // tested as a matching pair.
    auto ok = check(signer->certificate_der, signer->scheme, kMessage, *sig);
    EXPECT_TRUE(ok) << ok.error().text;
    // The same signature under the other identity's certificate must fail, which ties it to the
    // signer's keys.
    auto bad = check(b().cert.cert_der, signer->scheme, kMessage, *sig);
    EXPECT_FALSE(bad);
  }
}

// One shared key signs for several handshakes at once.
TEST_F(HybridTest, ConcurrentSigning) {
  const SharedHybridKey key = a().key.key;
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so no two threads write the same string
  // and the vector does not reallocate.
  std::vector<std::string> errors(4);
  for (size_t t = 0; t < errors.size(); ++t)
    threads.emplace_back([&, t] {
      for (uint8_t i = 0; i < 2; ++i) {
        // Thread number and round make each message different: thread 3 in its second round signs
        // {3, 1}.
        const Bytes m{static_cast<uint8_t>(t), i};
        auto s = key.sign(m);
        // A signing error is passed on as the result, so it lands in the same slot as a
        // verification error. Verification also runs in parallel here.
        auto ok = s ? verify_hybrid_signature(a().cert.cert_der, kHybridScheme, m, *s) : Result<void>(fail(s.error()));
        if (!ok) errors[t] = ok.error().text;
      }
    });
  // All threads must finish before errors is read, or the reads would race with the writes.
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
}

TEST_F(HybridTest, LoadRefusesKeysThatAreNotTheCertificates) {
  // A P-384 key in PKCS#8, made by the CLI.
  ScratchDir dir;
  auto r = run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | openssl pkcs8 -topk8 -nocrypt "
               "-outform DER -out " + shell_path(dir / "p384.der"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes p384 = read_file(dir / "p384.der");
  r = run("openssl genpkey -algorithm ed25519 -outform DER -out " + shell_path(dir / "ed.der"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Bytes ed = read_file(dir / "ed.der");

  // Each row damages one part of a valid session. Only a prefix is compared, so the garbage and
  // empty keys can end in any parser detail.
  struct Case {
    const char* name;
    std::function<void(SessionCert&)> change;
    std::string prefix;
  };
  const Case cases[] = {
      {"garbage key", [](SessionCert& c) { c.key_der = crypto::SecretBytes(Bytes(40, 0x30)); },
       "identity: ECDSA key rejected: "},
      {"empty key", [](SessionCert& c) { c.key_der = crypto::SecretBytes(); }, "identity: ECDSA key rejected: "},
      {"key with a trailing byte",
       [](SessionCert& c) {
         // Copied into plain Bytes so that it can grow, then wrapped again as a secret.
         Bytes k(c.key_der.span().begin(), c.key_der.span().end());
         k.push_back(0);
         c.key_der = crypto::SecretBytes(k);
       },
       "identity: ECDSA key rejected: trailing bytes after the key"},
      {"P-384 key", [&](SessionCert& c) { c.key_der = crypto::SecretBytes(p384); },
       "identity: ECDSA key rejected: not a P-256 key"},
      {"Ed25519 key", [&](SessionCert& c) { c.key_der = crypto::SecretBytes(ed); },
       "identity: ECDSA key rejected: not an EC key"},
      {"another session's key", [](SessionCert& c) { c.key_der = b().cert.key_der; },
       "identity: ECDSA key rejected: it is not the certificate's key"},
      {"another session's seed", [](SessionCert& c) { c.mldsa_seed = b().cert.mldsa_seed; },
       "identity: ML-DSA key rejected: the seed does not give the certificate's key"},
      {"short seed", [](SessionCert& c) { c.mldsa_seed = crypto::SecretBytes(31); },
       "identity: ML-DSA key rejected: the seed is not 32 bytes"},
      {"certificate without the alternative key",
       [](SessionCert& c) { c.cert_der = make_cert(ec_spki(a().point), {}); },
       "identity: certificate rejected: certificate has no post-quantum key (peer runs an older vorna?)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so changes do not add up and the shared fixture stays intact.
    SessionCert s{a().cert.cert_der, a().cert.key_der, a().cert.fingerprint, a().cert.mldsa_seed};
    c.change(s);
    auto k = load_hybrid_key(s);
    ASSERT_FALSE(k) << c.name;
    // substr shortens to what is there, so a text shorter than the prefix fails the comparison
    // instead of throwing.
    EXPECT_EQ(k.error().text.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << k.error().text;
  }
}

}  // namespace
}  // namespace vorna::transport
