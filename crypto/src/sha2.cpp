#include "vorna/crypto/sha2.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace vorna::crypto {

// Both calls fail only when libcrypto cannot allocate; a process in that state must not go on.
Sha256Digest sha256(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size())
    std::abort();
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  static const uint8_t kNoKey = 0;
  Sha256Digest out{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &n) ||
      n != out.size())
    std::abort();
  return out;
}

}  // namespace vorna::crypto
