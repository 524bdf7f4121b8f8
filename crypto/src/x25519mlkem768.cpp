// The X25519MLKEM768 hybrid group: our ML-KEM-768 beside libcrypto's X25519.
#include "vorna/crypto/x25519mlkem768.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace vorna::crypto::x25519mlkem768 {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// A fresh X25519 private key and its public key.
Result<std::array<uint8_t, kX25519Size>> x25519_public(std::span<const uint8_t> priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return fail("X25519MLKEM768: X25519 key rejected");
  std::array<uint8_t, kX25519Size> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return fail("X25519MLKEM768: X25519 public key unavailable");
  return pub;
}

// X25519(priv, peer) into out; refuses an all-zero result (a low-order peer key).
Result<void> x25519_agree(std::span<const uint8_t> priv, std::span<const uint8_t> peer, uint8_t* out) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 key rejected");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  size_t len = kX25519Size;
  // libcrypto itself fails the derivation when the result is all zero.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == kX25519Size;
  uint8_t any = 0;
  if (ok)
    for (size_t i = 0; i < kX25519Size; ++i) any |= out[i];
  if (!ok || any == 0) {
    secure_wipe(out, kX25519Size);
    return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 shared secret is all zero (low-order peer key)");
  }
  return {};
}

std::string size_text(std::string_view what, size_t got, size_t want) {
  return "X25519MLKEM768: " + std::string(what) + " is " + std::to_string(got) + " bytes, not " +
         std::to_string(want);
}

}  // namespace

Result<ClientKey> client_keygen() {
  ClientKey k;
  auto kp = mlkem768::keygen();
  k.mlkem_decaps_key = std::move(kp.decaps_key);
  k.x25519_private = SecretBytes(kX25519Size);
  random_bytes(k.x25519_private.span());
  auto pub = VORNA_TRY(x25519_public(k.x25519_private));
  k.share = std::move(kp.encaps_key);
  k.share.insert(k.share.end(), pub.begin(), pub.end());
  return k;
}

Result<ServerResult> server_encapsulate(std::span<const uint8_t> client_share) {
  if (client_share.size() != kClientShareSize)
    return fail(ErrorKind::InvalidInput, size_text("client share", client_share.size(), kClientShareSize));
  auto enc = VORNA_TRY_CTX(mlkem768::encaps(client_share.first(mlkem768::kEncapsKeySize)), "X25519MLKEM768");

  SecretBytes priv(kX25519Size);
  random_bytes(priv.span());
  auto pub = VORNA_TRY(x25519_public(priv));

  ServerResult r;
  r.shared_secret = SecretBytes(kSharedSecretSize);
  std::memcpy(r.shared_secret.data(), enc.shared_secret.data(), mlkem768::kSharedSecretSize);
  if (auto ok = x25519_agree(priv, client_share.subspan(mlkem768::kEncapsKeySize),
                             r.shared_secret.data() + mlkem768::kSharedSecretSize);
      !ok)
    return fail(std::move(ok).error());
  r.share = std::move(enc.ciphertext);
  r.share.insert(r.share.end(), pub.begin(), pub.end());
  return r;
}

Result<SecretBytes> client_finish(const ClientKey& key, std::span<const uint8_t> server_share) {
  if (server_share.size() != kServerShareSize)
    return fail(ErrorKind::InvalidInput, size_text("server share", server_share.size(), kServerShareSize));
  if (key.x25519_private.size() != kX25519Size)
    return fail(ErrorKind::InvalidInput, size_text("X25519 private key", key.x25519_private.size(), kX25519Size));
  auto k = VORNA_TRY_CTX(mlkem768::decaps(key.mlkem_decaps_key, server_share.first(mlkem768::kCiphertextSize)),
                         "X25519MLKEM768");
  SecretBytes secret(kSharedSecretSize);
  std::memcpy(secret.data(), k.data(), mlkem768::kSharedSecretSize);
  if (auto ok = x25519_agree(key.x25519_private, server_share.subspan(mlkem768::kCiphertextSize),
                             secret.data() + mlkem768::kSharedSecretSize);
      !ok)
    return fail(std::move(ok).error());
  return secret;
}

}  // namespace vorna::crypto::x25519mlkem768
