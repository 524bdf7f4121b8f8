#pragma once
// The fast arithmetic of ML-DSA-65: polynomials as signed 32-bit values congruent mod q,
// Montgomery multiplication with R = 2^32 and lazy reduction, with a portable form of each
// kernel and an AVX2 form that computes exactly the same values.
//
// Bounds (|x| for every coefficient):
//   ntt:           in <= q, out < 9q (no reduction; zetas carry R, so the domain is kept).
//   inv_ntt:       in < q, out < q; multiplies by R^2 / 256, so an input that carries R^-1
//                  (from pointwise) comes out in the normal domain.
//   pointwise_acc: out = R^-1 * sum_j a_j * b_j, < q, for sum_j |a_j| |b_j| < q * 2^31
//                  (e.g. six terms of an NTT output times a value below 9q).
#include <array>
#include <cstddef>
#include <cstdint>

#include "pq_simd.hpp"

namespace vorna::crypto::mldsa65::detail {

using crypto::detail::ShakeX4;
using crypto::detail::use_avx2;

inline constexpr int32_t kQ32 = 8380417;
inline constexpr int32_t kQinv32 = 58728449;  // q^-1 mod 2^32
static_assert(static_cast<uint32_t>(kQ32) * static_cast<uint32_t>(kQinv32) == 1u);

struct alignas(32) NPoly {
  int32_t c[256];
};

namespace tables {

constexpr int64_t pow_mod(int64_t b, uint64_t e) {
  int64_t r = 1;
  b %= kQ32;
  if (b < 0) b += kQ32;
  while (e) {
    if (e & 1) r = r * b % kQ32;
    b = b * b % kQ32;
    e >>= 1;
  }
  return r;
}
constexpr uint32_t bitrev8(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}
// x * 2^32 mod q, as the representative in [-(q-1)/2, (q-1)/2].
constexpr int32_t mont_centred(int64_t x) {
  int64_t v = (x % kQ32 + kQ32) % kQ32 * pow_mod(2, 32) % kQ32;
  if (v > (kQ32 - 1) / 2) v -= kQ32;
  return static_cast<int32_t>(v);
}
constexpr int32_t qinv_times(int32_t z) {  // z * q^-1 mod 2^32 as int32
  return static_cast<int32_t>(static_cast<uint32_t>(z) * static_cast<uint32_t>(kQinv32));
}

// zeta^BitRev8(k) * R for the 512th root of unity 1753, k = 0..255.
constexpr std::array<int32_t, 256> make_zetas() {
  std::array<int32_t, 256> z{};
  for (uint32_t k = 0; k < 256; ++k) z[k] = mont_centred(pow_mod(1753, bitrev8(k)));
  return z;
}
// -zeta^BitRev8(k) * R, the factors of the inverse transform.
constexpr std::array<int32_t, 256> make_neg_zetas() {
  std::array<int32_t, 256> z{};
  for (uint32_t k = 0; k < 256; ++k) z[k] = mont_centred(kQ32 - pow_mod(1753, bitrev8(k)));
  return z;
}

}  // namespace tables

inline constexpr std::array<int32_t, 256> kZetasMont = tables::make_zetas();
inline constexpr std::array<int32_t, 256> kNegZetasMont = tables::make_neg_zetas();
// R^2 / 256 mod q: the last step of the inverse transform.
inline constexpr int32_t kInvNttF = static_cast<int32_t>(
    tables::pow_mod(2, 64) * tables::pow_mod(256, kQ32 - 2) % kQ32);

// Portable kernels.
void ntt_portable(int32_t* f);
void inv_ntt_portable(int32_t* f);
void pointwise_acc_portable(int32_t* out, const int32_t* const* a, const int32_t* const* b, int n);

// AVX2 kernels: the same values as the portable ones.
void ntt_avx2(int32_t* f);
void inv_ntt_avx2(int32_t* f);
void pointwise_acc_avx2(int32_t* out, const int32_t* const* a, const int32_t* const* b, int n);

}  // namespace vorna::crypto::mldsa65::detail
