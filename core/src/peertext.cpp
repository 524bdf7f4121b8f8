/*
 * Makes outside text fit for display by dropping control, zero-width and text-direction characters
 * and capping the length.
 */
#include <vorna/core/peertext.hpp>

#include "vorna/base/text.hpp"

namespace vorna::core {

std::string sanitize_peer_text(std::string_view text, size_t limit) {
  // The limit counts kept code points, not bytes. Dropped characters use none of it, while a
  // malformed byte becomes U+FFFD and uses one.
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < text.size() && kept < limit;) {
    char32_t c;
    size_t n = utf8::decode(text, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
      continue;
    utf8::append(out, c);
    ++kept;
  }
  return out;
}

std::string clean_outside_text(std::string_view text) { return sanitize_peer_text(text, kShownTextLimit); }

}  // namespace vorna::core
