/*
 * Makes key shares and computes shared secrets for both sides of the TLS key exchange. A client
 * calls ClientShare::generate(), sends public_share() and later passes the server's answer to
 * finish(); a server does everything in one respond() call. The x25519 and EC groups go through
 * the libcrypto helpers here, while the hybrid group is handed to crypto::x25519mlkem768. Peer
 * shares that fail to parse or derive come back as InvalidData, an unknown group as InvalidInput.
 */
#include "kx.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>

#include "vorna/crypto/x25519mlkem768.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::tls::kx {
namespace {

using crypto::SecretBytes;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// These helpers treat whatever is not secp256r1 as secp384r1, so the group must have been checked
// before. An uncompressed point is one marker byte and two coordinates: 1 + 2 * 32 = 65 or 1 + 2 *
// 48 = 97.
const char* curve_name(uint16_t g) { return g == group::kSecp256r1 ? "P-256" : "P-384"; }
size_t point_size(uint16_t g) { return g == group::kSecp256r1 ? 65 : 97; }
size_t field_size(uint16_t g) { return g == group::kSecp256r1 ? 32 : 48; }

Result<SecretBytes> derive(EVP_PKEY* mine, EVP_PKEY* peer, size_t want) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  SecretBytes out(want);
  size_t len = want;
  // The length must match exactly, since the key schedule takes in the whole buffer as the secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != want)
    return fail(ErrorKind::InvalidData, "key exchange failed");
  // An x25519 share of small order gives zeros whatever our private key is. The loop ORs all bytes
  // together instead of stopping at the first non-zero one, so its length does not depend on the
  // secret.
  uint8_t any = 0;
  for (size_t i = 0; i < want; ++i) any |= out[i];
  if (any == 0) return fail(ErrorKind::InvalidData, "key exchange gave an all-zero secret");
  return out;
}

Result<Pkey> x25519_peer(std::span<const uint8_t> share) {
  if (share.size() != 32) return fail(ErrorKind::InvalidData, "x25519 share is not 32 bytes");
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, share.data(), share.size()));
  if (!k) return fail(ErrorKind::InvalidData, "x25519 share refused");
  return k;
}

// An uncompressed point on the curve (fromdata refuses points off the curve; the public check
// also refuses the point at infinity).
Result<Pkey> ec_peer(uint16_t g, std::span<const uint8_t> share) {
  // The size is compared first, so share[0] is not read from an empty share.
  if (share.size() != point_size(g) || share[0] != 0x04)
    return fail(ErrorKind::InvalidData, "EC share is not an uncompressed point");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The casts are there because OSSL_PARAM holds non-const pointers. A size of 0 for the group
  // name makes libcrypto take its string length.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve_name(g)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(share.data()), share.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw)
    return fail(ErrorKind::InvalidData, "EC share is not a point on the curve");
  // From here the unique_ptr owns the key, so the failure return below frees it.
  Pkey k(raw);
  PkeyCtx check(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    return fail(ErrorKind::InvalidData, "EC share is not a valid public key");
  return k;
}

Result<Pkey> keygen(uint16_t g) {
  EVP_PKEY* raw = nullptr;
  if (g == group::kX25519)
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  else
    raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_name(g));
  if (!raw) return fail("key share generation failed");
  return Pkey(raw);
}

// Returns the bytes as they go on the wire: the raw 32 for x25519, the uncompressed point for the
// EC groups.
Result<std::vector<uint8_t>> public_of(uint16_t g, EVP_PKEY* k) {
  std::vector<uint8_t> pub;
  if (g == group::kX25519) {
    pub.resize(32);
    size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(k, pub.data(), &len) != 1 || len != 32) return fail("x25519 public key unavailable");
    return pub;
  }
  uint8_t* buf = nullptr;
  // libcrypto allocates buf, so both ways out release it with OPENSSL_free, which accepts null.
  const size_t len = EVP_PKEY_get1_encoded_public_key(k, &buf);
  if (len != point_size(g) || !buf || buf[0] != 0x04) {
    OPENSSL_free(buf);
    return fail("EC public key unavailable");
  }
  pub.assign(buf, buf + len);
  OPENSSL_free(buf);
  return pub;
}

size_t secret_size(uint16_t g) { return g == group::kX25519 ? 32 : field_size(g); }

class ClassicalShare final : public ClientShare {
 public:
  ClassicalShare(uint16_t g, Pkey k, std::vector<uint8_t> pub) : key_(std::move(k)) {
    group_ = g;
    public_ = std::move(pub);
  }
  // The peer share is parsed for the group this key was made for, so a share of another group
  // fails its size or format check.
  Result<SecretBytes> finish(std::span<const uint8_t> server_share) const override {
    Pkey peer = VORNA_TRY(group_ == group::kX25519 ? x25519_peer(server_share) : ec_peer(group_, server_share));
    return derive(key_.get(), peer.get(), secret_size(group_));
  }

 private:
  Pkey key_;
};

class HybridShare final : public ClientShare {
 public:
  explicit HybridShare(crypto::x25519mlkem768::ClientKey k) : key_(std::move(k)) {
    group_ = group::kX25519MlKem768;
    // Read from key_, not from k, which has already been moved from. It is a copy because finish()
    // needs key_ whole.
    public_ = key_.share;
  }
  Result<SecretBytes> finish(std::span<const uint8_t> server_share) const override {
    auto r = crypto::x25519mlkem768::client_finish(key_, server_share);
    // The error kind is replaced so that a bad hybrid share looks to the caller like a bad
    // classical one.
    if (!r) return fail(ErrorKind::InvalidData, r.error().text);
    return std::move(*r);
  }

 private:
  crypto::x25519mlkem768::ClientKey key_;
};

}  // namespace

bool supported(uint16_t g) {
  return g == group::kX25519 || g == group::kSecp256r1 || g == group::kSecp384r1 || g == group::kX25519MlKem768;
}

Result<std::unique_ptr<ClientShare>> ClientShare::generate(uint16_t g) {
  if (!supported(g)) return fail(ErrorKind::InvalidInput, "unsupported group " + std::to_string(g));
  if (g == group::kX25519MlKem768) {
    auto k = VORNA_TRY(crypto::x25519mlkem768::client_keygen());
    return std::unique_ptr<ClientShare>(new HybridShare(std::move(k)));
  }
  Pkey k = VORNA_TRY(keygen(g));
  // The public part is taken before the key is moved into the share.
  auto pub = VORNA_TRY(public_of(g, k.get()));
  return std::unique_ptr<ClientShare>(new ClassicalShare(g, std::move(k), std::move(pub)));
}

Result<ServerShare> respond(uint16_t g, std::span<const uint8_t> client_share) {
  if (g == group::kX25519MlKem768) {
    auto r = crypto::x25519mlkem768::server_encapsulate(client_share);
    if (!r) return fail(ErrorKind::InvalidData, r.error().text);
    return ServerShare{std::move(r->share), std::move(r->shared_secret)};
  }
  if (!supported(g)) return fail(ErrorKind::InvalidInput, "unsupported group " + std::to_string(g));
  // The client's share is checked before a key is generated, so a malformed one costs no key
  // generation. The fresh private key is freed on return; only the public share and the secret
  // leave.
  Pkey peer = VORNA_TRY(g == group::kX25519 ? x25519_peer(client_share) : ec_peer(g, client_share));
  Pkey mine = VORNA_TRY(keygen(g));
  auto pub = VORNA_TRY(public_of(g, mine.get()));
  auto secret = VORNA_TRY(derive(mine.get(), peer.get(), secret_size(g)));
  return ServerShare{std::move(pub), std::move(secret)};
}

}  // namespace vorna::transport::tls::kx
