/*
 * Signs and verifies handshake content with ordinary EC, Ed25519 and RSA keys. schemes_for_key()
 * decides which signature schemes a key may use, and signing and verifying both consult it before
 * touching libcrypto's signature calls. classical_signer() wraps a key and certificate in a hook
 * that picks a scheme from the peer's list and returns a Signer bound to it.
 */
#include "vorna/transport/tls/signing.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

namespace vorna::transport::tls {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// Null is also the answer for an unknown scheme, so callers run fits() first; after that null can
// only mean ed25519.
const EVP_MD* digest_for(uint16_t s) {
  switch (s) {
    case scheme::kEcdsaSecp256r1Sha256:
    case scheme::kRsaPssRsaeSha256: return EVP_sha256();
    case scheme::kEcdsaSecp384r1Sha384:
    case scheme::kRsaPssRsaeSha384: return EVP_sha384();
    case scheme::kRsaPssRsaeSha512: return EVP_sha512();
  }
  return nullptr;  // ed25519 signs the message itself
}

bool is_pss(uint16_t s) {
  return s == scheme::kRsaPssRsaeSha256 || s == scheme::kRsaPssRsaeSha384 || s == scheme::kRsaPssRsaeSha512;
}

// RSA padding must be switched to PSS explicitly. The salt is as long as the digest, 32 bytes for
// SHA-256, and MGF1 uses the same digest; a signer and verifier that disagree on these reject each
// other's signatures.
bool set_pss(EVP_PKEY_CTX* pctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
}

// For failures after a libcrypto call: it empties the thread's error queue so stale entries do not
// surface elsewhere.
tl::unexpected<Error> crypto_fail(ErrorKind kind, std::string text) {
  ERR_clear_error();
  return fail(kind, std::move(text));
}

bool fits(EVP_PKEY* key, uint16_t s) {
  const auto list = schemes_for_key(key);
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// An empty list means the key is unusable here: null, another type or curve, or RSA under 2048
// bits. TLS 1.3 ties each curve to one hash, so an EC key has a single scheme, while an RSA key
// can serve all three PSS ones.
std::vector<uint16_t> schemes_for_key(EVP_PKEY* key) {
  if (!key) return {};
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_EC: {
      char name[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return {};
      const int nid = OBJ_txt2nid(name);
      if (nid == NID_X9_62_prime256v1) return {scheme::kEcdsaSecp256r1Sha256};
      if (nid == NID_secp384r1) return {scheme::kEcdsaSecp384r1Sha384};
      return {};
    }
    case EVP_PKEY_ED25519: return {scheme::kEd25519};
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits(key) < 2048) return {};
      return {scheme::kRsaPssRsaeSha256, scheme::kRsaPssRsaeSha384, scheme::kRsaPssRsaeSha512};
  }
  return {};
}

Result<std::vector<uint8_t>> sign_classical(EVP_PKEY* key, uint16_t s, std::span<const uint8_t> content) {
  if (!fits(key, s)) return fail(ErrorKind::InvalidInput, "the key cannot sign with scheme " + hex16(s));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = digest_for(s);
  // pctx belongs to the digest context and is set by the init call, so the PSS settings can only
  // follow it.
  if (!m || EVP_DigestSignInit(m.get(), &pctx, md, nullptr, key) != 1 || (is_pss(s) && !set_pss(pctx, md)))
    return crypto_fail(ErrorKind::Other, "signing set-up failed");
  size_t len = 0;
  // With no buffer this call only reports the largest possible size. ECDSA signatures are DER and
  // vary in length, so the vector is cut to the real size after the second call.
  if (EVP_DigestSign(m.get(), nullptr, &len, content.data(), content.size()) != 1) return crypto_fail(ErrorKind::Other, "signing failed");
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(m.get(), sig.data(), &len, content.data(), content.size()) != 1) return crypto_fail(ErrorKind::Other, "signing failed");
  sig.resize(len);
  return sig;
}

Result<SignerHook> classical_signer(EVP_PKEY* key, std::vector<uint8_t> certificate_der) {
  if (!key) return fail(ErrorKind::InvalidInput, "no key");
  const auto schemes = schemes_for_key(key);
  if (schemes.empty()) return fail(ErrorKind::InvalidInput, "the key type cannot sign TLS 1.3 handshakes");
  if (certificate_der.empty()) return fail(ErrorKind::InvalidInput, "no certificate");
  // Takes a reference of its own, so the caller keeps and still has to free the one it passed in.
  EVP_PKEY_up_ref(key);
  std::shared_ptr<EVP_PKEY> held(key, PkeyFree{});
  auto cert = std::make_shared<const std::vector<uint8_t>>(std::move(certificate_der));
  return SignerHook([held, cert, schemes](std::span<const uint16_t> peer) -> std::optional<Signer> {
    // The peer's order decides: an RSA key offered ed25519, then PSS with SHA-384, then PSS with
    // SHA-256 signs with SHA-384. Without a common scheme the hook returns nullopt.
    for (uint16_t s : peer) {
      if (std::find(schemes.begin(), schemes.end(), s) == schemes.end()) continue;
      Signer out;
      out.scheme = s;
      out.certificate_der = *cert;
      // The lambda holds the key itself, so a Signer keeps working after the hook is gone.
      out.sign = [held, s](std::span<const uint8_t> content) { return sign_classical(held.get(), s, content); };
      return out;
    }
    return std::nullopt;
  });
}

Result<SignerHook> classical_signer_from_pem(std::string_view key_pem, std::vector<uint8_t> certificate_der) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), int(key_pem.size()));
  if (!bio) return fail("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return crypto_fail(ErrorKind::InvalidInput, "the private key PEM is not readable");
  // Releases the parsed key's first reference on return; on success the hook holds its own.
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(key);
  return classical_signer(key, std::move(certificate_der));
}

// Shows that the signer holds the key in this certificate; the chain and names in it are not
// examined.
Result<void> verify_classical(std::span<const uint8_t> certificate_der, uint16_t s, std::span<const uint8_t> content,
                              std::span<const uint8_t> signature) {
  const uint8_t* p = certificate_der.data();
  std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, long(certificate_der.size())));
  // d2i_X509 moves p past what it parsed, so bytes trailing the certificate are refused too.
  if (!x || p != certificate_der.data() + certificate_der.size())
    return crypto_fail(ErrorKind::InvalidData, "certificate is not valid DER");
  // A borrowed pointer that lives only as long as x.
  EVP_PKEY* key = X509_get0_pubkey(x.get());
  if (!key) return crypto_fail(ErrorKind::InvalidData, "certificate has no usable public key");
  // The scheme is the peer's claim; it must match the certificate's key type, curve and size
  // before a digest is chosen from it.
  if (!fits(key, s)) return fail(ErrorKind::InvalidData, "certificate key does not fit signature scheme " + hex16(s));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> m(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = digest_for(s);
  if (!m || EVP_DigestVerifyInit(m.get(), &pctx, md, nullptr, key) != 1 || (is_pss(s) && !set_pss(pctx, md)))
    return crypto_fail(ErrorKind::Other, "verification set-up failed");
  if (EVP_DigestVerify(m.get(), signature.data(), signature.size(), content.data(), content.size()) != 1)
    return crypto_fail(ErrorKind::InvalidData, "signature does not verify");
  return {};
}

}  // namespace vorna::transport::tls
