#pragma once
// The building blocks of ML-KEM-768, exposed for step-by-step known-answer tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorna::crypto::mlkem768::detail {

inline constexpr int kN = 256;
inline constexpr uint32_t kQ = 3329;
inline constexpr int kK = 3;
inline constexpr int kDu = 10;
inline constexpr int kDv = 4;
inline constexpr size_t kPolyBytes = 384;  // ByteEncode12 of one polynomial

// Coefficients are always kept reduced, in [0, q).
using Poly = std::array<uint16_t, kN>;
using PolyVec = std::array<Poly, kK>;

// x mod q for x < 2^26, without division.
uint16_t reduce(uint32_t x);
// floor(x / q) for x < 2^26, without division.
uint32_t div_q(uint32_t x);

void ntt(Poly& f);
void inv_ntt(Poly& f);
Poly multiply_ntts(const Poly& f, const Poly& g);
Poly add(const Poly& a, const Poly& b);
Poly sub(const Poly& a, const Poly& b);

// A-hat[i][j] = SampleNTT(rho || j || i).
Poly sample_ntt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i);
// SamplePolyCBD with eta = 2 over PRF(seed, nonce) (128 bytes of SHAKE256).
Poly sample_cbd_prf(std::span<const uint8_t, 32> seed, uint8_t nonce);

uint16_t compress(int d, uint16_t x);
uint16_t decompress(int d, uint16_t y);
// ByteEncode_d / ByteDecode_d; out and in are 32*d bytes. Decoding with d = 12 reduces mod q.
void byte_encode(int d, const Poly& f, std::span<uint8_t> out);
Poly byte_decode(int d, std::span<const uint8_t> in);
// True when every 12-bit value in the 384*k bytes is below q.
bool coefficients_reduced(std::span<const uint8_t> encoded);

// The initial public draft of FIPS 203 derived (rho, sigma) = G(d); the final standard uses
// G(d || k). Only known-answer data made for the draft needs the old form.
enum class KeyGenDomain { Final, Draft };

// K-PKE: ek is 1184 bytes, dk (s-hat encoded) 1152, c 1088, m 32.
void kpke_keygen(std::span<const uint8_t, 32> d, std::span<uint8_t> ek, std::span<uint8_t> dk,
                 KeyGenDomain domain = KeyGenDomain::Final);
void kpke_encrypt(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m,
                  std::span<const uint8_t, 32> r, std::span<uint8_t> c);
void kpke_decrypt(std::span<const uint8_t> dk, std::span<const uint8_t> c, std::span<uint8_t, 32> m);

}  // namespace vorna::crypto::mlkem768::detail

#include "vorna/crypto/mlkem768.hpp"

namespace vorna::crypto::mlkem768::detail {
KeyPair keygen_internal(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> z, KeyGenDomain domain);
}  // namespace vorna::crypto::mlkem768::detail
