/*
 * Builds the GF(256) exponent, log and product tables at compile time and runs the xor,
 * multiply-add and scale kernels on them, with portable and AVX2 forms. The public functions test
 * at each call whether the processor has AVX2 and whether the portable path is forced, then hand
 * the work to one form. Both forms compute the same bytes, so the choice affects speed alone. The
 * tables are constant, and the one switch that can change is an atomic flag.
 */
#include "gf256.hpp"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define VORNA_FEC_AVX2 __attribute__((target("avx2")))
#endif

namespace vorna::fec::detail {
namespace {

struct OctTables {
  // The 255 powers are stored twice so that sums of logs need no modulo: a product reaches index
  // 254 + 254 = 508, and a division at most 254 + 255 = 509.
  uint8_t exp[510];
  // Zero has no logarithm. log[0] just stays 0, so code that looks up logs must handle zero
  // operands first.
  uint8_t log[256];
  // mul[c][x] = c * x; nibble tables lo[c][n] = c * n, hi[c][n] = c * (n << 4).
  uint8_t mul[256][256];
  // The aligned 128-bit loads in the AVX2 kernels need each 16-byte row on a 16-byte boundary,
  // which this alignment gives.
  alignas(32) uint8_t lo[256][16];
  alignas(32) uint8_t hi[256][16];
};

constexpr OctTables make_tables() {
  OctTables t{};
  unsigned v = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(v);
    t.exp[i + 255] = static_cast<uint8_t>(v);
    t.log[v] = static_cast<uint8_t>(i);
    v <<= 1;
    // A carry out of bit 7 is reduced by the field polynomial: 0x80 doubles to 0x100, and 0x100 ^
    // 0x11D = 0x1D.
    if (v & 0x100) v ^= 0x11D;
  }
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b)
      t.mul[a][b] = (a == 0 || b == 0) ? 0 : t.exp[t.log[a] + t.log[b]];
  for (int c = 0; c < 256; ++c)
    for (int n = 0; n < 16; ++n) {
      t.lo[c][n] = t.mul[c][n];
      t.hi[c][n] = t.mul[c][n << 4];
    }
  return t;
}

constexpr OctTables kTables = make_tables();

std::atomic<bool> g_portable{false};

bool cpu_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

void xor_portable(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    // Going through memcpy lets dst and src have any alignment.
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

void muladd_portable(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const uint8_t* m = kTables.mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] ^= m[src[i]];
}

void scale_portable(uint8_t* dst, uint8_t c, size_t n) {
  const uint8_t* m = kTables.mul[c];
  for (size_t i = 0; i < n; ++i) dst[i] = m[dst[i]];
}

#if defined(__x86_64__)
VORNA_FEC_AVX2 void xor_avx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(a, b));
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// Multiplies 32 bytes at once. Since c * x = c * (low nibble) ^ c * (high nibble << 4), two
// 16-entry shuffles replace the 256-entry lookup.
VORNA_FEC_AVX2 inline __m256i mul_vec(__m256i x, __m256i lo, __m256i hi, __m256i mask) {
  __m256i l = _mm256_and_si256(x, mask);
  // The shift works on 64-bit lanes and drags in bits of the neighbouring byte; the mask removes
  // them.
  __m256i h = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

VORNA_FEC_AVX2 void muladd_avx2(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.lo[c])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.hi[c])));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    d = _mm256_xor_si256(d, mul_vec(s, lo, hi, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), d);
  }
  // The last n % 32 bytes go through the product table.
  muladd_portable(dst + i, src + i, c, n - i);
}

VORNA_FEC_AVX2 void scale_avx2(uint8_t* dst, uint8_t c, size_t n) {
  const __m256i lo = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.lo[c])));
  const __m256i hi = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kTables.hi[c])));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dst + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), mul_vec(d, lo, hi, mask));
  }
  scale_portable(dst + i, c, n - i);
}
#endif

}  // namespace

const uint8_t* const kOctExp = kTables.exp;
const uint8_t* const kOctLog = kTables.log;

const uint8_t* gf_mul_row(uint8_t c) { return kTables.mul[c]; }

bool using_avx2() { return cpu_avx2() && !g_portable.load(std::memory_order_relaxed); }
void force_portable(bool on) { g_portable.store(on, std::memory_order_relaxed); }

// The choice is made when this is called. A caller that keeps the reference stays on that path
// even if force_portable changes the flag meanwhile.
const Kernels& kernels() {
  static const Kernels portable{xor_portable, muladd_portable, scale_portable};
#if defined(__x86_64__)
  static const Kernels avx2{xor_avx2, muladd_avx2, scale_avx2};
  if (using_avx2()) return avx2;
#endif
  return portable;
}

void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
#if defined(__x86_64__)
  if (using_avx2()) return xor_avx2(dst, src, n);
#endif
  xor_portable(dst, src, n);
}

void muladd_into(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
  if (c == 0) return;
  if (c == 1) return xor_into(dst, src, n);
#if defined(__x86_64__)
  if (using_avx2()) return muladd_avx2(dst, src, c, n);
#endif
  muladd_portable(dst, src, c, n);
}

// c = 0 is valid here and clears dst, since row 0 of every table is zero.
void scale(uint8_t* dst, uint8_t c, size_t n) {
  if (c == 1) return;
#if defined(__x86_64__)
  if (using_avx2()) return scale_avx2(dst, c, n);
#endif
  scale_portable(dst, c, n);
}

}  // namespace vorna::fec::detail
