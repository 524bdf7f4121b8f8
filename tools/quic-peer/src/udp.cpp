/*
 * Wraps a non-blocking UDP socket. bind() and connect() resolve a host, open a socket of the
 * matching family and record the local address the kernel chose; send() and receive() then move
 * one datagram per call, and wait_readable() sleeps in between. Errors that amount to one lost
 * datagram are swallowed, because QUIC recovers from loss itself; other failures reach the caller.
 */
#include "vorna/quic_peer/udp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace vorna::quic_peer {

namespace {

tl::unexpected<Error> sys_fail(const std::string& what) { return fail(platform::errno_error(errno).context(what)); }

Result<Address> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rv = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rv != 0)
    return fail(ErrorKind::InvalidInput, "cannot resolve '" + host + "': " + gai_strerror(rv));
  // Takes the first result only, which may be IPv4 or IPv6, and copies it because the list is
  // freed below.
  Address a;
  std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
  a.len = socklen_t(res->ai_addrlen);
  ::freeaddrinfo(res);
  return a;
}

Result<platform::UniqueFd> open_socket(const Address& a) {
  // Non-blocking mode is what lets receive() report a drained socket; without it the server's
  // receive loop would hang there and timers would stop.
  platform::UniqueFd fd(::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return sys_fail("socket");
  // Large buffers keep bursts from being dropped; a refusal is harmless.
  const int size = 4 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

uint16_t Address::port() const {
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  std::string out = "[";
  out.append(buf).append("]:").append(std::to_string(port()));
  return out;
}

bool Address::operator==(const Address& o) const {
  // Comparing lengths first means only bytes that belong to both addresses are compared; family
  // and port are among them.
  return len == o.len && std::memcmp(&storage, &o.storage, len) == 0;
}

Result<UdpSocket> UdpSocket::bind(const std::string& host, uint16_t port) {
  Address a = VORNA_TRY(resolve(host, port));
  UdpSocket s;
  s.fd_ = VORNA_TRY(open_socket(a));
  if (::bind(s.fd(), a.sa(), a.len) != 0) return sys_fail("bind " + a.text());
  // getsockname() takes the buffer's capacity in len and writes back the real size. The call is
  // needed because port 0 lets the kernel choose.
  s.local_.len = sizeof s.local_.storage;
  if (::getsockname(s.fd(), s.local_.sa(), &s.local_.len) != 0) return sys_fail("getsockname");
  return s;
}

Result<UdpSocket> UdpSocket::connect(const std::string& host, uint16_t port) {
  Address a = VORNA_TRY(resolve(host, port));
  UdpSocket s;
  s.fd_ = VORNA_TRY(open_socket(a));
  // Connecting a UDP socket sends nothing: it fixes the peer, so the kernel delivers only
  // datagrams from there, and picks the local address.
  if (::connect(s.fd(), a.sa(), a.len) != 0) return sys_fail("connect " + a.text());
  s.peer_ = a;
  s.local_.len = sizeof s.local_.storage;
  if (::getsockname(s.fd(), s.local_.sa(), &s.local_.len) != 0) return sys_fail("getsockname");
  return s;
}

Result<void> UdpSocket::send(std::span<const uint8_t> data, const Address& to) {
  for (;;) {
    if (::sendto(fd(), data.data(), data.size(), 0, to.sa(), to.len) >= 0) return {};
    if (errno == EINTR) continue;
    // Full buffers, a firewall's drop (EPERM) and ICMP errors reported on the next send lose one
    // datagram, as the network would.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS || errno == EPERM || errno == ECONNREFUSED)
      return {};
    return sys_fail("send to " + to.text());
  }
}

Result<std::optional<size_t>> UdpSocket::receive(std::span<uint8_t> buf, Address& from) {
  for (;;) {
    // recvfrom() overwrites len with the sender's address size, so it is reset before each try.
    from.len = sizeof from.storage;
    const ssize_t n = ::recvfrom(fd(), buf.data(), buf.size(), 0, from.sa(), &from.len);
    if (n >= 0) return std::optional<size_t>(size_t(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    // Reporting the error clears it, so the next try meets a datagram or an empty socket.
    if (errno == ECONNREFUSED) continue;  // an ICMP error for an earlier datagram
    return sys_fail("receive");
  }
}

// A poll error, such as EINTR from a signal, gives false just like a timeout, so the caller's loop
// goes on to check its stop flag.
bool UdpSocket::wait_readable(int timeout_ms) const {
  pollfd p{fd(), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace vorna::quic_peer
