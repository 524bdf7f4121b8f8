#pragma once
// Case folding for mode words.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::signal::detail {

std::string ascii_lower(std::string_view s);

}  // namespace vorna::signal::detail
