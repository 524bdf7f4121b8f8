/*
 * Whole-file helpers over POSIX calls that report errno values as Error results. Reading returns
 * the complete content of a path. Writing creates or truncates the file, optionally syncs it, then
 * closes it. Replacement runs that write on a temporary path and only then renames it onto the
 * target, so a failed write leaves the target as it was.
 */
#include "vorna/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vorna::platform {
namespace fs = std::filesystem;

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EPIPE: return ErrorKind::BrokenPipe;
    case ELOOP: return ErrorKind::FilesystemLoop;
    default: return ErrorKind::Other;
  }
}

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return std::string(strerror_r(err, buf, sizeof buf));
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// release() empties the object before the close, so a later reset() finds -1 and does not close a
// number the process may have reused.
int UniqueFd::close_now() { return ::close(release()); }

namespace {
tl::unexpected<Error> os_fail(int err) { return fail(kind_of_errno(err), errno_text(err)); }

using Fd = UniqueFd;
}  // namespace

Result<std::optional<std::vector<uint8_t>>> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is an empty optional rather than an error; an existing empty file gives an
    // engaged optional with no bytes.
    if (errno == ENOENT) return std::optional<std::vector<uint8_t>>();
    return os_fail(errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_fail(errno);
  // Opening a directory with O_RDONLY succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return os_fail(EISDIR);
  std::vector<uint8_t> out;
  // The size is only a reservation hint. The loop reads until end of file, so a file that grows,
  // or reports size 0 as many in /proc do, still comes back whole.
  out.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

Result<void> write_file_synced(const fs::path& path, std::span<const uint8_t> bytes, unsigned mode, SyncToDisk sync) {
  auto file = VORNA_TRY(File::create(path, {.mode = mode, .truncate = true, .follow = FollowLinks::Yes}));
  VORNA_TRY(file.write(bytes));
  if (sync == SyncToDisk::Yes) VORNA_TRY(file.sync());
  return file.close();
}

Result<void> replace_file(const fs::path& path, const fs::path& tmp, std::span<const uint8_t> bytes, unsigned mode,
                          SyncToDisk sync) {
  auto done = write_file_synced(tmp, bytes, mode, sync).and_then([&] { return rename_replacing(tmp, path); });
  // The result of the cleanup is dropped so that the caller gets the first error.
  if (!done) (void)remove_file(tmp);
  return done;
}

Result<void> sync_dir(const fs::path& dir) {
  // parent_path() of a bare name such as "a.txt" is empty and stands for the current directory.
  auto d = VORNA_TRY(Dir::open(dir.empty() ? fs::path(".") : dir, FollowLinks::Yes));
  return d.sync();
}

Result<void> rename_synced(const fs::path& from, const fs::path& to) {
  VORNA_TRY(rename_replacing(from, to));
  if (auto r = sync_dir(to.parent_path()); !r)
    return fail(ErrorKind::Interrupted, r.error().text);
  return {};
}

}  // namespace vorna::platform
