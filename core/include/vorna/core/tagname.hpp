#pragma once
// @tag names: 3 to 32 characters of a-z, 0-9 and '_', starting with a letter, kept without
// the '@'. Every typed name goes through validate_tag_name before it is used or compared.
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::core {

inline constexpr size_t kTagNameMin = 3;
inline constexpr size_t kTagNameMax = 32;
inline constexpr std::string_view kTagNameRule = "3–32 characters: a–z, 0–9 and _, starting with a letter.";

// The normalised name (one leading '@' dropped, capitals lowered), or an InvalidInput error
// with one of the texts "empty", "invalid character", "too short", "too long",
// "must start with a letter", checked in that order.
Result<std::string> validate_tag_name(std::string_view typed);

}  // namespace vorna::core
