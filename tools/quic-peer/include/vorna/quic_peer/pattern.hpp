#pragma once
// The test pattern the client sends: stream k carries, as its 8-byte word w (little-endian),
// SplitMix64(k << 40 | w). Any byte at any offset can be computed on its own.
#include <cstdint>
#include <span>

namespace vorna::quic_peer {

inline uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The pattern of stream `index` from byte `offset` on, as many bytes as `out` holds.
inline void fill_pattern(uint64_t index, uint64_t offset, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size();) {
    const uint64_t at = offset + i;
    const uint64_t word = splitmix64(index << 40 | at / 8);
    for (unsigned b = unsigned(at % 8); b < 8 && i < out.size(); ++b, ++i) out[i] = uint8_t(word >> (8 * b));
  }
}

// The stream index whose pattern fills the client's datagram.
inline constexpr uint64_t kDatagramPatternIndex = 0xFFFFFF;

}  // namespace vorna::quic_peer
