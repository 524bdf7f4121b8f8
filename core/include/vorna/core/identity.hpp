#pragma once
// The device identity of an @tag holder: a 32-byte seed from which an Ed25519 key and an
// ML-DSA-65 key are derived, the 64-byte identity key, and the signed binding of that identity
// to one session (transfer code, certificate fingerprint, SAS public key).
#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/mldsa65.hpp"

namespace vorna::core {

inline constexpr size_t kIdentitySeedSize = 32;
inline constexpr size_t kIdentityKeySize = 64;  // Ed25519 public key ‖ identity fingerprint
inline constexpr size_t kIdentitySignatureSize = 64 + crypto::mldsa65::kSignatureSize;  // 3373
inline constexpr std::string_view kNoIdentity = "no identity";
inline constexpr std::string_view kImpersonationText =
    "peer identity binding invalid — possible impersonation; aborting";

using IdentitySeed = std::array<uint8_t, kIdentitySeedSize>;

// The held identity seed. The process has one, which the free functions use; a test may make
// its own. The seed is wiped when replaced and when the context ends.
class IdentityContext {
 public:
  IdentityContext() = default;
  ~IdentityContext();
  IdentityContext(const IdentityContext&) = delete;
  IdentityContext& operator=(const IdentityContext&) = delete;
  static IdentityContext& process();

  void set_seed(std::optional<std::span<const uint8_t, kIdentitySeedSize>> seed);
  std::optional<IdentitySeed> seed() const;

 private:
  mutable std::shared_mutex mu_;
  std::optional<IdentitySeed> seed_;
};

// Replaces the process-wide held seed (none empties it); the old one is wiped.
void set_identity_seed(std::optional<std::span<const uint8_t, kIdentitySeedSize>> seed);
// A copy of the held seed (wipe it when done).
std::optional<IdentitySeed> held_identity_seed();

// ML-DSA-65 key pair of a seed: ξ = HKDF-SHA-256(salt = identity label, ikm = seed,
// info = ML-DSA seed label), first 32 bytes; then FIPS 204 key generation from ξ.
crypto::mldsa65::KeyPair derive_identity_key(std::span<const uint8_t, kIdentitySeedSize> seed);
// Ed25519 public key of a seed (RFC 8032).
std::array<uint8_t, 32> identity_ed25519_public(std::span<const uint8_t, kIdentitySeedSize> seed);
// SHA-256(fingerprint label ‖ ML-DSA-65 public key).
std::array<uint8_t, 32> identity_fingerprint(std::span<const uint8_t> mldsa_public_key);
// Ed25519 public key ‖ identity fingerprint.
std::array<uint8_t, kIdentityKeySize> identity_key_of_seed(std::span<const uint8_t, kIdentitySeedSize> seed);

// label ‖ len ‖ code ‖ len ‖ fingerprint text ‖ 32 ‖ SAS key ‖ 64 ‖ identity key (lengths u32 BE).
std::vector<uint8_t> tag_binding_message(std::string_view code, std::string_view fingerprint_text,
                                         std::span<const uint8_t, 32> sas_public_key,
                                         std::span<const uint8_t, kIdentityKeySize> identity_key);

// The identity fields of a connection offer, standard base64 with padding.
struct OfferIdentity {
  std::string idk;
  std::string idsig;
  std::string idpq;
};

// For a "t#" code with a seed held: fills the three fields. Otherwise, or when the
// fingerprint does not read or signing fails, leaves them as they are (empty).
void local_identity_proof(OfferIdentity& offer, std::string_view code, std::string_view fingerprint_text,
                          std::span<const uint8_t, 32> sas_public_key);

// None: nothing to check ("no identity": not a "t#" code, or no idk offered). A value: the
// verified idk text as received. An error: kImpersonationText.
Result<std::optional<std::string>> verify_peer_identity_binding(const OfferIdentity& offer, std::string_view code,
                                                               std::string_view peer_fingerprint_text,
                                                               std::span<const uint8_t, 32> peer_sas_public_key);

// Equal texts match; otherwise a 32-byte pin matches a 64-byte offered key that begins with it.
bool tag_key_matches(std::string_view pinned, std::string_view offered);

// Strict standard base64 (RFC 4648, "=" padding, canonical, no white space).
std::string identity_base64(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> identity_base64_decode(std::string_view text);

}  // namespace vorna::core
