#pragma once
// The X25519MLKEM768 key-exchange group of TLS 1.3 (code point 0x11EC).
// Client share = ML-KEM-768 encapsulation key (1184) || X25519 public key (32).
// Server share = ML-KEM-768 ciphertext (1088) || X25519 public key (32).
// Shared secret = ML-KEM-768 shared secret (32) || X25519 shared secret (32).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/mlkem768.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::crypto::x25519mlkem768 {

inline constexpr uint16_t kGroupId = 0x11EC;
inline constexpr size_t kX25519Size = 32;
inline constexpr size_t kClientShareSize = mlkem768::kEncapsKeySize + kX25519Size;  // 1216
inline constexpr size_t kServerShareSize = mlkem768::kCiphertextSize + kX25519Size;  // 1120
inline constexpr size_t kSharedSecretSize = mlkem768::kSharedSecretSize + kX25519Size;  // 64

// The client's half: the share it sends and the private keys it keeps until the server answers.
struct ClientKey {
  std::vector<uint8_t> share;  // kClientShareSize bytes
  SecretBytes mlkem_decaps_key;
  SecretBytes x25519_private;
};

struct ServerResult {
  std::vector<uint8_t> share;  // kServerShareSize bytes
  SecretBytes shared_secret;   // kSharedSecretSize bytes
};

// Fresh client keys and share.
Result<ClientKey> client_keygen();

// The server's answer to a client share: encapsulates against its ML-KEM key and agrees on
// X25519. Refuses a share of the wrong length, an ML-KEM key that fails the modulus check,
// and an all-zero X25519 result (InvalidData / InvalidInput).
Result<ServerResult> server_encapsulate(std::span<const uint8_t> client_share);

// The client's shared secret from the server's share. Refuses a share of the wrong length and
// an all-zero X25519 result.
Result<SecretBytes> client_finish(const ClientKey& key, std::span<const uint8_t> server_share);

}  // namespace vorna::crypto::x25519mlkem768
