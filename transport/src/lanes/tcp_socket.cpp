#include "vorna/transport/lanes/tcp_socket.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/diag.hpp"

namespace vorna::transport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

ErrorKind kind_of_socket_errno(int e) {
  switch (e) {
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EINTR:
    case ECANCELED: return ErrorKind::Interrupted;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ENOENT:
    case ENODEV:
    case ENXIO: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EOPNOTSUPP:
    case ENOPROTOOPT: return ErrorKind::Unsupported;
    default: return ErrorKind::Other;
  }
}

Error errno_error(int e) { return socket_error(boost::system::error_code(e, boost::system::system_category())); }

void set_int(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// A fresh non-blocking TCP socket descriptor that child processes do not inherit.
Result<int> new_tcp_fd(bool ipv6) {
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return tl::unexpected<Error>(errno_error(errno));
  return fd;
}

// The descriptor as an Asio socket on ex; the descriptor is closed if that fails.
Result<tcp::socket> adopt(const asio::any_io_executor& ex, int fd, bool ipv6) {
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected<Error>(socket_error(ec));
  }
  return s;
}

Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, bool ipv6, uint16_t port) {
  auto fd = new_tcp_fd(ipv6);
  if (!fd) return tl::unexpected<Error>(fd.error());
  auto bail = [&](int e) -> Result<tcp::acceptor> {
    ::close(*fd);
    return tl::unexpected<Error>(errno_error(e));
  };
  const int on = 1, off = 0;
  if (ipv6 && ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return bail(errno);
  if (::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return bail(errno);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    rc = ::bind(*fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(*fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return bail(errno);
  if (::listen(*fd, kDualStackBacklog) != 0) return bail(errno);
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  acc.assign(ipv6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return tl::unexpected<Error>(socket_error(ec));
  }
  return acc;
}

}  // namespace

LaneSocketContext& LaneSocketContext::process() {
  static LaneSocketContext c;
  return c;
}

void set_tcp_buffer_mode(TcpBufferMode mode) { LaneSocketContext::process().set_buffer_mode(mode); }
TcpBufferMode tcp_buffer_mode() { return LaneSocketContext::process().buffer_mode(); }

Error socket_error(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrorKind::UnexpectedEof, ec.message());
  if (ec == asio::error::operation_aborted) return Error(ErrorKind::Interrupted, ec.message());
  if (ec.category() == boost::system::system_category()) return Error(kind_of_socket_errno(ec.value()), ec.message());
  return Error(ErrorKind::Other, ec.message());
}

// ---------------------------------------------------------------- socket set-up

void tune_socket_fd(int fd, bool small_send_buffer, TcpBufferMode mode) {
  set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (mode == TcpBufferMode::Fixed) {
    set_int(fd, SOL_SOCKET, SO_RCVBUF, kLaneSocketBuffer);
    set_int(fd, SOL_SOCKET, SO_SNDBUF, small_send_buffer ? kSmallSendBuffer : kLaneSocketBuffer);
  } else if (small_send_buffer) {
    set_int(fd, SOL_SOCKET, SO_SNDBUF, kSmallSendBuffer);
  }
}

void tune_tcp_socket(tcp::socket& socket, bool small_send_buffer) {
  if (!socket.is_open()) return;
  tune_socket_fd(socket.native_handle(), small_send_buffer, tcp_buffer_mode());
}

Result<void> pin_to_interface(int fd, bool ipv6, uint32_t index, PinMethod method) {
  if (method == PinMethod::BindToDevice) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return tl::unexpected<Error>(errno_error(errno));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, socklen_t(std::strlen(name))) != 0)
      return tl::unexpected<Error>(errno_error(errno));
    return {};
  }
  const uint32_t value = htonl(index);
  const int rc = ipv6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value)
                      : ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value);
  if (rc != 0) return tl::unexpected<Error>(errno_error(errno));
  return {};
}

rt::Task<Result<tcp::socket>> bind_and_connect_socket(tcp::endpoint peer, std::optional<BondedInterface> iface) {
  auto ex = co_await asio::this_coro::executor;
  const bool ipv6 = peer.address().is_v6();
  VORNA_CO_TRY_ASSIGN(int fd, new_tcp_fd(ipv6));
  VORNA_CO_TRY_ASSIGN(tcp::socket s, adopt(ex, fd, ipv6));
  if (iface && iface->address.is_v6() == ipv6) {
    if (iface->index) {
      // A TCP connect ignores the unicast-interface options on Linux; a device bind steers it.
      auto pinned = pin_to_interface(fd, ipv6, *iface->index, PinMethod::BindToDevice);
      if (!pinned) egress_pin_notice(iface->label(), pinned.error().text);
    }
    boost::system::error_code ec;
    s.bind(tcp::endpoint(iface->address, 0), ec);
    if (ec) co_return tl::unexpected<Error>(socket_error(ec));
  }
  auto [ec] = co_await s.async_connect(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected<Error>(socket_error(ec));
  co_return std::move(s);
}

Result<tcp::acceptor> bind_dual_stack(const asio::any_io_executor& ex, uint16_t port) {
  auto v6 = listen_on(ex, true, port);
  if (v6) return v6;
  return listen_on(ex, false, port);
}

// ---------------------------------------------------------------- egress notice

std::string egress_pin_notice_text(std::string_view target, std::string_view error) {
  return "[vizezaradare] egress pin failed for " + std::string(target) + " (" + std::string(error) +
         "): the lanes keep only their source-address bind and may all share the default route, so "
         "bonding may add nothing.";
}

bool LaneSocketContext::egress_pin_notice(std::string_view target, std::string_view error) {
  notice_calls_.fetch_add(1, std::memory_order_relaxed);
  bool wrote = false;
  std::call_once(notice_once_, [&] {
    diag::line(egress_pin_notice_text(target, error));
    wrote = true;
  });
  return wrote;
}

bool egress_pin_notice(std::string_view target, std::string_view error) {
  return LaneSocketContext::process().egress_pin_notice(target, error);
}

uint64_t egress_pin_notice_calls() { return LaneSocketContext::process().egress_pin_notice_calls(); }

// ---------------------------------------------------------------- TcpStream

// Reads and writes first try the socket at once and wait for readiness only when it would
// block: a ready socket then costs no trip through the runtime's queue (and no hop to another
// worker thread), which is what limits one busy lane.
namespace {
bool would_block(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}
}  // namespace

TcpStream::TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  immediate_ = !ec;
}

rt::Task<Result<size_t>> TcpStream::read_some(std::span<uint8_t> buf) {
  boost::system::error_code ec;
  size_t n = 0;
  if (immediate_ && !buf.empty()) n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
  if (!immediate_ || buf.empty() || would_block(ec)) {
    std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                       asio::as_tuple(asio::use_awaitable));
  }
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return tl::unexpected<Error>(socket_error(ec));
  co_return n;
}

rt::Task<Result<size_t>> TcpStream::write_some(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  boost::system::error_code ec;
  size_t n = 0;
  if (immediate_) n = socket_.write_some(asio::buffer(buf.data(), buf.size()), ec);
  if (!immediate_ || would_block(ec)) {
    std::tie(ec, n) = co_await socket_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return tl::unexpected<Error>(socket_error(ec));
  co_return n;
}

rt::Task<Result<void>> TcpStream::flush() { co_return Result<void>{}; }

rt::Task<Result<void>> TcpStream::shutdown() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) co_return tl::unexpected<Error>(socket_error(ec));
  co_return Result<void>{};
}

}  // namespace vorna::transport
