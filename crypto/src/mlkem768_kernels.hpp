#pragma once
// The fast arithmetic of ML-KEM-768: polynomials as signed 16-bit values congruent mod q,
// Montgomery multiplication (R = 2^16) and Barrett reduction, with a portable form of each
// kernel and an AVX2 form that computes exactly the same values.
//
// Bounds (|x| for every coefficient):
//   ntt:          in <= q, out < q (Barrett-reduced), normal domain kept (zetas carry R).
//   inv_ntt:      in < q, out < q; multiplies by R^2 / 128, so an input that carries R^-1
//                 (from basemul_acc) comes out in the normal domain.
//   basemul_acc:  a < q, b <= q (NTT output), bg from basemul_prepare(b); n <= 3 terms;
//                 out = R^-1 * sum a_j o b_j, < q.
#include <array>
#include <cstddef>
#include <cstdint>

#include "pq_simd.hpp"

namespace vorna::crypto::mlkem768::detail {

using crypto::detail::ShakeX4;
using crypto::detail::use_avx2;

inline constexpr int16_t kQ16 = 3329;
inline constexpr int16_t kQinv16 = -3327;  // q^-1 mod 2^16
static_assert(int32_t{3329} * 62209 % 65536 == 1);
inline constexpr int32_t kBarrettV = 20159;  // round(2^26 / q)
inline constexpr int16_t kMontR2 = 1353;     // 2^32 mod q
inline constexpr int16_t kInvNttF = 1441;    // 2^32 / 128 mod q

struct alignas(32) WPoly {
  int16_t c[256];
};

namespace tables {

constexpr int32_t pow_mod(int32_t b, uint32_t e) {
  int64_t r = 1, x = b % 3329;
  while (e) {
    if (e & 1) r = r * x % 3329;
    x = x * x % 3329;
    e >>= 1;
  }
  return static_cast<int32_t>(r);
}
constexpr uint32_t bitrev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}
// x * 2^16 mod q, as the representative in [-(q-1)/2, (q-1)/2].
constexpr int16_t mont_centred(int32_t x) {
  int32_t v = static_cast<int32_t>((int64_t{x} * 65536) % 3329);
  if (v < 0) v += 3329;
  if (v > 1664) v -= 3329;
  return static_cast<int16_t>(v);
}
constexpr int16_t qinv_times(int16_t z) {  // z * q^-1 mod 2^16 as int16
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(static_cast<uint16_t>(z)) * 62209u));
}

// zeta^BitRev7(k) * R, for k = 0..127.
constexpr std::array<int16_t, 128> make_zetas() {
  std::array<int16_t, 128> z{};
  for (uint32_t k = 0; k < 128; ++k) z[k] = mont_centred(pow_mod(17, bitrev7(k)));
  return z;
}
// zeta^(2 BitRev7(i) + 1) * R, for i = 0..127.
constexpr std::array<int16_t, 128> make_gammas() {
  std::array<int16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = mont_centred(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}

}  // namespace tables

inline constexpr std::array<int16_t, 128> kZetasMont = tables::make_zetas();
inline constexpr std::array<int16_t, 128> kGammasMont = tables::make_gammas();

// Portable kernels.
void ntt_portable(int16_t* f);
void inv_ntt_portable(int16_t* f);
void basemul_prepare_portable(const int16_t* b, int16_t* bg);
void basemul_acc_portable(int16_t* out, const int16_t* const* a, const int16_t* const* b,
                          const int16_t* const* bg, int n);

// AVX2 kernels: the same values as the portable ones.
void ntt_avx2(int16_t* f);
void inv_ntt_avx2(int16_t* f);
void basemul_prepare_avx2(const int16_t* b, int16_t* bg);
void basemul_acc_avx2(int16_t* out, const int16_t* const* a, const int16_t* const* b,
                      const int16_t* const* bg, int n);

}  // namespace vorna::crypto::mlkem768::detail
