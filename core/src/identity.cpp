/*
 * Derives an identity from one seed and uses it to sign and check a binding between a tag code, a
 * fingerprint and a SAS key. The seed gives an Ed25519 key and an ML-DSA-65 key, and the identity
 * key joins the first public key with a hash of the second. Prover and verifier build the same
 * message, and both signatures over it must hold. The seed sits in one process-wide
 * IdentityContext behind a reader-writer lock, and no proof is added while none is set.
 */
#include "vorna/core/identity.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <mutex>
#include <shared_mutex>

#include "vorna/base/bytes.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::core {

namespace {

// The length prefix keeps field borders in the signed bytes: "ab","c" and "a","bc" would otherwise
// give the same message.
void put_field(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  ByteWriter w(out);
  w.u32(static_cast<uint32_t>(b.size()));
  w.bytes(b);
}

bool sodium_ready() {
  // A function-local static runs this once even with several threads. sodium_init returns 1 if the
  // library was already set up, so 0 and 1 both mean success.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

struct Ed25519Pair {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  ~Ed25519Pair() { crypto::secure_wipe(sk.data(), sk.size()); }
};

void ed25519_of_seed(std::span<const uint8_t, kIdentitySeedSize> seed, Ed25519Pair& kp) {
  sodium_ready();
  crypto_sign_seed_keypair(kp.pk.data(), kp.sk.data(), seed.data());
}

}  // namespace

IdentityContext::~IdentityContext() {
  if (seed_) crypto::secure_wipe(seed_->data(), seed_->size());
}

IdentityContext& IdentityContext::process() {
  static IdentityContext c;
  return c;
}

void IdentityContext::set_seed(std::optional<std::span<const uint8_t, kIdentitySeedSize>> seed) {
  std::unique_lock lk(mu_);
  // Wipe before reset, because reset alone would leave the old seed's bytes in memory. A null seed
  // leaves the context empty.
  if (seed_) crypto::secure_wipe(seed_->data(), seed_->size());
  seed_.reset();
  if (seed) {
    seed_.emplace();
    std::copy(seed->begin(), seed->end(), seed_->begin());
  }
}

// Hands out a copy, so the lock is not needed after return; the caller has to wipe that copy, as
// local_identity_proof does.
std::optional<IdentitySeed> IdentityContext::seed() const {
  std::shared_lock lk(mu_);
  return seed_;
}

void set_identity_seed(std::optional<std::span<const uint8_t, kIdentitySeedSize>> seed) {
  IdentityContext::process().set_seed(seed);
}

std::optional<IdentitySeed> held_identity_seed() { return IdentityContext::process().seed(); }

crypto::mldsa65::KeyPair derive_identity_key(std::span<const uint8_t, kIdentitySeedSize> seed) {
  // HKDF-Extract with the identity label as salt, then the first Expand block.
  uint8_t prk[32], xi[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), labels::kIdentity.data(), static_cast<int>(labels::kIdentity.size()), seed.data(), seed.size(),
       prk, &len);
  std::vector<uint8_t> info(labels::kIdentityMldsaSeed.begin(), labels::kIdentityMldsaSeed.end());
  // The HKDF block counter. One HMAC-SHA256 output is 32 bytes, just what keygen takes, so a
  // second block is not needed.
  info.push_back(0x01);
  HMAC(EVP_sha256(), prk, sizeof prk, info.data(), info.size(), xi, &len);
  auto kp = crypto::mldsa65::keygen(std::span<const uint8_t, 32>(xi, 32));
  crypto::secure_wipe(prk, sizeof prk);
  crypto::secure_wipe(xi, sizeof xi);
  return kp;
}

std::array<uint8_t, 32> identity_ed25519_public(std::span<const uint8_t, kIdentitySeedSize> seed) {
  Ed25519Pair kp;
  ed25519_of_seed(seed, kp);
  return kp.pk;
}

std::array<uint8_t, 32> identity_fingerprint(std::span<const uint8_t> mldsa_public_key) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, labels::kIdentityFingerprint.data(), labels::kIdentityFingerprint.size());
  EVP_DigestUpdate(ctx, mldsa_public_key.data(), mldsa_public_key.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

namespace {
// Bytes 0 to 31 are the Ed25519 public key and bytes 32 to 63 the fingerprint of the ML-DSA key.
std::array<uint8_t, kIdentityKeySize> identity_key(std::span<const uint8_t, 32> ed_pk,
                                                   std::span<const uint8_t> mldsa_pk) {
  std::array<uint8_t, kIdentityKeySize> idk{};
  std::copy(ed_pk.begin(), ed_pk.end(), idk.begin());
  auto fp = identity_fingerprint(mldsa_pk);
  std::copy(fp.begin(), fp.end(), idk.begin() + 32);
  return idk;
}
}  // namespace

std::array<uint8_t, kIdentityKeySize> identity_key_of_seed(std::span<const uint8_t, kIdentitySeedSize> seed) {
  auto kp = derive_identity_key(seed);
  return identity_key(identity_ed25519_public(seed), kp.public_key);
}

// The label, the field order and the length prefixes are all signed, so a change on one side makes
// the other side's check fail.
std::vector<uint8_t> tag_binding_message(std::string_view code, std::string_view fingerprint_text,
                                         std::span<const uint8_t, 32> sas_public_key,
                                         std::span<const uint8_t, kIdentityKeySize> identity_key) {
  std::vector<uint8_t> m(labels::kTagBinding.begin(), labels::kTagBinding.end());
  put_field(m, bytes_of(code));
  put_field(m, bytes_of(fingerprint_text));
  put_field(m, sas_public_key);
  put_field(m, identity_key);
  return m;
}

std::string identity_base64(std::span<const uint8_t> bytes) { return base64_encode(bytes); }

std::optional<std::vector<uint8_t>> identity_base64_decode(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Leaves the offer untouched when the code has no t# prefix, no seed is held, the fingerprint does
// not parse or signing fails; the three fields are filled together at the end.
void local_identity_proof(OfferIdentity& offer, std::string_view code, std::string_view fingerprint_text,
                          std::span<const uint8_t, 32> sas_public_key) {
  if (!code.starts_with("t#")) return;
  auto seed = held_identity_seed();
  if (!seed) return;
  // Wipes the local seed copy on every return below. It holds a reference and is declared after
  // seed, so it runs while the seed still exists.
  struct Wipe {
    IdentitySeed& s;
    ~Wipe() { crypto::secure_wipe(s.data(), s.size()); }
  } wipe_seed{*seed};
  auto fp = parse_fingerprint(fingerprint_text);
  if (!fp) return;

  Ed25519Pair ed;
  ed25519_of_seed(*seed, ed);
  auto pq = derive_identity_key(*seed);
  const auto idk = identity_key(ed.pk, pq.public_key);
  const auto msg = tag_binding_message(code, *fp, sas_public_key, idk);

  // The Ed25519 signature takes the first 64 bytes and the ML-DSA one follows; the verifier splits
  // at the same place.
  std::vector<uint8_t> sig(64);
  crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), ed.sk.data());
  auto pq_sig = crypto::mldsa65::sign(pq.secret_key, msg, labels::kTagBinding);
  pq.secret_key.wipe();
  if (!pq_sig || pq_sig->size() != crypto::mldsa65::kSignatureSize) return;
  sig.insert(sig.end(), pq_sig->begin(), pq_sig->end());

  offer.idk = identity_base64(idk);
  offer.idsig = identity_base64(sig);
  offer.idpq = identity_base64(pq.public_key);
}

// An empty optional means there was nothing to check, an error means a proof was given and failed,
// and a string is the proven identity key text. The peer fingerprint is used as given, so it has
// to be in the form parse_fingerprint returns, which is what the prover signed.
Result<std::optional<std::string>> verify_peer_identity_binding(const OfferIdentity& offer, std::string_view code,
                                                               std::string_view peer_fingerprint_text,
                                                               std::span<const uint8_t, 32> peer_sas_public_key) {
  if (!code.starts_with("t#") || offer.idk.empty()) return std::optional<std::string>();
  const auto bad = [] { return fail(ErrorKind::InvalidData, std::string(kImpersonationText)); };
  auto idk = identity_base64_decode(offer.idk);
  auto idpq = identity_base64_decode(offer.idpq);
  auto idsig = identity_base64_decode(offer.idsig);
  if (!idk || !idpq || !idsig || idk->size() != kIdentityKeySize || idpq->size() != crypto::mldsa65::kPublicKeySize ||
      idsig->size() != kIdentitySignatureSize)
    return bad();
  const auto fp = identity_fingerprint(*idpq);
  // Ties the sent ML-DSA key to the identity key; without it a different ML-DSA key could be
  // paired with the same Ed25519 key.
  if (!std::equal(fp.begin(), fp.end(), idk->begin() + 32)) return bad();
  sodium_ready();
  if (crypto_core_ed25519_is_valid_point(idk->data()) != 1) return bad();
  const auto msg = tag_binding_message(code, peer_fingerprint_text, peer_sas_public_key,
                                       std::span<const uint8_t, kIdentityKeySize>(idk->data(), kIdentityKeySize));
  if (crypto_sign_verify_detached(idsig->data(), msg.data(), msg.size(), idk->data()) != 0) return bad();
  if (!crypto::mldsa65::verify(*idpq, msg, labels::kTagBinding,
                               std::span<const uint8_t>(idsig->data() + 64, crypto::mldsa65::kSignatureSize)))
    return bad();
  return std::optional<std::string>(offer.idk);
}

bool tag_key_matches(std::string_view pinned, std::string_view offered) {
  if (pinned == offered) return true;
  // A 32-byte pin holds just the Ed25519 half, so it is compared with the first half of the
  // offered key. A pin of another size has to match as text.
  auto pin = identity_base64_decode(pinned);
  auto off = identity_base64_decode(offered);
  return pin && off && pin->size() == 32 && off->size() == kIdentityKeySize &&
         std::equal(pin->begin(), pin->end(), off->begin());
}

}  // namespace vorna::core
