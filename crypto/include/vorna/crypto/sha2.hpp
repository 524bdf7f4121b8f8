#pragma once
// SHA-256 and HMAC-SHA-256 (libcrypto), for the protocols of others that name them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorna::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::span<const uint8_t> data);
inline Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// SHA-256 over bytes fed in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const uint8_t> data);
  // The digest of everything fed; the object then starts over.
  Sha256Digest finish();

 private:
  void* ctx_;
};

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
inline Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view data) {
  return hmac_sha256(key, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace vorna::crypto
