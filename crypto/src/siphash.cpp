/*
 * Computes SipHash-1-3 under the key (k0, k1): one round per 8-byte word, three to finish.
 */
#include "vorna/crypto/siphash.hpp"

namespace vorna::crypto {

namespace {
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> in) {
  uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL, v2 = k0 ^ 0x6c7967656e657261ULL,
           v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t n = in.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Reads the word little-endian, whatever the host's byte order.
    for (int k = 7; k >= 0; --k) m = (m << 8) | in[i + k];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The last word carries the 0 to 7 leftover bytes below the length mod 256: 11 bytes leave 3,
  // with 0x0b on top.
  uint64_t b = static_cast<uint64_t>(n) << 56;
  for (size_t k = 0; i + k < n; ++k) b |= static_cast<uint64_t>(in[i + k]) << (8 * k);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vorna::crypto
