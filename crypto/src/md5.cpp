/*
 * Computes MD5 through OpenSSL's EVP interface, in one call or piecewise over a context held from
 * construction to destruction; a failed digest step aborts, so callers get no error to check.
 */
#include "vorna/crypto/md5.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace vorna::crypto {

// Fails only when libcrypto cannot allocate; a process in that state must not go on.
Md5Digest md5(std::span<const uint8_t> data) {
  Md5Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != out.size()) std::abort();
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr) != 1) std::abort();
}
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Md5::update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) std::abort();
}
Md5Digest Md5::finish() {
  Md5Digest out{};
  unsigned int n = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  // A finalised context takes no more updates, so it is initialised again here and the next update
  // starts a new message.
  if (EVP_DigestFinal_ex(c, out.data(), &n) != 1 || n != out.size() || EVP_DigestInit_ex(c, EVP_md5(), nullptr) != 1)
    std::abort();
  return out;
}

}  // namespace vorna::crypto
