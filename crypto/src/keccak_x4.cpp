// The run-time kernel choice, four Keccak-f[1600] permutations in one pass of AVX2 (one 64-bit
// lane of each state per 256-bit register), and the side-by-side SHAKE built on it.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Hashes up to four messages of equal length side by side, with an AVX2 kernel where the CPU has
// it and the scalar permutation otherwise. ShakeX4 settles that choice in its constructor and
// keeps it for life, because the choice also fixes how the states are laid out in s_. absorb_once
// takes the whole message, pads it and permutes; squeeze_blocks then hands out whole blocks,
// permuting between them. The fresh_ flag links the two, marking a permuted state whose block has
// not yet been read.
#define VORNA_HAVE_X86 1
#endif

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "pq_simd.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::crypto::detail {
namespace {

bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // The probe runs on the first call and the result is kept; initialisation of a local static is
  // safe across threads.
  static const bool has = [] {
    // Needed in case the first call comes from a static constructor, before the runtime has filled
    // in its CPU data; repeating it does no harm.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

// Must match the scalar permutation's table value for value, or the two kernels would give
// different hashes.
constexpr uint64_t kRc[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

#ifdef VORNA_HAVE_X86
// Rotates each of the four 64-bit elements left by n. AVX2 has no 64-bit rotate instruction, so
// the general case takes two shifts and an OR; rotations by 8 and 56 move whole bytes and need a
// single shuffle.
template <int n>
VORNA_AVX2_INLINE __m256i rol(__m256i v) {
  if constexpr (n == 0) {
    return v;
  } else if constexpr (n == 8) {
    // Each entry names the source byte for that position: byte 0 takes byte 7, which wraps round,
    // and byte 1 takes byte 0. The shuffle works within each 128-bit half, hence the pattern
    // appears twice.
    const __m256i k = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                       7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(v, k);
  } else if constexpr (n == 56) {
    // Left by 56 is right by 8, so byte 0 takes byte 1 and byte 7 takes byte 0.
    const __m256i k = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                       1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(v, k);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, n), _mm256_srli_epi64(v, 64 - n));
  }
}

VORNA_AVX2_INLINE __m256i x5(__m256i a, __m256i b, __m256i c, __m256i d, __m256i e) {
  return _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(c, d)), e);
}
// b0 ^ (~b1 & b2)
VORNA_AVX2_INLINE __m256i chi(__m256i b0, __m256i b1, __m256i b2) {
  // andnot complements its first operand, so b1 must come first; swapping the two would compute a
  // different function.
  return _mm256_xor_si256(b0, _mm256_andnot_si256(b1, b2));
}
#endif

}  // namespace

KernelChoice& KernelChoice::process() {
  static KernelChoice c;
  return c;
}

// The CPU test is always part of the answer, so the switch can turn AVX2 off but never on where it
// is lacking. Relaxed order is enough because no other data is published through the flag.
bool KernelChoice::use_avx2() const { return cpu_has_avx2() && !portable_.load(std::memory_order_relaxed); }

bool use_avx2() { return KernelChoice::process().use_avx2(); }

// Affects ShakeX4 objects built afterwards; existing ones keep the kernel they were constructed
// with.
void force_portable(bool on) { KernelChoice::process().force_portable(on); }

#ifdef VORNA_HAVE_X86
// The same round as the scalar permutation: theta, rho and pi into b, chi and iota back into a.
VORNA_AVX2 void keccak_f1600_x4_avx2(uint64_t* s) {
  // s holds 100 words with the four states interleaved: lane i of state k is s[4 * i + k], so lane
  // 6 of state 2 is s[26]. The loads are unaligned ones, so s needs no 32-byte alignment.
  __m256i* v = reinterpret_cast<__m256i*>(s);
  __m256i a00 = _mm256_loadu_si256(v + 0), a01 = _mm256_loadu_si256(v + 1), a02 = _mm256_loadu_si256(v + 2),
          a03 = _mm256_loadu_si256(v + 3), a04 = _mm256_loadu_si256(v + 4), a05 = _mm256_loadu_si256(v + 5),
          a06 = _mm256_loadu_si256(v + 6), a07 = _mm256_loadu_si256(v + 7), a08 = _mm256_loadu_si256(v + 8),
          a09 = _mm256_loadu_si256(v + 9), a10 = _mm256_loadu_si256(v + 10), a11 = _mm256_loadu_si256(v + 11),
          a12 = _mm256_loadu_si256(v + 12), a13 = _mm256_loadu_si256(v + 13), a14 = _mm256_loadu_si256(v + 14),
          a15 = _mm256_loadu_si256(v + 15), a16 = _mm256_loadu_si256(v + 16), a17 = _mm256_loadu_si256(v + 17),
          a18 = _mm256_loadu_si256(v + 18), a19 = _mm256_loadu_si256(v + 19), a20 = _mm256_loadu_si256(v + 20),
          a21 = _mm256_loadu_si256(v + 21), a22 = _mm256_loadu_si256(v + 22), a23 = _mm256_loadu_si256(v + 23),
          a24 = _mm256_loadu_si256(v + 24);
  for (int round = 0; round < 24; ++round) {
    const __m256i c0 = x5(a00, a05, a10, a15, a20), c1 = x5(a01, a06, a11, a16, a21),
                  c2 = x5(a02, a07, a12, a17, a22), c3 = x5(a03, a08, a13, a18, a23),
                  c4 = x5(a04, a09, a14, a19, a24);
    const __m256i d0 = _mm256_xor_si256(c4, rol<1>(c1));
    const __m256i d1 = _mm256_xor_si256(c0, rol<1>(c2));
    const __m256i d2 = _mm256_xor_si256(c1, rol<1>(c3));
    const __m256i d3 = _mm256_xor_si256(c2, rol<1>(c4));
    const __m256i d4 = _mm256_xor_si256(c3, rol<1>(c0));
    // The XORs, shifts and shuffles all stay inside their 64-bit element, so the four states never
    // mix.
    const __m256i b00 = _mm256_xor_si256(a00, d0);
    const __m256i b10 = rol<1>(_mm256_xor_si256(a01, d1));
    const __m256i b20 = rol<62>(_mm256_xor_si256(a02, d2));
    const __m256i b05 = rol<28>(_mm256_xor_si256(a03, d3));
    const __m256i b15 = rol<27>(_mm256_xor_si256(a04, d4));
    const __m256i b16 = rol<36>(_mm256_xor_si256(a05, d0));
    const __m256i b01 = rol<44>(_mm256_xor_si256(a06, d1));
    const __m256i b11 = rol<6>(_mm256_xor_si256(a07, d2));
    const __m256i b21 = rol<55>(_mm256_xor_si256(a08, d3));
    const __m256i b06 = rol<20>(_mm256_xor_si256(a09, d4));
    const __m256i b07 = rol<3>(_mm256_xor_si256(a10, d0));
    const __m256i b17 = rol<10>(_mm256_xor_si256(a11, d1));
    const __m256i b02 = rol<43>(_mm256_xor_si256(a12, d2));
    const __m256i b12 = rol<25>(_mm256_xor_si256(a13, d3));
    const __m256i b22 = rol<39>(_mm256_xor_si256(a14, d4));
    const __m256i b23 = rol<41>(_mm256_xor_si256(a15, d0));
    const __m256i b08 = rol<45>(_mm256_xor_si256(a16, d1));
    const __m256i b18 = rol<15>(_mm256_xor_si256(a17, d2));
    const __m256i b03 = rol<21>(_mm256_xor_si256(a18, d3));
    const __m256i b13 = rol<8>(_mm256_xor_si256(a19, d4));
    const __m256i b14 = rol<18>(_mm256_xor_si256(a20, d0));
    const __m256i b24 = rol<2>(_mm256_xor_si256(a21, d1));
    const __m256i b09 = rol<61>(_mm256_xor_si256(a22, d2));
    const __m256i b19 = rol<56>(_mm256_xor_si256(a23, d3));
    const __m256i b04 = rol<14>(_mm256_xor_si256(a24, d4));
    // Iota is folded into the chi result for lane 0, with the same constant broadcast to all four
    // states.
    a00 = _mm256_xor_si256(chi(b00, b01, b02), _mm256_set1_epi64x(static_cast<long long>(kRc[round])));
    a01 = chi(b01, b02, b03);
    a02 = chi(b02, b03, b04);
    a03 = chi(b03, b04, b00);
    a04 = chi(b04, b00, b01);
    a05 = chi(b05, b06, b07);
    a06 = chi(b06, b07, b08);
    a07 = chi(b07, b08, b09);
    a08 = chi(b08, b09, b05);
    a09 = chi(b09, b05, b06);
    a10 = chi(b10, b11, b12);
    a11 = chi(b11, b12, b13);
    a12 = chi(b12, b13, b14);
    a13 = chi(b13, b14, b10);
    a14 = chi(b14, b10, b11);
    a15 = chi(b15, b16, b17);
    a16 = chi(b16, b17, b18);
    a17 = chi(b17, b18, b19);
    a18 = chi(b18, b19, b15);
    a19 = chi(b19, b15, b16);
    a20 = chi(b20, b21, b22);
    a21 = chi(b21, b22, b23);
    a22 = chi(b22, b23, b24);
    a23 = chi(b23, b24, b20);
    a24 = chi(b24, b20, b21);
  }
  _mm256_storeu_si256(v + 0, a00), _mm256_storeu_si256(v + 1, a01), _mm256_storeu_si256(v + 2, a02);
  _mm256_storeu_si256(v + 3, a03), _mm256_storeu_si256(v + 4, a04), _mm256_storeu_si256(v + 5, a05);
  _mm256_storeu_si256(v + 6, a06), _mm256_storeu_si256(v + 7, a07), _mm256_storeu_si256(v + 8, a08);
  _mm256_storeu_si256(v + 9, a09), _mm256_storeu_si256(v + 10, a10), _mm256_storeu_si256(v + 11, a11);
  _mm256_storeu_si256(v + 12, a12), _mm256_storeu_si256(v + 13, a13), _mm256_storeu_si256(v + 14, a14);
  _mm256_storeu_si256(v + 15, a15), _mm256_storeu_si256(v + 16, a16), _mm256_storeu_si256(v + 17, a17);
  _mm256_storeu_si256(v + 18, a18), _mm256_storeu_si256(v + 19, a19), _mm256_storeu_si256(v + 20, a20);
  _mm256_storeu_si256(v + 21, a21), _mm256_storeu_si256(v + 22, a22), _mm256_storeu_si256(v + 23, a23);
  _mm256_storeu_si256(v + 24, a24);
}
#else
// Never called: use_avx2() is false off x86.
void keccak_f1600_x4_avx2(uint64_t*) { std::abort(); }
#endif

namespace {

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, 8);
  } else {
    v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  }
  return v;
}
inline void store_le64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
  }
}

}  // namespace

// A single lane uses the scalar code, since the AVX2 kernel always permutes four states. With two
// or three lanes it still does, and the spare results are ignored.
ShakeX4::ShakeX4(size_t rate, int lanes) : rate_(rate), lanes_(lanes), simd_(lanes >= 2 && use_avx2()) {
  // absorb_once relies on this check: its padding buffer is sized for the SHAKE128 rate, the
  // larger of the two, and the state has room for four lanes at most.
  if ((rate != kShake128Rate && rate != kShake256Rate) || lanes < 1 || lanes > 4) std::abort();
  std::memset(s_, 0, sizeof s_);
}

ShakeX4::~ShakeX4() { secure_wipe(s_, sizeof s_); }

void ShakeX4::permute() {
  // The two kernels expect different layouts: interleaved words for AVX2, and for the scalar code
  // one state after another, with state k starting at word 25 * k. The lane() accessor has to
  // agree with simd_ on this.
  if (simd_) {
    keccak_f1600_x4_avx2(s_);
  } else {
    for (int k = 0; k < lanes_; ++k) keccak_f1600_lanes(s_ + 25 * k);
  }
}

// Each in[k] must supply len bytes. No position is kept between calls and the padding is applied
// at once, so a message cannot be fed in pieces.
void ShakeX4::absorb_once(const uint8_t* const* in, size_t len) {
  const size_t lanes_per_block = rate_ / 8;
  size_t off = 0;
  // off never exceeds len, so the unsigned subtraction cannot wrap. With len 300 and rate 168, one
  // full block is absorbed and 132 bytes remain.
  for (; len - off >= rate_; off += rate_) {
    // Every lane takes its block before the permutation, which advances all the states together.
    for (int k = 0; k < lanes_; ++k)
      for (size_t i = 0; i < lanes_per_block; ++i) lane(k, int(i)) ^= load_le64(in[k] + off + 8 * i);
    permute();
  }
  // The last partial block with the SHAKE padding: 0x1F after the message, 0x80 in the last byte.
  alignas(8) uint8_t block[kShake128Rate];
  for (int k = 0; k < lanes_; ++k) {
    // The buffer is shared by the lanes in turn, so it is cleared each time to remove the previous
    // lane's bytes and padding.
    std::memset(block, 0, rate_);
    // When len is zero or a multiple of the rate nothing remains, and the block consists of
    // padding alone.
    if (len > off) std::memcpy(block, in[k] + off, len - off);
    // Continuing the example, 0x1F goes to byte 132 and 0x80 to byte 167. If rate - 1 bytes
    // remain, both land on the last byte and XOR to 0x9F.
    block[len - off] ^= 0x1F;
    block[rate_ - 1] ^= 0x80;
    for (size_t i = 0; i < lanes_per_block; ++i) lane(k, int(i)) ^= load_le64(block + 8 * i);
  }
  // The buffer still holds the tail of the last lane's message.
  secure_wipe(block, sizeof block);
  permute();
  fresh_ = true;
}

// Each out[k] needs room for nblocks * rate_ bytes. Successive calls continue the same output
// stream.
void ShakeX4::squeeze_blocks(uint8_t* const* out, size_t nblocks) {
  const size_t lanes_per_block = rate_ / 8;
  for (size_t b = 0; b < nblocks; ++b) {
    // The state left by absorb_once already is the first output block, and permuting again would
    // skip it. Asking for 3 blocks and then 1 permutes twice in the first call and once in the
    // second.
    if (!fresh_) permute();
    fresh_ = false;
    for (int k = 0; k < lanes_; ++k)
      for (size_t i = 0; i < lanes_per_block; ++i) store_le64(out[k] + b * rate_ + 8 * i, lane(k, int(i)));
  }
}

}  // namespace vorna::crypto::detail
