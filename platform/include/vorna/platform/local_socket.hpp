#pragma once
// A Unix-domain stream socket on which one process of this user hands short messages to
// another (the running window takes files and links from a second launch). Both ends check
// that the other runs as this user; a message is whatever the sender wrote before closing.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::platform {

inline constexpr size_t kLocalMessageMax = 1 << 20;

class LocalSocketServer {
 public:
  // Listens at `path`, replacing a socket left there by a process that ended; the socket file
  // is this user's only (0600).
  static Result<LocalSocketServer> listen(const std::filesystem::path& path);
  LocalSocketServer(LocalSocketServer&& o) noexcept;
  LocalSocketServer& operator=(LocalSocketServer&&) = delete;
  ~LocalSocketServer();

  // The next message of a client of this user, waiting at most `wait`; none when nothing came
  // (a client of another user, one that sent more than kLocalMessageMax or stalled is dropped).
  std::optional<std::string> next_message(std::chrono::milliseconds wait);

 private:
  LocalSocketServer(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Sends `message` to the server at `path` when that server runs as this user.
Result<void> local_socket_send(const std::filesystem::path& path, std::string_view message,
                               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vorna::platform
