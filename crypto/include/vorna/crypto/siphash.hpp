#pragma once
// SipHash-1-3 (one compression round, three finalization rounds), as hash tables use it.
#include <cstdint>
#include <span>

namespace vorna::crypto {

// The 64-bit SipHash-1-3 of `bytes` under the 128-bit key (k0, k1).
uint64_t siphash13(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);

}  // namespace vorna::crypto
