#pragma once
// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed, signing with a context string
// (hedged by default, or deterministic) and verification. Messages are signed in the pure
// form M' = 0 || len(ctx) || ctx || M. Secret-dependent work runs in constant time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::crypto::mldsa65 {

inline constexpr size_t kPublicKeySize = 1952;
inline constexpr size_t kSecretKeySize = 4032;
inline constexpr size_t kSignatureSize = 3309;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kRandomSize = 32;        // signing randomness
inline constexpr size_t kMaxContextSize = 255;

struct KeyPair {
  std::vector<uint8_t> public_key;  // kPublicKeySize bytes
  SecretBytes secret_key;           // kSecretKeySize bytes
};

// The key pair of a seed (the same seed always gives the same keys).
KeyPair keygen(std::span<const uint8_t, kSeedSize> seed);
// A key pair from a fresh random seed.
KeyPair keygen();

// Hedged signing: 32 fresh random bytes are mixed in. Refuses a secret key of the wrong
// length or a context longer than 255 bytes (InvalidInput).
Result<std::vector<uint8_t>> sign(std::span<const uint8_t> secret_key,
                                  std::span<const uint8_t> message,
                                  std::span<const uint8_t> context);
Result<std::vector<uint8_t>> sign(std::span<const uint8_t> secret_key,
                                  std::span<const uint8_t> message, std::string_view context);

// Deterministic signing (signing randomness of 32 zero bytes): same key and input, same signature.
Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> secret_key,
                                                std::span<const uint8_t> message,
                                                std::span<const uint8_t> context);
Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> secret_key,
                                                std::span<const uint8_t> message,
                                                std::string_view context);

// Signing with caller-given randomness (for known-answer checks).
Result<std::vector<uint8_t>> sign_with_randomness(std::span<const uint8_t> secret_key,
                                                  std::span<const uint8_t> message,
                                                  std::span<const uint8_t> context,
                                                  std::span<const uint8_t, kRandomSize> rnd);

// True exactly when the signature is valid for the message and context under the key.
// A key or signature of the wrong length, or a context over 255 bytes, gives false.
bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> context, std::span<const uint8_t> signature);
bool verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
            std::string_view context, std::span<const uint8_t> signature);

}  // namespace vorna::crypto::mldsa65
