#pragma once
// UDP sockets under the QUIC endpoints: the dual-stack socket on all addresses, the socket
// bound and pinned to one bonded interface, the buffer sizes every one of them gets, and the
// DatagramSocket over a UDP socket with segmentation offload (UDP_SEGMENT) and receive
// coalescing (UDP_GRO) where the kernel has them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/quic/datagram_socket.hpp"

namespace vorna::transport {

inline constexpr int kUdpReceiveBuffer = 16 * 1024 * 1024;
inline constexpr int kUdpDefaultSendBuffer = 16 * 1024 * 1024;

// The SO_SNDBUF that a VORNA_UDP_SNDBUF value asks for (nullopt: unset). Valid values are a
// non-empty unsigned decimal number that fits 64 bits, with at most one leading "+"; unset or
// invalid gives 16 MiB; 0 gives nullopt (leave the system's send buffer); a value above the
// largest int is capped there.
std::optional<int> udp_send_buffer_from_value(std::optional<std::string_view> value);

// SO_RCVBUF 16 MiB and SO_SNDBUF from VORNA_UDP_SNDBUF (read now); failures are ignored.
void apply_udp_options(int fd);

// A non-blocking UDP socket on [::] and port (IPV6_V6ONLY 0, so it carries IPv4 too), not
// inherited by child processes; when any step fails, the same on 0.0.0.0 and that attempt's
// error.
Result<boost::asio::ip::udp::socket> udp_socket_any(const boost::asio::any_io_executor& ex, uint16_t port);

// A non-blocking UDP socket bound to the interface's address with a system-chosen port. With
// an index, outgoing datagrams are pinned to it (IP_UNICAST_IF / IPV6_UNICAST_IF); a refused
// pin goes to egress_pin_notice and the socket is still made.
Result<boost::asio::ip::udp::socket> udp_socket_at(const boost::asio::any_io_executor& ex, const BondedInterface& iface);

// Once per process: the kernel accepts UDP_SEGMENT.
bool gso_supported();

// A bound UDP socket as a DatagramSocket. Batches go out with one UDP_SEGMENT send when the
// kernel has segmentation offload (and the device takes it: a refusal switches it off for this
// socket), else as one sendmmsg. Receiving uses recvmmsg, with UDP_GRO when available.
class UdpSocket final : public DatagramSocket {
 public:
  // Takes over a bound socket: makes it non-blocking, sets DF on outgoing datagrams and asks
  // for receive coalescing. The socket's error when it cannot be made non-blocking.
  static Result<std::shared_ptr<UdpSocket>> create(boost::asio::ip::udp::socket socket);
  ~UdpSocket() override;

  rt::Task<Result<void>> send(const Transmit& t) override;
  rt::Task<Result<size_t>> recv(std::span<RecvSlot> slots) override;
  Result<boost::asio::ip::udp::endpoint> local_endpoint() const override;
  size_t max_transmit_segments() const override;
  size_t recv_buffer_size() const override { return gro_ ? 65536 : 9216; }

  int native_handle() { return socket_.native_handle(); }
  // Sends that went out as one segmentation-offload batch (of two or more datagrams).
  uint64_t offload_batches() const { return offload_batches_.load(std::memory_order_relaxed); }
  bool receive_coalescing() const { return gro_; }

 private:
  UdpSocket(boost::asio::ip::udp::socket socket, int send_fd, bool gro);
  // One nonblocking attempt: datagrams sent from the front of t (0 when the socket is full),
  // or the error.
  Result<size_t> try_send(const Transmit& t, size_t first_segment);

  boost::asio::ip::udp::socket socket_;
  // A second descriptor of the same socket: senders wait for room on it, so that waiting to
  // send never touches the object the receiving task waits on.
  boost::asio::posix::stream_descriptor send_waiter_;
  rt::AsyncMutex send_wait_lock_;
  std::atomic<bool> gso_;
  bool gro_;
  bool ipv6_;
  std::atomic<uint64_t> offload_batches_{0};
};

}  // namespace vorna::transport
