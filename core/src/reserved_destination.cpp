/*
 * Builds the partial-file path by appending a suffix to the destination's full name.
 */
#include "vorna/core/reserved_destination.hpp"

namespace vorna::core {

std::filesystem::path destination_partial_path(const std::filesystem::path& destination) {
  // The += operator appends plain text, so the partial file stays in the destination's folder and
  // keeps its extension; operator/ would make the suffix a child path.
  std::filesystem::path p = destination;
  p += kDestinationPartialSuffix;
  return p;
}

}  // namespace vorna::core
