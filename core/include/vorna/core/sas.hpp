#pragma once
// The SAS: each side commits to its X25519 public key and certificate fingerprint before the
// keys are revealed; the 8-digit code shown to both people is then derived from the transfer
// code, both fingerprints, both public keys and the shared secret, in an order that does not
// depend on which side is which.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorna::core {

using SasPublicKey = std::array<uint8_t, 32>;
using SasCommitment = std::array<uint8_t, 32>;

// A running SHA-256 (libcrypto).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  // The digest; the hasher is spent afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void* ctx_;
};

// Feeds the item's length as a 32-bit big-endian number, then its bytes.
void hash_len_prefixed(Sha256Hasher& h, std::span<const uint8_t> item);
void hash_len_prefixed(Sha256Hasher& h, std::string_view item);

// SHA-256 over the commit label, the fingerprint text and the public key (both length-prefixed).
SasCommitment sas_commit(std::string_view fingerprint, const SasPublicKey& public_key);

// Whether the received commitment matches the revealed fingerprint and key; the comparison
// runs over all 32 bytes in constant time. A commitment of another length never matches.
bool verify_sas_commit(std::span<const uint8_t> commitment, std::string_view peer_fingerprint,
                       const SasPublicKey& peer_public_key);

// The full SAS digest (label, code, ordered fingerprints, ordered keys, secret).
std::array<uint8_t, 32> sas_digest(std::string_view code, std::string_view own_fingerprint,
                                   std::string_view peer_fingerprint, const SasPublicKey& own_public_key,
                                   const SasPublicKey& peer_public_key,
                                   std::span<const uint8_t, 32> shared_secret);

// The first 8 digest bytes, big-endian, modulo 100,000,000.
uint32_t sas_value(const std::array<uint8_t, 32>& digest);
// The value as exactly 8 decimal digits, zero-padded.
std::string sas_text(uint32_t value);

// The 8-character SAS text both sides show.
std::string sas_hash(std::string_view code, std::string_view own_fingerprint,
                     std::string_view peer_fingerprint, const SasPublicKey& own_public_key,
                     const SasPublicKey& peer_public_key, std::span<const uint8_t, 32> shared_secret);

}  // namespace vorna::core
