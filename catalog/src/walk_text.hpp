#pragma once
// UTF-8 decoding for names and paths that come from the file system as plain bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/text.hpp"

namespace vorna::catalog::text {

inline std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t bad;
    size_t n = utf8::decode(s, i, cp, bad);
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

}  // namespace vorna::catalog::text
