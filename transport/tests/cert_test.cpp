// The session certificate as OpenSSL (CLI and libcrypto) reads it, its key file, and the
// fixed labels.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "cert_fixtures.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/labels.hpp"

namespace vorna::transport {
namespace {

using namespace certtest;

// Checks a freshly generated session certificate from several independent sides: the openssl
// command line, libcrypto's parser and raw offsets in the DER. The fixture generates one
// certificate for the whole suite and hands it out by const reference, so its tests share the same
// bytes and none can alter them for another. Tests that need a second certificate generate their
// own. The label test stands apart and uses no fixture.
class SessionCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = generate_self_signed_cert();
    // A failed ASSERT returns from this function before the empty result is dereferenced. cert()
    // has no null check, so it relies on generation having succeeded here.
    ASSERT_TRUE(c) << c.error().text;
    cert_ = new SessionCert(std::move(*c));
  }
  // The suite owns the raw pointer. Deleting is harmless when setup stopped early, because cert_
  // is then still null.
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }
  static const SessionCert& cert() { return *cert_; }
  static inline SessionCert* cert_ = nullptr;
};

TEST(TransportLabels, LengthsAndValuesArePinned) {
  struct Case {
    std::string_view label;
    size_t length;
    std::string_view value;
  };
  // The first value carries an explicit length because a string_view built from a plain literal
  // stops at the first zero byte: it would hold 26 characters instead of 27, and the final zero
  // would go unchecked.
  const Case cases[] = {
      {labels::kHybridEcdsaContext, 27, std::string_view("vorna-hybrid-tls13-ecdsa-1\0", 27)},
      {labels::kHybridMldsaContext, 25, "vorna-hybrid-tls13-mldsa1"},
      {labels::kSasExporter, 18, "EXPERIMENTAL-vsas1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.label.size(), c.length) << c.value;
    EXPECT_EQ(c.label, c.value);
  }
  // The ECDSA context is 26 printable characters and one zero byte.
  EXPECT_EQ(labels::kHybridEcdsaContext.back(), '\0');
  // The range stops one short of the end to leave out the zero byte. The cast matters because
  // isprint is undefined for negative char values.
  EXPECT_TRUE(std::all_of(labels::kHybridEcdsaContext.begin(), labels::kHybridEcdsaContext.end() - 1,
                          [](char ch) { return std::isprint(static_cast<unsigned char>(ch)); }));
  // The labels differ in length (27 and 25), so the cut to 25 shows that the shorter one is not a
  // prefix of the longer.
  EXPECT_NE(labels::kHybridEcdsaContext.substr(0, 25), labels::kHybridMldsaContext);
}

// The CLI's text and structure dump show every field as laid out.
TEST_F(SessionCertTest, OpensslCliShowsEveryField) {
  ScratchDir dir;
  write_file(dir / "c.der", cert().cert_der);
  auto text = run("openssl x509 -inform DER -noout -text -in " + shell_path(dir / "c.der"));
  ASSERT_EQ(text.status, 0) << text.out;
  // These are exact substrings of the CLI's layout, down to the double space in "Jan  1" and the
  // space in "Not After :". The alternative key extension is matched by its dotted number, so this
  // holds only while the CLI prints no name for it.
  for (const char* want : {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = vorna",
                           "Subject: CN = vorna", "Not Before: Jan  1 00:00:00 1975 GMT",
                           "Not After : Jan  1 00:00:00 4096 GMT", "Public Key Algorithm: id-ecPublicKey",
                           "Public-Key: (256 bit)", "ASN1 OID: prime256v1", "X509v3 Subject Alternative Name:",
                           "DNS:vorna, IP Address:127.0.0.1", "X509v3 Key Usage: critical",
                           "Digital Signature, Key Encipherment", "X509v3 Extended Key Usage:",
                           "TLS Web Server Authentication, TLS Web Client Authentication", "2.5.29.72:"})
    EXPECT_NE(text.out.find(want), std::string::npos) << "missing \"" << want << "\" in\n" << text.out;
  // The alternative key extension is not critical.
  EXPECT_EQ(text.out.find("2.5.29.72: critical"), std::string::npos);

  // The -text output prints both dates in one format, so the raw structure is dumped as well to
  // show which time type and string type were encoded.
  auto dump = run("openssl asn1parse -inform DER -in " + shell_path(dir / "c.der"));
  ASSERT_EQ(dump.status, 0) << dump.out;
  for (const char* want : {"UTCTIME           :750101000000Z", "GENERALIZEDTIME   :40960101000000Z",
                           "UTF8STRING        :vorna", "OBJECT            :ecdsa-with-SHA256"})
    EXPECT_NE(dump.out.find(want), std::string::npos) << "missing \"" << want << "\" in\n" << dump.out;

  // The fingerprint is SHA-256 over the DER, as the CLI computes it.
  auto fp = run("openssl x509 -inform DER -noout -fingerprint -sha256 -in " + shell_path(dir / "c.der"));
  ASSERT_EQ(fp.status, 0) << fp.out;
  std::string cli;
  // Keeps just the hex digits after the equals sign, in lower case: "AB:0C" becomes "ab0c".
  // Without an equals sign, npos + 1 wraps to 0 and the whole output is scanned rather than substr
  // throwing.
  for (char ch : fp.out.substr(fp.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(ch))) cli += static_cast<char>(std::tolower(ch));
  EXPECT_EQ(cert().fingerprint, cli);
  EXPECT_EQ(cert().fingerprint.size(), 64u);
}

TEST_F(SessionCertTest, LibcryptoReadsTheFieldsAndTheSelfSignatureVerifies) {
  auto x = parse_x509(cert().cert_der);
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);
  // Borrowed from x, so it must not be freed and must not outlive x.
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_NE(pub, nullptr);
  // Parsing does not check the signature. Verifying with the certificate's own key shows that the
  // matching private key signed it.
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);

  // Serial: first 20 bytes of SHA-256 over the uncompressed point, top bit cleared, positive;
  // checked on several certificates, since half of all digests have the top bit set.
  auto serial_follows_rule = [](const Bytes& der) {
    auto cx = parse_x509(der);
    const Bytes point = cert_ec_point(der);
    // An uncompressed P-256 point is 0x04 followed by two 32-byte coordinates, 65 bytes in all.
    // cert_ec_point returns an empty vector on failure, which is rejected here too.
    if (!cx || point.size() != 65 || point[0] != 0x04) return false;
    std::array<uint8_t, 32> digest;
    unsigned dlen = 0;
    if (EVP_Digest(point.data(), point.size(), digest.data(), &dlen, EVP_sha256(), nullptr) != 1) return false;
    // DER integers are signed, so a set top bit would need an extra leading zero and make 21
    // bytes, over the RFC 5280 limit of 20. For example, 0xC3 becomes 0x43.
    digest[0] &= 0x7F;
    BIGNUM* want = BN_bin2bn(digest.data(), 20, nullptr);
    BIGNUM* got = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cx.get()), nullptr);
    const bool ok = want && got && BN_cmp(want, got) == 0 && !BN_is_negative(got);
    BN_free(want);
    BN_free(got);
    return ok;
  };
  EXPECT_TRUE(serial_follows_rule(cert().cert_der));
  // With the shared certificate this makes eight samples; the chance that no digest among them has
  // its top bit set is about 1 in 256.
  for (int i = 0; i < 7; ++i) {
    auto more = generate_self_signed_cert();
    ASSERT_TRUE(more) << more.error().text;
    EXPECT_TRUE(serial_follows_rule(more->cert_der)) << "certificate " << i;
  }

  // Validity encodings by the RFC 5280 rule.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(x.get())), V_ASN1_UTCTIME);
  // Years through 2049 take UTCTime and later ones GeneralizedTime, so 1975 and 4096 fall on
  // different sides.
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(x.get())), V_ASN1_GENERALIZEDTIME);

  // Names: one commonName "vorna" as a UTF8String.
  for (X509_NAME* name : {X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(ASN1_STRING_type(v), V_ASN1_UTF8STRING);
    // The length is passed explicitly because ASN.1 string data need not end in a zero byte.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)), "vorna");
  }

  // Usages as libcrypto decodes them.
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  // Equality also rejects extra usages, and a missing extension, which libcrypto reports as
  // UINT32_MAX.
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // The alternative key extension: non-critical, its value the ML-DSA-65 SubjectPublicKeyInfo of
  // the key that the seed gives.
  ASN1_OBJECT* alt_oid = OBJ_txt2obj("2.5.29.72", 1);
  // The search begins after the given index, so -1 covers the whole list and passing idx below
  // looks for a second match.
  const int idx = X509_get_ext_by_OBJ(x.get(), alt_oid, -1);
  ASSERT_GE(idx, 0);
  EXPECT_EQ(X509_get_ext_by_OBJ(x.get(), alt_oid, idx), -1) << "only one alternative key";
  ASN1_OBJECT_free(alt_oid);
  X509_EXTENSION* ext = X509_get_ext(x.get(), idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  ASN1_OCTET_STRING* val = X509_EXTENSION_get_data(ext);
  const Bytes value(ASN1_STRING_get0_data(val), ASN1_STRING_get0_data(val) + ASN1_STRING_length(val));
  const auto pair = crypto::mldsa65::keygen(std::span<const uint8_t, 32>(cert().mldsa_seed.data(), 32));
  // 22 bytes of fixed DER header plus the 1952-byte public key.
  ASSERT_EQ(value.size(), 1974u);
  const Bytes prefix{0x30, 0x82, 0x07, 0xB2, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                     0x01, 0x65, 0x03, 0x04, 0x03, 0x12, 0x03, 0x82, 0x07, 0xA1, 0x00};
  EXPECT_EQ(to_hex(std::span(value).first(22)), to_hex(prefix));
  EXPECT_EQ(to_hex(std::span(value).subspan(22)), to_hex(pair.public_key));
  EXPECT_EQ(value, mldsa65_spki(pair.public_key));
}

// The exact bytes at their exact place: extnID 2.5.29.72, no critical flag, OCTET STRING of 1974
// bytes, then the SubjectPublicKeyInfo, which appears nowhere else.
TEST_F(SessionCertTest, AlternativeKeyBytesSitAtTheirOffset) {
  const auto& der = cert().cert_der;
  const Bytes prefix{0x30, 0x82, 0x07, 0xB2, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48,
                     0x01, 0x65, 0x03, 0x04, 0x03, 0x12, 0x03, 0x82, 0x07, 0xA1, 0x00};
  size_t count = 0;
  const size_t at = find_bytes(der, prefix, &count);
  ASSERT_EQ(count, 1u);
  const Bytes header{0x30, 0x82, 0x07, 0xBF, 0x06, 0x03, 0x55, 0x1D, 0x48, 0x04, 0x82, 0x07, 0xB6};
  // Keeps the unsigned subtraction below from wrapping.
  ASSERT_GE(at, header.size());
  EXPECT_EQ(to_hex(std::span(der).subspan(at - header.size(), header.size())), to_hex(header));
  ASSERT_GE(der.size(), at + 1974);
  const auto pair = crypto::mldsa65::keygen(std::span<const uint8_t, 32>(cert().mldsa_seed.data(), 32));
  EXPECT_EQ(to_hex(std::span(der).subspan(at + 22, 1952)), to_hex(pair.public_key));

  // It is the last extension: the TBS ends with it, then the signature algorithm follows.
  const Bytes sig_alg{0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  // Another extension after this one would put its own header at this offset instead.
  EXPECT_EQ(to_hex(std::span(der).subspan(at + 1974, sig_alg.size())), to_hex(sig_alg));
}

TEST_F(SessionCertTest, KeyFileIsPkcs8OfTheCertificateKey) {
  const auto& key = cert().key_der;
  // PrivateKeyInfo ::= SEQUENCE { version 0 (v1), ... }
  ASSERT_GE(key.size(), 8u);
  EXPECT_EQ(key[0], 0x30);
  // A first length byte below 0x80 is the length itself, so the content starts at 2. Otherwise its
  // low seven bits count the length bytes that follow: 0x82 puts the content at 4.
  const size_t body = key[1] < 0x80 ? 2 : 2 + (key[1] & 0x7F);
  EXPECT_EQ(to_hex(std::span(key.span()).subspan(body, 3)), "020100");

  ScratchDir dir;
  write_file(dir / "k.der", key.span());
  auto r = run("openssl pkey -inform DER -noout -text -in " + shell_path(dir / "k.der"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ASN1 OID: prime256v1"), std::string::npos) << r.out;

  // d2i advances the pointer it is given, so it gets a copy. It also accepts other private key
  // encodings, which is why the version bytes are checked separately above.
  const unsigned char* p = key.data();
  EVP_PKEY* pk = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.size()));
  ASSERT_NE(pk, nullptr);
  auto x = parse_x509(cert().cert_der);
  EXPECT_EQ(X509_check_private_key(x.get(), pk), 1);
  EVP_PKEY_free(pk);
  EXPECT_EQ(cert().mldsa_seed.size(), 32u);
}

TEST_F(SessionCertTest, EveryRunMakesNewCertificateAndKeys) {
  auto other = generate_self_signed_cert();
  ASSERT_TRUE(other) << other.error().text;
  EXPECT_NE(other->cert_der, cert().cert_der);
  EXPECT_NE(other->fingerprint, cert().fingerprint);
  EXPECT_NE(to_hex(other->mldsa_seed.span()), to_hex(cert().mldsa_seed.span()));
  auto a = parse_x509(cert().cert_der), b = parse_x509(other->cert_der);
  ASSERT_TRUE(a && b);
  // The serial is derived from the EC point, so differing serials also show that the EC key is
  // new.
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.get()), X509_get0_serialNumber(b.get())), 0);
}

}  // namespace
}  // namespace vorna::transport
