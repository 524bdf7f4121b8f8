// ML-KEM-768 (FIPS 203). Coefficients live in [0, q) as uint16_t; reductions use Barrett
// multiplication so that no secret value reaches a division or a branch.
#include "vorna/crypto/mlkem768.hpp"

#include <cstring>
#include <string>

#include "mlkem768_internal.hpp"
#include "vorna/crypto/keccak.hpp"

namespace vorna::crypto::mlkem768 {
namespace {

// Wipes a local when it goes out of scope.
template <class T>
struct WipeOnExit {
  T& v;
  ~WipeOnExit() { secure_wipe(&v, sizeof(T)); }
};

}  // namespace

namespace detail {
namespace {

constexpr uint64_t kBarrettShift = 36;
constexpr uint64_t kBarrettMul = (uint64_t{1} << kBarrettShift) / kQ;

constexpr uint32_t pow_mod(uint32_t base, uint32_t e) {
  uint64_t r = 1, b = base % kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint32_t bitrev7(uint32_t x) {
  uint32_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1) for the primitive 256th root of unity 17.
constexpr std::array<uint16_t, 128> make_zetas() {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}
constexpr std::array<uint16_t, 128> make_gammas() {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}
constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
constexpr uint32_t kInv128 = 3303;  // 128^-1 mod q
static_assert(128 * kInv128 % kQ == 1);

// v - q when v >= q, for v < 2q.
inline uint16_t csub_q(uint32_t v) {
  int32_t t = static_cast<int32_t>(v) - static_cast<int32_t>(kQ);
  t += (t >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(t);
}

inline uint16_t mulmod(uint32_t a, uint32_t b) { return reduce(a * b); }

}  // namespace

uint32_t div_q(uint32_t x) {
  uint32_t est = static_cast<uint32_t>((uint64_t{x} * kBarrettMul) >> kBarrettShift);
  uint32_t r = x - est * kQ;  // in [0, 2q)
  // est + 1 when r >= q
  uint32_t ge = static_cast<uint32_t>((static_cast<int32_t>(r) - static_cast<int32_t>(kQ)) >> 31) + 1;
  return est + ge;
}

uint16_t reduce(uint32_t x) {
  uint32_t est = static_cast<uint32_t>((uint64_t{x} * kBarrettMul) >> kBarrettShift);
  return csub_q(x - est * kQ);
}

Poly add(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < kN; ++i) r[i] = csub_q(uint32_t{a[i]} + b[i]);
  return r;
}

Poly sub(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < kN; ++i) r[i] = csub_q(uint32_t{a[i]} + kQ - b[i]);
  return r;
}

void ntt(Poly& f) {
  int k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = mulmod(zeta, f[j + len]);
        f[j + len] = csub_q(f[j] + kQ - t);
        f[j] = csub_q(f[j] + t);
      }
    }
  }
}

void inv_ntt(Poly& f) {
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        const uint32_t t = f[j];
        f[j] = csub_q(t + f[j + len]);
        f[j + len] = mulmod(zeta, uint32_t{f[j + len]} + kQ - t);
      }
    }
  }
  for (auto& c : f) c = mulmod(c, kInv128);
}

Poly multiply_ntts(const Poly& f, const Poly& g) {
  Poly h;
  for (int i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    h[2 * i] = csub_q(uint32_t{mulmod(a0, b0)} + mulmod(mulmod(a1, b1), kGammas[i]));
    h[2 * i + 1] = csub_q(uint32_t{mulmod(a0, b1)} + mulmod(a1, b0));
  }
  return h;
}

Poly sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i) {
  Shake128 xof;
  xof.absorb(rho);
  const uint8_t ji[2] = {j, i};
  xof.absorb(ji);
  Poly a;
  int n = 0;
  uint8_t buf[Shake128::kRate];
  while (n < kN) {
    xof.squeeze(buf);
    for (size_t p = 0; p + 3 <= sizeof buf && n < kN; p += 3) {
      const uint16_t d1 = static_cast<uint16_t>(buf[p] | ((buf[p + 1] & 0x0F) << 8));
      const uint16_t d2 = static_cast<uint16_t>((buf[p + 1] >> 4) | (buf[p + 2] << 4));
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
  return a;
}

Poly sample_cbd_prf(std::span<const uint8_t, 32> seed, uint8_t nonce) {
  uint8_t b[128];
  Shake256 prf;
  prf.absorb(seed);
  prf.absorb(std::span<const uint8_t>(&nonce, 1));
  prf.squeeze(b);
  Poly f;
  for (int i = 0; i < 128; ++i) {
    const uint32_t v = b[i];
    const uint32_t x0 = (v & 1) + ((v >> 1) & 1), y0 = ((v >> 2) & 1) + ((v >> 3) & 1);
    const uint32_t x1 = ((v >> 4) & 1) + ((v >> 5) & 1), y1 = ((v >> 6) & 1) + ((v >> 7) & 1);
    f[2 * i] = csub_q(x0 + kQ - y0);
    f[2 * i + 1] = csub_q(x1 + kQ - y1);
  }
  secure_wipe(b, sizeof b);
  return f;
}

uint16_t compress(int d, uint16_t x) {
  return static_cast<uint16_t>(div_q((uint32_t{x} << d) + (kQ - 1) / 2) & ((1u << d) - 1));
}

uint16_t decompress(int d, uint16_t y) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void byte_encode(int d, const Poly& f, std::span<uint8_t> out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t k = 0;
  for (int i = 0; i < kN; ++i) {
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
    bad |= ((kQ - 1 - d1) | (kQ - 1 - d2)) >> 31;
  }
  return bad == 0;
}

namespace {

// t-hat or s-hat as 12-bit encoded vector.
void encode_vec12(const PolyVec& v, std::span<uint8_t> out) {
  for (int i = 0; i < kK; ++i) byte_encode(12, v[i], out.subspan(i * kPolyBytes, kPolyBytes));
}
PolyVec decode_vec12(std::span<const uint8_t> in) {
  PolyVec v;
  for (int i = 0; i < kK; ++i) v[i] = byte_decode(12, in.subspan(i * kPolyBytes, kPolyBytes));
  return v;
}

}  // namespace

void kpke_keygen(std::span<const uint8_t, 32> d, std::span<uint8_t> ek, std::span<uint8_t> dk,
                 KeyGenDomain domain) {
  uint8_t g_in[33];
  std::memcpy(g_in, d.data(), 32);
  g_in[32] = kK;
  auto rs = sha3_512(std::span<const uint8_t>(g_in, domain == KeyGenDomain::Final ? 33 : 32));
  WipeOnExit<decltype(rs)> w_rs{rs};
  secure_wipe(g_in, sizeof g_in);
  std::span<const uint8_t, 32> rho(rs.data(), 32), sigma(rs.data() + 32, 32);

  PolyVec s, e;
  WipeOnExit<PolyVec> w_s{s}, w_e{e};
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) s[i] = sample_cbd_prf(sigma, nonce++);
  for (int i = 0; i < kK; ++i) e[i] = sample_cbd_prf(sigma, nonce++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  PolyVec t;
  for (int i = 0; i < kK; ++i) {
    Poly acc = e[i];
    for (int j = 0; j < kK; ++j)
      acc = add(acc, multiply_ntts(sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i)), s[j]));
    t[i] = acc;
  }
  encode_vec12(t, ek.first(kK * kPolyBytes));
  std::memcpy(ek.data() + kK * kPolyBytes, rho.data(), 32);
  encode_vec12(s, dk.first(kK * kPolyBytes));
}

void kpke_encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                  std::span<const uint8_t, 32> r, std::span<uint8_t> c) {
  const PolyVec t = decode_vec12(ek.first(kK * kPolyBytes));
  std::span<const uint8_t, 32> rho(ek.data() + kK * kPolyBytes, 32);

  PolyVec y, e1;
  Poly e2, mu, v;
  WipeOnExit<PolyVec> w_y{y}, w_e1{e1};
  WipeOnExit<Poly> w_e2{e2}, w_mu{mu}, w_v{v};
  uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) y[i] = sample_cbd_prf(r, nonce++);
  for (int i = 0; i < kK; ++i) e1[i] = sample_cbd_prf(r, nonce++);
  e2 = sample_cbd_prf(r, nonce++);
  for (auto& p : y) ntt(p);

  PolyVec u;
  WipeOnExit<PolyVec> w_u{u};
  for (int i = 0; i < kK; ++i) {
    Poly acc{};
    // (A-hat transposed)[i][j] = A-hat[j][i] = SampleNTT(rho || i || j)
    for (int j = 0; j < kK; ++j)
      acc = add(acc, multiply_ntts(sample_ntt(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j)), y[j]));
    inv_ntt(acc);
    u[i] = add(acc, e1[i]);
  }

  mu = byte_decode(1, m);
  for (auto& x : mu) x = decompress(1, x);
  Poly acc{};
  for (int j = 0; j < kK; ++j) acc = add(acc, multiply_ntts(t[j], y[j]));
  inv_ntt(acc);
  v = add(add(acc, e2), mu);
  secure_wipe(acc.data(), sizeof acc);

  for (int i = 0; i < kK; ++i) {
    Poly cu;
    for (int n = 0; n < kN; ++n) cu[n] = compress(kDu, u[i][n]);
    byte_encode(kDu, cu, c.subspan(i * 32 * kDu, 32 * kDu));
  }
  Poly cv;
  for (int n = 0; n < kN; ++n) cv[n] = compress(kDv, v[n]);
  byte_encode(kDv, cv, c.subspan(kK * 32 * kDu, 32 * kDv));
}

void kpke_decrypt(std::span<const uint8_t> dk, std::span<const uint8_t> c, std::span<uint8_t, 32> m) {
  PolyVec s = decode_vec12(dk.first(kK * kPolyBytes));
  WipeOnExit<PolyVec> w_s{s};
  Poly acc{};
  WipeOnExit<Poly> w_acc{acc};
  for (int i = 0; i < kK; ++i) {
    Poly u = byte_decode(kDu, c.subspan(i * 32 * kDu, 32 * kDu));
    for (auto& x : u) x = decompress(kDu, x);
    ntt(u);
    acc = add(acc, multiply_ntts(s[i], u));
  }
  inv_ntt(acc);
  Poly v = byte_decode(kDv, c.subspan(kK * 32 * kDu, 32 * kDv));
  for (auto& x : v) x = decompress(kDv, x);
  Poly w = sub(v, acc);
  WipeOnExit<Poly> w_w{w};
  for (auto& x : w) x = compress(1, x);
  byte_encode(1, w, m);
}

}  // namespace detail

namespace {

using namespace detail;

constexpr size_t kPkeDkSize = kK * kPolyBytes;  // 1152

// Keeps the optimiser from turning a mask back into a branch.
inline uint8_t value_barrier(uint8_t v) {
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
  return ek.size() == kEncapsKeySize && coefficients_reduced(ek.first(kPkeDkSize));
}

Result<Encapsulation> encaps(std::span<const uint8_t> ek, std::span<const uint8_t, kMessageSize> m) {
  if (ek.size() != kEncapsKeySize)
    return fail(ErrorKind::InvalidInput, "ML-KEM-768 encapsulation key is " + std::to_string(ek.size()) +
                                             " bytes, not " + std::to_string(kEncapsKeySize));
  if (!coefficients_reduced(ek.first(kPkeDkSize)))
    return fail(ErrorKind::InvalidData, "ML-KEM-768 encapsulation key has a coefficient not reduced mod q");
  uint8_t g_in[64];
  WipeOnExit<decltype(g_in)> w_g{g_in};
  std::memcpy(g_in, m.data(), 32);
  const auto h = sha3_256(ek);
  std::memcpy(g_in + 32, h.data(), 32);
  auto kr = sha3_512(g_in);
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
  if (!ct_equal(sha3_256(ek), h))
    return fail(ErrorKind::InvalidData, "ML-KEM-768 decapsulation key fails its hash check");

  uint8_t g_in[64];
  WipeOnExit<decltype(g_in)> w_g{g_in};
  kpke_decrypt(dk_pke, c, std::span<uint8_t, 32>(g_in, 32));
  std::memcpy(g_in + 32, h.data(), 32);
  auto kr = sha3_512(g_in);
  WipeOnExit<decltype(kr)> w_kr{kr};

  uint8_t k_bar[32];
  WipeOnExit<decltype(k_bar)> w_kb{k_bar};
  Shake256 j;
  j.absorb(z);
  j.absorb(c);
  j.squeeze(k_bar);

  uint8_t c2[kCiphertextSize];
  kpke_encrypt(ek, std::span<const uint8_t, 32>(g_in, 32), std::span<const uint8_t, 32>(kr.data() + 32, 32), c2);
  // Compare every byte; keep = 0xFF when the ciphertexts are equal.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= uint32_t{c[i]} ^ c2[i];
  const uint8_t keep = value_barrier(static_cast<uint8_t>(-static_cast<int32_t>((diff - 1) >> 31)));
  secure_wipe(c2, sizeof c2);

  SecretBytes key(kSharedSecretSize);
  for (size_t i = 0; i < kSharedSecretSize; ++i)
    key[i] = static_cast<uint8_t>((kr[i] & keep) | (k_bar[i] & static_cast<uint8_t>(~keep)));
  return key;
}

}  // namespace vorna::crypto::mlkem768
