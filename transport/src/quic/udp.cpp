/*
 * Opens non-blocking UDP sockets and moves datagrams through them in batches, with segmentation
 * offload on send and coalescing on receive where the kernel accepts them. A socket from
 * udp_socket_any or udp_socket_at is handed to UdpSocket::create, which sets its options and gives
 * it a second descriptor for write waits. try_send does not wait and reports how many segments it
 * dealt with; send repeats it and waits when that number is zero. recv fills the caller's slots
 * from one recvmmsg call. The atomic gso_ starts from a process-wide probe and is cleared once a
 * segmented send is refused.
 */
#include "vorna/transport/quic/udp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/env.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr size_t kMaxOffloadSegments = 64;  // UDP_MAX_SEGMENTS of older kernels
// Sizes the stack arrays of try_send and recv, so larger requests are served in part: 70 datagrams
// without offload leave send as 32, 32 and 6 when the socket has room.
constexpr size_t kMaxMessages = 32;         // datagrams per sendmmsg / recvmmsg

Error errno_error(int e) { return socket_error(boost::system::error_code(e, boost::system::system_category())); }

// The result is dropped on purpose: a refused option, such as an IPv6 one on an IPv4 socket, must
// not make the socket unusable.
void set_int(int fd, int level, int name, int value) { (void)::setsockopt(fd, level, name, &value, sizeof value); }

// Errors that concern one datagram, not the socket: the datagram is dropped and sending goes on.
bool datagram_only_error(int e) {
  return e == EMSGSIZE || e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EPERM ||
         e == EACCES || e == EADDRNOTAVAIL;
}

// A non-blocking UDP socket on `at`, not inherited by child processes; dual_stack lets an
// IPv6 socket carry IPv4 too. With pin, outgoing datagrams are pinned to that interface index
// first (a refusal goes to egress_pin_notice). The socket is closed when a step fails.
Result<udp::socket> open_bound(const asio::any_io_executor& ex, const udp::endpoint& at, bool dual_stack,
                               std::optional<uint32_t> pin, std::string_view label) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  if (!ec && ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec.assign(errno, boost::system::system_category());
  // Has to come before bind: an IPv6 socket's v6-only setting cannot be changed once it is bound.
  if (!ec && dual_stack) s.set_option(asio::ip::v6_only(false), ec);
  if (!ec && pin) {
    auto pinned = pin_to_interface(s.native_handle(), at.address().is_v6(), *pin, PinMethod::UnicastIf);
    // A refused pin does not set ec, so the socket is still bound and returned, only without the
    // pin.
    if (!pinned) egress_pin_notice(label, pinned.error().text);
  }
  if (!ec) s.bind(at, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return tl::unexpected<Error>(socket_error(ec));
  return s;
}

// The destination as the socket's family wants it: an IPv4 address on an IPv6 socket is
// written IPv4-mapped.
udp::endpoint for_family(const udp::endpoint& to, bool ipv6_socket) {
  if (ipv6_socket && to.address().is_v4())
    return udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  return to;
}

// len must be the length the kernel reported for an IPv4 or IPv6 source address; resize then gives
// the endpoint that length.
udp::endpoint endpoint_of(const sockaddr_storage& ss, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<size_t>(len, sizeof ss));
  ep.resize(len);
  return ep;
}

}  // namespace

// Unset or unreadable text gives the default, 0 gives nullopt (leave the system's buffer size
// alone), and larger numbers are cut to INT_MAX because setsockopt takes an int: 3000000000
// becomes 2147483647.
std::optional<int> udp_send_buffer_from_value(std::optional<std::string_view> value) {
  if (!value) return kUdpDefaultSendBuffer;
  const auto n = plus_decimal_value(*value);
  if (!n) return kUdpDefaultSendBuffer;
  if (*n == 0) return std::nullopt;
  return static_cast<int>(std::min<uint64_t>(*n, INT_MAX));
}

void apply_udp_options(int fd) {
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kUdpReceiveBuffer);
  // v has to stay a named local, because the string_view made from it below points into its text.
  const auto v = env_get("VORNA_UDP_SNDBUF");
  const auto sndbuf = udp_send_buffer_from_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
  if (sndbuf) set_int(fd, SOL_SOCKET, SO_SNDBUF, *sndbuf);
}

// Any failure of the dual-stack attempt, a port already in use included, leads to the IPv4
// attempt, and the caller sees only that second error.
Result<udp::socket> udp_socket_any(const asio::any_io_executor& ex, uint16_t port) {
  auto v6 = open_bound(ex, udp::endpoint(asio::ip::address_v6::any(), port), true, std::nullopt, {});
  if (v6) return v6;
  return open_bound(ex, udp::endpoint(asio::ip::address_v4::any(), port), false, std::nullopt, {});
}

Result<udp::socket> udp_socket_at(const asio::any_io_executor& ex, const BondedInterface& iface) {
  return open_bound(ex, udp::endpoint(iface.address, 0), false, iface.index, iface.label());
}

bool gso_supported() {
  // Probed once, on the first call, and kept for the life of the process; a probe socket that
  // cannot be opened counts as no support. A yes means only that the kernel knows the option, so
  // try_send still handles a refusal per socket.
  static const bool supported = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    const int seg = 1200;
    const bool ok = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0;
    ::close(fd);
    return ok;
  }();
  return supported;
}

// ---------------------------------------------------------------- UdpSocket

UdpSocket::UdpSocket(udp::socket socket, int send_fd, bool gro)
    : socket_(std::move(socket)), send_waiter_(socket_.get_executor(), send_fd), gso_(gso_supported()), gro_(gro) {
  boost::system::error_code ec;
  const auto local = socket_.local_endpoint(ec);
  // Decides whether for_family maps IPv4 destinations; if the local address cannot be read, the
  // socket is treated as IPv4.
  ipv6_ = !ec && local.address().is_v6();
}

UdpSocket::~UdpSocket() = default;

Result<std::shared_ptr<UdpSocket>> UdpSocket::create(udp::socket socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    socket.close(ec);
    return tl::unexpected<Error>(socket_error(ec));
  }
  const int fd = socket.native_handle();
  // DF on every datagram, whatever the route's cached MTU: path-MTU probes must not be
  // fragmented.
  set_int(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE);
  // Both families are set because a dual-stack IPv6 socket also sends IPv4 packets, which follow
  // the IPv4 option.
  set_int(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE);
  const int on = 1;
  const bool gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  // The duplicate refers to the same socket and goes to send_waiter_, so waits for writability use
  // a descriptor of their own, apart from the read waits on socket_.
  const int send_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (send_fd < 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    socket.close(ec);
    return tl::unexpected<Error>(errno_error(e));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(socket), send_fd, gro));
}

Result<udp::endpoint> UdpSocket::local_endpoint() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return tl::unexpected<Error>(socket_error(ec));
  return ep;
}

size_t UdpSocket::max_transmit_segments() const {
  return gso_.load(std::memory_order_relaxed) ? kMaxOffloadSegments : 1;
}

// Sends segments from index first on and returns how many are dealt with, dropped ones included; 0
// means the socket has no room. first must be below t.segments(), as the unsigned difference would
// wrap.
Result<size_t> UdpSocket::try_send(const Transmit& t, size_t first) {
  const int fd = socket_.native_handle();
  const udp::endpoint to = for_family(t.destination, ipv6_);
  const size_t total = t.segments();
  // A segment_size of 0 means that the whole contents are one datagram.
  const size_t seg = t.segment_size ? t.segment_size : t.contents.size();
  const uint8_t* base = t.contents.data();

  if (total - first > 1 && gso_.load(std::memory_order_relaxed)) {
    // With 3000 bytes in segments of 1200 and first = 1, this covers the 1800 bytes from offset
    // 1200, which the kernel cuts into 1200 and 600.
    iovec iov{const_cast<uint8_t*>(base + first * seg), t.contents.size() - first * seg};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = socklen_t(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t gso_size = uint16_t(seg);
    std::memcpy(CMSG_DATA(cm), &gso_size, sizeof gso_size);
    const ssize_t rc = ::sendmsg(fd, &msg, MSG_DONTWAIT);
    if (rc >= 0) {
      offload_batches_.fetch_add(1, std::memory_order_relaxed);
      return total - first;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
    // Nothing was sent in this case, so control falls through and the same segments go out by
    // sendmmsg below.
    if (e == EIO || e == EINVAL) {
      // The device cannot segment: from now on this socket sends datagram by datagram.
      gso_.store(false, std::memory_order_relaxed);
    } else if (datagram_only_error(e)) {
      // One call carried all remaining segments to one destination, so all of them count as
      // dropped.
      return total - first;
    } else {
      return tl::unexpected<Error>(errno_error(e));
    }
  }

  std::array<mmsghdr, kMaxMessages> msgs{};
  std::array<iovec, kMaxMessages> iovs{};
  const size_t n = std::min(total - first, kMaxMessages);
  for (size_t i = 0; i < n; ++i) {
    const size_t off = (first + i) * seg;
    // The last datagram may be short: for 3000 bytes in segments of 1200, the third starts at 2400
    // and has 600.
    iovs[i] = {const_cast<uint8_t*>(base + off), std::min(seg, t.contents.size() - off)};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[i].msg_hdr.msg_namelen = socklen_t(to.size());
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int rc = ::sendmmsg(fd, msgs.data(), unsigned(n), MSG_DONTWAIT);
  if (rc > 0) return size_t(rc);
  const int e = errno;
  if (e == EAGAIN || e == EWOULDBLOCK) return size_t{0};
  // sendmmsg reports an error only when its first message fails, so exactly that one is skipped
  // and the next call starts behind it.
  if (datagram_only_error(e)) return size_t{1};
  return tl::unexpected<Error>(errno_error(e));
}

// t is held by reference across the waits, so the caller must keep it and its contents alive until
// the task ends.
rt::Task<Result<void>> UdpSocket::send(const Transmit& t) {
  const size_t total = t.segments();
  size_t done = 0;
  while (done < total) {
    auto r = try_send(t, done);
    if (!r) co_return tl::unexpected<Error>(r.error());
    if (*r > 0) {
      done += *r;
      continue;
    }
    // Lets one sender at a time wait on send_waiter_. The permit ends with this loop pass, before
    // try_send runs again.
    auto permit = co_await send_wait_lock_.lock();
    auto [ec] = co_await send_waiter_.async_wait(asio::posix::descriptor_base::wait_write,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return tl::unexpected<Error>(socket_error(ec));
  }
  co_return Result<void>{};
}

rt::Task<Result<size_t>> UdpSocket::recv(std::span<RecvSlot> slots) {
  const size_t n = std::min(slots.size(), kMaxMessages);
  if (n == 0) co_return fail(ErrorKind::InvalidInput, "udp: no receive buffer");
  std::array<mmsghdr, kMaxMessages> msgs;
  std::array<iovec, kMaxMessages> iovs;
  std::array<sockaddr_storage, kMaxMessages> names;
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMaxMessages> controls;
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      // Rebuilt on every pass because recvmmsg overwrites the name and control lengths with what
      // it received.
      msgs[i] = mmsghdr{};
      iovs[i] = {slots[i].buffer.data(), slots[i].buffer.size()};
      msgs[i].msg_hdr.msg_name = &names[i];
      msgs[i].msg_hdr.msg_namelen = sizeof names[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    const int rc = ::recvmmsg(socket_.native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (rc > 0) {
      for (int i = 0; i < rc; ++i) {
        RecvSlot& s = slots[size_t(i)];
        s.len = msgs[size_t(i)].msg_len;
        // Without a GRO message the slot holds one datagram. With one, stride is the size of each
        // but the last: len 3000 and stride 1200 mean 1200, 1200 and 600. An empty datagram leaves
        // both at 0.
        s.stride = s.len;
        s.source = endpoint_of(names[size_t(i)], msgs[size_t(i)].msg_hdr.msg_namelen);
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[size_t(i)].msg_hdr); cm;
             cm = CMSG_NXTHDR(&msgs[size_t(i)].msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int stride = 0;
            std::memcpy(&stride, CMSG_DATA(cm), sizeof stride);
            if (stride > 0) s.stride = size_t(stride);
          }
        }
      }
      co_return size_t(rc);
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return tl::unexpected<Error>(socket_error(ec));
      continue;
    }
    // An ICMP error left by an earlier send concerns that datagram only.
    if (datagram_only_error(e) || e == EINTR) continue;
    co_return tl::unexpected<Error>(errno_error(e));
  }
}

}  // namespace vorna::transport
