#pragma once
// Run-time choice between the portable kernels of ML-KEM / ML-DSA and their AVX2 forms, and the
// Keccak pieces both share: the scalar permutation on raw lanes and up to four SHAKE instances
// run side by side (one AVX2 permutation for all four when the processor has it).
#include <atomic>
#include <cstddef>
#include <cstdint>

// For functions that use AVX2 instructions; they run only after use_avx2() said yes.
#define VORNA_AVX2 __attribute__((target("avx2")))
#define VORNA_AVX2_INLINE static inline __attribute__((target("avx2"), always_inline))

namespace vorna::crypto::detail {

// Whether the portable path is forced. The process has one, which the two functions below use.
class KernelChoice {
 public:
  static KernelChoice& process();
  bool use_avx2() const;
  void force_portable(bool on) { portable_.store(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> portable_{false};
};

// True when the AVX2 kernels may run: the processor (and OS) supports AVX2 and the portable
// path is not forced.
bool use_avx2();
// true: every kernel takes the portable path from now on; false: the processor decides again.
// Tests use it to check both paths against the same vectors.
void force_portable(bool on);

// Keccak-f[1600] on 25 lanes in memory.
void keccak_f1600_lanes(uint64_t* lanes);
// Four Keccak-f[1600] states interleaved: lane i of state k is s[4 * i + k]. AVX2 only.
void keccak_f1600_x4_avx2(uint64_t* s);

// Up to four SHAKE instances of one rate, each absorbing one input (all of the same length) in
// one go, then squeezed whole blocks at a time. The state is wiped on destruction.
class ShakeX4 {
 public:
  static constexpr size_t kShake128Rate = 168;
  static constexpr size_t kShake256Rate = 136;

  // rate: kShake128Rate or kShake256Rate; lanes: how many instances are used, 1 to 4.
  ShakeX4(size_t rate, int lanes);
  ShakeX4(const ShakeX4&) = delete;
  ShakeX4& operator=(const ShakeX4&) = delete;
  ~ShakeX4();

  // Absorbs in[k] (len bytes) into instance k for k < lanes, and pads; call once.
  void absorb_once(const uint8_t* const* in, size_t len);
  // The next nblocks * rate() bytes of each used instance into out[k].
  void squeeze_blocks(uint8_t* const* out, size_t nblocks);
  size_t rate() const { return rate_; }

 private:
  uint64_t& lane(int k, int i) { return simd_ ? s_[4 * i + k] : s_[25 * k + i]; }
  void permute();

  alignas(32) uint64_t s_[100];
  size_t rate_;
  int lanes_;
  bool simd_;          // interleaved layout and the AVX2 permutation
  bool fresh_ = true;  // the state holds unread output
};

}  // namespace vorna::crypto::detail
