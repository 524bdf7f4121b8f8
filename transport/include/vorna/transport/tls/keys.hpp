#pragma once
// The HKDF steps of TLS 1.3 for a cipher suite, for layers that derive their own keys from the
// traffic secrets (QUIC packet protection: "quic key", "quic iv", "quic hp", "quic ku").
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::transport::tls {

// Hash length, AEAD key length and nonce length of a suite; 0 for an unknown suite.
size_t suite_hash_length(uint16_t suite);
size_t suite_key_length(uint16_t suite);
inline constexpr size_t kAeadIvLength = 12;

// HKDF-Extract(salt, ikm) with the suite's hash.
Result<crypto::SecretBytes> hkdf_extract(uint16_t suite, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label(secret, label, context, length); label without the "tls13 " prefix.
Result<crypto::SecretBytes> hkdf_expand_label(uint16_t suite, std::span<const uint8_t> secret, std::string_view label,
                                              std::span<const uint8_t> context, size_t length);

}  // namespace vorna::transport::tls
