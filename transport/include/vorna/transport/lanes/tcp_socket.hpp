#pragma once
// TCP sockets of the TLS-over-TCP lanes: the connect that is bound and pinned to one bonded
// interface, the options every lane socket gets, the dual-stack listening socket, and the
// byte-stream face over a connected socket. Every socket made here is non-blocking and not
// inherited by child processes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::transport {

inline constexpr int kLaneSocketBuffer = 4 * 1024 * 1024;   // SO_RCVBUF, SO_SNDBUF
inline constexpr int kSmallSendBuffer = 1024 * 1024;        // SO_SNDBUF of later bonded lanes
inline constexpr int kDualStackBacklog = 1024;

// ---------------------------------------------------------------- settings

// Fixed: SO_RCVBUF and SO_SNDBUF as above (on Linux this switches off the kernel's buffer
// autotuning and is capped by net.core.rmem_max / wmem_max). KernelAutotune: the kernel sizes
// both buffers, except that a small send buffer is still fixed at 1 MiB.
enum class TcpBufferMode : uint8_t { Fixed, KernelAutotune };

// How a socket is pinned to an interface index. UnicastIf: IP_UNICAST_IF / IPV6_UNICAST_IF,
// which Linux honours for datagrams but not for a TCP connect. BindToDevice: SO_BINDTODEVICE,
// which steers a TCP connect too (and limits what the socket receives to that device; Linux
// allows it without privileges on a socket not yet bound to a device).
enum class PinMethod : uint8_t { UnicastIf, BindToDevice };

// What the lane sockets of one process share: the buffer mode and the one-time egress notice.
// The process has one, which the free functions use; a test may make its own.
class LaneSocketContext {
 public:
  static LaneSocketContext& process();
  TcpBufferMode buffer_mode() const { return buffer_mode_.load(std::memory_order_relaxed); }
  void set_buffer_mode(TcpBufferMode mode) { buffer_mode_.store(mode, std::memory_order_relaxed); }
  // As egress_pin_notice below, once per context.
  bool egress_pin_notice(std::string_view target, std::string_view error);
  uint64_t egress_pin_notice_calls() const { return notice_calls_.load(std::memory_order_relaxed); }

 private:
  std::atomic<TcpBufferMode> buffer_mode_{TcpBufferMode::Fixed};
  std::atomic<uint64_t> notice_calls_{0};
  std::once_flag notice_once_;
};

// The process-wide buffer mode, read whenever a socket is tuned; Fixed by default.
void set_tcp_buffer_mode(TcpBufferMode mode);
TcpBufferMode tcp_buffer_mode();

// ---------------------------------------------------------------- socket set-up

// TCP_NODELAY 1, SO_RCVBUF 4 MiB, SO_SNDBUF 4 MiB (1 MiB with small_send_buffer), each set on
// its own, the buffers as the process-wide mode says; a failing option is ignored.
void tune_tcp_socket(boost::asio::ip::tcp::socket& socket, bool small_send_buffer);
// The same on a socket descriptor, with an explicit buffer mode.
void tune_socket_fd(int fd, bool small_send_buffer, TcpBufferMode mode);

// Pins the socket's outgoing traffic to the interface with this OS index. For UnicastIf Linux
// takes the index in network byte order for both families (Windows: IPv6 in host order).
Result<void> pin_to_interface(int fd, bool ipv6, uint32_t index, PinMethod method);

// Connects to peer. Without an interface, or with one of the other address family, the
// ordinary way; otherwise the socket is pinned to the interface's index with BindToDevice (when
// it has an index; a refused pin goes to egress_pin_notice and the connect goes on), bound to
// the interface's address with port 0, and connected. Errors are the operating system's,
// unchanged; the socket is closed on failure and when the call is dropped.
rt::Task<Result<boost::asio::ip::tcp::socket>> bind_and_connect_socket(boost::asio::ip::tcp::endpoint peer,
                                                                      std::optional<BondedInterface> iface);

// A listening socket on [::] (IPV6_V6ONLY 0, so it takes IPv4 too) with SO_REUSEADDR and a
// backlog of 1024, registered with ex; when any step fails, the same on 0.0.0.0 and its result.
Result<boost::asio::ip::tcp::acceptor> bind_dual_stack(const boost::asio::any_io_executor& ex, uint16_t port);

// ---------------------------------------------------------------- egress notice

// Called when a socket could not be pinned to its interface (target: the interface's label,
// error: the OS error text). The first call in the process writes one line to stderr; later
// calls write nothing. True for the call that wrote.
bool egress_pin_notice(std::string_view target, std::string_view error);
std::string egress_pin_notice_text(std::string_view target, std::string_view error);
// Calls of egress_pin_notice so far in this process.
uint64_t egress_pin_notice_calls();

// ---------------------------------------------------------------- errors and streams

// An OS error as an Error: the kind it maps to and the system's text.
Error socket_error(const boost::system::error_code& ec);

// A connected TCP socket as a byte stream: a read of 0 is the peer's FIN; shutdown ends the
// sending direction (a socket no longer connected counts as done). One reading and one writing
// task may use it at the same time.
class TcpStream final : public rt::AsyncStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);

  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  rt::Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  rt::Task<Result<void>> flush() override;
  rt::Task<Result<void>> shutdown() override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool immediate_ = false;  // the socket is in non-blocking mode: try operations at once
};

}  // namespace vorna::transport
