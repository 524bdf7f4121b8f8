/*
 * Loads a pair of private keys, ECDSA P-256 and ML-DSA-65, and signs each message with both.
 * HybridKey::load gives out a key only after both inputs pass their checks, so hybrid_sign can use
 * the members directly. SharedHybridKey puts a loaded key behind a shared pointer to const and
 * hands out a signer when the peer lists the hybrid scheme. Libcrypto queues errors per thread, so
 * the queue is cleared before work and after failures to keep causes from mixing.
 */
#include "vorna/transport/trust/hybrid_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ostream>

#include "cert_util.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/transport/labels.hpp"

namespace vorna::transport {

namespace {

tl::unexpected<Error> ecdsa_rejected(std::string_view cause) {
  return fail(ErrorKind::InvalidData, "identity: ECDSA key rejected: " + std::string(cause));
}

// The uncompressed point d x G of the key's private scalar d, or why there is none (d missing
// or outside 1 .. n-1). The point a key file stores beside d is not trusted.
Result<std::vector<uint8_t>> p256_point_of_scalar(EVP_PKEY* key) {
  // One deleter serves four libcrypto types by overload; BN_clear_free zeroes the scalar before
  // releasing it.
  struct Free {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) {
    ERR_clear_error();
    return fail("no private scalar");
  }
  std::unique_ptr<BIGNUM, Free> d(raw);
  std::unique_ptr<EC_GROUP, Free> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  std::unique_ptr<BN_CTX, Free> ctx(BN_CTX_new());
  if (!group || !ctx) return fail(detail::openssl_cause());
  // Both 0 x G and n x G are the point at infinity, which has no 65-byte encoding, so the bounds 0
  // and n are themselves excluded.
  if (BN_is_zero(d.get()) || BN_is_negative(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return fail("the private scalar is out of range");
  std::unique_ptr<EC_POINT, Free> q(EC_POINT_new(group.get()));
  std::vector<uint8_t> out(65);
  // With the two null arguments EC_POINT_mul computes d x G alone. The encoding must fill all 65
  // bytes: 0x04, then X and Y of 32 bytes each.
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx.get()) !=
          out.size())
    return fail(detail::openssl_cause());
  return out;
}

}  // namespace

void HybridKey::PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

HybridKey::HybridKey(HybridKey&&) noexcept = default;
HybridKey& HybridKey::operator=(HybridKey&&) noexcept = default;
HybridKey::~HybridKey() = default;  // mldsa_secret_ wipes itself

// Names only the algorithms, so streaming or logging a key shows no key bytes.
std::string HybridKey::to_string() const { return "HybridKey(ecdsa-p256 + ml-dsa-65)"; }

Result<HybridKey> HybridKey::load(std::span<const uint8_t> pkcs8_der, std::span<const uint8_t> mldsa_seed) {
  ERR_clear_error();
  // d2i takes its length as a long, so a larger span is refused before the cast could change it.
  if (pkcs8_der.empty() || pkcs8_der.size() > static_cast<size_t>(LONG_MAX)) return ecdsa_rejected("not PKCS#8 DER");
  const unsigned char* p = pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8_der.size()));
  if (p8 == nullptr) return ecdsa_rejected("not PKCS#8 DER (" + detail::openssl_cause() + ")");
  // d2i moves p past what it parsed: a 138-byte key in a 140-byte span leaves p two bytes short of
  // the end and is refused.
  const bool whole = p == pkcs8_der.data() + pkcs8_der.size();
  // The outcome is only recorded here, so that p8 is freed once, ahead of the returns below.
  EVP_PKEY* raw = whole ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);  // clears the private key bytes it held
  if (!whole) return ecdsa_rejected("trailing bytes after the key");
  if (raw == nullptr) return ecdsa_rejected(detail::openssl_cause());
  detail::Pkey key(raw);

  if (!EVP_PKEY_is_a(key.get(), "EC")) return ecdsa_rejected("not an EC key");
  char group[64] = {};
  size_t group_len = 0;
  // Libcrypto reports P-256 under the name "prime256v1", not "secp256r1".
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != "prime256v1") {
    ERR_clear_error();
    return ecdsa_rejected("not a P-256 key");
  }
  // The point as the certificate carries it, whatever form the key file kept.
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
  auto point = detail::ec_public_point(key.get());
  // This also covers a conversion request that did not take effect, since a compressed point has
  // 33 bytes and starts with 0x02 or 0x03.
  if (point.size() != 65 || point[0] != 0x04) return ecdsa_rejected("no uncompressed public point");
  auto derived = p256_point_of_scalar(key.get());
  if (!derived) return ecdsa_rejected(derived.error().text);
  // Ties the public point to the scalar: signatures made with d would not verify under any other
  // point.
  if (*derived != point) return ecdsa_rejected("the stored public point is not the private scalar's");

  if (mldsa_seed.size() != crypto::mldsa65::kSeedSize)
    return fail(ErrorKind::InvalidInput, "identity: ML-DSA key rejected: the seed is not 32 bytes");
  auto pair = crypto::mldsa65::keygen(std::span<const uint8_t, crypto::mldsa65::kSeedSize>(mldsa_seed.data(), 32));

  HybridKey out;
  // Ownership passes from detail::Pkey to a member whose deleter is a different type, hence
  // release and reset.
  out.ecdsa_.reset(key.release());
  out.ecdsa_point_ = std::move(point);
  out.mldsa_secret_ = std::move(pair.secret_key);
  out.mldsa_public_ = std::move(pair.public_key);
  return out;
}

Result<std::vector<uint8_t>> hybrid_sign(const HybridKey& key, std::span<const uint8_t> message) {
  namespace mldsa = crypto::mldsa65;
  // Sized for the longest ECDSA part and trimmed at the end. The layout is a two-byte big-endian
  // n, n bytes of DER, then the ML-DSA signature; with n = 71 the prefix is 00 47 and the ML-DSA
  // part starts at offset 73.
  std::vector<uint8_t> out(2 + kHybridEcdsaMaxLength + kHybridMldsaLength);

  // ECDSA P-256 / SHA-256 over the ECDSA context followed by the message, DER.
  ERR_clear_error();
  detail::MdCtx md(EVP_MD_CTX_new());
  size_t n = 0;
  const auto ctx = bytes_of(labels::kHybridEcdsaContext);
  bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.ecdsa_.get()) == 1 &&
            EVP_DigestSignUpdate(md.get(), ctx.data(), ctx.size()) == 1 &&
            EVP_DigestSignUpdate(md.get(), message.data(), message.size()) == 1 &&
            EVP_DigestSignFinal(md.get(), nullptr, &n) == 1 && n <= kHybridEcdsaMaxLength;
  if (ok) {
    // The call with a null buffer gave an upper bound. Now n passes in the room available and
    // comes back as the real DER length, which varies between signatures.
    n = kHybridEcdsaMaxLength;
    ok = EVP_DigestSignFinal(md.get(), out.data() + 2, &n) == 1 && n >= 1 && n <= kHybridEcdsaMaxLength;
  }
  if (!ok) {
    ERR_clear_error();
    return fail("identity: ECDSA signing failed");
  }
  store_be16(out.data(), static_cast<uint16_t>(n));

  // ML-DSA-65 over the message with the ML-DSA context string, hedged with fresh randomness.
  std::array<uint8_t, mldsa::kRandomSize> rnd;
  if (!detail::os_random(rnd)) {
    // A failed read may have filled part of rnd, so it is wiped on this path as well.
    crypto::secure_wipe(std::span(rnd));
    return fail("identity: ML-DSA signing failed: OS random source failed");
  }
  auto sig = mldsa::sign_with_randomness(key.mldsa_secret_.span(), message, bytes_of(labels::kHybridMldsaContext), rnd);
  crypto::secure_wipe(std::span(rnd));
  if (!sig) return fail("identity: ML-DSA signing failed: " + sig.error().text);
  // Checked before the copy, because out has room for exactly kHybridMldsaLength bytes after the
  // longest ECDSA part.
  if (sig->size() != kHybridMldsaLength) return fail("identity: ML-DSA signing failed: wrong signature length");

  std::copy(sig->begin(), sig->end(), out.begin() + 2 + static_cast<ptrdiff_t>(n));
  out.resize(2 + n + kHybridMldsaLength);
  return out;
}

SharedHybridKey::SharedHybridKey(HybridKey key) : key_(std::make_shared<const HybridKey>(std::move(key))) {}

std::optional<HybridSigner> SharedHybridKey::choose_scheme(std::span<const uint16_t> peer_schemes) const {
  // Without the hybrid scheme in the peer's list there is no signer; nothing falls back to ECDSA
  // alone.
  if (std::find(peer_schemes.begin(), peer_schemes.end(), kHybridScheme) == peer_schemes.end()) return std::nullopt;
  return HybridSigner(key_);
}

std::string SharedHybridKey::to_string() const { return "SharedHybridKey(" + key_->to_string() + ")"; }

std::ostream& operator<<(std::ostream& os, const HybridKey& key) { return os << key.to_string(); }
std::ostream& operator<<(std::ostream& os, const SharedHybridKey& key) { return os << key.to_string(); }

}  // namespace vorna::transport
