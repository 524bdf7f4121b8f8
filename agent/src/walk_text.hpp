#pragma once
// UTF-8 decoding for names and paths that come from the file system as plain bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::agent::text {

// Length (1 to 4) of the well-formed UTF-8 character at s[i] with its code point in cp, or 0
// when the bytes there are ill-formed; `bad` then holds the length of the ill-formed part
// (the lead byte and the continuation bytes it would have accepted), at least 1.
inline size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t k = 1;
  if (i + 1 < s.size() && b(1) >= lo && b(1) <= hi) {
    k = 2;
    while (k < n && i + k < s.size() && (b(k) & 0xC0) == 0x80) ++k;
  }
  if (k < n) {
    bad = k;
    return 0;
  }
  char32_t v = c & (0xFF >> (n + 1));
  for (size_t j = 1; j < n; ++j) v = v << 6 | (b(j) & 0x3F);
  cp = v;
  return n;
}

inline std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += bad;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace vorna::agent::text
