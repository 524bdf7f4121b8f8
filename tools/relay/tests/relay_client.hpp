#pragma once
// A blocking loopback client for the relay tests: plain POSIX sockets with poll deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/relay/preamble.hpp"

namespace vorna::relay::testing {

using namespace std::chrono_literals;

// A token that differs for every seed.
inline Token token_of(std::uint8_t seed) {
  Token t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
  return t;
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// Complete: every wanted byte arrived; else why the read stopped short.
enum class End { Complete, Eof, Reset, Timeout };

inline const char* end_name(End e) {
  switch (e) {
    case End::Complete: return "complete";
    case End::Eof: return "eof";
    case End::Reset: return "reset";
    case End::Timeout: return "timeout";
  }
  return "?";
}

class Client {
 public:
  Client() = default;
  explicit Client(const boost::asio::ip::tcp::endpoint& ep,
                  const boost::asio::ip::address& from = {}) {
    connect(ep, from);
  }
  Client(Client&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Client& operator=(Client&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Client() { close(); }

  // Connects, from the source address from unless it is unspecified; false (and no socket)
  // when the connection is refused.
  bool connect(const boost::asio::ip::tcp::endpoint& ep, const boost::asio::ip::address& from = {}) {
    close();
    sockaddr_storage ss{};
    socklen_t len = to_sockaddr(ep, ss);
    fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (!from.is_unspecified()) {
      sockaddr_storage src{};
      socklen_t src_len = to_sockaddr({from, 0}, src);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), src_len) != 0) {
        throw std::runtime_error("bind to " + from.to_string() + " failed: " + std::strerror(errno));
      }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  bool is_open() const { return fd_ >= 0; }

  void send(std::span<const std::uint8_t> b) {
    std::size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
      off += static_cast<std::size_t>(n);
    }
  }
  void send(std::string_view s) {
    send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void send_preamble(Role role, const Token& token, std::string_view then = {}) {
    auto p = encode_preamble(Preamble{role, token});
    std::vector<std::uint8_t> all(p.begin(), p.end());
    all.insert(all.end(), then.begin(), then.end());
    send(all);  // one write: the relay must not eat bytes after the preamble
  }
  // Sends what the socket takes at once; 0 when it takes nothing (or failed).
  std::size_t offer(std::span<const std::uint8_t> b) {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  void shut_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes so that the peer sees a reset.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until want bytes arrived, the stream ends, or the time is up (by default a bound only
  // a hang reaches).
  End read(std::vector<std::uint8_t>& out, std::size_t want,
           std::chrono::milliseconds limit = testsupport::kHangBound) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::uint8_t> buf(256 * 1024);
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return End::Timeout;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) return End::Timeout;
      ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), want - out.size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return End::Eof;
      if (n < 0) return End::Reset;
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return End::Complete;
  }
  std::vector<std::uint8_t> read_exact(std::size_t n, std::chrono::milliseconds limit = testsupport::kHangBound) {
    std::vector<std::uint8_t> out;
    read(out, n, limit);
    return out;
  }
  // Reads whatever comes until the stream ends or the time is up.
  End until_end(std::vector<std::uint8_t>& got, std::chrono::milliseconds limit = testsupport::kHangBound) {
    return read(got, SIZE_MAX, limit);
  }

 private:
  static socklen_t to_sockaddr(const boost::asio::ip::tcp::endpoint& ep, sockaddr_storage& ss) {
    if (ep.address().is_v4()) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(ep.port());
      auto b = ep.address().to_v4().to_bytes();
      std::memcpy(&a->sin_addr, b.data(), 4);
      return sizeof(sockaddr_in);
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(ep.port());
    auto b = ep.address().to_v6().to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    return sizeof(sockaddr_in6);
  }

  int fd_ = -1;
};

}  // namespace vorna::relay::testing
