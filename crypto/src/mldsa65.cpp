// ML-DSA-65 (FIPS 204). Coefficients outside the transforms are kept in [0, q) as uint32_t; the
// transforms and products work on signed 32-bit values with Montgomery reduction
// (mldsa65_kernels.hpp). Every operation on secret values is free of secret-dependent branches
// and table indexes. The signing loop branches only on its accept/reject outcome.
#include "vorna/crypto/mldsa65.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "mldsa65_kernels.hpp"
#include "pq_simd.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/crypto/keccak.hpp"

namespace vorna::crypto::mldsa65 {
namespace {

constexpr int kN = 256;
constexpr uint32_t kQ = 8380417;
constexpr int kD = 13;
constexpr int kTau = 49;
constexpr int kCTildeSize = 48;  // lambda / 4
constexpr uint32_t kGamma1 = 1u << 19;
constexpr uint32_t kGamma2 = (kQ - 1) / 32;  // 261888
constexpr int kK = 6;
constexpr int kL = 5;
constexpr uint32_t kEta = 4;
constexpr uint32_t kBeta = kTau * kEta;  // 196
constexpr int kOmega = 55;

constexpr size_t kT1Bytes = 320;   // 10 bits per coefficient
constexpr size_t kEtaBytes = 128;  // 4 bits
constexpr size_t kT0Bytes = 416;   // 13 bits
constexpr size_t kZBytes = 640;    // 20 bits
constexpr size_t kW1Bytes = 128;   // 4 bits
constexpr size_t kSkS1 = 128;
constexpr size_t kSkS2 = kSkS1 + kL * kEtaBytes;
constexpr size_t kSkT0 = kSkS2 + kK * kEtaBytes;
constexpr size_t kSigZ = kCTildeSize;
constexpr size_t kSigH = kSigZ + kL * kZBytes;
static_assert(32 + kK * kT1Bytes == kPublicKeySize);
static_assert(kSkT0 + kK * kT0Bytes == kSecretKeySize);
static_assert(kSigH + kOmega + kK == kSignatureSize);

// Rounds of the signing loop before giving up; each round is accepted with probability ~1/5,
// so reaching the bound means a broken key, not bad luck.
constexpr int kMaxSignRounds = 1000;

using Poly = std::array<uint32_t, kN>;
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;

// ---- arithmetic mod q ----

inline uint32_t csub(uint32_t v) {  // v mod q for v < 2q
  int32_t t = static_cast<int32_t>(v) - static_cast<int32_t>(kQ);
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint32_t>(t);
}
inline uint32_t addmod(uint32_t a, uint32_t b) { return csub(a + b); }
inline uint32_t submod(uint32_t a, uint32_t b) { return csub(a + kQ - b); }
// The centred representative in [-(q-1)/2, (q-1)/2].
inline int32_t centre(uint32_t x) {
  const int32_t v = static_cast<int32_t>(x);
  const int32_t over = (static_cast<int32_t>((kQ - 1) / 2) - v) >> 31;  // -1 when x > (q-1)/2
  return v - (over & static_cast<int32_t>(kQ));
}
inline uint32_t from_signed(int32_t v) {  // v in (-q, q)
  return static_cast<uint32_t>(v + ((v >> 31) & static_cast<int32_t>(kQ)));
}
inline uint32_t abs_centred(uint32_t x) {
  const int32_t c = centre(x);
  const int32_t s = c >> 31;
  return static_cast<uint32_t>((c ^ s) - s);
}

}  // namespace

// ---- the transforms (signed values, Montgomery form) ----

namespace detail {
namespace {

// a * 2^-32 mod q for |a| < q * 2^31; the result is below q in absolute value.
inline int32_t mont_reduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(kQinv32));
  return static_cast<int32_t>((a - int64_t{t} * kQ32) >> 32);
}
inline int32_t fqmul(int32_t a, int32_t b) { return mont_reduce(int64_t{a} * b); }
// A representative below 0.75 q in absolute value, for |a| < 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ32;
}

}  // namespace

void ntt_portable(int32_t* w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t z = kZetasMont[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = fqmul(z, w[j + len]);
        w[j + len] = w[j] - t;
        w[j] = w[j] + t;
      }
    }
  }
}

void inv_ntt_portable(int32_t* w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t z = kNegZetasMont[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = w[j];
        w[j] = t + w[j + len];
        w[j + len] = fqmul(z, t - w[j + len]);
      }
    }
    // Sums double per layer: bring everything back below q halfway.
    if (len == 8)
      for (int i = 0; i < kN; ++i) w[i] = reduce32(w[i]);
  }
  for (int i = 0; i < kN; ++i) w[i] = fqmul(w[i], kInvNttF);
}

void pointwise_acc_portable(int32_t* out, const int32_t* const* a, const int32_t* const* b, int n) {
  for (int i = 0; i < kN; ++i) {
    int64_t acc = 0;
    for (int j = 0; j < n; ++j) acc += int64_t{a[j][i]} * b[j][i];
    out[i] = mont_reduce(acc);
  }
}

}  // namespace detail

namespace {

using detail::NPoly;

struct Kernels {
  void (*ntt)(int32_t*);
  void (*inv_ntt)(int32_t*);
  void (*acc)(int32_t*, const int32_t* const*, const int32_t* const*, int);
};
constexpr Kernels kPortable{detail::ntt_portable, detail::inv_ntt_portable, detail::pointwise_acc_portable};
constexpr Kernels kAvx2{detail::ntt_avx2, detail::inv_ntt_avx2, detail::pointwise_acc_avx2};
const Kernels& kernels() { return detail::use_avx2() ? kAvx2 : kPortable; }

void to_npoly(const Poly& p, NPoly& w) {
  for (int i = 0; i < kN; ++i) w.c[i] = static_cast<int32_t>(p[i]);
}
// From (-q, q) to [0, q).
void to_canon(const NPoly& w, Poly& p) {
  for (int i = 0; i < kN; ++i) p[i] = from_signed(w.c[i]);
}
// NTT of a canonical polynomial.
void ntt_of(const Kernels& kn, const Poly& p, NPoly& w) {
  to_npoly(p, w);
  kn.ntt(w.c);
}
// The canonical inverse NTT of R^-1 * sum a_j * b_j.
void mul_inv(const Kernels& kn, const int32_t* const* a, const int32_t* const* b, int n, NPoly& tmp, Poly& out) {
  kn.acc(tmp.c, a, b, n);
  kn.inv_ntt(tmp.c);
  to_canon(tmp, out);
}

// ---- rounding ----

// Power2Round: r = r1 * 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)].
inline void power2round(uint32_t r, uint32_t& r1, uint32_t& r0) {
  r1 = (r + (1u << (kD - 1)) - 1) >> kD;
  r0 = from_signed(static_cast<int32_t>(r) - static_cast<int32_t>(r1 << kD));
}

// Decompose with alpha = 2 gamma2: r = r1 * alpha + r0, r0 centred; the top case folds to r1 = 0.
constexpr uint32_t kAlpha = 2 * kGamma2;
constexpr int kDivShift = 48;
constexpr uint64_t kDivMul = ((uint64_t{1} << kDivShift) + kAlpha - 1) / kAlpha;  // exact for x < 2^24
inline void decompose(uint32_t r, uint32_t& r1, int32_t& r0) {
  uint32_t hi = static_cast<uint32_t>((uint64_t{r + kGamma2 - 1} * kDivMul) >> kDivShift);
  int32_t lo = static_cast<int32_t>(r) - static_cast<int32_t>(hi * kAlpha);
  // hi == 16 means r - r0 == q - 1
  const uint32_t top = static_cast<uint32_t>(-static_cast<int32_t>(((hi ^ 16u) - 1) >> 31));
  hi &= ~top;
  lo -= static_cast<int32_t>(top & 1);
  r1 = hi;
  r0 = lo;
}
inline uint32_t high_bits(uint32_t r) {
  uint32_t r1;
  int32_t r0;
  decompose(r, r1, r0);
  return r1;
}
inline uint32_t use_hint(uint32_t h, uint32_t r) {
  uint32_t r1;
  int32_t r0;
  decompose(r, r1, r0);
  if (h == 0) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 + 15) & 15;
}

// ---- packing ----

// Packs 256 values of `bits` bits each, little-endian bit order.
void pack_bits(const uint32_t* v, int bits, uint8_t* out) {
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint64_t{v[i]} << n;
    n += bits;
    while (n >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
}
void unpack_bits(const uint8_t* in, int bits, uint32_t* v) {
  uint64_t acc = 0;
  int n = 0;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (n < bits) {
      acc |= uint64_t{*in++} << n;
      n += 8;
    }
    v[i] = static_cast<uint32_t>(acc & mask);
    acc >>= bits;
    n -= bits;
  }
}
// BitPack(w, a, b): stores b - w for w in [-a, b].
void pack_signed(const Poly& w, uint32_t b, int bits, uint8_t* out) {
  uint32_t v[kN];
  for (int i = 0; i < kN; ++i) v[i] = csub(b + kQ - w[i]);
  pack_bits(v, bits, out);
  secure_wipe(v, sizeof v);
}
void unpack_signed(const uint8_t* in, uint32_t b, int bits, Poly& w) {
  unpack_bits(in, bits, w.data());
  for (auto& c : w) c = csub(b + kQ - c);
}

void pk_encode(std::span<const uint8_t, 32> rho, const VecK& t1, uint8_t* pk) {
  std::memcpy(pk, rho.data(), 32);
  for (int i = 0; i < kK; ++i) pack_bits(t1[i].data(), 10, pk + 32 + i * kT1Bytes);
}

// ---- sampling ----

// The 23-bit values below q of buf (len a multiple of 3) appended to a[n..256); the new count.
inline int rej_ntt_values(int32_t* a, int n, const uint8_t* buf, size_t len) {
  for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
    const uint32_t z = buf[p] | (uint32_t{buf[p + 1]} << 8) | ((buf[p + 2] & 0x7Fu) << 16);
    a[n] = static_cast<int32_t>(z);
    n += z < kQ;
  }
  return n;
}

// The matrix A-hat, k rows of l polynomials with coefficients in [0, q):
// a[r][s] = RejNTTPoly(rho || s || r), four streams at a time.
using Matrix = std::array<std::array<NPoly, kL>, kK>;
void expand_a(std::span<const uint8_t, 32> rho, Matrix& a) {
  constexpr int kCount = kK * kL;
  // 256 values need at least 768 bytes: four blocks never suffice, so every stream takes the
  // one-block-at-a-time path below at least once (no permutation is wasted).
  constexpr size_t kFirstBlocks = 4, kFirst = kFirstBlocks * detail::ShakeX4::kShake128Rate;
  static_assert(kFirst < kN * 3);
  for (int e0 = 0; e0 < kCount; e0 += 4) {
    const int m = std::min(4, kCount - e0);
    uint8_t in[4][34];
    const uint8_t* in_p[4];
    int32_t* out[4];
    for (int k = 0; k < m; ++k) {
      const int r = (e0 + k) / kL, s = (e0 + k) % kL;
      std::memcpy(in[k], rho.data(), 32);
      in[k][32] = static_cast<uint8_t>(s);
      in[k][33] = static_cast<uint8_t>(r);
      in_p[k] = in[k];
      out[k] = a[r][s].c;
    }
    detail::ShakeX4 g(detail::ShakeX4::kShake128Rate, m);
    g.absorb_once(in_p, 34);
    uint8_t buf[4][kFirst];
    uint8_t* buf_p[4] = {buf[0], buf[1], buf[2], buf[3]};
    g.squeeze_blocks(buf_p, kFirstBlocks);
    int n[4] = {0, 0, 0, 0};
    bool done = true;
    for (int k = 0; k < m; ++k) {
      n[k] = rej_ntt_values(out[k], 0, buf[k], kFirst);
      done &= n[k] == kN;
    }
    while (!done) {
      g.squeeze_blocks(buf_p, 1);
      done = true;
      for (int k = 0; k < m; ++k) {
        n[k] = rej_ntt_values(out[k], n[k], buf[k], detail::ShakeX4::kShake128Rate);
        done &= n[k] == kN;
      }
    }
  }
}

// RejBoundedPoly for eta = 4: coefficients 4 - b for nibbles b < 9, appended from buf. Rejection
// depends only on nibbles that are thrown away.
inline int rej_eta_values(uint32_t* a, int j, const uint8_t* buf, size_t len) {
  for (size_t p = 0; p < len && j < kN; ++p) {
    const uint32_t z0 = buf[p] & 15, z1 = buf[p] >> 4;
    if (z0 < 9) a[j++] = csub(kEta + kQ - z0);
    if (z1 < 9 && j < kN) a[j++] = csub(kEta + kQ - z1);
  }
  return j;
}

// out[k] = RejBoundedPoly(rho || index) for index = first .. first + count - 1.
void rej_bounded_many(std::span<const uint8_t, 64> rho, uint16_t first, int count, Poly* const* out) {
  constexpr size_t kRate = detail::ShakeX4::kShake256Rate;
  for (int b0 = 0; b0 < count; b0 += 4) {
    const int m = std::min(4, count - b0);
    uint8_t in[4][66];
    const uint8_t* in_p[4];
    for (int k = 0; k < m; ++k) {
      const uint16_t index = static_cast<uint16_t>(first + b0 + k);
      std::memcpy(in[k], rho.data(), 64);
      in[k][64] = static_cast<uint8_t>(index);
      in[k][65] = static_cast<uint8_t>(index >> 8);
      in_p[k] = in[k];
    }
    detail::ShakeX4 h(kRate, m);
    h.absorb_once(in_p, 66);
    // One block (272 nibbles, about 153 of them accepted) is as good as never enough, so the
    // streams go on one block at a time below.
    uint8_t buf[4][kRate];
    uint8_t* buf_p[4] = {buf[0], buf[1], buf[2], buf[3]};
    h.squeeze_blocks(buf_p, 1);
    int n[4] = {0, 0, 0, 0};
    bool done = true;
    for (int k = 0; k < m; ++k) {
      n[k] = rej_eta_values(out[b0 + k]->data(), 0, buf[k], kRate);
      done &= n[k] == kN;
    }
    while (!done) {
      h.squeeze_blocks(buf_p, 1);
      done = true;
      for (int k = 0; k < m; ++k) {
        n[k] = rej_eta_values(out[b0 + k]->data(), n[k], buf[k], kRate);
        done &= n[k] == kN;
      }
    }
    secure_wipe(in, sizeof in);
    secure_wipe(buf, sizeof buf);
  }
}

// ExpandMask: y[r] from the first 640 bytes of H(rho || kappa + r), four streams at a time.
void expand_mask(std::span<const uint8_t, 64> rho, uint16_t kappa, VecL& y) {
  constexpr size_t kRate = detail::ShakeX4::kShake256Rate;
  constexpr size_t kBlocks = (kZBytes + kRate - 1) / kRate;
  uint8_t in[4][66];
  uint8_t buf[4][kBlocks * kRate];
  for (int r0 = 0; r0 < kL; r0 += 4) {
    const int m = std::min(4, kL - r0);
    const uint8_t* in_p[4];
    uint8_t* buf_p[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (int k = 0; k < m; ++k) {
      const uint16_t n = static_cast<uint16_t>(kappa + r0 + k);
      std::memcpy(in[k], rho.data(), 64);
      in[k][64] = static_cast<uint8_t>(n);
      in[k][65] = static_cast<uint8_t>(n >> 8);
      in_p[k] = in[k];
    }
    detail::ShakeX4 h(kRate, m);
    h.absorb_once(in_p, 66);
    h.squeeze_blocks(buf_p, kBlocks);
    for (int k = 0; k < m; ++k) unpack_signed(buf[k], kGamma1, 20, y[r0 + k]);
  }
  secure_wipe(in, sizeof in);
  secure_wipe(buf, sizeof buf);
}

// 0xFF when a == b, else 0, without a branch.
inline uint8_t eq_mask(uint8_t a, uint8_t b) {
  const uint32_t x = static_cast<uint32_t>(a ^ b);
  return static_cast<uint8_t>((x - 1) >> 8);
}

// SampleInBall; positions are written by scanning the whole polynomial, so no index is secret.
// The scans work on bytes (0, 1 for +1, 2 for -1) so that they vectorise.
Poly sample_in_ball(std::span<const uint8_t> c_tilde) {
  Shake256 h;
  h.absorb(c_tilde);
  uint8_t buf[Shake256::kRate];
  h.squeeze(buf);
  size_t pos = 8;
  uint64_t signs = 0;
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | buf[i];
  alignas(32) uint8_t v[kN] = {};
  for (uint32_t i = kN - kTau; i < kN; ++i) {
    uint8_t jb;
    do {
      if (pos == sizeof buf) {
        h.squeeze(buf);
        pos = 0;
      }
      jb = buf[pos++];
    } while (jb > i);
    const uint8_t sign_val = static_cast<uint8_t>(1 + (signs & 1));
    signs >>= 1;
    const uint8_t ib = static_cast<uint8_t>(i);
    uint8_t vj = 0;
    for (uint32_t p = 0; p < kN; ++p) vj |= v[p] & eq_mask(static_cast<uint8_t>(p), jb);
    for (uint32_t p = 0; p < kN; ++p) {
      const uint8_t mi = eq_mask(static_cast<uint8_t>(p), ib), mj = eq_mask(static_cast<uint8_t>(p), jb);
      const uint8_t x = static_cast<uint8_t>((v[p] & ~mi) | (vj & mi));
      v[p] = static_cast<uint8_t>((x & ~mj) | (sign_val & mj));
    }
  }
  Poly c;
  for (int p = 0; p < kN; ++p) c[p] = (v[p] & 1u) + ((v[p] >> 1) & 1u) * (kQ - 1);
  secure_wipe(v, sizeof v);
  return c;
}

void w1_encode(const VecK& w1, uint8_t* out) {
  for (int i = 0; i < kK; ++i) pack_bits(w1[i].data(), 4, out + i * kW1Bytes);
}

// mu = H(tr || 0 || len(ctx) || ctx || M, 64)
void message_rep(std::span<const uint8_t, 64> tr, std::span<const uint8_t> ctx, std::span<const uint8_t> msg,
                 uint8_t mu[64]) {
  Shake256 h;
  h.absorb(tr);
  const uint8_t pre[2] = {0, static_cast<uint8_t>(ctx.size())};
  h.absorb(pre);
  h.absorb(ctx);
  h.absorb(msg);
  h.squeeze(std::span<uint8_t>(mu, 64));
}

// Scratch of one signature, on the heap and wiped as a whole.
struct SignState {
  Matrix a;
  std::array<NPoly, kL> s1_hat, y_hat;
  std::array<NPoly, kK> s2_hat, t0_hat;
  NPoly c_hat, tmp;
  VecL s1, y, z;
  VecK s2, t0, w, w1, ct0, r;
  Poly c, cs;
  uint8_t k[32], tr[64], mu[64], rho2[64];
  uint8_t c_tilde[kCTildeSize];
  uint8_t w1_bytes[kK * kW1Bytes];
};

}  // namespace

KeyPair keygen(std::span<const uint8_t, kSeedSize> seed) {
  struct State {
    uint8_t expanded[128];
    Matrix a;
    std::array<NPoly, kL> s1_hat;
    NPoly tmp;
    VecL s1;
    VecK s2, t, t1, t0;
  };
  auto st = std::make_unique<State>();
  const Kernels& kn = kernels();
  Shake256 h;
  h.absorb(seed);
  const uint8_t kl[2] = {kK, kL};
  h.absorb(kl);
  h.squeeze(st->expanded);
  std::span<const uint8_t, 32> rho(st->expanded, 32);
  std::span<const uint8_t, 64> rho1(st->expanded + 32, 64);
  const uint8_t* key = st->expanded + 96;

  expand_a(rho, st->a);
  Poly* s12[kL + kK];
  for (int r = 0; r < kL; ++r) s12[r] = &st->s1[r];
  for (int r = 0; r < kK; ++r) s12[kL + r] = &st->s2[r];
  rej_bounded_many(rho1, 0, kL + kK, s12);
  for (int j = 0; j < kL; ++j) ntt_of(kn, st->s1[j], st->s1_hat[j]);
  const int32_t* sp[kL];
  for (int j = 0; j < kL; ++j) sp[j] = st->s1_hat[j].c;
  for (int i = 0; i < kK; ++i) {
    const int32_t* ap[kL];
    for (int j = 0; j < kL; ++j) ap[j] = st->a[i][j].c;
    mul_inv(kn, ap, sp, kL, st->tmp, st->t[i]);
    for (int n = 0; n < kN; ++n) {
      st->t[i][n] = addmod(st->t[i][n], st->s2[i][n]);
      power2round(st->t[i][n], st->t1[i][n], st->t0[i][n]);
    }
  }

  KeyPair kp;
  kp.public_key.resize(kPublicKeySize);
  pk_encode(rho, st->t1, kp.public_key.data());
  kp.secret_key = SecretBytes(kSecretKeySize);
  uint8_t* sk = kp.secret_key.data();
  std::memcpy(sk, rho.data(), 32);
  std::memcpy(sk + 32, key, 32);
  shake256(kp.public_key, std::span<uint8_t>(sk + 64, 64));
  for (int i = 0; i < kL; ++i) pack_signed(st->s1[i], kEta, 4, sk + kSkS1 + i * kEtaBytes);
  for (int i = 0; i < kK; ++i) pack_signed(st->s2[i], kEta, 4, sk + kSkS2 + i * kEtaBytes);
  for (int i = 0; i < kK; ++i) pack_signed(st->t0[i], 1u << (kD - 1), 13, sk + kSkT0 + i * kT0Bytes);
  secure_wipe(st.get(), sizeof(State));
  return kp;
}

KeyPair keygen() {
  std::array<uint8_t, kSeedSize> seed;
  random_bytes(seed);
  KeyPair kp = keygen(seed);
  secure_wipe(std::span(seed));
  return kp;
}

Result<std::vector<uint8_t>> sign_with_randomness(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                  std::span<const uint8_t> ctx,
                                                  std::span<const uint8_t, kRandomSize> rnd) {
  if (sk.size() != kSecretKeySize)
    return fail(ErrorKind::InvalidInput, "ML-DSA-65 secret key is " + std::to_string(sk.size()) +
                                             " bytes, not " + std::to_string(kSecretKeySize));
  if (ctx.size() > kMaxContextSize)
    return fail(ErrorKind::InvalidInput,
                "ML-DSA-65 context is " + std::to_string(ctx.size()) + " bytes, more than 255");

  auto st = std::make_unique<SignState>();
  struct Wiper {
    SignState* s;
    ~Wiper() { secure_wipe(s, sizeof(SignState)); }
  } wiper{st.get()};
  const Kernels& kn = kernels();

  std::span<const uint8_t, 32> rho(sk.data(), 32);
  std::memcpy(st->k, sk.data() + 32, 32);
  std::memcpy(st->tr, sk.data() + 64, 64);
  for (int i = 0; i < kL; ++i) unpack_signed(sk.data() + kSkS1 + i * kEtaBytes, kEta, 4, st->s1[i]);
  for (int i = 0; i < kK; ++i) unpack_signed(sk.data() + kSkS2 + i * kEtaBytes, kEta, 4, st->s2[i]);
  for (int i = 0; i < kK; ++i) unpack_signed(sk.data() + kSkT0 + i * kT0Bytes, 1u << (kD - 1), 13, st->t0[i]);
  for (int j = 0; j < kL; ++j) ntt_of(kn, st->s1[j], st->s1_hat[j]);
  for (int i = 0; i < kK; ++i) ntt_of(kn, st->s2[i], st->s2_hat[i]);
  for (int i = 0; i < kK; ++i) ntt_of(kn, st->t0[i], st->t0_hat[i]);
  expand_a(rho, st->a);

  message_rep(std::span<const uint8_t, 64>(st->tr, 64), ctx, msg, st->mu);
  {
    Shake256 h;
    h.absorb(std::span<const uint8_t>(st->k, 32));
    h.absorb(rnd);
    h.absorb(std::span<const uint8_t>(st->mu, 64));
    h.squeeze(st->rho2);
  }

  const int32_t* yp[kL];
  for (int j = 0; j < kL; ++j) yp[j] = st->y_hat[j].c;
  const int32_t* cp[1] = {st->c_hat.c};

  for (int round = 0; round < kMaxSignRounds; ++round) {
    const uint16_t kappa = static_cast<uint16_t>(round * kL);
    expand_mask(std::span<const uint8_t, 64>(st->rho2, 64), kappa, st->y);
    // w = A y
    for (int j = 0; j < kL; ++j) ntt_of(kn, st->y[j], st->y_hat[j]);
    for (int i = 0; i < kK; ++i) {
      const int32_t* ap[kL];
      for (int j = 0; j < kL; ++j) ap[j] = st->a[i][j].c;
      mul_inv(kn, ap, yp, kL, st->tmp, st->w[i]);
      for (int n = 0; n < kN; ++n) st->w1[i][n] = high_bits(st->w[i][n]);
    }
    w1_encode(st->w1, st->w1_bytes);
    {
      Shake256 h;
      h.absorb(std::span<const uint8_t>(st->mu, 64));
      h.absorb(std::span<const uint8_t>(st->w1_bytes, sizeof st->w1_bytes));
      h.squeeze(st->c_tilde);
    }
    st->c = sample_in_ball(st->c_tilde);
    ntt_of(kn, st->c, st->c_hat);

    // z = y + c s1, with its norm
    uint32_t z_max = 0;
    for (int j = 0; j < kL; ++j) {
      const int32_t* sp[1] = {st->s1_hat[j].c};
      mul_inv(kn, cp, sp, 1, st->tmp, st->cs);
      for (int n = 0; n < kN; ++n) {
        st->z[j][n] = addmod(st->y[j][n], st->cs[n]);
        const uint32_t a = abs_centred(st->z[j][n]);
        z_max |= (kGamma1 - kBeta - 1 - a) >> 31;
      }
    }
    // r = w - c s2, with the norm of its low bits
    uint32_t r0_bad = 0;
    for (int i = 0; i < kK; ++i) {
      const int32_t* sp[1] = {st->s2_hat[i].c};
      mul_inv(kn, cp, sp, 1, st->tmp, st->cs);
      for (int n = 0; n < kN; ++n) {
        st->r[i][n] = submod(st->w[i][n], st->cs[n]);
        uint32_t r1;
        int32_t r0;
        decompose(st->r[i][n], r1, r0);
        const int32_t s = r0 >> 31;
        const uint32_t a = static_cast<uint32_t>((r0 ^ s) - s);
        r0_bad |= (kGamma2 - kBeta - 1 - a) >> 31;
      }
    }
    if (z_max | r0_bad) continue;

    // hint from c t0
    uint32_t ct0_bad = 0, hints = 0;
    for (int i = 0; i < kK; ++i) {
      const int32_t* tp[1] = {st->t0_hat[i].c};
      mul_inv(kn, cp, tp, 1, st->tmp, st->ct0[i]);
      for (int n = 0; n < kN; ++n) {
        ct0_bad |= (kGamma2 - 1 - abs_centred(st->ct0[i][n])) >> 31;
        const uint32_t a = high_bits(st->r[i][n]);
        const uint32_t b = high_bits(addmod(st->r[i][n], st->ct0[i][n]));
        const uint32_t hbit = ((a ^ b) | (0u - (a ^ b))) >> 31;  // 1 when they differ
        st->w1[i][n] = hbit;  // w1 now holds the hint
        hints += hbit;
      }
    }
    if (ct0_bad || hints > static_cast<uint32_t>(kOmega)) continue;

    std::vector<uint8_t> sig(kSignatureSize, 0);
    std::memcpy(sig.data(), st->c_tilde, kCTildeSize);
    for (int j = 0; j < kL; ++j) pack_signed(st->z[j], kGamma1, 20, sig.data() + kSigZ + j * kZBytes);
    // HintBitPack: the positions of the ones, then the running count per polynomial. The
    // hint becomes public with the signature.
    uint8_t* hp = sig.data() + kSigH;
    int index = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (st->w1[i][n]) hp[index++] = static_cast<uint8_t>(n);
      hp[kOmega + i] = static_cast<uint8_t>(index);
    }
    return sig;
  }
  return fail(ErrorKind::InvalidData, "ML-DSA-65 signing found no valid signature (malformed secret key?)");
}

Result<std::vector<uint8_t>> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                  std::span<const uint8_t> ctx) {
  std::array<uint8_t, kRandomSize> rnd;
  random_bytes(rnd);
  auto r = sign_with_randomness(sk, msg, ctx, rnd);
  secure_wipe(std::span(rnd));
  return r;
}
Result<std::vector<uint8_t>> sign(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                  std::string_view ctx) {
  return sign(sk, msg, bytes_of(ctx));
}

Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                std::span<const uint8_t> ctx) {
  const std::array<uint8_t, kRandomSize> zeros{};
  return sign_with_randomness(sk, msg, ctx, zeros);
}
Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                std::string_view ctx) {
  return sign_deterministic(sk, msg, bytes_of(ctx));
}

bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
            std::span<const uint8_t> sig) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize || ctx.size() > kMaxContextSize)
    return false;

  struct State {
    Matrix a;
    std::array<NPoly, kL> z_hat;
    std::array<NPoly, kK> t_hat;
    NPoly c_hat, neg_t, tmp;
    VecL z;
    VecK t1, h;
    Poly c, w;
  };
  auto st = std::make_unique<State>();
  const Kernels& kn = kernels();

  // sigDecode, with the strict hint encoding (sorted positions, bounded counts, zero padding)
  const uint8_t* hp = sig.data() + kSigH;
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    st->h[i].fill(0);
    const int end = hp[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    for (; index < end; ++index) {
      if (index > first && hp[index - 1] >= hp[index]) return false;
      st->h[i][hp[index]] = 1;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (hp[i] != 0) return false;
  for (int j = 0; j < kL; ++j) {
    unpack_signed(sig.data() + kSigZ + j * kZBytes, kGamma1, 20, st->z[j]);
    for (uint32_t c : st->z[j])
      if (abs_centred(c) >= kGamma1 - kBeta) return false;
  }

  std::span<const uint8_t, 32> rho(pk.data(), 32);
  for (int i = 0; i < kK; ++i) unpack_bits(pk.data() + 32 + i * kT1Bytes, 10, st->t1[i].data());
  expand_a(rho, st->a);

  uint8_t tr[64], mu[64];
  shake256(pk, tr);
  message_rep(std::span<const uint8_t, 64>(tr, 64), ctx, msg, mu);

  st->c = sample_in_ball(sig.first(kCTildeSize));
  ntt_of(kn, st->c, st->c_hat);
  for (int j = 0; j < kL; ++j) ntt_of(kn, st->z[j], st->z_hat[j]);
  uint8_t w1_bytes[kK * kW1Bytes];
  for (int i = 0; i < kK; ++i) {
    // A z - c t1 2^d, as one sum with the term c * (-t1 2^d)
    for (int n = 0; n < kN; ++n) st->neg_t.c[n] = -static_cast<int32_t>(st->t1[i][n] << kD);
    kn.ntt(st->neg_t.c);
    const int32_t* ap[kL + 1];
    const int32_t* bp[kL + 1];
    for (int j = 0; j < kL; ++j) ap[j] = st->a[i][j].c, bp[j] = st->z_hat[j].c;
    ap[kL] = st->c_hat.c;
    bp[kL] = st->neg_t.c;
    mul_inv(kn, ap, bp, kL + 1, st->tmp, st->w);
    Poly w1;
    for (int n = 0; n < kN; ++n) w1[n] = use_hint(st->h[i][n], st->w[n]);
    pack_bits(w1.data(), 4, w1_bytes + i * kW1Bytes);
  }
  uint8_t c_tilde[kCTildeSize];
  Shake256 h;
  h.absorb(mu);
  h.absorb(w1_bytes);
  h.squeeze(c_tilde);
  return ct_equal(c_tilde, sig.first(kCTildeSize));
}

bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::string_view ctx,
            std::span<const uint8_t> sig) {
  return verify(pk, msg, bytes_of(ctx), sig);
}

}  // namespace vorna::crypto::mldsa65
