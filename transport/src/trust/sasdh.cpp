/*
 * Makes X25519 key pairs, computes the shared secret and fetches exported TLS keying material for
 * the SAS code. Private keys travel as SasSecret by value, and moving one wipes the source, so a
 * handed-over key does not linger with the giver. X25519 failures come back as fixed texts with
 * libcrypto's error queue cleared.
 */
#include "vorna/transport/trust/sasdh.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "cert_util.hpp"
#include "vorna/transport/labels.hpp"

namespace vorna::transport {

SasSecret::SasSecret(std::span<const uint8_t, kSasKeySize> bytes) { std::copy(bytes.begin(), bytes.end(), b_.begin()); }

// The bytes are copied rather than handed over, so the source has to be wiped explicitly.
SasSecret::SasSecret(SasSecret&& o) noexcept : b_(o.b_) { o.wipe(); }

SasSecret& SasSecret::operator=(SasSecret&& o) noexcept {
  // Without this test a self-move would wipe the key it was meant to keep.
  if (this != &o) {
    b_ = o.b_;
    o.wipe();
  }
  return *this;
}

Result<SasKeyPair> sas_x25519_keygen() {
  SasSecret priv;
  // No range check follows, because X25519 fixes the required scalar bits during the computation
  // and any random bytes serve.
  if (!detail::os_random(priv.mutable_bytes())) return fail("sas x25519: keygen failed");
  return sas_x25519_keypair(std::move(priv));
}

Result<SasKeyPair> sas_x25519_keypair(SasSecret private_key) {
  ERR_clear_error();
  detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), kSasKeySize));
  if (!key) {
    ERR_clear_error();
    return fail("sas x25519: public-key derivation failed");
  }
  // Asked for the length first, so a key of any other size is seen rather than cut.
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(key.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return fail("sas x25519: public-key derivation failed");
  }
  if (len != kSasKeySize) return fail("sas x25519: unexpected public-key length");
  SasKeyPair out;
  // len goes in as the buffer size and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(key.get(), out.public_key.data(), &len) != 1 || len != kSasKeySize) {
    ERR_clear_error();
    return fail("sas x25519: public-key derivation failed");
  }
  out.private_key = std::move(private_key);
  return out;
}

Result<SasSecret> sas_x25519_agree(SasSecret private_key, std::span<const uint8_t> peer_public_key) {
  auto refused = [] {
    ERR_clear_error();
    return fail(ErrorKind::InvalidData, "sas x25519: agreement failed (bad peer key)");
  };
  // Libcrypto is told below to read kSasKeySize bytes from this pointer, so a shorter span must be
  // refused first.
  if (peer_public_key.size() != kSasKeySize) return refused();
  ERR_clear_error();
  // Libcrypto has to take the private key before the wipe, which then runs even when the peer key
  // turns out bad.
  detail::Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.bytes().data(), kSasKeySize));
  private_key.wipe();  // the libcrypto key holds its own copy, cleared when it is freed
  detail::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), kSasKeySize));
  if (!own || !peer) return refused();
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  SasSecret secret;
  size_t len = kSasKeySize;
  // libcrypto refuses a result of all zeros (a low-order peer key).
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.mutable_bytes().data(), &len) != 1 || len != kSasKeySize)
    return refused();
  return secret;
}

Result<std::array<uint8_t, kSasKeyingMaterialSize>> export_sas_keying_material(const KeyingMaterialExporter& exporter) {
  if (!exporter) return fail(ErrorKind::InvalidInput, "no keying-material exporter");
  auto material = VORNA_TRY(exporter(labels::kSasExporter, {}, kSasKeyingMaterialSize));
  std::array<uint8_t, kSasKeyingMaterialSize> out{};
  const bool ok = material.size() == kSasKeyingMaterialSize;
  if (ok) std::copy(material.begin(), material.end(), out.begin());
  // Wiping comes before the length is judged, so the exporter's buffer is cleared on the failure
  // path too; its size stays readable for the message.
  crypto::secure_wipe(material.data(), material.size());
  if (!ok) return fail(ErrorKind::InvalidData, "keying material export gave " + std::to_string(material.size()) + " bytes, not 32");
  return out;
}

}  // namespace vorna::transport
