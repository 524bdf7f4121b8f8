#include "vorna/core/paths_guard.hpp"

#include <sys/stat.h>

#include "vorna/platform/files.hpp"

namespace vorna::core {

Result<void> refuse_symlink(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {};
    return fail(platform::errno_error(e));
  }
  if (S_ISLNK(st.st_mode))
    return fail(ErrorKind::InvalidInput, "refusing to follow a symlink in the destination: " + path.string());
  return {};
}

}  // namespace vorna::core
