#pragma once
// The number form of the QUIC and UDP environment variables: unsigned decimal digits with at
// most one leading "+", fitting 64 bits. Anything else (empty, a lone sign, "-", spaces,
// letters, an overflow) is no number.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::transport::quic_detail {

inline std::optional<uint64_t> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace vorna::transport::quic_detail
