// AVX2 forms of the ML-KEM-768 kernels: sixteen coefficients per register, the same Montgomery
// and Barrett steps as the portable code, so every output value is the same.
//
// Layers whose butterfly pairs lie within one register (distance 8, 4, 2) take two registers
// A, B at a time and regroup them by units of `len` coefficients into X (the lower members of the
// pairs) and Y (the upper ones): X = A0 B0 A2 B2 ..., Y = A1 B1 A3 B3 ... in units. The zetas of
// those layers come from tables laid out the same way.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "mlkem768_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace vorna::crypto::mlkem768::detail {
namespace {

constexpr int16_t qinv_of(int16_t z) { return tables::qinv_times(z); }

// Per-lane zetas of an in-register layer: [pair][lane], and the same times q^-1.
struct LaneZetas {
  alignas(32) int16_t z[8][16];
  alignas(32) int16_t zq[8][16];
};

// The coefficient that lane e of X holds for register pair p, with units of len coefficients.
constexpr int lane_coef(int p, int len, int e) {
  const int u = e / len, off = e % len;
  return 16 * (2 * p + (u & 1)) + (u & ~1) * len + off;
}

constexpr LaneZetas make_lane_zetas(int len, bool inverse) {
  LaneZetas t{};
  const int nb = 128 / len;
  for (int p = 0; p < 8; ++p)
    for (int e = 0; e < 16; ++e) {
      const int block = lane_coef(p, len, e) / (2 * len);
      const int16_t z = kZetasMont[inverse ? 2 * nb - 1 - block : nb + block];
      t.z[p][e] = z;
      t.zq[p][e] = qinv_of(z);
    }
  return t;
}

constexpr LaneZetas kFwd8 = make_lane_zetas(8, false), kFwd4 = make_lane_zetas(4, false),
                    kFwd2 = make_lane_zetas(2, false);
constexpr LaneZetas kInv2 = make_lane_zetas(2, true), kInv4 = make_lane_zetas(4, true),
                    kInv8 = make_lane_zetas(8, true);

struct GammaTable {
  alignas(32) int16_t g[256];
  alignas(32) int16_t gq[256];
};
constexpr GammaTable make_gammas() {
  GammaTable t{};
  for (int i = 0; i < 128; ++i) {
    t.g[2 * i + 1] = kGammasMont[i];
    t.gq[2 * i + 1] = qinv_of(kGammasMont[i]);
  }
  return t;
}
constexpr GammaTable kGammaLanes = make_gammas();

VORNA_AVX2_INLINE __m256i load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VORNA_AVX2_INLINE void store(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

VORNA_AVX2_INLINE __m256i fqmul(__m256i x, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi16(kQ16);
  const __m256i lo = _mm256_mulhi_epi16(_mm256_mullo_epi16(x, zq), q);
  return _mm256_sub_epi16(_mm256_mulhi_epi16(x, z), lo);
}

VORNA_AVX2_INLINE __m256i barrett(__m256i a) {
  __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(static_cast<int16_t>(kBarrettV)));
  t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
  return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(kQ16)));
}

VORNA_AVX2_INLINE void fwd_bfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = fqmul(y, z, zq);
  y = _mm256_sub_epi16(x, t);
  x = _mm256_add_epi16(x, t);
}

template <bool kReduce>
VORNA_AVX2_INLINE void inv_bfly(__m256i& x, __m256i& y, __m256i z, __m256i zq) {
  const __m256i t = x;
  x = _mm256_add_epi16(t, y);
  if constexpr (kReduce) x = barrett(x);
  y = fqmul(_mm256_sub_epi16(y, t), z, zq);
}

// Regrouping by 32-, 64- and 128-bit units, and back.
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
// Each split is undone by the same operation applied to (x, y).
VORNA_AVX2_INLINE void merge32(__m256i x, __m256i y, __m256i& a, __m256i& b) { split32(x, y, a, b); }
VORNA_AVX2_INLINE void merge64(__m256i x, __m256i y, __m256i& a, __m256i& b) { split64(x, y, a, b); }
VORNA_AVX2_INLINE void merge128(__m256i x, __m256i y, __m256i& a, __m256i& b) { split128(x, y, a, b); }

}  // namespace

VORNA_AVX2 void ntt_avx2(int16_t* f) {
  __m256i v[16];
  for (int i = 0; i < 16; ++i) v[i] = load(f + 16 * i);
  // Distances 128 to 16: whole registers.
  for (int len = 128; len >= 16; len /= 2) {
    const int vl = len / 16, nb = 128 / len;
    for (int b = 0; b < nb; ++b) {
      const int16_t zeta = kZetasMont[nb + b];
      const __m256i z = _mm256_set1_epi16(zeta), zq = _mm256_set1_epi16(qinv_of(zeta));
      for (int i = 0; i < vl; ++i) fwd_bfly(v[2 * vl * b + i], v[2 * vl * b + i + vl], z, zq);
    }
  }
  // Distances 8, 4, 2: within registers.
  for (int p = 0; p < 8; ++p) {
    __m256i a = v[2 * p], b = v[2 * p + 1], x, y;
    split128(a, b, x, y);
    fwd_bfly(x, y, load(kFwd8.z[p]), load(kFwd8.zq[p]));
    merge128(x, y, a, b);
    split64(a, b, x, y);
    fwd_bfly(x, y, load(kFwd4.z[p]), load(kFwd4.zq[p]));
    merge64(x, y, a, b);
    split32(a, b, x, y);
    fwd_bfly(x, y, load(kFwd2.z[p]), load(kFwd2.zq[p]));
    merge32(x, y, a, b);
    store(f + 32 * p, barrett(a));
    store(f + 32 * p + 16, barrett(b));
  }
}

VORNA_AVX2 void inv_ntt_avx2(int16_t* f) {
  __m256i v[16];
  for (int p = 0; p < 8; ++p) {
    __m256i a = load(f + 32 * p), b = load(f + 32 * p + 16), x, y;
    split32(a, b, x, y);
    inv_bfly<false>(x, y, load(kInv2.z[p]), load(kInv2.zq[p]));
    merge32(x, y, a, b);
    split64(a, b, x, y);
    inv_bfly<false>(x, y, load(kInv4.z[p]), load(kInv4.zq[p]));
    merge64(x, y, a, b);
    split128(a, b, x, y);
    inv_bfly<true>(x, y, load(kInv8.z[p]), load(kInv8.zq[p]));
    merge128(x, y, a, b);
    v[2 * p] = a;
    v[2 * p + 1] = b;
  }
  for (int len = 16; len <= 128; len *= 2) {
    const int vl = len / 16, nb = 128 / len;
    for (int b = 0; b < nb; ++b) {
      const int16_t zeta = kZetasMont[2 * nb - 1 - b];
      const __m256i z = _mm256_set1_epi16(zeta), zq = _mm256_set1_epi16(qinv_of(zeta));
      for (int i = 0; i < vl; ++i) {
        if (len == 64)
          inv_bfly<true>(v[2 * vl * b + i], v[2 * vl * b + i + vl], z, zq);
        else
          inv_bfly<false>(v[2 * vl * b + i], v[2 * vl * b + i + vl], z, zq);
      }
    }
  }
  const __m256i fz = _mm256_set1_epi16(kInvNttF), fzq = _mm256_set1_epi16(qinv_of(kInvNttF));
  for (int i = 0; i < 16; ++i) store(f + 16 * i, fqmul(v[i], fz, fzq));
}

VORNA_AVX2 void basemul_prepare_avx2(const int16_t* b, int16_t* bg) {
  for (int i = 0; i < 256; i += 16) {
    const __m256i x = load(b + i);
    const __m256i m = fqmul(x, load(kGammaLanes.g + i), load(kGammaLanes.gq + i));
    store(bg + i, _mm256_blend_epi16(x, m, 0xAA));
  }
}

namespace {

// Montgomery reduction of 32-bit lanes; the result fits 16 bits (in the low half, sign-extended).
VORNA_AVX2_INLINE __m256i mont_reduce32(__m256i acc) {
  const __m256i m = _mm256_mullo_epi16(acc, _mm256_set1_epi16(kQinv16));
  // (q, 0) pairs: the low half of each lane times q, the high half times 0.
  const __m256i mq = _mm256_madd_epi16(m, _mm256_set1_epi32(kQ16));
  return _mm256_srai_epi32(_mm256_sub_epi32(acc, mq), 16);
}

}  // namespace

VORNA_AVX2 void basemul_acc_avx2(int16_t* out, const int16_t* const* a, const int16_t* const* b,
                                 const int16_t* const* bg, int n) {
  for (int i = 0; i < 256; i += 16) {
    __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
    for (int j = 0; j < n; ++j) {
      const __m256i x = load(a[j] + i), y = load(b[j] + i), g = load(bg[j] + i);
      const __m256i ys = _mm256_or_si256(_mm256_slli_epi32(y, 16), _mm256_srli_epi32(y, 16));
      c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x, g));   // a0 b0 + a1 b1 gamma
      c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, ys));  // a0 b1 + a1 b0
    }
    const __m256i r0 = mont_reduce32(c0), r1 = mont_reduce32(c1);
    store(out + i, _mm256_blend_epi16(r0, _mm256_slli_epi32(r1, 16), 0xAA));
  }
}

}  // namespace vorna::crypto::mlkem768::detail

#else

namespace vorna::crypto::mlkem768::detail {

// Never called: use_avx2() is false off x86.
void ntt_avx2(int16_t*) { std::abort(); }
void inv_ntt_avx2(int16_t*) { std::abort(); }
void basemul_prepare_avx2(const int16_t*, int16_t*) { std::abort(); }
void basemul_acc_avx2(int16_t*, const int16_t* const*, const int16_t* const*, const int16_t* const*, int) { std::abort(); }

}  // namespace vorna::crypto::mlkem768::detail

#endif
