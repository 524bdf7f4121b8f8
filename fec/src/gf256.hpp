#pragma once
// GF(256) with the polynomial x^8 + x^4 + x^3 + x^2 + 1, and the symbol kernels the solver runs:
// dst ^= src, dst ^= c * src, dst = c * dst. AVX2 forms are chosen at run time.
#include <cstddef>
#include <cstdint>

namespace vorna::fec::detail {

// OCT_EXP (510 entries) and OCT_LOG (256 entries, index 0 unused).
extern const uint8_t* const kOctExp;
extern const uint8_t* const kOctLog;

inline uint8_t gf_mul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kOctExp[kOctLog[a] + kOctLog[b]];
}
inline uint8_t gf_div(uint8_t a, uint8_t b) {  // b != 0
  if (a == 0) return 0;
  return kOctExp[kOctLog[a] + 255 - kOctLog[b]];
}

// The 256 products c * x, x = 0..255.
const uint8_t* gf_mul_row(uint8_t c);

void xor_into(uint8_t* dst, const uint8_t* src, size_t n);
void muladd_into(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
void scale(uint8_t* dst, uint8_t c, size_t n);

// The kernels of the path chosen now (AVX2 or portable), for loops that run many of them;
// muladd and scale take c >= 2.
struct Kernels {
  void (*xor_into)(uint8_t* dst, const uint8_t* src, size_t n);
  void (*muladd)(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
  void (*scale)(uint8_t* dst, uint8_t c, size_t n);
};
const Kernels& kernels();

// true: the portable kernels from now on; false: the processor decides again.
void force_portable(bool on);
bool using_avx2();

}  // namespace vorna::fec::detail
