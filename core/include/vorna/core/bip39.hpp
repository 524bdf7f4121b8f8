#pragma once
// The 2048-word BIP-39 English list, embedded at build time, in the list's own order
// ("abandon" is index 0, "zoo" index 2047).
#include <array>
#include <cstddef>
#include <string_view>

namespace vorna::core {

inline constexpr size_t kBip39WordCount = 2048;
extern const std::array<std::string_view, kBip39WordCount> kBip39English;

}  // namespace vorna::core
