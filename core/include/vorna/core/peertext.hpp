#pragma once
// Cleaning of texts received from the peer before a person sees them.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::core {

// Drops controls (below U+0020, U+007F..U+009F), zero-width and direction marks
// (U+200B..U+200F, U+202A..U+202E, U+2066..U+2069) and U+FEFF, and keeps at most `limit`
// characters. Bytes that are not UTF-8 count as one U+FFFD each. Never fails.
std::string sanitize_peer_text(std::string_view text, size_t limit);

// The most characters of an outsider's text (a peer's, a server's) that a line, a notice or an
// error text shows.
inline constexpr size_t kShownTextLimit = 256;
// sanitize_peer_text at kShownTextLimit.
std::string clean_outside_text(std::string_view text);

}  // namespace vorna::core
