/*
 * Opens blocking TCP connections to a loopback port and writes whole buffers to them, reporting
 * failure by exception.
 */
#pragma once
// Plain loopback sockets for the relay benchmarks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vorna::bench {

// The caller owns the returned descriptor and must close it.
inline int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return fd;
}

inline void send_all(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n) {
    // Without MSG_NOSIGNAL, a closed peer would raise SIGPIPE instead of the exception below.
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    // A send may be partial: if 60 of 100 bytes go, the next round sends 40.
    b += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace vorna::bench
