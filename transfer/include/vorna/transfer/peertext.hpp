#pragma once
// The strict cleaner of texts that come from the peer: every invisible character goes.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::transfer {

// Limits of cleaned peer texts: messages and codes.
inline constexpr size_t kPeerMessageChars = 256;
inline constexpr size_t kPeerCodeChars = 64;

// Drops controls, zero-width, bidirectional-format and invisible separator characters (the
// core's set, and U+061C, U+180E, U+2028, U+2029, U+2060..U+2064) and keeps at most `limit`
// characters. Never fails; the result is valid UTF-8.
std::string strip_invisible_text(std::string_view text, size_t limit);

}  // namespace vorna::transfer
