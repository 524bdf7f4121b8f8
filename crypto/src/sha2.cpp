/*
 * Computes SHA-256 and HMAC-SHA-256 through libcrypto, in one call or as a stream. A Sha256 object
 * owns one digest context: the constructor starts it, update feeds it, and finish reads the digest
 * and starts it again, so the object can hash a next message. A libcrypto failure or an unexpected
 * digest length aborts the process.
 */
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

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(c, out.data(), &n) != 1 || n != out.size() || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1)
    std::abort();
  return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // Gives HMAC a non-null key pointer when the span is empty; the length passed is still 0.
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
