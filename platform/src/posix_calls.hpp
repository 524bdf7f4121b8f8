#pragma once
// Small POSIX helpers shared by the descriptor-based file code.
#include <sys/stat.h>

#include <cerrno>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::platform::detail {

inline tl::unexpected<Error> os_fail(int err) { return fail(errno_error(err)); }

// The call, repeated while it is interrupted; -1 with errno set on failure.
template <class F>
auto no_eintr(F call) {
  decltype(call()) r;
  do r = call(); while (r < 0 && errno == EINTR);
  return r;
}

inline FileInfo info_of(const struct stat& st) {
  FileInfo i;
  if (S_ISREG(st.st_mode)) i.type = FileType::Regular;
  else if (S_ISDIR(st.st_mode)) i.type = FileType::Directory;
  else if (S_ISLNK(st.st_mode)) i.type = FileType::Symlink;
  else i.type = FileType::Other;
  i.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  i.modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  i.device = static_cast<uint64_t>(st.st_dev);
  i.inode = static_cast<uint64_t>(st.st_ino);
  i.owner = static_cast<uint32_t>(st.st_uid);
  i.mode = static_cast<uint32_t>(st.st_mode & 07777);
  i.links = static_cast<uint64_t>(st.st_nlink);
  return i;
}

}  // namespace vorna::platform::detail
