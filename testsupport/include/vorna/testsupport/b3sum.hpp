#pragma once
// b3sum as the independent BLAKE3 oracle, and reproducible pseudo-random test bytes.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "vorna/testsupport/command.hpp"

namespace vorna::testsupport {

inline std::vector<uint8_t> pattern_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

inline std::filesystem::path write_bytes(const std::filesystem::path& p, std::span<const uint8_t> b) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// The hex digest b3sum prints for a file (opts: "--keyed", "--derive-key CTX", "--length N", ...).
inline std::string b3sum(const std::filesystem::path& p, const std::string& opts = "") {
  return checked_output("b3sum --no-names " + opts + " " + shell_quote(p.string()));
}

}  // namespace vorna::testsupport
