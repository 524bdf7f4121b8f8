/*
 * Fails when the path itself is a symlink or cannot be examined; a path that does not exist yet
 * passes.
 */
#include "vorna/core/paths_guard.hpp"

#include "vorna/platform/files.hpp"

namespace vorna::core {

Result<void> refuse_symlink(const std::filesystem::path& path) {
  auto info = platform::file_info_if_present(path, platform::FollowLinks::No);
  if (!info) return fail(std::move(info).error());
  if (*info && (*info)->is_symlink())
    return fail(ErrorKind::InvalidInput, "refusing to follow a symlink in the destination: " + path.string());
  return {};
}

}  // namespace vorna::core
