// Keccak-f[1600] (FIPS 202) and a byte-oriented sponge over it.
#include "vorna/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "pq_simd.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::crypto {
namespace {

// Mixes bytes into a 25-lane state with a 24-round permutation and reads hash output back from it.
// The sponge XORs input into the first rate_ bytes at pos_ and permutes each time they fill up.
// The first squeeze pads the message, permutes and sets squeezing_; from then on absorb aborts
// until reset. Later squeezes carry on from pos_, so output may be drawn in pieces of any size.
// The one-shot functions at the end run this sequence on a local object.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// The n == 0 case is needed because shifting a 64-bit value by 64 is undefined; the permutation
// does ask for a rotation by 0, for lane 0.
inline uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void keccak_f1600(std::array<uint64_t, 25>& s) { detail::keccak_f1600_lanes(s.data()); }

// Takes a bare pointer to 25 consecutive lanes, permuted in place, so that the side-by-side SHAKE
// can also run it on each of its states in turn.
void detail::keccak_f1600_lanes(uint64_t* s) {
  // The 25 lanes live in locals (registers) for the 24 rounds; aNN is lane x + 5y.
  uint64_t a00 = s[0], a01 = s[1], a02 = s[2], a03 = s[3], a04 = s[4],
           a05 = s[5], a06 = s[6], a07 = s[7], a08 = s[8], a09 = s[9],
           a10 = s[10], a11 = s[11], a12 = s[12], a13 = s[13], a14 = s[14],
           a15 = s[15], a16 = s[16], a17 = s[17], a18 = s[18], a19 = s[19],
           a20 = s[20], a21 = s[21], a22 = s[22], a23 = s[23], a24 = s[24];
  for (int round = 0; round < 24; ++round) {
    // Theta: c0 to c4 are the XOR of each column of five lanes. They are all taken before any lane
    // changes, since every d value mixes two different columns.
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20, c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21, c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22,
                   c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23, c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const uint64_t d0 = c4 ^ rotl(c1, 1);
    const uint64_t d1 = c0 ^ rotl(c2, 1);
    const uint64_t d2 = c1 ^ rotl(c3, 1);
    const uint64_t d3 = c2 ^ rotl(c4, 1);
    const uint64_t d4 = c3 ^ rotl(c0, 1);
    // Rho and pi in one step: each lane gets d of its column, is rotated by its own fixed amount,
    // and moves from (x, y) to (y, 2x + 3y mod 5). For example a06 is (1, 1) and goes to (1, 0),
    // which is b01.
    const uint64_t b00 = rotl(a00 ^ d0, 0);
    const uint64_t b10 = rotl(a01 ^ d1, 1);
    const uint64_t b20 = rotl(a02 ^ d2, 62);
    const uint64_t b05 = rotl(a03 ^ d3, 28);
    const uint64_t b15 = rotl(a04 ^ d4, 27);
    const uint64_t b16 = rotl(a05 ^ d0, 36);
    const uint64_t b01 = rotl(a06 ^ d1, 44);
    const uint64_t b11 = rotl(a07 ^ d2, 6);
    const uint64_t b21 = rotl(a08 ^ d3, 55);
    const uint64_t b06 = rotl(a09 ^ d4, 20);
    const uint64_t b07 = rotl(a10 ^ d0, 3);
    const uint64_t b17 = rotl(a11 ^ d1, 10);
    const uint64_t b02 = rotl(a12 ^ d2, 43);
    const uint64_t b12 = rotl(a13 ^ d3, 25);
    const uint64_t b22 = rotl(a14 ^ d4, 39);
    const uint64_t b23 = rotl(a15 ^ d0, 41);
    const uint64_t b08 = rotl(a16 ^ d1, 45);
    const uint64_t b18 = rotl(a17 ^ d2, 15);
    const uint64_t b03 = rotl(a18 ^ d3, 21);
    const uint64_t b13 = rotl(a19 ^ d4, 8);
    const uint64_t b14 = rotl(a20 ^ d0, 18);
    const uint64_t b24 = rotl(a21 ^ d1, 2);
    const uint64_t b09 = rotl(a22 ^ d2, 61);
    const uint64_t b19 = rotl(a23 ^ d3, 56);
    const uint64_t b04 = rotl(a24 ^ d4, 14);
    // Chi, row by row, with indices wrapping inside a row (a03 uses b04 and b00). It reads only
    // the b values, so overwriting the a lanes here disturbs nothing.
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    // Iota touches lane 0 alone; without it all rounds would be identical.
    a00 ^= kRoundConstants[round];
  }
  s[0] = a00;
  s[1] = a01;
  s[2] = a02;
  s[3] = a03;
  s[4] = a04;
  s[5] = a05;
  s[6] = a06;
  s[7] = a07;
  s[8] = a08;
  s[9] = a09;
  s[10] = a10;
  s[11] = a11;
  s[12] = a12;
  s[13] = a13;
  s[14] = a14;
  s[15] = a15;
  s[16] = a16;
  s[17] = a17;
  s[18] = a18;
  s[19] = a19;
  s[20] = a20;
  s[21] = a21;
  s[22] = a22;
  s[23] = a23;
  s[24] = a24;
}

namespace {

inline void xor_byte(std::array<uint64_t, 25>& s, size_t i, uint8_t v) {
  // Byte i sits in lane i / 8, lowest byte first, whatever the byte order of the machine. Byte 135
  // is lane 16, shifted by 56.
  s[i / 8] ^= uint64_t{v} << (8 * (i % 8));
}
inline uint8_t get_byte(const std::array<uint64_t, 25>& s, size_t i) {
  return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  if constexpr (std::endian::native == std::endian::little) {
    // memcpy lets p have any alignment; eight readable bytes are required.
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

KeccakSponge::KeccakSponge(size_t rate_bytes, uint8_t domain) : rate_(rate_bytes), domain_(domain) {
  // Input and output move in whole 8-byte lanes, so the rate must be a multiple of 8. Staying
  // below the 200-byte state leaves at least one lane that input never touches directly.
  if (rate_bytes == 0 || rate_bytes >= 200 || rate_bytes % 8 != 0) std::abort();
}

KeccakSponge::~KeccakSponge() { secure_wipe(s_.data(), sizeof(s_)); }

void KeccakSponge::reset() {
  // The wipe also serves as initialisation, because a sponge starts from the all-zero state. Rate
  // and domain are kept, so the object computes the same function again.
  secure_wipe(s_.data(), sizeof(s_));
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const uint8_t> data) {
  if (squeezing_) std::abort();
  const uint8_t* p = data.data();
  size_t n = data.size();
  // Up to the next lane boundary byte by byte, then whole lanes, then the tail.
  while (n > 0 && pos_ % 8 != 0) {
    xor_byte(s_, pos_++, *p++);
    --n;
    // Permuting as soon as the block is full keeps pos_ below rate_ between calls, so
    // finish_absorb always has room for the domain byte.
    if (pos_ == rate_) {
      detail::keccak_f1600_lanes(s_.data());
      pos_ = 0;
    }
  }
  while (n >= 8) {
    s_[pos_ / 8] ^= load_le64(p);
    pos_ += 8;
    p += 8;
    n -= 8;
    if (pos_ == rate_) {
      detail::keccak_f1600_lanes(s_.data());
      pos_ = 0;
    }
  }
  // At most 7 bytes remain and pos_ is on a lane boundary, so this loop cannot fill the block and
  // needs no permutation.
  while (n > 0) {
    xor_byte(s_, pos_++, *p++);
    --n;
  }
}

void KeccakSponge::finish_absorb() {
  xor_byte(s_, pos_, domain_);
  // XOR rather than assignment matters when pos_ is rate_ - 1: both padding values then share one
  // byte, and a domain of 0x1F gives 0x9F there.
  xor_byte(s_, rate_ - 1, 0x80);
  detail::keccak_f1600_lanes(s_.data());
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<uint8_t> out) {
  // This happens even for an empty out, which therefore also closes the input.
  if (!squeezing_) finish_absorb();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    // The next block is computed only when another byte is wanted, so a request ending exactly on
    // a block boundary costs no extra permutation.
    if (pos_ == rate_) {
      detail::keccak_f1600_lanes(s_.data());
      pos_ = 0;
    }
    // With rate 168, pos_ 160 and 20 bytes wanted, one lane finishes the block, a permutation
    // follows, then one more lane and 4 single bytes are written.
    if (pos_ % 8 == 0 && n >= 8) {
      // Whole lanes up to the end of the block or of the output.
      const size_t lanes = std::min((rate_ - pos_) / 8, n / 8);
      for (size_t k = 0; k < lanes; ++k) store_le64(p + 8 * k, s_[pos_ / 8 + k]);
      pos_ += 8 * lanes;
      p += 8 * lanes;
      n -= 8 * lanes;
    } else {
      *p++ = get_byte(s_, pos_++);
      --n;
    }
  }
}

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data) {
  Sha3_256 h;
  h.absorb(data);
  return h.digest();
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data) {
  Sha3_512 h;
  h.absorb(data);
  return h.digest();
}

void shake128(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake128 h;
  h.absorb(data);
  // The size of out sets the output length; a shorter output is a prefix of a longer one for the
  // same data.
  h.squeeze(out);
}

void shake256(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Shake256 h;
  h.absorb(data);
  h.squeeze(out);
}

}  // namespace vorna::crypto
