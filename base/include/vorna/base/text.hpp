#pragma once
// Text forms shared by every library: UTF-8 decoding, checking and repair, and base64.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna {

// ASCII letters lower-cased; every other byte kept.
inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `s` begins with `lower_prefix` (written in lower case), ASCII case ignored in `s`.
inline bool starts_with_ascii_ci(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i)
    if (ascii_lower(s[i]) != lower_prefix[i]) return false;
  return true;
}

}  // namespace vorna

namespace vorna::utf8 {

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

// True when every byte belongs to a well-formed UTF-8 character.
inline bool valid(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}
inline bool valid(std::span<const uint8_t> s) {
  return valid(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// The text with each ill-formed part replaced by one U+FFFD.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  size_t bad;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The Unicode White_Space property.
inline bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The text without the white-space characters at its end; bytes that are not UTF-8 stop the
// trimming.
inline std::string_view trim_space_end(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    // The last character starts at most 4 bytes from the end.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = decode(s, start, cp);
    if (n == 0 || start + n != s.size() || !is_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// The text without the white-space characters at both ends; bytes that are not UTF-8 stop the
// trimming.
inline std::string_view trim_space(std::string_view s) {
  char32_t cp;
  while (!s.empty()) {
    size_t n = decode(s, 0, cp);
    if (n == 0 || !is_space(cp)) break;
    s.remove_prefix(n);
  }
  return trim_space_end(s);
}

}  // namespace vorna::utf8

namespace vorna {

// Standard base64 (RFC 4648 alphabet, with padding).
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict: length a multiple of 4, padding only at the end, zero trailing bits. Errors are
// InvalidData with the texts "invalid base64: ...".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

// An unsigned decimal with an optional leading "+": ASCII digits only, none when empty or when
// it does not fit in 64 bits (no space is trimmed).
inline std::optional<uint64_t> plus_decimal_value(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A signed decimal: an optional "+" or "-", then ASCII digits only; none when empty, when
// anything else is there (no space is trimmed) or when it does not fit in 64 bits.
inline std::optional<int64_t> signed_decimal_value(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative || (!s.empty() && s.front() == '+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  const auto magnitude = plus_decimal_value(s);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!negative) return *magnitude <= kMax ? std::optional<int64_t>(static_cast<int64_t>(*magnitude)) : std::nullopt;
  if (*magnitude > kMax + 1) return std::nullopt;
  return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
}

// A time limit as error texts give it: "60 s" for whole seconds, else "250 ms".
inline std::string limit_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A command-line count: one to 18 ASCII digits and nothing else (no sign, no space).
inline std::optional<uint64_t> digits_value(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace vorna
