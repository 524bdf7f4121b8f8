// ML-DSA-65 (FIPS 204). Coefficients are kept in [0, q) as uint32_t; products are reduced with a
// 128-bit Barrett multiplication, and every operation on secret values is free of secret-dependent
// branches and table indexes. The signing loop branches only on its accept/reject outcome.
#include "vorna/crypto/mldsa65.hpp"

#include <cstring>
#include <memory>
#include <string>

#include "vorna/crypto/keccak.hpp"

namespace vorna::crypto::mldsa65 {
namespace {

__extension__ typedef unsigned __int128 u128;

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

constexpr uint64_t kBarrett = ~uint64_t{0} / kQ;  // floor((2^64 - 1) / q)

inline uint32_t csub(uint32_t v) {  // v mod q for v < 2q
  int32_t t = static_cast<int32_t>(v) - static_cast<int32_t>(kQ);
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint32_t>(t);
}
inline uint32_t reduce(uint64_t x) {  // x mod q for any x
  const uint64_t est = static_cast<uint64_t>((static_cast<u128>(x) * kBarrett) >> 64);
  return csub(static_cast<uint32_t>(x - est * kQ));
}
inline uint32_t mulmod(uint32_t a, uint32_t b) { return reduce(uint64_t{a} * b); }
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

constexpr uint32_t pow_mod(uint64_t b, uint32_t e) {
  uint64_t r = 1;
  b %= kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}
constexpr uint32_t bitrev8(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}
constexpr std::array<uint32_t, 256> make_zetas() {
  std::array<uint32_t, 256> z{};
  for (uint32_t i = 0; i < 256; ++i) z[i] = pow_mod(1753, bitrev8(i));  // 1753: a 512th root of unity
  return z;
}
constexpr auto kZetas = make_zetas();
constexpr uint32_t kInv256 = 8347681;
static_assert(uint64_t{256} * kInv256 % kQ == 1);

void ntt(Poly& w) {
  int m = 0;
  for (int len = 128; len >= 1; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = mulmod(z, w[j + len]);
        w[j + len] = submod(w[j], t);
        w[j] = addmod(w[j], t);
      }
    }
  }
}

void inv_ntt(Poly& w) {
  int m = 256;
  for (int len = 1; len < kN; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t z = kQ - kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = w[j];
        w[j] = addmod(t, w[j + len]);
        w[j + len] = mulmod(z, t + kQ - w[j + len]);
      }
    }
  }
  for (auto& c : w) c = mulmod(c, kInv256);
}

inline void pointwise_acc(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = reduce(uint64_t{acc[i]} + uint64_t{a[i]} * b[i]);
}
inline Poly pointwise(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < kN; ++i) r[i] = mulmod(a[i], b[i]);
  return r;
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

Poly rej_ntt_poly(std::span<const uint8_t, 32> rho, uint8_t s, uint8_t r) {
  Shake128 g;
  g.absorb(rho);
  const uint8_t sr[2] = {s, r};
  g.absorb(sr);
  Poly a;
  int j = 0;
  uint8_t buf[Shake128::kRate];
  while (j < kN) {
    g.squeeze(buf);
    for (size_t p = 0; p + 3 <= sizeof buf && j < kN; p += 3) {
      const uint32_t z = buf[p] | (uint32_t{buf[p + 1]} << 8) | ((buf[p + 2] & 0x7Fu) << 16);
      if (z < kQ) a[j++] = z;
    }
  }
  return a;
}

// The matrix A-hat, k rows of l polynomials.
using Matrix = std::array<VecL, kK>;
void expand_a(std::span<const uint8_t, 32> rho, Matrix& a) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) a[r][s] = rej_ntt_poly(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

// RejBoundedPoly for eta = 4: coefficients 4 - b for nibbles b < 9. Rejection depends only on
// nibbles that are thrown away.
Poly rej_bounded_poly(std::span<const uint8_t, 64> rho, uint16_t index) {
  Shake256 h;
  h.absorb(rho);
  const uint8_t idx[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  h.absorb(idx);
  Poly a;
  int j = 0;
  uint8_t buf[Shake256::kRate];
  while (j < kN) {
    h.squeeze(buf);
    for (size_t p = 0; p < sizeof buf && j < kN; ++p) {
      const uint32_t z0 = buf[p] & 15, z1 = buf[p] >> 4;
      if (z0 < 9) a[j++] = csub(kEta + kQ - z0);
      if (z1 < 9 && j < kN) a[j++] = csub(kEta + kQ - z1);
    }
  }
  secure_wipe(buf, sizeof buf);
  return a;
}

void expand_mask(std::span<const uint8_t, 64> rho, uint16_t kappa, VecL& y) {
  uint8_t buf[kZBytes];
  for (int r = 0; r < kL; ++r) {
    const uint16_t n = static_cast<uint16_t>(kappa + r);
    const uint8_t nb[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    Shake256 h;
    h.absorb(rho);
    h.absorb(nb);
    h.squeeze(buf);
    unpack_signed(buf, kGamma1, 20, y[r]);
  }
  secure_wipe(buf, sizeof buf);
}

// SampleInBall; positions are written by scanning the whole polynomial, so no index is secret.
Poly sample_in_ball(std::span<const uint8_t> c_tilde) {
  Shake256 h;
  h.absorb(c_tilde);
  uint8_t s[8];
  h.squeeze(s);
  uint64_t signs = 0;
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | s[i];
  Poly c{};
  for (uint32_t i = kN - kTau; i < kN; ++i) {
    uint8_t jb;
    do h.squeeze(std::span<uint8_t>(&jb, 1));
    while (jb > i);
    const uint32_t j = jb;
    const uint32_t sign_val = 1 + ((kQ - 2) & static_cast<uint32_t>(-static_cast<int64_t>(signs & 1)));
    signs >>= 1;
    uint32_t cj = 0;
    for (uint32_t p = 0; p < kN; ++p) cj |= c[p] & static_cast<uint32_t>(-static_cast<int32_t>(((p ^ j) - 1) >> 31));
    for (uint32_t p = 0; p < kN; ++p) {
      const uint32_t mi = static_cast<uint32_t>(-static_cast<int32_t>(((p ^ i) - 1) >> 31));
      c[p] = (c[p] & ~mi) | (cj & mi);
      const uint32_t mj = static_cast<uint32_t>(-static_cast<int32_t>(((p ^ j) - 1) >> 31));
      c[p] = (c[p] & ~mj) | (sign_val & mj);
    }
  }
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

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Scratch of one signature, on the heap and wiped as a whole.
struct SignState {
  Matrix a;
  VecL s1;
  VecK s2, t0;
  VecL y, z;
  VecK w, w1, cs2, ct0, r;
  Poly c, cs1;
  uint8_t k[32], tr[64], mu[64], rho2[64];
  uint8_t c_tilde[kCTildeSize];
  uint8_t w1_bytes[kK * kW1Bytes];
};

}  // namespace

KeyPair keygen(std::span<const uint8_t, kSeedSize> seed) {
  struct State {
    uint8_t expanded[128];
    Matrix a;
    VecL s1, s1_hat;
    VecK s2, t, t1, t0;
  };
  auto st = std::make_unique<State>();
  Shake256 h;
  h.absorb(seed);
  const uint8_t kl[2] = {kK, kL};
  h.absorb(kl);
  h.squeeze(st->expanded);
  std::span<const uint8_t, 32> rho(st->expanded, 32);
  std::span<const uint8_t, 64> rho1(st->expanded + 32, 64);
  const uint8_t* key = st->expanded + 96;

  expand_a(rho, st->a);
  for (int r = 0; r < kL; ++r) st->s1[r] = rej_bounded_poly(rho1, static_cast<uint16_t>(r));
  for (int r = 0; r < kK; ++r) st->s2[r] = rej_bounded_poly(rho1, static_cast<uint16_t>(r + kL));
  st->s1_hat = st->s1;
  for (auto& p : st->s1_hat) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly acc{};
    for (int j = 0; j < kL; ++j) pointwise_acc(acc, st->a[i][j], st->s1_hat[j]);
    inv_ntt(acc);
    for (int n = 0; n < kN; ++n) {
      st->t[i][n] = addmod(acc[n], st->s2[i][n]);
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

  std::span<const uint8_t, 32> rho(sk.data(), 32);
  std::memcpy(st->k, sk.data() + 32, 32);
  std::memcpy(st->tr, sk.data() + 64, 64);
  for (int i = 0; i < kL; ++i) unpack_signed(sk.data() + kSkS1 + i * kEtaBytes, kEta, 4, st->s1[i]);
  for (int i = 0; i < kK; ++i) unpack_signed(sk.data() + kSkS2 + i * kEtaBytes, kEta, 4, st->s2[i]);
  for (int i = 0; i < kK; ++i) unpack_signed(sk.data() + kSkT0 + i * kT0Bytes, 1u << (kD - 1), 13, st->t0[i]);
  for (auto& p : st->s1) ntt(p);
  for (auto& p : st->s2) ntt(p);
  for (auto& p : st->t0) ntt(p);
  expand_a(rho, st->a);

  message_rep(std::span<const uint8_t, 64>(st->tr, 64), ctx, msg, st->mu);
  {
    Shake256 h;
    h.absorb(std::span<const uint8_t>(st->k, 32));
    h.absorb(rnd);
    h.absorb(std::span<const uint8_t>(st->mu, 64));
    h.squeeze(st->rho2);
  }

  for (int round = 0; round < kMaxSignRounds; ++round) {
    const uint16_t kappa = static_cast<uint16_t>(round * kL);
    expand_mask(std::span<const uint8_t, 64>(st->rho2, 64), kappa, st->y);
    // w = A y
    for (int j = 0; j < kL; ++j) {
      st->z[j] = st->y[j];
      ntt(st->z[j]);  // z holds y-hat for now
    }
    for (int i = 0; i < kK; ++i) {
      Poly& acc = st->w[i];
      acc.fill(0);
      for (int j = 0; j < kL; ++j) pointwise_acc(acc, st->a[i][j], st->z[j]);
      inv_ntt(acc);
      for (int n = 0; n < kN; ++n) st->w1[i][n] = high_bits(acc[n]);
    }
    w1_encode(st->w1, st->w1_bytes);
    {
      Shake256 h;
      h.absorb(std::span<const uint8_t>(st->mu, 64));
      h.absorb(std::span<const uint8_t>(st->w1_bytes, sizeof st->w1_bytes));
      h.squeeze(st->c_tilde);
    }
    st->c = sample_in_ball(st->c_tilde);
    ntt(st->c);

    // z = y + c s1, with its norm
    uint32_t z_max = 0;
    for (int j = 0; j < kL; ++j) {
      st->cs1 = pointwise(st->c, st->s1[j]);
      inv_ntt(st->cs1);
      for (int n = 0; n < kN; ++n) {
        st->z[j][n] = addmod(st->y[j][n], st->cs1[n]);
        const uint32_t a = abs_centred(st->z[j][n]);
        z_max |= (kGamma1 - kBeta - 1 - a) >> 31;
      }
    }
    // r = w - c s2, with the norm of its low bits
    uint32_t r0_bad = 0;
    for (int i = 0; i < kK; ++i) {
      st->cs2[i] = pointwise(st->c, st->s2[i]);
      inv_ntt(st->cs2[i]);
      for (int n = 0; n < kN; ++n) {
        st->r[i][n] = submod(st->w[i][n], st->cs2[i][n]);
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
      st->ct0[i] = pointwise(st->c, st->t0[i]);
      inv_ntt(st->ct0[i]);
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
  return sign(sk, msg, as_bytes(ctx));
}

Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                std::span<const uint8_t> ctx) {
  const std::array<uint8_t, kRandomSize> zeros{};
  return sign_with_randomness(sk, msg, ctx, zeros);
}
Result<std::vector<uint8_t>> sign_deterministic(std::span<const uint8_t> sk, std::span<const uint8_t> msg,
                                                std::string_view ctx) {
  return sign_deterministic(sk, msg, as_bytes(ctx));
}

bool verify(std::span<const uint8_t> pk, std::span<const uint8_t> msg, std::span<const uint8_t> ctx,
            std::span<const uint8_t> sig) {
  if (pk.size() != kPublicKeySize || sig.size() != kSignatureSize || ctx.size() > kMaxContextSize)
    return false;

  struct State {
    Matrix a;
    VecL z;
    VecK t1, h, w;
    Poly c;
  };
  auto st = std::make_unique<State>();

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
  ntt(st->c);
  for (auto& p : st->z) ntt(p);
  uint8_t w1_bytes[kK * kW1Bytes];
  for (int i = 0; i < kK; ++i) {
    Poly acc{};
    for (int j = 0; j < kL; ++j) pointwise_acc(acc, st->a[i][j], st->z[j]);
    Poly t = st->t1[i];
    for (auto& x : t) x <<= kD;
    ntt(t);
    for (int n = 0; n < kN; ++n) acc[n] = submod(acc[n], mulmod(st->c[n], t[n]));
    inv_ntt(acc);
    Poly w1;
    for (int n = 0; n < kN; ++n) w1[n] = use_hint(st->h[i][n], acc[n]);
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
  return verify(pk, msg, as_bytes(ctx), sig);
}

}  // namespace vorna::crypto::mldsa65
