// The X25519MLKEM768 hybrid group: our ML-KEM-768 beside libcrypto's X25519.
#include "vorna/crypto/x25519mlkem768.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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

// An X25519 key from its private half; libcrypto computes the public key from it.
Result<Pkey> x25519_key(std::span<const uint8_t> priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 key rejected");
  return key;
}

// An X25519 key from both halves, without recomputing the public one (the derivation itself
// uses only the private half).
Result<Pkey> x25519_key(std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  // The constructors take mutable pointers, hence the const_casts; the import only reads the
  // bytes. The end marker is what stops libcrypto from reading past the array.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(priv.data()), priv.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  // Stays null until the import succeeds; the Pkey returned below then owns the key.
  EVP_PKEY* raw = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
    return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 key rejected");
  return Pkey(raw);
}

// len goes in as the buffer size and comes back as the bytes written, so both the call and the
// length are checked before pub is returned.
Result<std::array<uint8_t, kX25519Size>> x25519_public(EVP_PKEY* key) {
  std::array<uint8_t, kX25519Size> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size())
    return fail("X25519MLKEM768: X25519 public key unavailable");
  return pub;
}

// X25519(mine, peer) into out; refuses an all-zero result (a low-order peer key).
Result<void> x25519_agree(EVP_PKEY* mine, std::span<const uint8_t> peer, uint8_t* out) {
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 key rejected");
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine, nullptr));
  size_t len = kX25519Size;
  // libcrypto itself fails the derivation when the result is all zero.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) == 1 &&
                  EVP_PKEY_derive(ctx.get(), out, &len) == 1 && len == kX25519Size;
  // Collects the OR of every output byte with no early exit, so the time does not show where the
  // first non-zero byte is. It stays 0 when the derivation failed, because out may then hold
  // nothing usable.
  uint8_t any = 0;
  if (ok)
    for (size_t i = 0; i < kX25519Size; ++i) any |= out[i];
  if (!ok || any == 0) {
    // Clears only the X25519 half that out points to; the ML-KEM half in front of it belongs to
    // the caller's buffer.
    secure_wipe(out, kX25519Size);
    return fail(ErrorKind::InvalidData, "X25519MLKEM768: X25519 shared secret is all zero (low-order peer key)");
  }
  return {};
}

// For example "X25519MLKEM768: client share is 1000 bytes, not 1216".
std::string size_text(std::string_view what, size_t got, size_t want) {
  return "X25519MLKEM768: " + std::string(what) + " is " + std::to_string(got) + " bytes, not " +
         std::to_string(want);
}

}  // namespace

// Makes both key pairs. The share is the ML-KEM encapsulation key followed by the X25519 public
// key, 1184 + 32 = 1216 bytes; server_encapsulate splits it at that offset, and client_finish
// reads our public key back from its tail.
Result<ClientKey> client_keygen() {
  ClientKey k;
  auto kp = mlkem768::keygen();
  k.mlkem_decaps_key = std::move(kp.decaps_key);
  k.x25519_private = SecretBytes(kX25519Size);
  random_bytes(k.x25519_private.span());
  auto key = VORNA_TRY(x25519_key(k.x25519_private));
  auto pub = VORNA_TRY(x25519_public(key.get()));
  k.share = std::move(kp.encaps_key);
  k.share.insert(k.share.end(), pub.begin(), pub.end());
  return k;
}

// Answers a client share with the ML-KEM ciphertext followed by a new X25519 public key, 1088 + 32
// = 1120 bytes. The shared secret is joined in the same order, ML-KEM first.
Result<ServerResult> server_encapsulate(std::span<const uint8_t> client_share) {
  // Must come before the split below: first and subspan are undefined on a span that is too short.
  if (client_share.size() != kClientShareSize)
    return fail(ErrorKind::InvalidInput, size_text("client share", client_share.size(), kClientShareSize));
  auto enc = VORNA_TRY_CTX(mlkem768::encaps(client_share.first(mlkem768::kEncapsKeySize)), "X25519MLKEM768");

  // A new X25519 key for each call. The private half stays local to this function; only pub goes
  // into the share.
  SecretBytes priv(kX25519Size);
  random_bytes(priv.span());
  auto key = VORNA_TRY(x25519_key(priv));
  auto pub = VORNA_TRY(x25519_public(key.get()));

  ServerResult r;
  r.shared_secret = SecretBytes(kSharedSecretSize);
  std::memcpy(r.shared_secret.data(), enc.shared_secret.data(), mlkem768::kSharedSecretSize);
  if (auto ok = x25519_agree(key.get(), client_share.subspan(mlkem768::kEncapsKeySize),
                             r.shared_secret.data() + mlkem768::kSharedSecretSize);
      !ok)
    return fail(std::move(ok).error());
  r.share = std::move(enc.ciphertext);
  r.share.insert(r.share.end(), pub.begin(), pub.end());
  return r;
}

// Repeats the server's two computations from the client's side, using the private halves that
// client_keygen stored in key.
Result<SecretBytes> client_finish(const ClientKey& key, std::span<const uint8_t> server_share) {
  if (server_share.size() != kServerShareSize)
    return fail(ErrorKind::InvalidInput, size_text("server share", server_share.size(), kServerShareSize));
  // Checked before decapsulation, so a key of the wrong size is reported with its size.
  if (key.x25519_private.size() != kX25519Size)
    return fail(ErrorKind::InvalidInput, size_text("X25519 private key", key.x25519_private.size(), kX25519Size));
  // Under FIPS 203 an altered ciphertext of the right size yields an unrelated secret, not an
  // error. Success here therefore does not prove that both sides hold the same secret.
  auto k = VORNA_TRY_CTX(mlkem768::decaps(key.mlkem_decaps_key, server_share.first(mlkem768::kCiphertextSize)),
                         "X25519MLKEM768");
  // Our public key is the tail of the share we sent; without it libcrypto would recompute it.
  auto mine = key.share.size() == kClientShareSize
                  ? x25519_key(key.x25519_private, std::span(key.share).subspan(mlkem768::kEncapsKeySize))
                  : x25519_key(key.x25519_private);
  if (!mine) return fail(std::move(mine).error());
  // Must keep the layout of server_encapsulate, ML-KEM secret first and X25519 result second; a
  // change on one side alone would give the two sides different secrets.
  SecretBytes secret(kSharedSecretSize);
  std::memcpy(secret.data(), k.data(), mlkem768::kSharedSecretSize);
  if (auto ok = x25519_agree(mine->get(), server_share.subspan(mlkem768::kCiphertextSize),
                             secret.data() + mlkem768::kSharedSecretSize);
      !ok)
    return fail(std::move(ok).error());
  return secret;
}

}  // namespace vorna::crypto::x25519mlkem768
