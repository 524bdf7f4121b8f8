#pragma once
// A non-blocking UDP socket and socket addresses, for the peer's single-threaded poll loop.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::quic_peer {

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;

  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  uint16_t port() const;
  std::string text() const;  // "1.2.3.4:5" or "[::1]:5"
  bool operator==(const Address& o) const;
};

class UdpSocket {
 public:
  // Bound to host:port (port 0: any free one).
  static Result<UdpSocket> bind(const std::string& host, uint16_t port);
  // Connected to host:port from an ephemeral local port.
  static Result<UdpSocket> connect(const std::string& host, uint16_t port);

  int fd() const { return fd_.get(); }
  const Address& local() const { return local_; }
  // The address given to connect() (empty for a bound socket).
  const Address& peer() const { return peer_; }

  // One datagram to `to`. A full socket buffer drops it (QUIC recovers); other errors fail.
  Result<void> send(std::span<const uint8_t> data, const Address& to);
  // One datagram, or nullopt when none is waiting.
  Result<std::optional<size_t>> receive(std::span<uint8_t> buf, Address& from);
  // Waits until a datagram is readable or `timeout_ms` passed (-1: no limit). False on timeout
  // or a signal.
  bool wait_readable(int timeout_ms) const;

 private:
  UdpSocket() = default;
  platform::UniqueFd fd_;
  Address local_;
  Address peer_;
};

}  // namespace vorna::quic_peer
