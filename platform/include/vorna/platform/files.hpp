#pragma once
// Files and folders: whole-file reads and crash-safe writes, and File/Dir for everything
// finer (positional reads and writes, sizes and times, operations relative to an open folder).
// Error texts are the operating system's own ("No such file or directory"); callers add the
// operation and path in front. Opens, reads, writes and flushes cut short by a signal are
// repeated.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::platform {

// The whole file; none when nothing exists at the path. Other failures keep their kind.
Result<std::optional<std::vector<uint8_t>>> read_whole_file(const std::filesystem::path& path);

// Whether a write is flushed to the disk before it returns.
enum class SyncToDisk : bool { No, Yes };

// Creates or truncates the file (new files get `mode`, before the umask), writes every byte and,
// unless `sync` says No, flushes the file to the disk before returning.
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                               unsigned mode = 0600, SyncToDisk sync = SyncToDisk::Yes);

// Writes the bytes to `tmp` as write_file_synced does, then renames it onto `path` as
// rename_replacing does, so a reader finds the old file or the whole new one. On failure `tmp`
// is removed and `path` is left as it was.
Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp,
                          std::span<const uint8_t> bytes, unsigned mode = 0600, SyncToDisk sync = SyncToDisk::Yes);

// Flushes a folder's entries (a rename or creation inside it) to the disk.
Result<void> sync_dir(const std::filesystem::path& dir);

// Renames `from` onto `to`, replacing what is there, then flushes the folder of `to`.
// A failed folder flush is reported with the kind Interrupted: the rename itself happened.
Result<void> rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// ErrorKind of an errno value.
ErrorKind kind_of_errno(int err);
// The text of an errno value.
std::string errno_text(int err);
// The error of an errno value: its kind and the operating system's text.
inline Error errno_error(int err) { return Error(kind_of_errno(err), errno_text(err)); }

// Owns a file descriptor and closes it when dropped.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();
  // Closes now and reports a failure of close itself.
  int close_now();

 private:
  int fd_;
};

// Whether a link at the last component of a path is followed.
enum class FollowLinks : bool { No, Yes };

enum class FileType : uint8_t { Regular, Directory, Symlink, Other };

// A point in time as seconds and nanoseconds (0..999'999'999) since the Unix epoch.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  uint64_t size = 0;
  FileTime modified;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;  // the owner's user id
  uint32_t mode = 0;   // permission bits (07777)
  uint64_t links = 0;  // the names the file has

  bool is_regular() const { return type == FileType::Regular; }
  bool is_dir() const { return type == FileType::Directory; }
  bool is_symlink() const { return type == FileType::Symlink; }
};

// A plain file of this process's user with no other name: one it may write into.
bool own_single_file(const FileInfo& info);

// What is at the path; with FollowLinks::No a link describes itself.
Result<FileInfo> file_info(const std::filesystem::path& path, FollowLinks follow);
// The same, none when nothing is there: no such entry, or a component of the path is not a
// folder. Other failures (no permission to look) are errors.
Result<std::optional<FileInfo>> file_info_if_present(const std::filesystem::path& path, FollowLinks follow);

// The bytes a program of this user may still write on the file system that holds `path`.
Result<uint64_t> free_bytes(const std::filesystem::path& path);

// Removes one name of a file (not a folder); NotFound when there is none.
Result<void> remove_file(const std::filesystem::path& path);

// Makes `to` another name of the file `from`; AlreadyExists when `to` exists.
Result<void> hard_link(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames are tried this often in all while they fail with an error that passes: EINTR, EAGAIN,
// EBUSY or ETXTBSY (a network file system reports a file briefly held open by another program
// so), with pauses of 1, 2, 4 ms between. Any other error is returned at once.
inline constexpr int kRenameAttempts = 4;

// Renames `from` onto `to`, replacing a file there, with up to `attempts` tries as above.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                              int attempts = kRenameAttempts);

struct CreateOptions {
  unsigned mode = 0600;                  // of a new file, before the umask
  bool exclusive = false;                // an existing file fails with AlreadyExists
  bool truncate = false;                 // an existing file is cut to length 0
  bool readable = false;                 // opened for reading too
  FollowLinks follow = FollowLinks::No;  // a link at the last component fails with FilesystemLoop
  // Past the page cache: buffers, offsets and lengths must then be multiples of 4096. Fails on
  // file systems that cannot (tmpfs).
  bool unbuffered = false;
  bool write_through = false;  // every write is on the device when it returns
};

enum class Access : uint8_t { Read, WriteThrough };

enum class MapAccess : uint8_t { Read, ReadWrite };

// The first bytes of a file mapped into memory and shared with it: what is written through a
// read-write mapping is the file's. Unmapped when dropped.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping(FileMapping&& o) noexcept;
  FileMapping& operator=(FileMapping&& o) noexcept;
  ~FileMapping();
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(addr_), len_}; }
  // Empty for a read-only mapping.
  std::span<uint8_t> writable() const {
    return access_ == MapAccess::ReadWrite ? std::span<uint8_t>(static_cast<uint8_t*>(addr_), len_)
                                           : std::span<uint8_t>();
  }
  // Gives the pages holding [offset, offset + len) of a read-write mapping their space in the
  // file and makes them writable now, so that a full disk fails here and never as a fault while
  // the bytes are copied in.
  Result<void> prepare_write(size_t offset, size_t len) const;

 private:
  friend class File;
  friend class FdFile;
  // The first `len` bytes of the descriptor; with `sequential` the advice that they are read
  // once in order.
  static Result<FileMapping> map(int fd, size_t len, MapAccess access, bool sequential);
  FileMapping(void* addr, size_t len, MapAccess access) : addr_(addr), len_(len), access_(access) {}
  void* addr_ = nullptr;
  size_t len_ = 0;
  MapAccess access_ = MapAccess::Read;
};

// An open file. Positional reads and writes keep no position and may run on several threads
// at once; read() goes on from where the last read() stopped.
class File {
 public:
  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;
  bool is_open() const { return fd_.get() >= 0; }
  // A name that opens this open file again, whatever has since happened to the name it was
  // opened by.
  std::filesystem::path reopen_path() const;

  // Opens an existing file for reading without waiting for the writer of a pipe: the open
  // does not block, reads block as usual.
  static Result<File> open_read(const std::filesystem::path& path, FollowLinks follow);
  // Opens a regular file for reading, not following a link at the last component: a link fails
  // with FilesystemLoop, a folder with "Is a directory" and anything else that is not a regular
  // file with InvalidInput "not a regular file".
  static Result<File> open_regular(const std::filesystem::path& path);
  // Opens an existing file past the page cache (as CreateOptions::unbuffered), for reading or
  // for writes that are on the device when they return.
  static Result<File> open_unbuffered(const std::filesystem::path& path, Access access);
  // Opens the file for writing, creating it when there is none.
  static Result<File> create(const std::filesystem::path& path, const CreateOptions& options);
  // A new file `stem` followed by six random characters, created exclusively with mode 0600.
  struct Unique;
  static Result<Unique> create_unique(const std::filesystem::path& stem);
  // The same with `suffix` after the random characters.
  static Result<Unique> create_unique(const std::filesystem::path& stem, std::string_view suffix);
  // A new file for reading and writing at `path` when nothing is there or only this user's own
  // plain file with no other name (which is replaced), else at a free name in the same folder of
  // `fallback_prefix`, six random letters or digits and `suffix`. A link, a folder or another
  // user's file at `path` is left as it is and never opened.
  static Result<Unique> create_fresh(const std::filesystem::path& path, std::string_view fallback_prefix,
                                     std::string_view suffix, unsigned mode = 0644);

  Result<FileInfo> info() const;
  Result<uint64_t> size() const;

  // Reads at the position; 0 at the end of the file.
  Result<size_t> read(std::span<uint8_t> buf);
  // Reads from `offset` until `buf` is full or the file ends; fewer bytes only at the end.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Writes every byte at `offset`; writing past the end leaves a gap that reads as zeros. A
  // write that makes no progress fails with WriteZero.
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  // Writes every byte at the position (files that cannot seek too), as write_at otherwise.
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> truncate(uint64_t size);
  Result<void> set_times(FileTime accessed, FileTime modified);
  // Flushes data and metadata to the disk; datasync() only what reading the data back needs.
  Result<void> sync();
  Result<void> datasync();
  // The first `len` bytes mapped, with the advice that they are read once in order.
  Result<FileMapping> map_sequential(size_t len) const;
  // Closes now, reporting a failure of close itself; the File is closed either way.
  Result<void> close();

 private:
  friend class Dir;
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

struct File::Unique {
  File file;
  std::filesystem::path path;
};

// An open folder; names are relative to it and are not followed when they are links unless
// a FollowLinks says otherwise.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;
  bool is_open() const { return fd_.get() >= 0; }

  static Result<Dir> open(const std::filesystem::path& path, FollowLinks follow);
  Result<Dir> open_dir(std::string_view name) const;

  Result<File> open_read(std::string_view name, FollowLinks follow) const;
  Result<File> create(std::string_view name, const CreateOptions& options) const;
  Result<FileInfo> info(std::string_view name, FollowLinks follow) const;
  // Renames `from` here onto `to` in `to_dir`, replacing a file there; retried as rename_replacing.
  Result<void> rename(std::string_view from, const Dir& to_dir, std::string_view to) const;
  Result<void> rename(std::string_view from, std::string_view to) const { return rename(from, *this, to); }
  Result<void> remove_file(std::string_view name) const;
  Result<void> make_dir(std::string_view name, unsigned mode = 0755) const;
  // Flushes the folder's entries to the disk.
  Result<void> sync() const;

  // The names in the folder but "." and "..", in the order the system gives them. Failing to
  // start reading is an error; a failure part way keeps the names read before it.
  struct Listing {
    std::vector<std::string> names;
    std::optional<Error> error;
  };
  Result<Listing> list() const;

 private:
  explicit Dir(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// An exclusive lock on one byte of a lock file (an open-file-description lock). Each lock opens
// the file anew, so it excludes every other holder of the same byte: other threads of this
// process as well as other processes. Dropping it, or the end of the process, releases it.
class ByteLock {
 public:
  static constexpr uint64_t kMaxOffset = (uint64_t{1} << 62) - 1;

  ByteLock() = default;
  ByteLock(ByteLock&&) noexcept = default;
  ByteLock& operator=(ByteLock&&) noexcept = default;
  bool held() const { return fd_.get() >= 0; }

  // Creates the lock file (mode 0600) when missing and waits for the byte at `offset`
  // (at most kMaxOffset).
  static Result<ByteLock> take(const std::filesystem::path& lock_file, uint64_t offset);
  // As take, without waiting: none when another holder has the byte.
  static Result<std::optional<ByteLock>> try_take(const std::filesystem::path& lock_file, uint64_t offset);

 private:
  explicit ByteLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vorna::platform
