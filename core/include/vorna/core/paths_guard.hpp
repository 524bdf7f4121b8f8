#pragma once
// Guards for paths in the destination folder.
#include <filesystem>

#include "vorna/base/result.hpp"

namespace vorna::core {

// Succeeds when nothing exists at the path or what exists is not a symbolic link; fails with
// InvalidInput "refusing to follow a symlink in the destination: {path}" for a link (dangling
// or not). Looks at the path itself without following it and changes nothing. A path that
// cannot be inspected for another reason (no permission, ...) fails with that error.
Result<void> refuse_symlink(const std::filesystem::path& path);

}  // namespace vorna::core
