/*
 * Wraps libcrypto and kernel calls so that failure comes back as a value: a cause string, false or
 * an empty vector.
 */
#include "cert_util.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <sys/random.h>

#include <cerrno>

namespace vorna::transport::detail {

std::string openssl_cause(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  // The oldest entry is already taken; dropping the rest keeps a later failure from picking up a
  // stale cause.
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    // getrandom can be interrupted or return fewer bytes than asked, so the loop resumes at done
    // until out is full.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> ec_public_point(EVP_PKEY* key) {
  std::vector<uint8_t> out(133);  // room for any uncompressed point up to P-521
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &len) != 1) {
    ERR_clear_error();
    return {};
  }
  out.resize(len);
  return out;
}

}  // namespace vorna::transport::detail
