// AVX2 forms of the ML-DSA-65 kernels: eight coefficients per register, products of the even
// and the odd lanes through 32x32->64-bit multiplies, and the same Montgomery steps as the
// portable code, so every output value is the same.
//
// Layers whose butterfly pairs lie within one register (distance 4, 2, 1) take two registers
// A, B at a time and regroup them by units of `len` coefficients into X (the lower members of the
// pairs) and Y (the upper ones): X = A0 B0 A2 B2 ..., Y = A1 B1 A3 B3 ... in units. The zetas of
// those layers come from tables laid out the same way.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "mldsa65_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace vorna::crypto::mldsa65::detail {
namespace {

constexpr int32_t qinv_of(int32_t z) { return tables::qinv_times(z); }

struct LaneZetas {
  alignas(32) int32_t z[16][8];
  alignas(32) int32_t zq[16][8];
};

// The coefficient that lane e of X holds for register pair p, with units of len coefficients.
constexpr int lane_coef(int p, int len, int e) {
  const int u = e / len, off = e % len;
  return 8 * (2 * p + (u & 1)) + (u & ~1) * len + off;
}

constexpr LaneZetas make_lane_zetas(int len, bool inverse) {
  LaneZetas t{};
  const int nb = 128 / len;
  for (int p = 0; p < 16; ++p)
    for (int e = 0; e < 8; ++e) {
      const int block = lane_coef(p, len, e) / (2 * len);
      const int32_t z = inverse ? kNegZetasMont[2 * nb - 1 - block] : kZetasMont[nb + block];
      t.z[p][e] = z;
      t.zq[p][e] = qinv_of(z);
    }
  return t;
}

constexpr LaneZetas kFwd4 = make_lane_zetas(4, false), kFwd2 = make_lane_zetas(2, false),
                    kFwd1 = make_lane_zetas(1, false);
constexpr LaneZetas kInv1 = make_lane_zetas(1, true), kInv2 = make_lane_zetas(2, true),
                    kInv4 = make_lane_zetas(4, true);

VORNA_AVX2_INLINE __m256i load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VORNA_AVX2_INLINE void store(int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// The high halves of the 64-bit lanes of e (even results) and o (odd results) as one register.
VORNA_AVX2_INLINE __m256i join_high(__m256i e, __m256i o) {
  return _mm256_blend_epi32(_mm256_srli_epi64(e, 32), o, 0xAA);
}

// (p - (p * q^-1 mod 2^32) * q) for the 64-bit products in the even 32-bit lane positions.
VORNA_AVX2_INLINE __m256i mont_step(__m256i p, __m256i m_src) {
  const __m256i m = _mm256_mul_epi32(m_src, _mm256_set1_epi32(kQinv32));
  return _mm256_sub_epi64(p, _mm256_mul_epi32(m, _mm256_set1_epi32(kQ32)));
}

VORNA_AVX2_INLINE __m256i fqmul(__m256i x, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ32);
  const __m256i xo = _mm256_srli_epi64(x, 32);
  __m256i pe = _mm256_mul_epi32(x, z), po = _mm256_mul_epi32(xo, _mm256_srli_epi64(z, 32));
  const __m256i me = _mm256_mul_epi32(x, zq), mo = _mm256_mul_epi32(xo, _mm256_srli_epi64(zq, 32));
  pe = _mm256_sub_epi64(pe, _mm256_mul_epi32(me, q));
  po = _mm256_sub_epi64(po, _mm256_mul_epi32(mo, q));
  return join_high(pe, po);
}

VORNA_AVX2_INLINE __m256i reduce32(__m256i a) {
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(a, _mm256_set1_epi32(1 << 22)), 23);
  return _mm256_sub_epi32(a, _mm256_mullo_epi32(t, _mm256_set1_epi32(kQ32)));
}

VORNA_AVX2_INLINE void fwd_bfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = fqmul(y, z, zq);
  y = _mm256_sub_epi32(x, t);
  x = _mm256_add_epi32(x, t);
}

VORNA_AVX2_INLINE void inv_bfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = _mm256_add_epi32(t, y);
  y = fqmul(_mm256_sub_epi32(t, y), z, zq);
}

// Regrouping by 32-, 64- and 128-bit units; each is undone by applying it again to (x, y).
VORNA_AVX2_INLINE void split32(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_blend_epi32(a, _mm256_slli_epi64(b, 32), 0xAA);
  y = _mm256_blend_epi32(_mm256_srli_epi64(a, 32), b, 0xAA);
}
VORNA_AVX2_INLINE void split64(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_unpacklo_epi64(a, b);
  y = _mm256_unpackhi_epi64(a, b);
}
VORNA_AVX2_INLINE void split128(__m256i a, __m256i b, __m256i& x, __m256i& y) {
  x = _mm256_permute2x128_si256(a, b, 0x20);
  y = _mm256_permute2x128_si256(a, b, 0x31);
}

}  // namespace

VORNA_AVX2 void ntt_avx2(int32_t* f) {
  __m256i v[32];
  for (int i = 0; i < 32; ++i) v[i] = load(f + 8 * i);
  // Distances 128 to 8: whole registers.
  for (int len = 128; len >= 8; len /= 2) {
    const int vl = len / 8, nb = 128 / len;
    for (int b = 0; b < nb; ++b) {
      const int32_t zeta = kZetasMont[nb + b];
      const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(qinv_of(zeta));
      for (int i = 0; i < vl; ++i) fwd_bfly(v[2 * vl * b + i], v[2 * vl * b + i + vl], z, zq);
    }
  }
  // Distances 4, 2, 1: within registers.
  for (int p = 0; p < 16; ++p) {
    __m256i a = v[2 * p], b = v[2 * p + 1], x, y;
    split128(a, b, x, y);
    fwd_bfly(x, y, load(kFwd4.z[p]), load(kFwd4.zq[p]));
    split128(x, y, a, b);
    split64(a, b, x, y);
    fwd_bfly(x, y, load(kFwd2.z[p]), load(kFwd2.zq[p]));
    split64(x, y, a, b);
    split32(a, b, x, y);
    fwd_bfly(x, y, load(kFwd1.z[p]), load(kFwd1.zq[p]));
    split32(x, y, a, b);
    store(f + 16 * p, a);
    store(f + 16 * p + 8, b);
  }
}

VORNA_AVX2 void inv_ntt_avx2(int32_t* f) {
  __m256i v[32];
  for (int p = 0; p < 16; ++p) {
    __m256i a = load(f + 16 * p), b = load(f + 16 * p + 8), x, y;
    split32(a, b, x, y);
    inv_bfly(x, y, load(kInv1.z[p]), load(kInv1.zq[p]));
    split32(x, y, a, b);
    split64(a, b, x, y);
    inv_bfly(x, y, load(kInv2.z[p]), load(kInv2.zq[p]));
    split64(x, y, a, b);
    split128(a, b, x, y);
    inv_bfly(x, y, load(kInv4.z[p]), load(kInv4.zq[p]));
    split128(x, y, a, b);
    v[2 * p] = a;
    v[2 * p + 1] = b;
  }
  for (int len = 8; len <= 128; len *= 2) {
    const int vl = len / 8, nb = 128 / len;
    for (int b = 0; b < nb; ++b) {
      const int32_t zeta = kNegZetasMont[2 * nb - 1 - b];
      const __m256i z = _mm256_set1_epi32(zeta), zq = _mm256_set1_epi32(qinv_of(zeta));
      for (int i = 0; i < vl; ++i) inv_bfly(v[2 * vl * b + i], v[2 * vl * b + i + vl], z, zq);
    }
    // Sums double per layer: bring everything back below q halfway.
    if (len == 8)
      for (auto& x : v) x = reduce32(x);
  }
  const __m256i fz = _mm256_set1_epi32(kInvNttF), fzq = _mm256_set1_epi32(qinv_of(kInvNttF));
  for (int i = 0; i < 32; ++i) store(f + 8 * i, fqmul(v[i], fz, fzq));
}

VORNA_AVX2 void pointwise_acc_avx2(int32_t* out, const int32_t* const* a, const int32_t* const* b, int n) {
  for (int i = 0; i < 256; i += 8) {
    __m256i ae = _mm256_setzero_si256(), ao = _mm256_setzero_si256();
    for (int j = 0; j < n; ++j) {
      const __m256i x = load(a[j] + i), y = load(b[j] + i);
      ae = _mm256_add_epi64(ae, _mm256_mul_epi32(x, y));
      ao = _mm256_add_epi64(ao, _mm256_mul_epi32(_mm256_srli_epi64(x, 32), _mm256_srli_epi64(y, 32)));
    }
    store(out + i, join_high(mont_step(ae, ae), mont_step(ao, ao)));
  }
}

}  // namespace vorna::crypto::mldsa65::detail

#else

namespace vorna::crypto::mldsa65::detail {

// Never called: use_avx2() is false off x86.
void ntt_avx2(int32_t*) { std::abort(); }
void inv_ntt_avx2(int32_t*) { std::abort(); }
void pointwise_acc_avx2(int32_t*, const int32_t* const*, const int32_t* const*, int) { std::abort(); }

}  // namespace vorna::crypto::mldsa65::detail

#endif
