#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "posix_calls.hpp"
#include "retry.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::platform {
namespace fs = std::filesystem;

namespace detail {

bool is_transient(int err) { return err == EINTR || err == EAGAIN || err == EBUSY || err == ETXTBSY; }

int retry_transient(int attempts, const std::function<int()>& attempt,
                    const std::function<void(std::chrono::milliseconds)>& pause) {
  std::chrono::milliseconds wait{1};
  for (int i = 1;; ++i) {
    const int err = attempt();
    if (err == 0 || !is_transient(err) || i >= attempts) return err;
    pause(wait);
    wait *= 2;
  }
}

}  // namespace detail

namespace {

using detail::info_of;
using detail::no_eintr;
using detail::os_fail;

int nofollow(FollowLinks f) { return f == FollowLinks::Yes ? 0 : O_NOFOLLOW; }

int create_flags(const CreateOptions& o) {
  return O_CREAT | O_CLOEXEC | (o.readable ? O_RDWR : O_WRONLY) | (o.exclusive ? O_EXCL : 0) |
         (o.truncate ? O_TRUNC : 0) | nofollow(o.follow) | (o.unbuffered ? O_DIRECT : 0) |
         (o.write_through ? O_DSYNC : 0);
}

// Opened without blocking, then made blocking for the reads.
Result<UniqueFd> open_read_at(int dirfd, const char* path, FollowLinks follow) {
  UniqueFd fd(no_eintr([&] { return ::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow(follow)); }));
  if (fd.get() < 0) return os_fail(errno);
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

// ---- paths ----

bool own_single_file(const FileInfo& info) {
  return info.is_regular() && info.owner == ::geteuid() && info.links == 1;
}

Result<FileInfo> file_info(const fs::path& path, FollowLinks follow) {
  struct stat st;
  int r = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return os_fail(errno);
  return info_of(st);
}

Result<std::optional<FileInfo>> file_info_if_present(const fs::path& path, FollowLinks follow) {
  struct stat st;
  int r = follow == FollowLinks::Yes ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return os_fail(errno);
  }
  return std::optional<FileInfo>(info_of(st));
}

Result<uint64_t> free_bytes(const fs::path& path) {
  struct statvfs st;
  if (no_eintr([&] { return ::statvfs(path.c_str(), &st); }) != 0) return os_fail(errno);
  const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  const uint64_t blocks = st.f_bavail;
  if (unit && blocks > UINT64_MAX / unit) return UINT64_MAX;
  return blocks * unit;
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> hard_link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return os_fail(errno);
  return {};
}

Result<void> rename_replacing(const fs::path& from, const fs::path& to, int attempts) {
  int err = detail::retry_transient(
      attempts, [&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }, sleep_for);
  if (err != 0) return os_fail(err);
  return {};
}

// ---- FileMapping ----

FileMapping::FileMapping(FileMapping&& o) noexcept : addr_(o.addr_), len_(o.len_), access_(o.access_) {
  o.addr_ = nullptr;
  o.len_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& o) noexcept {
  if (this != &o) {
    if (addr_) ::munmap(addr_, len_);
    addr_ = o.addr_;
    len_ = o.len_;
    access_ = o.access_;
    o.addr_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

FileMapping::~FileMapping() {
  if (addr_) ::munmap(addr_, len_);
}

Result<FileMapping> FileMapping::map(int fd, size_t len, MapAccess access, bool sequential) {
  const int prot = access == MapAccess::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, len, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return os_fail(errno);
  if (sequential) ::madvise(p, len, MADV_SEQUENTIAL);
  return FileMapping(p, len, access);
}

Result<void> FileMapping::prepare_write(size_t offset, size_t len) const {
  if (access_ != MapAccess::ReadWrite) return os_fail(EACCES);
  if (offset > len_ || len > len_ - offset) return os_fail(EINVAL);
  if (len == 0) return {};
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t from = offset / page * page;
  if (::madvise(static_cast<uint8_t*>(addr_) + from, offset + len - from, MADV_POPULATE_WRITE) != 0)
    return os_fail(errno);
  return {};
}

// ---- File ----

fs::path File::reopen_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_.get()); }

Result<File> File::open_read(const fs::path& path, FollowLinks follow) {
  return File(VORNA_TRY(open_read_at(AT_FDCWD, path.c_str(), follow)));
}

Result<File> File::open_regular(const fs::path& path) {
  auto f = VORNA_TRY(open_read(path, FollowLinks::No));
  auto i = VORNA_TRY(f.info());
  if (i.is_dir()) return os_fail(EISDIR);
  if (!i.is_regular()) return fail(ErrorKind::InvalidInput, "not a regular file");
  return f;
}

Result<File> File::open_unbuffered(const fs::path& path, Access access) {
  const int flags = O_CLOEXEC | O_DIRECT | (access == Access::Read ? O_RDONLY : O_WRONLY | O_DSYNC);
  UniqueFd fd(no_eintr([&] { return ::open(path.c_str(), flags); }));
  if (fd.get() < 0) return os_fail(errno);
  return File(std::move(fd));
}

Result<File> File::create(const fs::path& path, const CreateOptions& o) {
  UniqueFd fd(no_eintr([&] { return ::open(path.c_str(), create_flags(o), static_cast<mode_t>(o.mode)); }));
  if (fd.get() < 0) return os_fail(errno);
  return File(std::move(fd));
}

Result<File::Unique> File::create_unique(const fs::path& stem) {
  std::string name = stem.string() + "XXXXXX";
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_fail(errno);
  return Unique{File(std::move(fd)), fs::path(std::move(name))};
}

Result<File::Unique> File::create_unique(const fs::path& stem, std::string_view suffix) {
  std::string name = stem.string() + "XXXXXX";
  name += suffix;
  UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (fd.get() < 0) return os_fail(errno);
  return Unique{File(std::move(fd)), fs::path(std::move(name))};
}

Result<FileInfo> File::info() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return os_fail(errno);
  return info_of(st);
}

Result<uint64_t> File::size() const { return VORNA_TRY(info()).size; }

Result<size_t> File::read(std::span<uint8_t> buf) {
  ssize_t n = no_eintr([&] { return ::read(fd_.get(), buf.data(), buf.size()); });
  if (n < 0) return os_fail(errno);
  return static_cast<size_t>(n);
}

Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = no_eintr(
        [&] { return ::pread(fd_.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got)); });
    if (n < 0) return os_fail(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<void> File::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = no_eintr([&] {
      return ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) return os_fail(errno);
    if (n == 0) return fail(ErrorKind::WriteZero, "write zero");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = no_eintr([&] { return ::write(fd_.get(), bytes.data() + done, bytes.size() - done); });
    if (n < 0) return os_fail(errno);
    if (n == 0) return fail(ErrorKind::WriteZero, "write zero");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> File::truncate(uint64_t size) {
  if (no_eintr([&] { return ::ftruncate(fd_.get(), static_cast<off_t>(size)); }) != 0) return os_fail(errno);
  return {};
}

Result<void> File::set_times(FileTime accessed, FileTime modified) {
  const struct timespec ts[2] = {{static_cast<time_t>(accessed.sec), static_cast<long>(accessed.nsec)},
                                 {static_cast<time_t>(modified.sec), static_cast<long>(modified.nsec)}};
  if (no_eintr([&] { return ::futimens(fd_.get(), ts); }) != 0) return os_fail(errno);
  return {};
}

Result<void> File::sync() {
  if (no_eintr([&] { return ::fsync(fd_.get()); }) != 0) return os_fail(errno);
  return {};
}

Result<void> File::datasync() {
  if (no_eintr([&] { return ::fdatasync(fd_.get()); }) != 0) return os_fail(errno);
  return {};
}

Result<FileMapping> File::map_sequential(size_t len) const {
  return FileMapping::map(fd_.get(), len, MapAccess::Read, true);
}

Result<void> File::close() {
  if (fd_.close_now() != 0) return os_fail(errno);
  return {};
}

// ---- Dir ----

Result<Dir> Dir::open(const fs::path& path, FollowLinks follow) {
  UniqueFd fd(no_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow(follow)); }));
  if (fd.get() < 0) return os_fail(errno);
  return Dir(std::move(fd));
}

Result<Dir> Dir::open_dir(std::string_view name) const {
  const std::string n(name);
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.get() < 0) return os_fail(errno);
  return Dir(std::move(fd));
}

Result<File> Dir::open_read(std::string_view name, FollowLinks follow) const {
  return File(VORNA_TRY(open_read_at(fd_.get(), std::string(name).c_str(), follow)));
}

Result<File> Dir::create(std::string_view name, const CreateOptions& o) const {
  const std::string n(name);
  UniqueFd fd(no_eintr([&] { return ::openat(fd_.get(), n.c_str(), create_flags(o), static_cast<mode_t>(o.mode)); }));
  if (fd.get() < 0) return os_fail(errno);
  return File(std::move(fd));
}

Result<FileInfo> Dir::info(std::string_view name, FollowLinks follow) const {
  struct stat st;
  if (::fstatat(fd_.get(), std::string(name).c_str(), &st, follow == FollowLinks::Yes ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return os_fail(errno);
  return info_of(st);
}

Result<void> Dir::rename(std::string_view from, const Dir& to_dir, std::string_view to) const {
  const std::string f(from), t(to);
  int err = detail::retry_transient(
      kRenameAttempts,
      [&] { return ::renameat(fd_.get(), f.c_str(), to_dir.fd_.get(), t.c_str()) == 0 ? 0 : errno; }, sleep_for);
  if (err != 0) return os_fail(err);
  return {};
}

Result<void> Dir::remove_file(std::string_view name) const {
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return os_fail(errno);
  return {};
}

Result<void> Dir::make_dir(std::string_view name, unsigned mode) const {
  if (::mkdirat(fd_.get(), std::string(name).c_str(), static_cast<mode_t>(mode)) != 0) return os_fail(errno);
  return {};
}

Result<void> Dir::sync() const {
  // Some file systems cannot flush a folder and say so with EINVAL; nothing is lost then.
  if (no_eintr([&] { return ::fsync(fd_.get()); }) != 0 && errno != EINVAL) return os_fail(errno);
  return {};
}

Result<Dir::Listing> Dir::list() const {
  // A descriptor of its own, so that listing keeps no position in this one.
  int fd = no_eintr([&] { return ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return os_fail(errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return os_fail(e);
  }
  Listing out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) out.error = errno_error(errno);
      break;
    }
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    out.names.emplace_back(nm);
  }
  ::closedir(d);
  return out;
}

// ---- ByteLock ----

namespace {

// Opens the lock file and asks for the byte; `wait` blocks until it is free. EAGAIN/EACCES
// (held elsewhere) comes back as the errno for the caller to sort.
Result<UniqueFd> lock_byte(const fs::path& lock_file, uint64_t offset, bool wait, int& held_errno) {
  held_errno = 0;
  if (offset > ByteLock::kMaxOffset) return fail(ErrorKind::InvalidInput, "lock offset out of range");
  UniqueFd fd(no_eintr([&] { return ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
  if (fd.get() < 0) return os_fail(errno);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  if (no_eintr([&] { return ::fcntl(fd.get(), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl); }) != 0) {
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      held_errno = errno;
      return UniqueFd();
    }
    return os_fail(errno);
  }
  return fd;
}

}  // namespace

Result<ByteLock> ByteLock::take(const fs::path& lock_file, uint64_t offset) {
  int held = 0;
  auto fd = lock_byte(lock_file, offset, true, held);
  if (!fd) return tl::unexpected(fd.error());
  return ByteLock(std::move(*fd));
}

Result<std::optional<ByteLock>> ByteLock::try_take(const fs::path& lock_file, uint64_t offset) {
  int held = 0;
  auto fd = lock_byte(lock_file, offset, false, held);
  if (!fd) return tl::unexpected(fd.error());
  if (held != 0) return std::optional<ByteLock>();
  return std::optional<ByteLock>(ByteLock(std::move(*fd)));
}

}  // namespace vorna::platform
