/*
 * Lowers ASCII A to Z and leaves other bytes, UTF-8 sequences included, unchanged.
 */
#include "unicode_text.hpp"

namespace vorna::signal::detail {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vorna::signal::detail
