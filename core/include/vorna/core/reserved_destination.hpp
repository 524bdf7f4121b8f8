#pragma once
// The partial file that a received file is written to beside its destination.
#include <filesystem>
#include <string_view>

namespace vorna::core {

// The suffix of the partial file beside a destination.
inline constexpr std::string_view kDestinationPartialSuffix = ".vorna";

// The destination path followed by ".vorna".
std::filesystem::path destination_partial_path(const std::filesystem::path& destination);

}  // namespace vorna::core
