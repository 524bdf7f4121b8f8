#pragma once
// What another local user sharing a folder can leave at a name the program is about to use: a
// file of their own open to anyone (made by a forked child that drops to that user), a second
// name of a file elsewhere, or a link. Another user's file needs root.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace vorna::testsupport {

inline constexpr uid_t kNobodyUid = 65534;

// Creates `path` (not there yet) with `content` and mode `mode` as the user `uid`; false when
// the child could not. The raw system calls keep the child off the parent's locks.
inline bool create_file_as(uid_t uid, const std::filesystem::path& path, std::string_view content,
                           mode_t mode = 0666) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0)
      ::_exit(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 || ::fchmod(fd, mode) != 0) ::_exit(3);
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<size_t>(n);
    }
    ::_exit(::close(fd) == 0 ? 0 : 5);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

enum class Plant { OtherUsersFile, SecondName, Link };

inline const char* plant_name(Plant p) {
  switch (p) {
    case Plant::OtherUsersFile: return "OtherUsersFile";
    case Plant::SecondName: return "SecondName";
    case Plant::Link: return "Link";
  }
  return "?";
}

// Makes `at` what `kind` says, holding (or leading to) `content`; `outside` is the file
// elsewhere that a second name or a link leads to. The folder of `at` must let nobody write
// (and every folder above it, pass) for another user's file.
inline bool plant(Plant kind, const std::filesystem::path& at, const std::filesystem::path& outside,
                  std::string_view content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (kind == Plant::OtherUsersFile) return create_file_as(kNobodyUid, at, content);
  {
    std::ofstream out(outside, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return false;
  }
  if (kind == Plant::SecondName) fs::create_hard_link(outside, at, ec);
  else fs::create_symlink(outside, at, ec);
  return !ec;
}

inline std::string read_planted(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `at` and `outside` are still as `plant` left them: nothing written into either, and
// `at` not replaced.
inline bool still_planted(Plant kind, const std::filesystem::path& at, const std::filesystem::path& outside,
                          std::string_view content) {
  namespace fs = std::filesystem;
  std::error_code ec;
  struct stat st;
  if (::lstat(at.c_str(), &st) != 0) return false;
  switch (kind) {
    case Plant::OtherUsersFile: return S_ISREG(st.st_mode) && st.st_uid == kNobodyUid && read_planted(at) == content;
    case Plant::SecondName: return S_ISREG(st.st_mode) && st.st_nlink == 2 && read_planted(outside) == content;
    case Plant::Link: return S_ISLNK(st.st_mode) && fs::read_symlink(at, ec) == outside && read_planted(outside) == content;
  }
  return false;
}

}  // namespace vorna::testsupport
