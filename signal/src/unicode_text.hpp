#pragma once
// UTF-8 checks and Unicode white-space trimming for environment values and mode words.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::signal::detail {

// Length (1 to 4) and code point of the well-formed UTF-8 character at s[i], or 0.
size_t utf8_char(std::string_view s, size_t i, char32_t& cp);
bool valid_utf8(std::string_view s);
// The Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// Removes white-space characters at both ends (stops at bytes that are not UTF-8).
std::string_view trim_unicode_space(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace vorna::signal::detail
