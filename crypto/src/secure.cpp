/*
 * Wipes memory and compares bytes through libsodium, and fills buffers from the kernel's random
 * source.
 */
#include "vorna/crypto/secure.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "vorna/base/diag.hpp"

namespace vorna::crypto {

void secure_wipe(void* p, size_t n) {
  if (n) sodium_memzero(p, n);
}

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass resumes at done; an interrupted
    // call is repeated with nothing counted.
    ssize_t r = getrandom(out.data() + done, out.size() - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      diag::write_stderr("vorna: the random source failed");
      std::abort();
    }
    done += static_cast<size_t>(r);
  }
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorna::crypto
