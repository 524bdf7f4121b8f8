#pragma once
// Whole-file reads and crash-safe writes. Error texts are the operating system's own
// ("No such file or directory"); callers add the operation and path in front.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::platform {

// The whole file; none when nothing exists at the path. Other failures keep their kind.
Result<std::optional<std::vector<uint8_t>>> read_whole_file(const std::filesystem::path& path);

// Creates or truncates the file (new files get `mode`), writes every byte and flushes the
// file to the disk before returning.
Result<void> write_file_synced(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                               unsigned mode = 0600);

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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports a failure of close itself.
  int close_now() { return ::close(release()); }

 private:
  int fd_;
};

}  // namespace vorna::platform
