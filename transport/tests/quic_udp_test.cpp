// UDP sockets under the QUIC endpoints: binding, pinning and buffer options as the kernel
// reports them, batches sent with and without segmentation offload and received with
// coalescing, against plain sockets on 127.0.0.1; an endpoint's answer to an unknown version.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "quic_support.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport::quic_test {
namespace {

// -1 stands for a failed getsockopt, so a check that expects an option to be 0 fails instead of
// taking the error for a cleared option.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// A file that can't be opened leaves v at 0, because extraction from a failed stream doesn't touch
// it. The buffer size worked out from that is 0, which doesn't match what a socket reports.
long sysctl_value(const char* path) {
  long v = 0;
  std::ifstream(path) >> v;
  return v;
}

// A plain UDP socket on 127.0.0.1 with a one-second receive time-out.
struct PlainSocket {
  int fd = -1;
  udp::endpoint local;
  explicit PlainSocket(int timeout_ms = 1000) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroing leaves sin_port at 0, so bind picks a free port and tests running side by side don't
    // collide. getsockname then reads the chosen port back for `local`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Split because tv_usec must stay below one million: 300 ms becomes 0 s and 300000 us, 1000 ms
    // becomes 1 s and 0 us.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Both fields are in network byte order, while the Asio constructors take host order.
    local = udp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
  }
  ~PlainSocket() { ::close(fd); }
  // Takes one datagram per call. An empty result covers a time-out, an error and a zero-length
  // datagram alike, and callers use it to show that nothing more arrived.
  Bytes recv() {
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv can't cut a datagram
    // short and two datagrams merged by mistake would show up whole.
    Bytes b(70000);
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  void send_to(const udp::endpoint& to, std::span<const uint8_t> data) {
    ::sendto(fd, data.data(), data.size(), 0, to.data(), socklen_t(to.size()));
  }
};

class QuicUdp : public QuicLoopback {};

TEST_F(QuicUdp, AnySocketIsDualStackNonBlockingAndPrivate) {
  auto s = udp_socket_any(rt_.executor(), 0);
  ASSERT_TRUE(s) << s.error().text;
  const int fd = s->native_handle();
  EXPECT_TRUE(s->local_endpoint().address().is_v6());
  EXPECT_TRUE(s->local_endpoint().address().is_unspecified());
  EXPECT_NE(s->local_endpoint().port(), 0);
  // With IPV6_V6ONLY off, the one IPv6 socket also carries IPv4 traffic, which makes it
  // dual-stack.
  EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST_F(QuicUdp, InterfaceSocketIsBoundAndPinnedOnlyWithAnIndex) {
  const uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* name;
    const char* address;
    std::optional<uint32_t> index;
    bool notice;
  } cases[] = {
      {"no index", "127.0.0.1", std::nullopt, false},
      {"loopback index", "127.0.0.1", lo, false},
      {"loopback index, IPv6", "::1", lo, false},
      {"index of no interface", "127.0.0.1", 999999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on from case to case, so each case compares the difference across its own
    // udp_socket_at call.
    const uint64_t before = egress_pin_notice_calls();
    BondedInterface iface{std::string("lo"), c.index, asio::ip::make_address(c.address)};
    auto s = udp_socket_at(rt_.executor(), iface);
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->local_endpoint().address(), iface.address);
    EXPECT_NE(s->local_endpoint().port(), 0);
    EXPECT_TRUE(::fcntl(s->native_handle(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(egress_pin_notice_calls() - before, c.notice ? 1u : 0u);
    const bool v6 = iface.address.is_v6();
    const int pinned = v6 ? int_option(s->native_handle(), IPPROTO_IPV6, IPV6_UNICAST_IF)
                          : int_option(s->native_handle(), IPPROTO_IP, IP_UNICAST_IF);
    // Checked only against 0 because the kernel reports this option in network byte order: index 1
    // reads back as 16777216 on a little-endian machine.
    if (c.index && !c.notice) {
      EXPECT_NE(pinned, 0);
    } else {
      // Covers two cases: no index was asked for, or the index names no interface. In the second
      // the socket is still created and bound, with one notice and no pin.
      EXPECT_EQ(pinned, 0);
    }
  }
}

TEST_F(QuicUdp, BufferOptionsFollowTheSendBufferVariable) {
  const long rmem = sysctl_value("/proc/sys/net/core/rmem_max");
  const long wmem = sysctl_value("/proc/sys/net/core/wmem_max");
  // Linux doubles what it is given and caps it at the maximum (doubled too).
  auto kernel = [](long asked, long max) { return int(2 * std::min(asked, max)); };
  // The "0" case expects the kernel's own default, which differs between machines, so it is
  // measured on a socket with no options applied.
  const int fresh = [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int v = int_option(fd, SOL_SOCKET, SO_SNDBUF);
    ::close(fd);
    return v;
  }();
  struct Case {
    // nullopt means the variable is unset. A leading plus sign is accepted as part of the number,
    // while text that isn't a number gives the same size as unset.
    std::optional<std::string> value;
    int sndbuf;
  } cases[] = {
      {std::nullopt, kernel(kUdpDefaultSendBuffer, wmem)},
      {"+2097152", kernel(2097152, wmem)},
      {"oops", kernel(kUdpDefaultSendBuffer, wmem)},
      {"0", fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    // The final 1 overwrites the value left by the case before. The variable changes within one
    // process, so apply_udp_options has to read it afresh on each call.
    if (c.value) ::setenv("VORNA_UDP_SNDBUF", c.value->c_str(), 1);
    else ::unsetenv("VORNA_UDP_SNDBUF");
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    apply_udp_options(fd);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_SNDBUF), c.sndbuf);
    // The same for each case: the variable governs the send buffer alone.
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_RCVBUF), kernel(kUdpReceiveBuffer, rmem));
    ::close(fd);
  }
  ::unsetenv("VORNA_UDP_SNDBUF");
}

TEST_F(QuicUdp, EndpointOnASocketThatCannotBeUsedFails) {
  // Constructed but never opened, so it has no valid descriptor and the endpoint must return the
  // system's error.
  udp::socket closed(rt_.executor());
  auto ep = quic_endpoint_on(std::move(closed), server_config());
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().text, "Bad file descriptor");
  BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
  auto dial_only = quic_endpoint(rt_.executor(), lo);
  ASSERT_TRUE(dial_only) << dial_only.error().text;
  EXPECT_EQ((*dial_only)->local_endpoint().address(), lo.address);
}

// The socket an endpoint would get, for a UdpSocket of our own.
std::shared_ptr<UdpSocket> udp_socket(const asio::any_io_executor& ex, const char* address) {
  BondedInterface iface{std::nullopt, std::nullopt, asio::ip::make_address(address)};
  auto s = udp_socket_at(ex, iface);
  // A null pointer reports either failure, since ASSERT_* can't return from a function with a
  // result; callers assert on the pointer.
  if (!s) return nullptr;
  auto u = UdpSocket::create(std::move(*s));
  return u ? *u : nullptr;
}

TEST_F(QuicUdp, BatchesLeaveAsSeparateDatagrams) {
  auto sock = udp_socket(rt_.executor(), "127.0.0.1");
  ASSERT_TRUE(sock);
  auto any = udp_socket_any(rt_.executor(), 0);
  ASSERT_TRUE(any);
  auto dual = UdpSocket::create(std::move(*any));
  ASSERT_TRUE(dual);
  PlainSocket peer;
  // 4300 bytes in segments of 1000 make four full datagrams and a last one of 300, as listed in
  // `sizes`.
  const Bytes data = pattern_bytes(4 * 1000 + 300, 11);
  const std::vector<size_t> sizes{1000, 1000, 1000, 1000, 300};
  // Both sockets send to the same IPv4 peer, so the second pass also covers an IPv6 socket with an
  // IPv4 destination.
  for (auto* s : {sock.get(), dual->get()}) {
    SCOPED_TRACE(s == sock.get() ? "IPv4 socket" : "dual-stack socket");
    const uint64_t batches = s->offload_batches();
    run([&]() -> rt::Task<void> {
      auto r = co_await s->send(Transmit{peer.local, data, 1000});
      EXPECT_TRUE(r) << (r ? "" : r.error().text);
    }());
    size_t off = 0;
    for (size_t n : sizes) {
      const Bytes got = peer.recv();
      EXPECT_EQ(got, Bytes(data.begin() + std::ptrdiff_t(off), data.begin() + std::ptrdiff_t(off + n)));
      off += n;
    }
    // The five datagrams count as one offloaded batch. Without kernel support the count stays put,
    // yet the peer must receive the same datagrams.
    EXPECT_EQ(s->offload_batches() - batches, gso_supported() ? 1u : 0u);
    EXPECT_EQ(s->max_transmit_segments(), gso_supported() ? 64u : 1u);
  }
}

TEST_F(QuicUdp, ReceivedDatagramsComeBackInOrderWithTheirSource) {
  auto sock = udp_socket(rt_.executor(), "127.0.0.1");
  ASSERT_TRUE(sock);
  const udp::endpoint local = *sock->local_endpoint();
  PlainSocket peer;
  std::vector<Bytes> sent;
  // Seven equal datagrams and a shorter last one form a run that the kernel may coalesce. The seed
  // differs per datagram, so a swap or a repeat shows up in the final comparison.
  for (int i = 0; i < 8; ++i) {
    sent.push_back(pattern_bytes(i == 7 ? 500 : 1200, uint64_t(i)));
    peer.send_to(local, sent.back());
  }
  run([&]() -> rt::Task<void> {
    Bytes storage(sock->recv_buffer_size() * 4);
    std::vector<RecvSlot> slots(4);
    for (size_t i = 0; i < slots.size(); ++i)
      slots[i].buffer = {storage.data() + i * sock->recv_buffer_size(), sock->recv_buffer_size()};
    std::vector<Bytes> got;
    // Counts datagrams, not recv calls, because one slot may hold several. If one were lost, the
    // loop would wait until the time limit in run.
    while (got.size() < sent.size()) {
      auto n = co_await sock->recv(slots);
      QUIC_REQUIRE(n);
      for (size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(slots[i].source, peer.local);
        // Splits a coalesced buffer back into datagrams. If all eight arrive in one slot, len is
        // 8900 and stride 1200: offsets 0 to 7200 give 1200 bytes each, and offset 8400 gives the
        // remaining 500.
        for (size_t off = 0; off < slots[i].len; off += slots[i].stride) {
          const size_t len = std::min(slots[i].stride, slots[i].len - off);
          got.emplace_back(slots[i].buffer.begin() + std::ptrdiff_t(off),
                           slots[i].buffer.begin() + std::ptrdiff_t(off + len));
        }
      }
    }
    EXPECT_EQ(got, sent);
  }());
}

TEST_F(QuicUdp, ServerEndpointAnswersAnUnknownVersionWithItsOwn) {
  auto ep = loopback_endpoint(server_config());
  // A short time-out, because the last check waits it out in full to show that no second reply
  // comes.
  PlainSocket peer(300);
  // A long header with version 0x1a2a3a4a, an 8-byte DCID and a 4-byte SCID, padded.
  Bytes probe{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9};
  Bytes small = probe;
  // 600 bytes is under the 1200-byte minimum QUIC sets for datagrams that carry a client's
  // Initial.
  small.resize(600, 0);
  peer.send_to(ep->local_endpoint(), small);
  probe.resize(1200, 0);
  peer.send_to(ep->local_endpoint(), probe);
  const Bytes vn = peer.recv();
  // First byte, version, and two connection IDs with their length bytes take 1 + 4 + 5 + 9 = 19
  // bytes; one 4-byte version brings the minimum to 23. The fixed offsets below rely on this.
  ASSERT_GE(vn.size(), 7u + 4 + 8 + 4);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(Bytes(vn.begin() + 1, vn.begin() + 5), Bytes(4, 0));  // version 0: Version Negotiation
  // Its DCID is our SCID, its SCID our DCID, then the versions it speaks.
  EXPECT_EQ(Bytes(vn.begin() + 5, vn.begin() + 10), (Bytes{4, 9, 9, 9, 9}));
  EXPECT_EQ(Bytes(vn.begin() + 10, vn.begin() + 19), (Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The list may hold several versions in any order, so each whole 4-byte entry from offset 19 is
  // compared with version 1.
  bool has_v1 = false;
  for (size_t off = 19; off + 4 <= vn.size(); off += 4)
    has_v1 |= Bytes(vn.begin() + std::ptrdiff_t(off), vn.begin() + std::ptrdiff_t(off + 4)) == Bytes({0, 0, 0, 1});
  EXPECT_TRUE(has_v1);
  // The short datagram got no answer: only one reply arrived.
  EXPECT_TRUE(peer.recv().empty());
}

}  // namespace
}  // namespace vorna::transport::quic_test
