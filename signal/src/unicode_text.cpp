#include "unicode_text.hpp"

#include "vorna/base/text.hpp"

namespace vorna::signal::detail {

size_t utf8_char(std::string_view s, size_t i, char32_t& cp) {
  if (i >= s.size()) return 0;
  return utf8::decode(s, i, cp);
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_char(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    char32_t cp;
    size_t n = utf8_char(s, 0, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    // The last character starts at most 4 bytes from the end.
    size_t start = s.size();
    while (start > 0 && s.size() - start < 4) {
      --start;
      if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    char32_t cp;
    size_t n = utf8_char(s, start, cp);
    if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorna::signal::detail
