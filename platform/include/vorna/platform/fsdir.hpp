#pragma once
// Folder-descriptor file system work for code that must never be led outside a folder tree:
// every name is one component relative to an open folder, and a link at that name is never
// followed (openat with O_NOFOLLOW, fstatat with AT_SYMLINK_NOFOLLOW, mkdirat, unlinkat,
// renameat2). Error texts are the operating system's own; kinds as kind_of_errno.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::platform {

// An open file reached through a FolderFd (or by path without following a final link).
class FdFile {
 public:
  FdFile() = default;
  explicit FdFile(UniqueFd fd) : fd_(std::move(fd)) {}
  FdFile(FdFile&&) noexcept = default;
  FdFile& operator=(FdFile&&) noexcept = default;
  bool is_open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  // Gives up the descriptor; the FdFile is closed after.
  UniqueFd release() { return std::move(fd_); }

  // Opens or creates a regular file for reading and writing, never truncating it; a link at
  // the last component fails with FilesystemLoop.
  static Result<FdFile> open_rw(const std::filesystem::path& path, unsigned mode = 0644);
  // Opens an existing regular file for reading; a link at the last component fails.
  static Result<FdFile> open_read(const std::filesystem::path& path);

  Result<FileInfo> info() const;
  // Reads from `offset` until `buf` is full or the file ends.
  Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // One read at `offset` (retried when interrupted); 0 at the end of the file.
  Result<size_t> read_some(uint64_t offset, std::span<uint8_t> buf) const;
  // Writes every byte at `offset`; no progress fails with WriteZero.
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) const;
  Result<void> set_len(uint64_t size) const;
  Result<void> sync() const;
  // Flushes everything written to the file system that holds this file, other files' data
  // included: one flush for a whole batch of files.
  Result<void> sync_file_system() const;
  // Sets the modification time, leaving the access time as it is.
  Result<void> set_mtime(FileTime modified) const;
  // The first `len` bytes (not 0) mapped into memory.
  Result<FileMapping> map(size_t len, MapAccess access) const;
  // The same read-only, with the advice that the bytes are read once in order.
  Result<FileMapping> map_sequential(size_t len) const;
  Result<void> close();

 private:
  UniqueFd fd_;
};

// Copies `len` bytes at `offset` of `from` to the same offset of `to`: inside the kernel where
// it can, by reads and writes through `buf` (not empty) where it cannot (files the kernel does
// not copy between, or a kernel copy that stopped part way). A source that ends inside the range
// fails with UnexpectedEof.
Result<void> copy_range(const FdFile& from, const FdFile& to, uint64_t offset, uint64_t len, std::span<uint8_t> buf);

// How a rename treats an entry at the target name. Exchange swaps the two entries in one step
// (files or folders) and fails with NotFound unless both exist.
enum class Replace : uint8_t { No, Yes, Exchange };

// An open folder. All names are single components.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(UniqueFd fd) : fd_(std::move(fd)) {}
  FolderFd(FolderFd&&) noexcept = default;
  FolderFd& operator=(FolderFd&&) noexcept = default;
  bool is_open() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

  // Opens a folder by path; with FollowLinks::No a link at the last component fails.
  static Result<FolderFd> open(const std::filesystem::path& path, FollowLinks follow);
  // Opens the folder `name` here; a link there fails with FilesystemLoop, anything but a
  // folder with "Not a directory".
  Result<FolderFd> open_sub(std::string_view name) const;
  // Creates the folder `name` here; AlreadyExists when the name is taken.
  Result<void> make_sub(std::string_view name, unsigned mode = 0755) const;
  // What the name is, the name itself when it is a link; none when nothing is there.
  Result<std::optional<FileInfo>> stat(std::string_view name) const;
  // The folder itself.
  Result<FileInfo> info() const;
  // Creates a new regular file for reading and writing; AlreadyExists when the name is taken
  // (a link there included).
  Result<FdFile> create_exclusive(std::string_view name, unsigned mode = 0644) const;
  // A new regular file for reading and writing that is to be renamed over another: at `name`
  // when nothing is there or only this user's own plain file with no other name (which is
  // replaced), else at a free name of `prefix`, six random letters or digits and `suffix`.
  // Whatever else holds `name` (a link, a folder, another user's file) is left as it is.
  struct Temp {
    FdFile file;
    std::string name;
  };
  Result<Temp> create_temp(std::string_view name, std::string_view prefix, std::string_view suffix,
                           unsigned mode = 0644) const;
  // Whether `name` is one that create_temp may pick at random for `prefix` and `suffix`.
  static bool is_random_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix);
  // Creates a regular file with no name for reading and writing; it is gone when closed unless
  // `link_unnamed` names it first. Unsupported where the file system cannot.
  Result<FdFile> create_unnamed(unsigned mode = 0644) const;
  // Names a file made by `create_unnamed` in this folder; AlreadyExists when the name is taken
  // (nothing there is replaced).
  Result<void> link_unnamed(const FdFile& file, std::string_view name) const;
  // Calls `each` with the name of every entry here ("." and ".." left out).
  Result<void> for_each_name(const std::function<void(std::string_view)>& each) const;
  // Opens the regular file `name` for reading and writing, never truncating it; with `create`
  // a missing file is made. A link there fails with FilesystemLoop, a non-regular file with
  // InvalidInput "not a regular file".
  Result<FdFile> open_file(std::string_view name, bool create, unsigned mode = 0644) const;
  // Opens the regular file `name` for reading only; a link there fails with FilesystemLoop,
  // anything but a regular file (a pipe included, which is not waited on) with InvalidInput.
  Result<FdFile> open_read(std::string_view name) const;
  // Removes a file (not a folder); NotFound when nothing is there.
  Result<void> unlink(std::string_view name) const;
  // Removes the empty folder `name` (never a link there); NotFound when nothing is there.
  Result<void> remove_sub(std::string_view name) const;
  // Renames `from` here to `to` in `to_dir`. With Replace::No an entry at the target fails
  // with AlreadyExists and is left as it is; Replace::Exchange swaps them.
  Result<void> rename(std::string_view from, const FolderFd& to_dir, std::string_view to, Replace replace) const;
  // Flushes the folder's entries to the disk (a no-op where the file system cannot).
  Result<void> sync() const;

 private:
  UniqueFd fd_;
};

// What remove_tree took away.
struct RemovedTree {
  uint64_t files = 0;  // entries that were not folders, links included
  uint64_t bytes = 0;  // the sizes of the regular files among them
};
// Called with the path (below the removed entry, "/"-joined) of each folder before it is
// opened; lets a test change the tree in the middle of a removal.
using BeforeFolderOpen = std::function<void(std::string_view)>;

// Removes the entry `name` of `parent` with everything below it, never following a link: every
// level is opened from the one above without following, a link is removed as a link, and a
// folder that turned into a link after it was looked at is removed as that link. A failure
// stops the removal; what was removed stays removed.
Result<RemovedTree> remove_tree(const FolderFd& parent, std::string_view name, const BeforeFolderOpen& before_open = {});

// Renames by path; Replace as above.
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to, Replace replace);

}  // namespace vorna::platform
