// ML-KEM-768 (FIPS 203). The step functions exposed for tests keep coefficients in [0, q) as
// uint16_t; K-PKE itself works on signed 16-bit values with Montgomery and Barrett reductions
// (mlkem768_kernels.hpp), so that no secret value reaches a division or a branch.
#include "vorna/crypto/mlkem768.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "mlkem768_internal.hpp"
#include "mlkem768_kernels.hpp"
#include "pq_simd.hpp"
#include "vorna/crypto/keccak.hpp"

namespace vorna::crypto::mlkem768 {
namespace {

// Wipes a local when it goes out of scope.
template <class T>
struct WipeOnExit {
  // The guard keeps a reference, so the object has to be declared before it; destruction in
  // reverse order then wipes it while it still exists, on early returns too. Only the sizeof(T)
  // bytes of the object itself are cleared, so T must hold its data inline and not through a
  // pointer.
  T& v;
  ~WipeOnExit() { secure_wipe(&v, sizeof(T)); }
};

}  // namespace

namespace detail {
namespace {

constexpr uint64_t kBarrettShift = 36;
// The floor of 2^36 / 3329 is 20642678 with remainder 1674. For any 32-bit x the estimate x *
// kBarrettMul / 2^36 therefore falls short of x / q by less than 0.04, so its integer part is the
// true quotient or one less, and one correction step is enough. The product stays below 2^57 and
// fits uint64_t.
constexpr uint64_t kBarrettMul = (uint64_t{1} << kBarrettShift) / kQ;

static_assert(tables::pow_mod(2, 32) == kMontR2);
// The inverse transform needs 1/128, which Fermat's theorem gives as 128^(q-2). The extra factor
// R^2 = 2^32 loses one R in the fqmul that applies the constant, so one R remains in the kernel's
// output.
static_assert(tables::pow_mod(2, 32) * tables::pow_mod(128, kQ - 2) % kQ == kInvNttF);
static_assert(static_cast<uint16_t>(kQ16 * kQinv16) == 1);

// v - q when v >= q, for v < 2q.
inline uint16_t csub_q(uint32_t v) {
  int32_t t = static_cast<int32_t>(v) - static_cast<int32_t>(kQ);
  // The arithmetic shift gives all ones when v < q and zero otherwise, so q is added back without
  // a branch.
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(t);
}

// Exact floor(x / q) for any 32-bit x without a division instruction. For x = 3329 the estimate is
// 0, r = 3329 and ge = 1, so the result is 1.
inline uint32_t div_q_inline(uint32_t x) {
  uint32_t est = static_cast<uint32_t>((uint64_t{x} * kBarrettMul) >> kBarrettShift);
  uint32_t r = x - est * kQ;  // in [0, 2q)
  // est + 1 when r >= q
  uint32_t ge = static_cast<uint32_t>((static_cast<int32_t>(r) - static_cast<int32_t>(kQ)) >> 31) + 1;
  return est + ge;
}

inline uint16_t reduce_inline(uint32_t x) {
  uint32_t est = static_cast<uint32_t>((uint64_t{x} * kBarrettMul) >> kBarrettShift);
  return csub_q(x - est * kQ);
}

inline uint16_t compress_inline(int d, uint32_t x) {
  // Adding (q - 1) / 2 = 1664 before the division rounds to nearest, and the mask wraps 2^d back
  // to 0. With d = 1, x = 832 gives 3328 / q = 0, x = 833 gives 3330 / q = 1, and x = 2497 gives
  // 6658 / q = 2, which the mask turns into 0. x must be in [0, q).
  return static_cast<uint16_t>(div_q_inline((x << d) + (kQ - 1) / 2) & ((1u << d) - 1));
}
inline uint16_t decompress_inline(int d, uint32_t y) {
  // Rounds y * q / 2^d to nearest by adding half the divisor, so d must be at least 1. With d = 1,
  // y = 1 gives 3330 >> 1 = 1665.
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// ---- signed 16-bit arithmetic ----

// a * 2^-16 mod q for |a| < q * 2^15; the result is below q in absolute value.
inline int16_t mont_reduce(int32_t a) {
  // t is chosen so that t * q has the same low 16 bits as a. The difference is then a multiple of
  // 2^16 and the shift is exact. For a = 1, t is -3327, the difference is 11075584 and the result
  // is 169, which is 2^-16 mod q.
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kQinv16);
  return static_cast<int16_t>((a - int32_t{t} * kQ16) >> 16);
}
// One factor below q in absolute value is enough to meet the bound of mont_reduce, whatever 16-bit
// value the other has. If one factor carries R, as the zetas do, the product keeps the domain of
// the other.
inline int16_t fqmul(int16_t a, int16_t b) { return mont_reduce(int32_t{a} * b); }
// A representative in [-(q-1)/2, (q-1)/2] of any 16-bit value.
inline int16_t barrett(int16_t a) {
  // Adding 2^25, half of the divisor 2^26, makes t the nearest integer to a / q instead of the
  // floor, which centres the remainder around zero. For a = 3000, t = 1 and the result is -329.
  const int32_t t = (kBarrettV * a + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * kQ16);
}
// The representative in [0, q) of any 16-bit value.
inline uint16_t canon(int16_t a) {
  const int16_t r = barrett(a);
  // The sign mask adds q only to a negative representative: -329 becomes 3000.
  return static_cast<uint16_t>(r + ((r >> 15) & kQ16));
}

}  // namespace

// ---- portable kernels ----

void ntt_portable(int16_t* f) {
  // Entry 0 of the table is skipped. The seven layers use 1 + 2 + ... + 64 = 127 zetas, one per
  // block, so k must advance in exactly this loop order. Stopping at len = 2 leaves 128 residues
  // of two coefficients each, which is why the basemul functions work on pairs.
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetasMont[k++];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = fqmul(zeta, f[j + len]);
        // The upper output is written first because it still needs the old f[j].
        f[j + len] = static_cast<int16_t>(f[j] - t);
        f[j] = static_cast<int16_t>(f[j] + t);
      }
    }
  }
  // Each layer adds less than q to the bound. Inputs below q therefore stay below 8q = 26632
  // through all seven layers, which fits int16_t, and a single reduction at the end is enough.
  for (int i = 0; i < kN; ++i) f[i] = barrett(f[i]);
}

void inv_ntt_portable(int16_t* f) {
  // The zetas are walked backwards from the last one that ntt used. Taking the difference below as
  // upper minus lower supplies the minus sign of the inverse roots, so no separate table of
  // inverses is needed.
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    // Sums double per layer: reduce them after the third and the sixth.
    const bool reduce_sums = len == 8 || len == 64;
    for (int start = 0; start < kN; start += 2 * len) {
      const int16_t zeta = kZetasMont[k--];
      for (int j = start; j < start + len; ++j) {
        const int16_t t = f[j];
        // From inputs below q, three layers of sums reach at most 8q = 26632. A fourth doubling
        // could exceed 32767, so the layers chosen by reduce_sums must not be moved later.
        const int16_t sum = static_cast<int16_t>(t + f[j + len]);
        f[j] = reduce_sums ? barrett(sum) : sum;
        f[j + len] = fqmul(zeta, static_cast<int16_t>(f[j + len] - t));
      }
    }
  }
  // This both scales by 1/128 and brings the last layer's unreduced sums back below q in absolute
  // value.
  for (int i = 0; i < kN; ++i) f[i] = fqmul(f[i], kInvNttF);
}

void basemul_prepare_portable(const int16_t* b, int16_t* bg) {
  // Moves the gamma multiplication of the pair product modulo X^2 - gamma out of the accumulation.
  // A vector that meets several matrix rows pays for it once. b must already be in the NTT domain;
  // the R in the gamma table cancels, so bg has the same scaling as b.
  for (int i = 0; i < 128; ++i) {
    bg[2 * i] = b[2 * i];
    bg[2 * i + 1] = fqmul(b[2 * i + 1], kGammasMont[i]);
  }
}

void basemul_acc_portable(int16_t* out, const int16_t* const* a, const int16_t* const* b,
                          const int16_t* const* bg, int n) {
  for (int i = 0; i < kN; i += 2) {
    // Sums stay in 32 bits and are reduced once per output coefficient. With three terms and all
    // values below q, the sum is at most 6 * q^2, about 66.5 million, under the limit q * 2^15,
    // about 109 million. Five terms of such size could pass the limit. The outputs carry a factor
    // R^-1 that the caller has to cancel.
    int32_t c0 = 0, c1 = 0;
    for (int j = 0; j < n; ++j) {
      c0 += int32_t{a[j][i]} * bg[j][i] + int32_t{a[j][i + 1]} * bg[j][i + 1];
      c1 += int32_t{a[j][i]} * b[j][i + 1] + int32_t{a[j][i + 1]} * b[j][i];
    }
    out[i] = mont_reduce(c0);
    out[i + 1] = mont_reduce(c1);
  }
}

namespace {

struct Kernels {
  void (*ntt)(int16_t*);
  void (*inv_ntt)(int16_t*);
  void (*prepare)(const int16_t*, int16_t*);
  void (*acc)(int16_t*, const int16_t* const*, const int16_t* const*, const int16_t* const*, int);
};
// The initialisers are positional, and ntt and inv_ntt have the same type, so swapping them would
// still compile.
constexpr Kernels kPortable{ntt_portable, inv_ntt_portable, basemul_prepare_portable, basemul_acc_portable};
constexpr Kernels kAvx2{ntt_avx2, inv_ntt_avx2, basemul_prepare_avx2, basemul_acc_avx2};
// The choice is made on each call. The AVX2 entries may run only when use_avx2() is true; off x86
// they are stubs that abort.
const Kernels& kernels() { return use_avx2() ? kAvx2 : kPortable; }

WPoly to_work(const Poly& p) {
  WPoly w;
  for (int i = 0; i < kN; ++i) w.c[i] = static_cast<int16_t>(p[i]);
  return w;
}
Poly to_canon(const WPoly& w) {
  Poly p;
  for (int i = 0; i < kN; ++i) p[i] = canon(w.c[i]);
  return p;
}

// ---- sampling ----

// Appends the 12-bit values below q of buf (len a multiple of 3) to a[n..256); the new count.
inline int rej_uniform(int16_t* a, int n, const uint8_t* buf, size_t len) {
  // Both 12-bit candidates are stored at a[n] first and n advances only if the value is below q,
  // so a rejected one is overwritten by the next. The bytes 01 0D 00 give d1 = 3329, rejected, and
  // d2 = 0, kept.
  for (size_t p = 0; p + 3 <= len && n < kN; p += 3) {
    const uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
    const uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
    a[n] = static_cast<int16_t>(d1);
    n += d1 < kQ;
    // d1 may have filled the last slot, and without this check d2 would be written to a[256].
    if (n < kN) {
      a[n] = static_cast<int16_t>(d2);
      n += d2 < kQ;
    }
  }
  return n;
}

// SampleNTT(rho || x[k] || y[k]) into out[k] for up to four k at once.
void sample_ntt_many(const uint8_t* rho, const uint8_t (*xy)[2], int count, WPoly* const* out) {
  uint8_t in[4][34];
  const uint8_t* in_p[4];
  for (int k = 0; k < count; ++k) {
    std::memcpy(in[k], rho, 32);
    in[k][32] = xy[k][0];
    in[k][33] = xy[k][1];
    in_p[k] = in[k];
  }
  // count must be 1 to 4, the number of lanes the local arrays hold. The same count governs the
  // absorb and every later squeeze.
  ShakeX4 xof(ShakeX4::kShake128Rate, count);
  xof.absorb_once(in_p, 34);
  // 256 values need at least 384 bytes: two blocks never suffice, so every stream takes the
  // one-block-at-a-time path below at least once (no permutation is wasted).
  constexpr size_t kFirstBlocks = 2, kFirst = kFirstBlocks * ShakeX4::kShake128Rate;
  // Two blocks are 336 bytes and 384 are needed. The rate of 168 is also a multiple of 3, so no
  // candidate straddles two blocks and buf can be overwritten by each squeeze without carrying
  // bytes over.
  static_assert(kFirst < kN * 3 / 2);
  uint8_t buf[4][kFirst];
  uint8_t* buf_p[4] = {buf[0], buf[1], buf[2], buf[3]};
  xof.squeeze_blocks(buf_p, kFirstBlocks);
  int n[4] = {0, 0, 0, 0};
  bool done = true;
  for (int k = 0; k < count; ++k) {
    n[k] = rej_uniform(out[k]->c, 0, buf[k], kFirst);
    done &= n[k] == kN;
  }
  while (!done) {
    xof.squeeze_blocks(buf_p, 1);
    done = true;
    for (int k = 0; k < count; ++k) {
      // A stream that is already full returns at once with n still 256, so its extra output is
      // dropped while the others catch up.
      n[k] = rej_uniform(out[k]->c, n[k], buf[k], ShakeX4::kShake128Rate);
      done &= n[k] == kN;
    }
  }
}

// The matrix A-hat (a[i][j] = SampleNTT(rho || j || i)) or its transpose.
void sample_matrix(const uint8_t* rho, bool transposed, WPoly (&a)[kK][kK]) {
  uint8_t xy[kK * kK][2];
  WPoly* out[kK * kK];
  for (int e = 0; e < kK * kK; ++e) {
    const int i = e / kK, j = e % kK;
    // Transposing swaps only the two seed bytes; the polynomial still lands in a[i][j]. Key
    // generation and encryption must use opposite settings, or decryption would not cancel the
    // matrix term.
    xy[e][0] = static_cast<uint8_t>(transposed ? i : j);
    xy[e][1] = static_cast<uint8_t>(transposed ? j : i);
    out[e] = &a[i][j];
  }
  // The nine entries go out in batches of 4, 4 and 1.
  for (int e = 0; e < kK * kK; e += 4) sample_ntt_many(rho, xy + e, std::min(4, kK * kK - e), out + e);
}

inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// SamplePolyCBD with eta = 2 over 128 bytes, as small signed values.
void cbd2(int16_t* f, const uint8_t* b) {
  for (int i = 0; i < 32; ++i) {
    const uint32_t t = load_le32(b + 4 * i);
    // Adds neighbouring bits in parallel, so each 2-bit field of d holds a count from 0 to 2. A
    // coefficient is the difference of two adjacent fields, in [-2, 2]. The low nibble 0111
    // becomes 0110, giving x = 2, y = 1 and the coefficient 1.
    const uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      const int16_t x = static_cast<int16_t>((d >> (4 * k)) & 3), y = static_cast<int16_t>((d >> (4 * k + 2)) & 3);
      f[8 * i + k] = static_cast<int16_t>(x - y);
    }
  }
}

// out[k] = SamplePolyCBD(PRF(seed, first_nonce + k)) for k < count.
void sample_cbd_many(const uint8_t* seed, uint8_t first_nonce, int count, WPoly* const* out) {
  for (int base = 0; base < count; base += 4) {
    const int m = std::min(4, count - base);
    uint8_t in[4][33];
    const uint8_t* in_p[4];
    for (int k = 0; k < m; ++k) {
      std::memcpy(in[k], seed, 32);
      // Including base keeps the nonces consecutive across batches: seven polynomials run as 4 and
      // 3 with nonces 0 to 6. Reusing a nonce under one seed would repeat the same noise.
      in[k][32] = static_cast<uint8_t>(first_nonce + base + k);
      in_p[k] = in[k];
    }
    uint8_t buf[4][ShakeX4::kShake256Rate];
    uint8_t* buf_p[4] = {buf[0], buf[1], buf[2], buf[3]};
    {
      ShakeX4 prf(ShakeX4::kShake256Rate, m);
      prf.absorb_once(in_p, 33);
      // One SHAKE256 block is 136 bytes, which covers the 128 that cbd2 reads.
      prf.squeeze_blocks(buf_p, 1);
    }
    for (int k = 0; k < m; ++k) cbd2(out[base + k]->c, buf[k]);
    // The seed copies and the PRF output determine the secret noise, so both are cleared after
    // every batch.
    secure_wipe(in, sizeof in);
    secure_wipe(buf, sizeof buf);
  }
}

}  // namespace

uint32_t div_q(uint32_t x) { return div_q_inline(x); }

uint16_t reduce(uint32_t x) { return reduce_inline(x); }

Poly add(const Poly& a, const Poly& b) {
  Poly r;
  // Both inputs must be in [0, q), so that the sum is below 2q as csub_q requires.
  for (int i = 0; i < kN; ++i) r[i] = csub_q(uint32_t{a[i]} + b[i]);
  return r;
}

Poly sub(const Poly& a, const Poly& b) {
  Poly r;
  // Adding q before subtracting keeps the unsigned value between 1 and 2q - 1 for canonical
  // inputs.
  for (int i = 0; i < kN; ++i) r[i] = csub_q(uint32_t{a[i]} + kQ - b[i]);
  return r;
}

void ntt(Poly& f) {
  WPoly w = to_work(f);
  kernels().ntt(w.c);
  f = to_canon(w);
}

void inv_ntt(Poly& f) {
  WPoly w = to_work(f);
  kernels().inv_ntt(w.c);
  // The kernel leaves a factor R for the one that basemul_acc takes away.
  for (auto& c : w.c) c = mont_reduce(c);
  f = to_canon(w);
}

Poly multiply_ntts(const Poly& f, const Poly& g) {
  const Kernels& kn = kernels();
  const WPoly a = to_work(f), b = to_work(g);
  WPoly bg, h;
  kn.prepare(b.c, bg.c);
  const int16_t* ap[1] = {a.c};
  const int16_t* bp[1] = {b.c};
  const int16_t* gp[1] = {bg.c};
  kn.acc(h.c, ap, bp, gp, 1);
  // acc leaves R^-1 and fqmul takes away another R, so multiplying by R^2 restores the plain
  // product.
  for (auto& c : h.c) c = fqmul(c, kMontR2);
  return to_canon(h);
}

Poly sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Shake128 xof;
  xof.absorb(rho);
  // The column index is absorbed before the row index, the order sample_matrix uses for the matrix
  // that is not transposed.
  const uint8_t ji[2] = {j, i};
  xof.absorb(ji);
  WPoly a;
  int n = 0;
  uint8_t buf[Shake128::kRate];
  while (n < kN) {
    xof.squeeze(buf);
    n = rej_uniform(a.c, n, buf, sizeof buf);
  }
  Poly p;
  // Accepted samples are already in [0, q), so a cast replaces canon.
  for (int k = 0; k < kN; ++k) p[k] = static_cast<uint16_t>(a.c[k]);
  return p;
}

Poly sample_cbd_prf(std::span<const uint8_t, 32> seed, uint8_t nonce) {
  uint8_t b[128];
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span<const uint8_t>(&nonce, 1));
  prf.squeeze(b);
  WPoly w;
  cbd2(w.c, b);
  secure_wipe(b, sizeof b);
  // The signed samples move to [0, q), so -1 becomes 3328.
  Poly f = to_canon(w);
  secure_wipe(&w, sizeof w);
  return f;
}

uint16_t compress(int d, uint16_t x) { return compress_inline(d, x); }

uint16_t decompress(int d, uint16_t y) { return decompress_inline(d, y); }

void byte_encode(int d, const Poly& f, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t k = 0;
  for (int i = 0; i < kN; ++i) {
    // Each f[i] must be below 2^d, or its high bits would mix into the next coefficient. At most 7
    // bits are pending here, so acc holds no more than 19 bits for d = 12. The total of 256 * d
    // bits is a whole number of bytes, so nothing is left over and out receives 32 * d bytes.
    acc |= uint32_t{f[i]} << bits;
    bits += d;
    while (bits >= 8) {
      out[k++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly byte_decode(int d, std::span<const uint8_t> in) {
  Poly f;
  uint32_t acc = 0;
  int bits = 0;
  size_t k = 0;
  const uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t{in[k++]} << bits;
      bits += 8;
    }
    const uint32_t v = acc & mask;
    // Only 12-bit fields can hold values of q or more. One subtraction is enough because 4095 is
    // below 2q: 4095 becomes 766.
    f[i] = d == 12 ? csub_q(v) : static_cast<uint16_t>(v);
    acc >>= d;
    bits -= d;
  }
  return f;
}

bool coefficients_reduced(std::span<const uint8_t> encoded) {
  uint32_t bad = 0;
  for (size_t p = 0; p + 3 <= encoded.size(); p += 3) {
    const uint32_t d1 = encoded[p] | ((encoded[p + 1] & 0x0Fu) << 8);
    const uint32_t d2 = (encoded[p + 1] >> 4) | (uint32_t{encoded[p + 2]} << 4);
    // The unsigned subtraction wraps for a value of q or more and sets the top bit: 3328 - 3329 is
    // 0xFFFFFFFF, while 3328 - 3328 is 0. The faults are collected with OR, so the loop reads the
    // whole input whatever it finds.
    bad |= ((kQ - 1 - d1) | (kQ - 1 - d2)) >> 31;
  }
  return bad == 0;
}

namespace {

// ByteEncode_12 of canonical values, two per three bytes.
void encode12(const uint16_t* v, uint8_t* out) {
  for (int i = 0; i < kN; i += 2) {
    const uint32_t a = v[i], b = v[i + 1];
    out[0] = static_cast<uint8_t>(a);
    out[1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[2] = static_cast<uint8_t>(b >> 4);
    out += 3;
  }
}
// ByteDecode_12, each value reduced mod q.
void decode12(const uint8_t* in, int16_t* f) {
  for (int i = 0; i < kN; i += 2) {
    const uint32_t a = in[0] | ((in[1] & 0x0Fu) << 8), b = (in[1] >> 4) | (uint32_t{in[2]} << 4);
    // Reducing here keeps the values below q, as the accumulation bound of acc assumes.
    f[i] = static_cast<int16_t>(csub_q(a));
    f[i + 1] = static_cast<int16_t>(csub_q(b));
    in += 3;
  }
}
void encode_canon12(const WPoly& w, uint8_t* out) {
  uint16_t v[kN];
  // Work values may be negative or exceed q, while the encoding needs the unique value in [0, q).
  // The temporary is wiped because the secret vector passes through here too.
  for (int i = 0; i < kN; ++i) v[i] = canon(w.c[i]);
  encode12(v, out);
  secure_wipe(v, sizeof v);
}
// Compress_10 then ByteEncode_10: four values per five bytes.
void compress_encode10(const WPoly& w, uint8_t* out) {
  for (int i = 0; i < kN; i += 4) {
    uint64_t acc = 0;
    // Four 10-bit values fill exactly 40 bits, hence the five bytes written below.
    for (int k = 0; k < 4; ++k) acc |= uint64_t{compress_inline(10, canon(w.c[i + k]))} << (10 * k);
    for (int k = 0; k < 5; ++k) out[k] = static_cast<uint8_t>(acc >> (8 * k));
    out += 5;
  }
}
// Compress_4 then ByteEncode_4: two values per byte.
void compress_encode4(const WPoly& w, uint8_t* out) {
  for (int i = 0; i < kN; i += 2)
    out[i / 2] = static_cast<uint8_t>(compress_inline(4, canon(w.c[i])) |
                                      (compress_inline(4, canon(w.c[i + 1])) << 4));
}
void decode_decompress10(const uint8_t* in, int16_t* f) {
  for (int i = 0; i < kN; i += 4) {
    uint64_t acc = 0;
    for (int k = 0; k < 5; ++k) acc |= uint64_t{in[k]} << (8 * k);
    for (int k = 0; k < 4; ++k)
      f[i + k] = static_cast<int16_t>(decompress_inline(10, static_cast<uint32_t>(acc >> (10 * k)) & 0x3FF));
    in += 5;
  }
}
void decode_decompress4(const uint8_t* in, int16_t* f) {
  for (int i = 0; i < kN; i += 2) {
    f[i] = static_cast<int16_t>(decompress_inline(4, in[i / 2] & 15u));
    f[i + 1] = static_cast<int16_t>(decompress_inline(4, in[i / 2] >> 4));
  }
}

}  // namespace

void kpke_keygen(std::span<const uint8_t, 32> d, std::span<uint8_t> ek, std::span<uint8_t> dk,
                 KeyGenDomain domain) {
  uint8_t in_g[33];
  std::memcpy(in_g, d.data(), 32);
  in_g[32] = kK;
  // The Final domain hashes the parameter byte kK after the seed; the other domain hashes the 32
  // seed bytes alone, so the same d gives different keys in the two.
  auto rs = sha3_512(std::span<const uint8_t>(in_g, domain == KeyGenDomain::Final ? 33 : 32));
  WipeOnExit<decltype(rs)> w_rs{rs};
  secure_wipe(in_g, sizeof in_g);
  const uint8_t* rho = rs.data();
  const uint8_t* sigma = rs.data() + 32;
  const Kernels& kn = kernels();

  struct Scratch {
    WPoly a[kK][kK];
    WPoly s[kK], sg[kK], e[kK], t;
  } st;
  WipeOnExit<Scratch> w_st{st};
  // The position in this list is the nonce: s takes 0 to 2 and e takes 3 to 5. Reordering it would
  // change every generated key.
  WPoly* se[2 * kK] = {&st.s[0], &st.s[1], &st.s[2], &st.e[0], &st.e[1], &st.e[2]};
  sample_cbd_many(sigma, 0, 2 * kK, se);
  for (auto* p : se) kn.ntt(p->c);
  // prepare must follow the transform, since the gammas belong to the NTT-domain pairs. The result
  // serves all three rows below.
  for (int j = 0; j < kK; ++j) kn.prepare(st.s[j].c, st.sg[j].c);
  sample_matrix(rho, false, st.a);

  const int16_t* sp[kK] = {st.s[0].c, st.s[1].c, st.s[2].c};
  const int16_t* gp[kK] = {st.sg[0].c, st.sg[1].c, st.sg[2].c};
  for (int i = 0; i < kK; ++i) {
    const int16_t* ap[kK] = {st.a[i][0].c, st.a[i][1].c, st.a[i][2].c};
    kn.acc(st.t.c, ap, sp, gp, kK);
    // acc returned R^-1 * A s, and the R^2 factor brings it to the plain domain of e before the
    // two are added. The sum stays below 2q in absolute value, which encode_canon12 accepts.
    for (int n = 0; n < kN; ++n) st.t.c[n] = static_cast<int16_t>(fqmul(st.t.c[n], kMontR2) + st.e[i].c[n]);
    encode_canon12(st.t, ek.data() + i * kPolyBytes);
  }
  std::memcpy(ek.data() + kK * kPolyBytes, rho, 32);
  // s is stored in NTT form, so kpke_decrypt uses it without transforming it again.
  for (int i = 0; i < kK; ++i) encode_canon12(st.s[i], dk.data() + i * kPolyBytes);
}

void kpke_encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                  std::span<const uint8_t, 32> r, std::span<uint8_t> c) {
  const uint8_t* rho = ek.data() + kK * kPolyBytes;
  const Kernels& kn = kernels();

  struct Scratch {
    WPoly a[kK][kK];
    WPoly t[kK], y[kK], yg[kK], e1[kK], e2, u, v;
  } st;
  WipeOnExit<Scratch> w_st{st};
  for (int i = 0; i < kK; ++i) decode12(ek.data() + i * kPolyBytes, st.t[i].c);
  // The nonces are 0 to 2 for y, 3 to 5 for e1 and 6 for e2. Only y is transformed, because e1 and
  // e2 are added after the inverse transform.
  WPoly* noise[2 * kK + 1] = {&st.y[0], &st.y[1], &st.y[2], &st.e1[0], &st.e1[1], &st.e1[2], &st.e2};
  sample_cbd_many(r.data(), 0, 2 * kK + 1, noise);
  for (int j = 0; j < kK; ++j) {
    kn.ntt(st.y[j].c);
    kn.prepare(st.y[j].c, st.yg[j].c);
  }
  // (A-hat transposed)[i][j] = A-hat[j][i] = SampleNTT(rho || i || j)
  sample_matrix(rho, true, st.a);

  const int16_t* yp[kK] = {st.y[0].c, st.y[1].c, st.y[2].c};
  const int16_t* gp[kK] = {st.yg[0].c, st.yg[1].c, st.yg[2].c};
  for (int i = 0; i < kK; ++i) {
    const int16_t* ap[kK] = {st.a[i][0].c, st.a[i][1].c, st.a[i][2].c};
    kn.acc(st.u.c, ap, yp, gp, kK);
    // The factor R that inv_ntt leaves cancels the R^-1 from acc, so the small e1 can be added
    // directly.
    kn.inv_ntt(st.u.c);
    for (int n = 0; n < kN; ++n) st.u.c[n] = static_cast<int16_t>(st.u.c[n] + st.e1[i].c[n]);
    compress_encode10(st.u, c.data() + i * 32 * kDu);
  }

  const int16_t* tp[kK] = {st.t[0].c, st.t[1].c, st.t[2].c};
  kn.acc(st.v.c, tp, yp, gp, kK);
  kn.inv_ntt(st.v.c);
  // + e2 + Decompress_1(m): each bit of m adds (q + 1) / 2.
  for (int n = 0; n < kN; ++n) {
    const int16_t bit = static_cast<int16_t>((m[n / 8] >> (n % 8)) & 1);
    // -bit is 0 or all ones, so the message bit selects 0 or 1665 without a branch. The sum stays
    // below 2q in absolute value and fits int16_t.
    st.v.c[n] = static_cast<int16_t>(st.v.c[n] + st.e2.c[n] + (-bit & ((kQ16 + 1) / 2)));
  }
  compress_encode4(st.v, c.data() + kK * 32 * kDu);
}

void kpke_decrypt(std::span<const uint8_t> dk, std::span<const uint8_t> c, std::span<uint8_t, 32> m) {
  const Kernels& kn = kernels();
  struct Scratch {
    WPoly s[kK], u[kK], ug[kK], w, v;
  } st;
  WipeOnExit<Scratch> w_st{st};
  for (int i = 0; i < kK; ++i) {
    decode12(dk.data() + i * kPolyBytes, st.s[i].c);
    decode_decompress10(c.data() + i * 32 * kDu, st.u[i].c);
    kn.ntt(st.u[i].c);
    // Here the gammas go into u instead of s. The product is symmetric, so either factor may carry
    // them.
    kn.prepare(st.u[i].c, st.ug[i].c);
  }
  const int16_t* sp[kK] = {st.s[0].c, st.s[1].c, st.s[2].c};
  const int16_t* up[kK] = {st.u[0].c, st.u[1].c, st.u[2].c};
  const int16_t* gp[kK] = {st.ug[0].c, st.ug[1].c, st.ug[2].c};
  kn.acc(st.w.c, sp, up, gp, kK);
  kn.inv_ntt(st.w.c);
  decode_decompress4(c.data() + kK * 32 * kDu, st.v.c);
  // w = v - s^T u, then Compress_1 and ByteEncode_1.
  for (int i = 0; i < 32; ++i) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) {
      const int n = 8 * i + b;
      // v is in [0, q) and w is below q in absolute value, so the difference fits 16 bits and
      // canon brings it into the range compress_inline needs. Results from 833 to 2496, those
      // nearer q/2 than 0, decode to bit 1.
      const uint16_t w = canon(static_cast<int16_t>(st.v.c[n] - st.w.c[n]));
      byte = static_cast<uint8_t>(byte | (compress_inline(1, w) << b));
    }
    m[i] = byte;
  }
}

}  // namespace detail

namespace {

using namespace detail;

constexpr size_t kPkeDkSize = kK * kPolyBytes;  // 1152

// Keeps the optimiser from turning a mask back into a branch.
inline uint8_t value_barrier(uint8_t v) {
  // The empty asm emits no instruction, but its read-write operand makes the compiler treat v as
  // an unknown value afterwards.
  __asm__("" : "+r"(v));
  return v;
}

}  // namespace

KeyPair detail::keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z,
                                KeyGenDomain domain) {
  KeyPair kp;
  kp.encaps_key.resize(kEncapsKeySize);
  kp.decaps_key = SecretBytes(kDecapsKeySize);
  std::span<uint8_t> dk = kp.decaps_key.span();
  // The decapsulation key is laid out as the K-PKE secret, the encapsulation key, its SHA3-256
  // hash and then z. decaps slices it at the same offsets. This call has to come first because the
  // copy and the hash below read the finished encapsulation key.
  kpke_keygen(d, kp.encaps_key, dk.first(kPkeDkSize), domain);
  std::memcpy(dk.data() + kPkeDkSize, kp.encaps_key.data(), kEncapsKeySize);
  const auto h = sha3_256(kp.encaps_key);
  std::memcpy(dk.data() + kPkeDkSize + kEncapsKeySize, h.data(), 32);
  std::memcpy(dk.data() + kPkeDkSize + kEncapsKeySize + 32, z.data(), 32);
  return kp;
}

KeyPair keygen(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z) {
  return keygen_internal(d, z, KeyGenDomain::Final);
}

KeyPair keygen() {
  std::array<uint8_t, 64> seeds;
  random_bytes(seeds);
  KeyPair kp = keygen(std::span<const uint8_t, 32>(seeds.data(), 32),
                      std::span<const uint8_t, 32>(seeds.data() + 32, 32));
  secure_wipe(std::span(seeds));
  return kp;
}

bool encaps_key_valid(std::span<const uint8_t> ek) {
  // The size is tested first because taking the first 1152 bytes of a shorter span is undefined.
  return ek.size() == kEncapsKeySize && coefficients_reduced(ek.first(kPkeDkSize));
}

Result<Encapsulation> encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m) {
  if (ek.size() != kEncapsKeySize)
    return fail(ErrorKind::InvalidInput, "ML-KEM-768 encapsulation key is " + std::to_string(ek.size()) +
                                             " bytes, not " + std::to_string(kEncapsKeySize));
  if (!coefficients_reduced(ek.first(kPkeDkSize)))
    return fail(ErrorKind::InvalidData, "ML-KEM-768 encapsulation key has a coefficient not reduced mod q");
  uint8_t in_g[64];
  WipeOnExit<decltype(in_g)> w_in_g{in_g};
  std::memcpy(in_g, m.data(), 32);
  // Hashing the key together with m binds the shared secret and the encryption randomness to this
  // recipient key. The first half of kr becomes the secret and the second half the randomness, so
  // decaps can repeat the encryption from m alone.
  const auto h = sha3_256(ek);
  std::memcpy(in_g + 32, h.data(), 32);
  auto kr = sha3_512(in_g);
  WipeOnExit<decltype(kr)> w_kr{kr};

  Encapsulation out;
  out.ciphertext.resize(kCiphertextSize);
  out.shared_secret = SecretBytes(std::span<const uint8_t>(kr.data(), 32));
  kpke_encrypt(ek, m, std::span<const uint8_t, 32>(kr.data() + 32, 32), out.ciphertext);
  return out;
}

Result<Encapsulation> encaps(std::span<const uint8_t> ek) {
  std::array<uint8_t, kMessageSize> m;
  random_bytes(m);
  auto r = encaps(ek, m);
  // m determines the shared secret, so it is wiped whether or not encaps succeeded.
  secure_wipe(std::span(m));
  return r;
}

Result<SecretBytes> decaps(std::span<const uint8_t> dk, std::span<const uint8_t> c) {
  if (dk.size() != kDecapsKeySize)
    return fail(ErrorKind::InvalidInput, "ML-KEM-768 decapsulation key is " + std::to_string(dk.size()) +
                                             " bytes, not " + std::to_string(kDecapsKeySize));
  if (c.size() != kCiphertextSize)
    return fail(ErrorKind::InvalidInput, "ML-KEM-768 ciphertext is " + std::to_string(c.size()) +
                                             " bytes, not " + std::to_string(kCiphertextSize));
  const auto dk_pke = dk.first(kPkeDkSize);
  const auto ek = dk.subspan(kPkeDkSize, kEncapsKeySize);
  const auto h = dk.subspan(kPkeDkSize + kEncapsKeySize, 32);
  const auto z = dk.subspan(kPkeDkSize + kEncapsKeySize + 32, 32);
  // A corrupted stored key is reported as an error here. A ciphertext that does not match is not:
  // it gives a different key further down.
  if (!ct_equal(sha3_256(ek), h))
    return fail(ErrorKind::InvalidData, "ML-KEM-768 decapsulation key fails its hash check");

  uint8_t in_g[64];
  WipeOnExit<decltype(in_g)> w_in_g{in_g};
  kpke_decrypt(dk_pke, c, std::span<uint8_t, 32>(in_g, 32));
  std::memcpy(in_g + 32, h.data(), 32);
  auto kr = sha3_512(in_g);
  WipeOnExit<decltype(kr)> w_kr{kr};

  uint8_t k_bar[32];
  WipeOnExit<decltype(k_bar)> w_kb{k_bar};
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  // The rejection key depends on the secret z and the ciphertext, and is computed even when it
  // will not be used. The work is then the same for both outcomes, and a given bad ciphertext
  // always maps to the same key.
  j.squeeze(k_bar);

  uint8_t c2[kCiphertextSize];
  // Encrypting the recovered message again with the derived randomness reproduces c exactly if c
  // was honestly made.
  kpke_encrypt(ek, std::span<const uint8_t, 32>(in_g, 32), std::span<const uint8_t, 32>(kr.data() + 32, 32), c2);
  // Compare every byte; keep = 0xFF when the ciphertexts are equal.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= uint32_t{c[i]} ^ c2[i];
  // diff is an OR of bytes, at most 255, so diff - 1 has its top bit set only when diff is 0. Then
  // 0xFFFFFFFF >> 31 = 1, and negation gives 0xFF; for diff = 1 to 255 the shift gives 0 and the
  // mask is 0.
  const uint8_t keep = value_barrier(static_cast<uint8_t>(-static_cast<int32_t>((diff - 1) >> 31)));
  secure_wipe(c2, sizeof c2);

  SecretBytes key(kSharedSecretSize);
  // Both candidate keys are read in full and merged by the mask, so neither a branch nor a memory
  // address depends on the comparison.
  for (size_t i = 0; i < kSharedSecretSize; ++i)
    key[i] = static_cast<uint8_t>((kr[i] & keep) | (k_bar[i] & static_cast<uint8_t>(~keep)));
  return key;
}

}  // namespace vorna::crypto::mlkem768
