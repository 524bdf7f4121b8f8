#pragma once
// UTF-8 decoding shared by the JSON reader and writer, the name rules and peer-text cleaning.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorna::core::utf8 {

// Decodes the character at s[i]: its length in bytes (1 to 4) and code point, or 0 when the
// bytes there are not well-formed UTF-8 (stray continuation, overlong form, surrogate, above
// U+10FFFF, or cut short). On 0, `bad` holds the length of the ill-formed part (the lead byte
// and the continuation bytes it would have accepted, at least 1): the unit one U+FFFD replaces.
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

inline size_t decode(std::string_view s, size_t i, char32_t& cp) {
  size_t bad;
  return decode(s, i, cp, bad);
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vorna::core::utf8
