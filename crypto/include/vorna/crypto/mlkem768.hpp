#pragma once
// ML-KEM-768 (FIPS 203): key generation, encapsulation with the encapsulation-key check,
// and decapsulation with implicit rejection. Secret-dependent work runs in constant time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::crypto::mlkem768 {

inline constexpr size_t kEncapsKeySize = 1184;
inline constexpr size_t kDecapsKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;     // each of d and z
inline constexpr size_t kMessageSize = 32;  // the encapsulation randomness m

struct KeyPair {
  std::vector<uint8_t> encaps_key;  // kEncapsKeySize bytes
  SecretBytes decaps_key;           // kDecapsKeySize bytes
};

struct Encapsulation {
  std::vector<uint8_t> ciphertext;  // kCiphertextSize bytes
  SecretBytes shared_secret;        // kSharedSecretSize bytes
};

// Key pair from fresh randomness.
KeyPair keygen();
// Deterministic key pair from the two 32-byte seeds d and z.
KeyPair keygen(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z);

// True when the key has the right length and every coefficient is reduced (below q).
bool encaps_key_valid(std::span<const uint8_t> encaps_key);

// Encapsulation against a peer's key with fresh randomness, or with the given m.
// Refuses a key of the wrong length (InvalidInput) or with an unreduced coefficient (InvalidData).
Result<Encapsulation> encaps(std::span<const uint8_t> encaps_key);
Result<Encapsulation> encaps(std::span<const uint8_t> encaps_key,
                             std::span<const uint8_t, kMessageSize> m);

// Decapsulation. A ciphertext that does not re-encrypt gives the implicit-rejection secret,
// not an error. Refuses inputs of the wrong length (InvalidInput) and a decapsulation key whose
// embedded hash of the encapsulation key does not match (InvalidData).
Result<SecretBytes> decaps(std::span<const uint8_t> decaps_key, std::span<const uint8_t> ciphertext);

}  // namespace vorna::crypto::mlkem768
