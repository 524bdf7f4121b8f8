/*
 * Derives the short authentication string two peers compare, and the commitment to a public key
 * that goes with it. Both are SHA-256 hashes that start with a label and continue with
 * length-prefixed items, fed through Sha256Hasher. For the string, sas_hash runs sas_digest,
 * reduces the digest with sas_value and formats it with sas_text.
 */
#include "vorna/core/sas.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "vorna/base/bytes.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::core {
namespace {

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// SHA-256 only fails when memory runs out; a wrong SAS would be worse than stopping.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  check(EVP_DigestInit_ex(md(ctx_), EVP_sha256(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(md(ctx_)); }

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  // An empty span may have a null data pointer, so it is skipped; this leaves the hash unchanged.
  if (!bytes.empty()) check(EVP_DigestUpdate(md(ctx_), bytes.data(), bytes.size()));
}

void Sha256Hasher::update(std::string_view text) { update(bytes_of(text)); }

// Ends the hash: the context is not set up again, so neither update nor finish may follow.
std::array<uint8_t, 32> Sha256Hasher::finish() {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  check(EVP_DigestFinal_ex(md(ctx_), out.data(), &n));
  if (n != out.size()) std::abort();
  return out;
}

void hash_len_prefixed(Sha256Hasher& h, std::span<const uint8_t> item) {
  // A longer item would make the prefix ambiguous; nothing hashed here comes near 4 GiB.
  if (item.size() > UINT32_MAX) std::abort();
  const uint32_t n = static_cast<uint32_t>(item.size());
  uint8_t len[4];
  // The four-byte big-endian length marks where each item ends. Without it, "ab" then "c" would
  // hash the same as "a" then "bc".
  store_be32(len, n);
  h.update(len);
  h.update(item);
}

void hash_len_prefixed(Sha256Hasher& h, std::string_view item) { hash_len_prefixed(h, bytes_of(item)); }

SasCommitment sas_commit(std::string_view fingerprint, const SasPublicKey& public_key) {
  Sha256Hasher h;
  h.update(labels::kSasCommit);
  hash_len_prefixed(h, fingerprint);
  hash_len_prefixed(h, public_key);
  return h.finish();
}

bool verify_sas_commit(std::span<const uint8_t> commitment, std::string_view peer_fingerprint,
                       const SasPublicKey& peer_public_key) {
  const SasCommitment expected = sas_commit(peer_fingerprint, peer_public_key);
  // Compares in constant time, so the timing does not show how many leading bytes matched.
  return crypto::ct_equal(commitment, expected);
}

std::array<uint8_t, 32> sas_digest(std::string_view code, std::string_view own_fingerprint,
                                   std::string_view peer_fingerprint, const SasPublicKey& own_public_key,
                                   const SasPublicKey& peer_public_key,
                                   std::span<const uint8_t, 32> shared_secret) {
  // Byte-wise order (string_view compares as unsigned char; a prefix sorts first).
  const bool own_fp_first = own_fingerprint <= peer_fingerprint;
  // Each peer passes its own values first, so both pairs are sorted to give the two sides the same
  // digest. Keys are sorted separately from fingerprints: the side with the lower fingerprint may
  // have the higher key. When two values are equal, either order gives the same bytes.
  const bool own_pk_first = own_public_key <= peer_public_key;
  Sha256Hasher h;
  h.update(labels::kSas);
  hash_len_prefixed(h, code);
  hash_len_prefixed(h, own_fp_first ? own_fingerprint : peer_fingerprint);
  hash_len_prefixed(h, own_fp_first ? peer_fingerprint : own_fingerprint);
  hash_len_prefixed(h, own_pk_first ? own_public_key : peer_public_key);
  hash_len_prefixed(h, own_pk_first ? peer_public_key : own_public_key);
  hash_len_prefixed(h, shared_secret);
  return h.finish();
}

uint32_t sas_value(const std::array<uint8_t, 32>& digest) {
  // Takes the first 8 bytes as a big-endian number and keeps its last eight decimal digits:
  // 123456789012 becomes 56789012.
  return static_cast<uint32_t>(load_be64(digest.data()) % 100'000'000u);
}

std::string sas_text(uint32_t value) {
  char buf[16];
  // Zero padding keeps the length at eight digits, so 1234 becomes "00001234".
  std::snprintf(buf, sizeof buf, "%08u", static_cast<unsigned>(value % 100'000'000u));
  return buf;
}

std::string sas_hash(std::string_view code, std::string_view own_fingerprint,
                     std::string_view peer_fingerprint, const SasPublicKey& own_public_key,
                     const SasPublicKey& peer_public_key, std::span<const uint8_t, 32> shared_secret) {
  auto digest = sas_digest(code, own_fingerprint, peer_fingerprint, own_public_key, peer_public_key,
                           shared_secret);
  std::string text = sas_text(sas_value(digest));
  crypto::secure_wipe(std::span<uint8_t>(digest));
  return text;
}

}  // namespace vorna::core
