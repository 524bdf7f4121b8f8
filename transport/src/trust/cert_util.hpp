#pragma once
// Helpers shared by the certificate, hybrid-key and SAS modules: libcrypto handles and error
// causes, and a random source that reports failure instead of aborting.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::transport::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The reason of the oldest queued libcrypto error (or fallback when none is queued); the
// thread's error queue is cleared.
std::string openssl_cause(std::string_view fallback = "unknown libcrypto error");

// Fills out from getrandom, or /dev/urandom where getrandom is missing. False on failure.
bool os_random(std::span<uint8_t> out);

// The encoded public point of an EC key (65 bytes for an uncompressed P-256 point); empty on failure.
std::vector<uint8_t> ec_public_point(EVP_PKEY* key);

}  // namespace vorna::transport::detail
