/*
 * Creates a self-signed P-256 certificate that also carries an ML-DSA-65 public key, matches a
 * stored certificate to its private keys, and checks signatures made of an ECDSA half and an
 * ML-DSA half. Generation makes both key pairs, fills an X509 object through helpers that return
 * false on failure, and signs it as the last change. Loading and verification both take the public
 * keys from der::read_hybrid_cert, so they work only on a certificate that has passed its strict
 * parse.
 */
#include "vorna/transport/trust/cert.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>

#include "cert_der.hpp"
#include "cert_util.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/transport/labels.hpp"

namespace vorna::transport {

namespace {

namespace mldsa = crypto::mldsa65;

// SEQUENCE (1970) { SEQUENCE (11) { OID id-ml-dsa-65 }, BIT STRING (1953, 0 unused bits) }
constexpr std::array<uint8_t, 22> kMldsaSpkiPrefix{0x30, 0x82, 0x07, 0xB2, 0x30, 0x0B, 0x06, 0x09,
                                                   0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03,
                                                   0x12, 0x03, 0x82, 0x07, 0xA1, 0x00};
// The lengths inside the prefix are fixed, so it fits one key size only: 22 + 1952 = 1974 bytes,
// which is the 4-byte outer header plus the 1970 bytes it announces.
static_assert(kMldsaSpkiPrefix.size() + mldsa::kPublicKeySize == kMldsaSpkiSize);

// Serves as common name and as DNS name. Both calls pass its length as a literal 5, which has to
// change together with the text.
constexpr char kName[] = "vorna";
// Both dates are written with four-digit years. ASN1_TIME_set_string_X509 shortens the 1975 one to
// the UTCTime 750101000000Z and keeps the 4096 one as it is.
constexpr char kNotBefore[] = "19750101000000Z";
constexpr char kNotAfter[] = "40960101000000Z";
constexpr std::array<uint8_t, 4> kLoopback{127, 0, 0, 1};

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// PKCS#8 PrivateKeyInfo DER of the key; libcrypto's buffer is cleared before it is freed.
bool encode_pkcs8(EVP_PKEY* key, crypto::SecretBytes& out) {
  // No cipher is set on the context, so the encoded private key comes out unencrypted. That is why
  // the buffer has to be wiped below.
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
  if (ectx == nullptr) return false;
  unsigned char* data = nullptr;
  size_t len = 0;
  const bool ok = OSSL_ENCODER_to_data(ectx, &data, &len) == 1 && data != nullptr && len > 0;
  OSSL_ENCODER_CTX_free(ectx);
  // out is assigned only on success; a failed encoding leaves the caller's value as it was.
  if (ok) out = crypto::SecretBytes(std::span<const uint8_t>(data, len));
  OPENSSL_clear_free(data, len);
  return ok;
}

// Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
bool set_serial(X509* x, std::span<const uint8_t> point) {
  std::array<uint8_t, 32> digest;
  unsigned int dlen = 0;
  if (EVP_Digest(point.data(), point.size(), digest.data(), &dlen, EVP_sha256(), nullptr) != 1 || dlen != 32)
    return false;
  // A set top bit would make DER put a 0x00 in front to keep the number positive, giving 21 bytes
  // where RFC 5280 allows 20. A digest starting with 0x9C, for example, becomes 0x1C.
  digest[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(digest.data(), 20, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  const bool ok = serial != nullptr && X509_set_serialNumber(x, serial) == 1;
  ASN1_INTEGER_free(serial);
  BN_free(bn);
  return ok;
}

// Issuer and subject are the same name, as a self-signed certificate needs. The X509 setters copy
// it, so it is freed here on every path.
bool set_names(X509* x) {
  X509_NAME* name = X509_NAME_new();
  bool ok = name != nullptr &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(kName), 5, -1, 0) == 1 &&
            X509_set_issuer_name(x, name) == 1 && X509_set_subject_name(x, name) == 1;
  X509_NAME_free(name);
  return ok;
}

// notBefore as a UTCTime, notAfter as a GeneralizedTime (RFC 5280: UTCTime through 2049).
bool set_validity(X509* x) {
  ASN1_TIME* nb = ASN1_TIME_new();
  ASN1_TIME* na = ASN1_TIME_new();
  // The set1 calls copy the times, so both objects still belong to this function and are freed
  // whatever the result.
  const bool ok = nb && na && ASN1_TIME_set_string_X509(nb, kNotBefore) == 1 &&
                  ASN1_TIME_set_string_X509(na, kNotAfter) == 1 && X509_set1_notBefore(x, nb) == 1 &&
                  X509_set1_notAfter(x, na) == 1;
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  return ok;
}

// Ownership moves step by step: a value to its GENERAL_NAME, then that name to the stack. Each
// pointer is nulled once handed over, so the frees at the end release every object exactly once.
// If the second push fails, for example, names frees dns while ip is still freed on its own, along
// with the address it holds.
bool add_subject_alt_names(X509* x) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (names == nullptr) return false;
  bool ok = false;
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* dns_value = ASN1_IA5STRING_new();
  GENERAL_NAME* ip = GENERAL_NAME_new();
  ASN1_OCTET_STRING* ip_value = ASN1_OCTET_STRING_new();
  if (dns && dns_value && ip && ip_value && ASN1_STRING_set(dns_value, kName, 5) == 1 &&
      ASN1_OCTET_STRING_set(ip_value, kLoopback.data(), kLoopback.size()) == 1) {
    GENERAL_NAME_set0_value(dns, GEN_DNS, dns_value);
    dns_value = nullptr;
    GENERAL_NAME_set0_value(ip, GEN_IPADD, ip_value);
    ip_value = nullptr;
    if (sk_GENERAL_NAME_push(names, dns) > 0) {
      dns = nullptr;
      if (sk_GENERAL_NAME_push(names, ip) > 0) {
        ip = nullptr;
        // The extension is encoded from names, not tied to it, so the stack is still freed below.
        ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_APPEND) == 1;
      }
    }
  }
  ASN1_IA5STRING_free(dns_value);
  ASN1_OCTET_STRING_free(ip_value);
  GENERAL_NAME_free(dns);
  GENERAL_NAME_free(ip);
  GENERAL_NAMES_free(names);
  return ok;
}

// keyUsage digitalSignature (bit 0) and keyEncipherment (bit 2), critical.
bool add_key_usage(X509* x) {
  ASN1_BIT_STRING* usage = ASN1_BIT_STRING_new();
  // ASN.1 counts bits from the most significant one, so bits 0 and 2 give the byte 0xA0.
  const bool ok = usage && ASN1_BIT_STRING_set_bit(usage, 0, 1) == 1 && ASN1_BIT_STRING_set_bit(usage, 2, 1) == 1 &&
                  X509_add1_ext_i2d(x, NID_key_usage, usage, 1, X509V3_ADD_APPEND) == 1;
  ASN1_BIT_STRING_free(usage);
  return ok;
}

// Lists both server and client authentication, so the one certificate can be presented from either
// end of a connection.
bool add_extended_key_usage(X509* x) {
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku == nullptr) return false;
  bool ok = false;
  ASN1_OBJECT* server = OBJ_nid2obj(NID_server_auth);
  ASN1_OBJECT* client = OBJ_nid2obj(NID_client_auth);
  if (server && client && sk_ASN1_OBJECT_push(eku, OBJ_dup(server)) > 0 && sk_ASN1_OBJECT_push(eku, OBJ_dup(client)) > 0)
    ok = X509_add1_ext_i2d(x, NID_ext_key_usage, eku, 0, X509V3_ADD_APPEND) == 1;
  // Frees the stack with its entries, which also covers the case where only the first push
  // succeeded.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return ok;
}

// subjectAltPublicKeyInfo (2.5.29.72), not critical: the ML-DSA-65 SubjectPublicKeyInfo.
bool add_alt_public_key(X509* x, std::span<const uint8_t> mldsa_public_key) {
  const auto spki = mldsa65_spki(mldsa_public_key);
  // The 1 makes OpenSSL read the text as a dotted OID only, without looking it up as a name.
  ASN1_OBJECT* oid = OBJ_txt2obj("2.5.29.72", 1);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  X509_EXTENSION* ext = nullptr;
  // X509_add_ext stores a copy at the end of the list (-1), so ext is freed here even on success.
  // It stays null if an earlier step fails, and freeing null does nothing.
  bool ok = oid && value && ASN1_OCTET_STRING_set(value, spki.data(), static_cast<int>(spki.size())) == 1 &&
            (ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value)) != nullptr && X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  ASN1_OCTET_STRING_free(value);
  ASN1_OBJECT_free(oid);
  return ok;
}

// Builds a public-only key from an encoded point. The result is empty if OpenSSL refuses the
// input, for instance a point that is not on the curve, so callers must test it.
detail::Pkey p256_public_key(std::span<const uint8_t> point) {
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  // Size 0 lets OpenSSL measure the group name itself. The const_cast only fits the OSSL_PARAM
  // signature; the import reads the point and does not change it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    key = nullptr;
  return detail::Pkey(key);
}

// The signed input is kHybridEcdsaContext followed directly by the message, hashed with SHA-256,
// so a signer has to feed the same bytes in the same order. A bad key, a malformed signature and a
// mismatch all give false.
bool ecdsa_verifies(std::span<const uint8_t> point, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  auto key = p256_public_key(point);
  detail::MdCtx md(EVP_MD_CTX_new());
  const auto ctx = bytes_of(labels::kHybridEcdsaContext);
  const bool ok = key && md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerifyUpdate(md.get(), ctx.data(), ctx.size()) == 1 &&
                  EVP_DigestVerifyUpdate(md.get(), message.data(), message.size()) == 1 &&
                  EVP_DigestVerifyFinal(md.get(), sig.data(), sig.size()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue; a later, unrelated call
  // could otherwise report them as its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

// The key length is not checked here. The caller must pass exactly mldsa::kPublicKeySize bytes, or
// the lengths in the prefix no longer match the content.
std::vector<uint8_t> mldsa65_spki(std::span<const uint8_t> public_key) {
  std::vector<uint8_t> out(kMldsaSpkiPrefix.begin(), kMldsaSpkiPrefix.end());
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

// The result is complete or an error: every failing step returns at once and drops the partly
// filled out. The error queue is emptied first so that old entries do not end up in the reported
// cause.
Result<SessionCert> generate_self_signed_cert() {
  ERR_clear_error();
  SessionCert out;

  detail::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail("keygen: " + detail::openssl_cause());
  if (!encode_pkcs8(key.get(), out.key_der)) return fail("keygen: " + detail::openssl_cause());
  const auto point = detail::ec_public_point(key.get());
  // An uncompressed point is the marker 0x04 plus two 32-byte coordinates, 65 bytes. It is checked
  // here because the serial is derived from it.
  if (point.size() != 65 || point[0] != 0x04) return fail("keygen: " + detail::openssl_cause("no uncompressed public point"));

  out.mldsa_seed = crypto::SecretBytes(mldsa::kSeedSize);
  if (!detail::os_random(out.mldsa_seed.span())) return fail("keygen: OS random source failed");
  // The key pair follows entirely from the seed, so load_hybrid_key can rebuild it later from
  // mldsa_seed alone.
  auto pair = mldsa::keygen(std::span<const uint8_t, mldsa::kSeedSize>(out.mldsa_seed.data(), mldsa::kSeedSize));
  pair.secret_key.wipe();  // only the seed is kept

  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || !set_serial(x.get(), point) || !set_names(x.get()) ||
      !set_validity(x.get()) || X509_set_pubkey(x.get(), key.get()) != 1 || !add_subject_alt_names(x.get()) ||
      !add_key_usage(x.get()) || !add_extended_key_usage(x.get()) || !add_alt_public_key(x.get(), pair.public_key))
    return fail("cert params: " + detail::openssl_cause());

  // The signature covers everything set above, including the ML-DSA key extension, so any change
  // to x after this point would invalidate it.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("self-sign: " + detail::openssl_cause());
  // The first i2d_X509 call only measures. The second writes and moves its pointer forward, hence
  // the separate p.
  const int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return fail("self-sign: " + detail::openssl_cause());
  out.cert_der.resize(static_cast<size_t>(len));
  unsigned char* p = out.cert_der.data();
  if (i2d_X509(x.get(), &p) != len) return fail("self-sign: " + detail::openssl_cause());

  // Taken over the final signed bytes, so it has to come after the encoding.
  out.fingerprint = core::cert_fingerprint_hex(out.cert_der);
  return out;
}

// Compares both private keys with the certificate before returning them. A key or seed kept from
// another generation is thus refused here, not later when a peer fails to verify a signature.
Result<CertifiedKey> load_hybrid_key(const SessionCert& cert) {
  auto key = VORNA_TRY(HybridKey::load(cert.key_der.span(), cert.mldsa_seed.span()));
  auto view = der::read_hybrid_cert(cert.cert_der);
  if (!view) return fail(std::move(view).error().context("identity: certificate rejected"));
  if (!std::ranges::equal(view->ec_point, key.ecdsa_public_point()))
    return fail(ErrorKind::InvalidData, "identity: ECDSA key rejected: it is not the certificate's key");
  if (!std::ranges::equal(view->mldsa_public_key, key.mldsa_public_key()))
    return fail(ErrorKind::InvalidData, "identity: ML-DSA key rejected: the seed does not give the certificate's key");
  return CertifiedKey{{cert.cert_der}, SharedHybridKey(std::move(key))};
}

// The signature is a 2-byte big-endian length n, n bytes of ECDSA signature, then the ML-DSA
// signature. With n = 71 it starts 00 47, the ECDSA half fills offsets 2 to 72 and the ML-DSA half
// starts at 73.
Result<void> verify_hybrid_signature(std::span<const uint8_t> certificate_der, uint16_t scheme,
                                     std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (scheme != kHybridScheme)
    return fail(ErrorKind::InvalidData,
                "vorna: peer did not sign the handshake with the hybrid post-quantum scheme (it runs an older vorna?)");
  auto view = der::read_hybrid_cert(certificate_der);
  if (!view) return fail(std::move(view).error().context("vorna"));

  auto refuse = [](std::string_view text) { return fail(ErrorKind::InvalidData, "vorna: " + std::string(text)); };
  if (signature.size() < 2) return refuse("hybrid signature is truncated");
  const size_t n = load_be16(signature.data());
  if (n == 0 || n > kHybridEcdsaMaxLength) return refuse("hybrid signature has an impossible ECDSA length");
  // Demanding the exact total leaves no room for trailing bytes and keeps both subspan calls below
  // within the signature.
  if (signature.size() != n + kHybridOverhead) return refuse("hybrid signature has the wrong length");

  // Both halves are always checked.
  const bool ecdsa_ok = ecdsa_verifies(view->ec_point, message, signature.subspan(2, n));
  // The context is a separate argument here, whereas the ECDSA half has its own context hashed in
  // front of the message.
  const bool mldsa_ok = mldsa::verify(view->mldsa_public_key, message, bytes_of(labels::kHybridMldsaContext),
                                      signature.subspan(2 + n));
  if (!ecdsa_ok) return refuse("hybrid signature: the ECDSA half does not verify");
  if (!mldsa_ok) return refuse("hybrid signature: the ML-DSA half does not verify");
  return {};
}

}  // namespace vorna::transport
