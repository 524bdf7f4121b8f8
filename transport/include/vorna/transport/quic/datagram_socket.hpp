#pragma once
// What a QUIC endpoint sends and receives datagrams through: a UDP socket, an ICE link or the
// signaling relay. Implementations must allow one receiving task and any number of sending
// tasks at the same time.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::transport {

// Datagrams to one destination, back to back in contents. With segment_size set, every
// datagram but the last is exactly segment_size bytes and the last is at most that; without,
// contents is one datagram. A batch holds at most max_transmit_segments() datagrams and at
// most kMaxTransmitBytes bytes.
struct Transmit {
  boost::asio::ip::udp::endpoint destination;
  std::span<const uint8_t> contents;
  size_t segment_size = 0;

  size_t segments() const {
    if (segment_size == 0 || contents.empty()) return 1;
    return (contents.size() + segment_size - 1) / segment_size;
  }
};

inline constexpr size_t kMaxTransmitBytes = 64000;

// One receive buffer and what arrived in it: len bytes from source, made of datagrams of
// stride bytes each (the last may be shorter) when the socket coalesced several.
struct RecvSlot {
  std::span<uint8_t> buffer;
  boost::asio::ip::udp::endpoint source;
  size_t len = 0;
  size_t stride = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends the batch, waiting while the socket cannot take it. Datagrams the network refuses
  // on their own (too large, unreachable) are dropped without an error; other errors are the
  // system's.
  virtual rt::Task<Result<void>> send(const Transmit& t) = 0;
  // Waits for datagrams and fills slots from the front; the count of filled slots (at least 1).
  // Every buffer must hold the largest datagram the socket delivers (see recv_buffer_size).
  virtual rt::Task<Result<size_t>> recv(std::span<RecvSlot> slots) = 0;
  // Fills slots from the front with what has already arrived, without waiting; the count. A
  // socket whose recv fills several slots itself may keep the default.
  virtual size_t try_recv(std::span<RecvSlot>) { return 0; }

  virtual Result<boost::asio::ip::udp::endpoint> local_endpoint() const = 0;
  // Most datagrams one Transmit may carry: 1 without segmentation offload.
  virtual size_t max_transmit_segments() const { return 1; }
  // Size each receive buffer must have.
  virtual size_t recv_buffer_size() const { return 65536; }
};

}  // namespace vorna::transport
