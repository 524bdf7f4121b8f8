#pragma once
// Fixed texts mixed into BLAKE3 key derivations of the speed test and the hardware benchmark,
// and the benchmark's dummy cipher key. Any fixed values serve; once shipped they stay, so that
// figures of two versions are made from the same data. Each length is pinned by a test.
#include <array>
#include <cstdint>
#include <string_view>

namespace vorna::speedtest::labels {
// The 1 MiB upload payload (23 bytes).
inline constexpr std::string_view kUploadPayload = "vorna speedtest payload";
// The disk benchmark's test data (19 bytes).
inline constexpr std::string_view kDiskBenchData = "vorna bench disk v1";
// The hash benchmark's buffer (16 bytes).
inline constexpr std::string_view kHashBenchData = "vorna bench hash";
// The cipher benchmark's record (18 bytes).
inline constexpr std::string_view kCipherBenchData = "vorna bench cipher";
// The cipher benchmark's key: it protects nothing and is never stored.
inline constexpr std::array<uint8_t, 32> kCipherBenchKey = {
    0x76, 0x6f, 0x72, 0x6e, 0x61, 0x2d, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x2d, 0x6b, 0x65, 0x79, 0x00,
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
}  // namespace vorna::speedtest::labels
