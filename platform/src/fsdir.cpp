/*
 * File and folder operations that work on open descriptors, so that later steps act on the object
 * that was opened even if its path is renamed or replaced meanwhile. FolderFd resolves names
 * relative to its held folder and hands out FdFile objects, which read and write at explicit
 * offsets. On top of these sit temporary and unnamed file creation, range copying and recursive
 * removal. Calls that can be interrupted by a signal are mostly retried, and errno is turned into
 * an error result at once.
 */
#include "vorna/platform/fsdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "posix_calls.hpp"

namespace vorna::platform {
namespace fs = std::filesystem;

namespace {

using detail::info_of;
using detail::no_eintr;
using detail::os_fail;

Result<void> rename2(int from_dir, const char* from, int to_dir, const char* to, Replace replace) {
  // No makes an existing target fail with EEXIST; Exchange swaps the two entries and needs both to
  // exist; otherwise the target is replaced atomically.
  const unsigned flags = replace == Replace::No ? RENAME_NOREPLACE : replace == Replace::Exchange ? RENAME_EXCHANGE : 0;
  if (::renameat2(from_dir, from, to_dir, to, flags) != 0) return os_fail(errno);
  return {};
}

}  // namespace

// ---- FdFile ----

Result<FdFile> FdFile::open_rw(const fs::path& path, unsigned mode) {
  // Without O_TRUNC an existing file keeps its content, and mode matters only when the file is
  // created. O_NOFOLLOW refuses a symbolic link as the last component only; links in earlier
  // folders are still followed.
  UniqueFd fd(no_eintr([&] {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  }));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st;
  // The type is checked on the open descriptor, so the answer holds for the very object that will
  // be used.
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  return FdFile(std::move(fd));
}

Result<FdFile> FdFile::open_read(const fs::path& path) {
  UniqueFd fd(no_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  return FdFile(std::move(fd));
}

Result<FileInfo> FdFile::info() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return os_fail(errno);
  return info_of(st);
}

// Fills the whole buffer unless the file ends first, so a count below buf.size() means end of
// file; copy_range relies on this. pread leaves the descriptor's own position alone.
Result<size_t> FdFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// Makes one successful read at most, so unlike read_at it may return less than asked before the
// end of the file.
Result<size_t> FdFile::read_some(uint64_t offset, std::span<uint8_t> buf) const {
  const ssize_t n = no_eintr([&] { return ::pread(fd_.get(), buf.data(), buf.size(), static_cast<off_t>(offset)); });
  if (n < 0) return os_fail(errno);
  return static_cast<size_t>(n);
}

Result<void> FdFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    // Without this check, a write that makes no progress would keep the loop running forever.
    if (n == 0) return fail(ErrorKind::WriteZero, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> FdFile::set_len(uint64_t size) const {
  if (no_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) return os_fail(errno);
  return {};
}

Result<void> FdFile::sync() const {
  if (no_eintr([&] { return ::fsync(fd_.get()); }) != 0) return os_fail(errno);
  return {};
}

Result<void> FdFile::sync_file_system() const {
  // Flushes the whole file system that holds this file, not just the file.
  if (no_eintr([&] { return ::syncfs(fd_.get()); }) != 0) return os_fail(errno);
  return {};
}

Result<void> FdFile::set_mtime(FileTime modified) const {
  struct timespec ts[2];
  ts[0].tv_sec = 0;
  // Leaves the access time as it is; tv_sec of this entry is ignored then.
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(modified.sec);
  ts[1].tv_nsec = static_cast<long>(modified.nsec);
  if (::futimens(fd_.get(), ts) != 0) return os_fail(errno);
  return {};
}

Result<FileMapping> FdFile::map(size_t len, MapAccess access) const {
  return FileMapping::map(fd_.get(), len, access, false);
}

Result<FileMapping> FdFile::map_sequential(size_t len) const {
  return FileMapping::map(fd_.get(), len, MapAccess::Read, true);
}

// Closing twice is harmless, as close_now() leaves the descriptor at -1. EINTR counts as closed:
// Linux has already freed the number, and a retry could close a file that another thread has just
// opened.
Result<void> FdFile::close() {
  if (fd_.get() < 0) return {};
  if (fd_.close_now() != 0 && errno != EINTR) return os_fail(errno);
  return {};
}

namespace {

// False when the kernel copy failed or stopped short; nothing is reported, the caller copies
// the range again by reads and writes.
bool kernel_copy(int from, int to, uint64_t offset, uint64_t len) {
  // copy_file_range advances these two offsets instead of the descriptors' positions, so the next
  // round continues where the last one stopped.
  loff_t in = static_cast<loff_t>(offset), out = static_cast<loff_t>(offset);
  while (len > 0) {
    const ssize_t n = no_eintr([&] { return ::copy_file_range(from, &in, to, &out, len, 0); });
    // A negative result is an error, such as file systems that cannot copy between each other; 0
    // means no progress, as at the end of the source.
    if (n <= 0) return false;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// Copies a range to the same offset in the target. If the kernel copy fails partway, the fallback
// starts again from the beginning of the range and overwrites what was already copied. With len 10
// and a buffer of 4 it moves pieces of 4, 4 and 2. The buffer is required even when the kernel
// copy does all the work.
Result<void> copy_range(const FdFile& from, const FdFile& to, uint64_t offset, uint64_t len, std::span<uint8_t> buf) {
  if (buf.empty()) return fail(ErrorKind::InvalidInput, "no buffer to copy through");
  if (kernel_copy(from.fd(), to.fd(), offset, len)) return {};
  for (uint64_t done = 0; done < len;) {
    const auto piece = buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), len - done)));
    const size_t got = VORNA_TRY(from.read_at(offset + done, piece));
    if (got != piece.size()) return fail(ErrorKind::UnexpectedEof, "unexpected end of file");
    VORNA_TRY(to.write_at(offset + done, piece));
    done += got;
  }
  return {};
}

// ---- FolderFd ----

Result<FolderFd> FolderFd::open(const fs::path& path, FollowLinks follow) {
  const int nf = follow == FollowLinks::Yes ? 0 : O_NOFOLLOW;
  UniqueFd fd(no_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nf); }));
  if (fd.get() < 0) return os_fail(errno);
  return FolderFd(std::move(fd));
}

Result<FolderFd> FolderFd::open_sub(std::string_view name) const {
  // A string_view need not end in a null byte, which the system call requires, hence the copy.
  const std::string n(name);
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.get() < 0) return os_fail(errno);
  return FolderFd(std::move(fd));
}

Result<void> FolderFd::make_sub(std::string_view name, unsigned mode) const {
  if (::mkdirat(fd_.get(), std::string(name).c_str(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return {};
}

Result<std::optional<FileInfo>> FolderFd::stat(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A name that does not exist gives an empty optional instead of an error. A symbolic link is
    // described itself, not its target.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return os_fail(errno);
  }
  return std::optional<FileInfo>(info_of(st));
}

Result<FileInfo> FolderFd::info() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return os_fail(errno);
  return info_of(st);
}

Result<FdFile> FolderFd::create_exclusive(std::string_view name, unsigned mode) const {
  const std::string n(name);
  UniqueFd fd(no_eintr([&] {
    return ::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  }));
  if (fd.get() < 0) return os_fail(errno);
  return FdFile(std::move(fd));
}

namespace {
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempRandomLetters = 6;
}  // namespace

bool FolderFd::is_random_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length has to match exactly: with prefix "a-" and suffix ".tmp" only names of 2 + 6 + 4 =
  // 12 bytes can pass, such as "a-Xy12Zq.tmp". This also keeps prefix and suffix from overlapping
  // and the substr below in range.
  if (name.size() != prefix.size() + kTempRandomLetters + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  return name.substr(prefix.size(), kTempRandomLetters).find_first_not_of(kLetters) == std::string_view::npos;
}

// Tries the given name first. If it is taken by a file that own_single_file accepts, that file is
// removed and the name tried again; otherwise up to 100 random names of the form
// is_random_temp_name recognises are tried. The name actually used is returned with the file.
Result<FolderFd::Temp> FolderFd::create_temp(std::string_view name, std::string_view prefix, std::string_view suffix,
                                              unsigned mode) const {
  auto f = create_exclusive(name, mode);
  if (!f && f.error().kind == ErrorKind::AlreadyExists) {
    auto st = VORNA_TRY(stat(name));
    // If the unlink fails, f still holds AlreadyExists and the random names below take over.
    // O_EXCL in create_exclusive covers the case that someone else takes the name in between.
    if (st && own_single_file(*st) && unlink(name)) f = create_exclusive(name, mode);
  }
  if (f) return Temp{std::move(*f), std::string(name)};
  if (f.error().kind != ErrorKind::AlreadyExists) return tl::unexpected(f.error());
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[kTempRandomLetters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return os_fail(errno);
    std::string n(prefix);
    for (uint8_t r : random) n += kLetters[r % kLetters.size()];
    n += suffix;
    auto t = create_exclusive(n, mode);
    if (t) return Temp{std::move(*t), std::move(n)};
    // Only a name clash is worth another attempt; other errors, such as a full disk, would come
    // back with a new name too.
    if (t.error().kind != ErrorKind::AlreadyExists) return tl::unexpected(t.error());
  }
  return fail(ErrorKind::AlreadyExists, "no free temporary name beside " + std::string(name));
}

Result<File::Unique> File::create_fresh(const fs::path& path, std::string_view fallback_prefix, std::string_view suffix,
                                        unsigned mode) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto dir = VORNA_TRY(FolderFd::open(parent, FollowLinks::Yes));
  auto temp = VORNA_TRY(dir.create_temp(path.filename().string(), fallback_prefix, suffix, mode));
  // The returned path keeps the form of the input: a bare "a.txt" gives a bare name, without "./"
  // in front.
  return Unique{File(temp.file.release()), path.has_parent_path() ? parent / temp.name : fs::path(temp.name)};
}

Result<FdFile> FolderFd::create_unnamed(unsigned mode) const {
  // Naming it later goes through /proc/self/fd; without it the file could never be named.
  static const bool proc_fds = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_fds) return fail(ErrorKind::Unsupported, "unnamed files cannot be named here");
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, static_cast<mode_t>(mode)); }));
  if (fd.get() < 0) {
    // errno is saved before other calls can change it. File systems or kernels without O_TMPFILE
    // answer with one of these three codes; they become Unsupported, so a caller can tell this
    // from a real failure and use a named file.
    const int e = errno;
    if (e == EOPNOTSUPP || e == EISDIR || e == EINVAL) return fail(ErrorKind::Unsupported, "unnamed files not supported here");
    return os_fail(e);
  }
  return FdFile(std::move(fd));
}

Result<void> FolderFd::link_unnamed(const FdFile& file, std::string_view name) const {
  // Gives an unnamed file its name. The /proc entry is a link to the open file, so
  // AT_SYMLINK_FOLLOW is needed to link the file and not the entry. An existing name is not
  // replaced but fails with EEXIST.
  const std::string proc = "/proc/self/fd/" + std::to_string(file.fd());
  const std::string n(name);
  if (::linkat(AT_FDCWD, proc.c_str(), fd_.get(), n.c_str(), AT_SYMLINK_FOLLOW) != 0) return os_fail(errno);
  return {};
}

Result<void> FolderFd::for_each_name(const std::function<void(std::string_view)>& each) const {
  // Opens the folder anew instead of duplicating fd_, because a duplicate would share its read
  // position; this way each listing starts at the beginning.
  UniqueFd own(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own.get() < 0) return os_fail(errno);
  // On success the stream takes over the descriptor and closedir closes it, so own must let go of
  // it. On failure own still closes it.
  DIR* d = ::fdopendir(own.get());
  if (!d) return os_fail(errno);
  (void)own.release();
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") each(n);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared after the callback because the callback may have changed it.
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return os_fail(e);
  return {};
}

Result<FdFile> FolderFd::open_file(std::string_view name, bool create, unsigned mode) const {
  const std::string n(name);
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), n.c_str(), flags, static_cast<mode_t>(mode)); }));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  return FdFile(std::move(fd));
}

Result<FdFile> FolderFd::open_read(std::string_view name) const {
  const std::string n(name);
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check could
  // reject it. Regular files are unaffected.
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (fd.get() < 0) return os_fail(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file");
  return FdFile(std::move(fd));
}

Result<void> FolderFd::unlink(std::string_view name) const {
  // Flag 0 refuses folders, and a symbolic link is removed itself, not its target.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return os_fail(errno);
  return {};
}

Result<void> FolderFd::remove_sub(std::string_view name) const {
  // Succeeds only on an empty folder, so the contents have to go first.
  if (::unlinkat(fd_.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return os_fail(errno);
  return {};
}

namespace {

// Empties the open folder `dir` (at `rel` below the removed entry), depth first.
Result<void> empty_folder(const FolderFd& dir, const std::string& rel, RemovedTree& out, const BeforeFolderOpen& hook) {
  // The names are collected before anything is deleted, because it is unspecified what readdir
  // returns while entries are being removed.
  std::vector<std::string> names;
  VORNA_TRY(dir.for_each_name([&](std::string_view n) { names.emplace_back(n); }));
  for (const std::string& n : names) {
    auto st = VORNA_TRY(dir.stat(n));
    if (!st) continue;  // gone meanwhile
    if (st->is_dir()) {
      const std::string sub = rel.empty() ? n : rel + "/" + n;
      // Called just before the folder is opened, with its path below the removed entry, such as
      // "a/b"; remove_tree passes "" for the entry itself.
      if (hook) hook(sub);
      // open_sub does not follow links, so a folder swapped for a symbolic link since the stat is
      // not entered and nothing outside the tree is deleted.
      auto opened = dir.open_sub(n);
      if (opened) {
        VORNA_TRY(empty_folder(*opened, sub, out, hook));
        VORNA_TRY(dir.remove_sub(n));
        continue;
      }
      // Turned into a link or a file since it was looked at: removed as what it is now.
      st = VORNA_TRY(dir.stat(n));
      if (!st) continue;
      // Still a folder, so the open failed for another reason, such as missing permission; that
      // first error is the one reported.
      if (st->is_dir()) return tl::unexpected(opened.error().context(sub));
    }
    VORNA_TRY(dir.unlink(n));
    ++out.files;
    // files counts whatever is not a folder, links included, but bytes adds up only regular files.
    if (st->type == FileType::Regular) out.bytes += st->size;
  }
  return {};
}

}  // namespace

// Removes one entry of parent, with its contents if it is a folder. The first error ends the work:
// what was deleted by then stays deleted, and the counts are not returned.
Result<RemovedTree> remove_tree(const FolderFd& parent, std::string_view name, const BeforeFolderOpen& before_open) {
  RemovedTree out;
  auto st = VORNA_TRY(parent.stat(name));
  if (!st) return fail(ErrorKind::NotFound, "No such file or directory");
  if (st->is_dir()) {
    if (before_open) before_open("");
    auto opened = parent.open_sub(name);
    if (opened) {
      VORNA_TRY(empty_folder(*opened, "", out, before_open));
      VORNA_TRY(parent.remove_sub(name));
      return out;
    }
    st = VORNA_TRY(parent.stat(name));
    // An entry that disappears during the call counts as removed, whereas one missing from the
    // start is reported as NotFound.
    if (!st) return out;
    if (st->is_dir()) return tl::unexpected(opened.error().context(std::string(name)));
  }
  VORNA_TRY(parent.unlink(name));
  ++out.files;
  if (st->type == FileType::Regular) out.bytes += st->size;
  return out;
}

Result<void> FolderFd::rename(std::string_view from, const FolderFd& to_dir, std::string_view to,
                              Replace replace) const {
  const std::string f(from), t(to);
  return rename2(fd_.get(), f.c_str(), to_dir.fd_.get(), t.c_str(), replace);
}

Result<void> FolderFd::sync() const {
  // EINVAL means that the file system does not support syncing a folder, which is treated as
  // success.
  if (no_eintr([&] { return ::fsync(fd_.get()); }) != 0 && errno != EINVAL) return os_fail(errno);
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to, Replace replace) {
  // AT_FDCWD makes relative paths start at the current directory, as with a plain rename.
  return rename2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), replace);
}

}  // namespace vorna::platform
