#include "vorna/transfer/peertext.hpp"

#include "vorna/core/peertext.hpp"

namespace vorna::transfer {

namespace {

bool extra_invisible(char32_t c) {
  return c == 0x061C || c == 0x180E || c == 0x2028 || c == 0x2029 || (c >= 0x2060 && c <= 0x2064);
}

}  // namespace

std::string strip_invisible_text(std::string_view text, size_t limit) {
  // The core's cleaner makes the text valid UTF-8 and drops its set; the extra characters are
  // taken out first, so they never count against the limit.
  std::string valid = core::sanitize_peer_text(text, text.size());
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    auto b = static_cast<unsigned char>(valid[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < valid.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (!extra_invisible(c)) out.append(valid, i, n);
    i += n;
  }
  return core::sanitize_peer_text(out, limit);
}

}  // namespace vorna::transfer
