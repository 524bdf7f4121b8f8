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

}  // namespace vorna::crypto
