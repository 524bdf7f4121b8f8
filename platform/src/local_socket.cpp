/*
 * Passes messages of at most kLocalMessageMax bytes between processes of one user over a Unix
 * stream socket, one message per connection. local_socket_send writes the message, shuts down its
 * writing side to mark the end and waits for a reply; next_message reads up to that end, answers
 * "ok" and returns the text. Both sides compare the other's user id with their own through
 * peer_is_me. LocalSocketServer owns the descriptor and the socket file, and its destructor
 * removes both.
 */
#include "vorna/platform/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_calls.hpp"

namespace vorna::platform {

namespace {

using detail::no_eintr;

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The zeroed struct supplies the closing zero byte, so the path must be shorter than the field:
  // with a 108-byte sun_path, 107 bytes fit.
  if (p.empty() || p.size() >= sizeof(a.sun_path)) return fail("socket path too long: " + p);
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

bool peer_is_me(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Waits for `events` on fd until `deadline`; false on a timeout or an error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    // One poll lasts a minute at most, which also keeps the count within int; the loop then works
    // out the time left anew.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    // A hang-up counts as ready, so that the read after it can see the end of the stream.
    if (r > 0) return (p.revents & (events | POLLHUP)) != 0;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<LocalSocketServer> LocalSocketServer::listen(const std::filesystem::path& path) {
  auto addr = VORNA_TRY(address_of(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errno_text("socket"));
  // Only a socket of this user is taken away; the caller holds the running marker, so whoever
  // listened there has ended.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
      ::close(fd);
      return fail("refusing to replace " + path.string() + ": not a socket of this user");
    }
    ::unlink(path.c_str());
  }
  // bind creates the socket file, and mask 0177 leaves it mode 0600. The mask belongs to the whole
  // process, so it is put back right after.
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (b != 0 || ::listen(fd, 8) != 0) {
    // Built before close, which may change errno.
    auto e = errno_text("listen " + path.string());
    ::close(fd);
    return fail(std::move(e));
  }
  return LocalSocketServer(fd, path);
}

// Without the -1 the source's destructor would close the descriptor and unlink the file that the
// new owner still serves.
LocalSocketServer::LocalSocketServer(LocalSocketServer&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

LocalSocketServer::~LocalSocketServer() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Serves at most one connection. A timeout, a peer of another user, an oversized message and a
// broken read all give nullopt; an empty message gives an empty string.
std::optional<std::string> LocalSocketServer::next_message(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (!wait_for(fd_, POLLIN, deadline)) return std::nullopt;
  const int c = no_eintr([&] { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
  if (c < 0) return std::nullopt;
  std::optional<std::string> out;
  if (peer_is_me(c)) {
    std::string msg;
    // The reading has five seconds of its own, so a call can last longer than `wait`.
    const auto read_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char buf[16384];
    for (;;) {
      const ssize_t n = no_eintr([&] { return ::read(c, buf, sizeof buf); });
      if (n > 0) {
        if (msg.size() + static_cast<size_t>(n) > kLocalMessageMax) break;
        msg.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        out = std::move(msg);
        break;
      }
      // EAGAIN only means that nothing has arrived yet; other errors end the connection without a
      // reply.
      if (errno != EAGAIN || !wait_for(c, POLLIN, read_until)) break;
    }
    if (out) (void)no_eintr([&] { return ::write(c, "ok\n", 3); });
  }
  ::close(c);
  return out;
}

Result<void> local_socket_send(const std::filesystem::path& path, std::string_view message, std::chrono::milliseconds limit) {
  if (message.size() > kLocalMessageMax) return fail("message too long");
  auto addr = VORNA_TRY(address_of(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("socket"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (no_eintr([&] { return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); }) != 0)
    return fail(errno_text("connect " + path.string()));
  if (!peer_is_me(fd)) return fail(path.string() + " is not served by this user");
  // The time limit starts after connect and covers both the sending and the wait for the reply.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t at = 0;
  while (at < message.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return fail("the running window did not take the message");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would end the
    // process.
    const ssize_t n = no_eintr([&] { return ::send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL); });
    if (n < 0) return fail(errno_text("send"));
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The server answers once it has the whole message.
  char reply[8];
  if (!wait_for(fd, POLLIN, deadline)) return fail("the running window did not answer");
  const ssize_t n = no_eintr([&] { return ::read(fd, reply, sizeof reply); });
  // A server that drops the message closes without a reply, so read gives 0 here.
  if (n < 2 || std::string_view(reply, 2) != "ok") return fail("the running window did not take the message");
  return {};
}

}  // namespace vorna::platform
