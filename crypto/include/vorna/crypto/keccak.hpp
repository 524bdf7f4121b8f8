#pragma once
// Keccak-f[1600] and the sponges built on it: SHA3-256, SHA3-512, SHAKE128 and SHAKE256.
// The SHAKE types absorb and squeeze incrementally: any number of absorb calls, then any
// number of squeeze calls of any length, whose outputs concatenate to one XOF stream.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vorna::crypto {

// The permutation itself, 24 rounds, on 25 lanes (lane i is bytes 8i..8i+7, little-endian).
void keccak_f1600(std::array<uint64_t, 25>& state);

// A Keccak sponge with a fixed rate and domain-separation byte. Absorbing after the first
// squeeze is a programming error and aborts the process. The state is wiped on destruction.
class KeccakSponge {
 public:
  KeccakSponge(size_t rate_bytes, uint8_t domain);
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;
  ~KeccakSponge();

  void absorb(std::span<const uint8_t> data);
  void squeeze(std::span<uint8_t> out);
  // Back to the empty state with the same rate and domain.
  void reset();
  size_t rate() const { return rate_; }

 private:
  void finish_absorb();

  std::array<uint64_t, 25> s_{};
  size_t rate_;
  size_t pos_ = 0;  // byte offset within the current block (absorbing or squeezing)
  uint8_t domain_;
  bool squeezing_ = false;
};

class Shake128 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};

class Shake256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};

// digest() finishes the hash; reset() before hashing anew.
class Sha3_256 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 136;
  static constexpr size_t kDigestSize = 32;
  Sha3_256() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kDigestSize> digest() {
    std::array<uint8_t, kDigestSize> d;
    squeeze(d);
    return d;
  }
};

class Sha3_512 : public KeccakSponge {
 public:
  static constexpr size_t kRate = 72;
  static constexpr size_t kDigestSize = 64;
  Sha3_512() : KeccakSponge(kRate, 0x06) {}
  std::array<uint8_t, kDigestSize> digest() {
    std::array<uint8_t, kDigestSize> d;
    squeeze(d);
    return d;
  }
};

// One-shot forms.
std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> data);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> data);
void shake128(std::span<const uint8_t> data, std::span<uint8_t> out);
void shake256(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace vorna::crypto
