// Lane sockets on loopback: the options tune_tcp_socket leaves (read back with getsockopt),
// binding and pinning in bind_and_connect_socket, the egress notice, the dual-stack listener
// and the byte-stream face.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/refusing_port.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// Drives the lane socket helpers over real loopback connections and reads the outcome back from
// the kernel through getsockopt, fcntl and the endpoints of accepted sockets. A typical test opens
// a Listener on a free port, blocks on bind_and_connect_socket and then accepts on its own thread;
// the connect can finish first because the kernel queues it in the listener's backlog. The buffer
// mode and the egress notice are process-wide, so tests restore the mode and compare notice counts
// with one taken beforehand. The dual-stack tests send text through a pair of TcpStreams. An
// option that cannot be read shows as -1.
int get_int(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

// Gives 0 when the file cannot be read; the expected buffer size is then 0 too and the comparison
// with the kernel's value fails.
long sysctl_value(const char* path) {
  std::ifstream f(path);
  long v = 0;
  f >> v;
  return v;
}

// What Linux reports for a buffer of `asked` bytes: the request capped at the sysctl maximum,
// doubled for its bookkeeping.
int reported_buffer(int asked, const char* max_path) {
  // With a maximum of 212992, a request for 4 MiB (4194304) is cut to 212992 and reported as
  // 425984. With a maximum of 4194304, a request for 1 MiB is not cut and is reported as 2097152.
  return 2 * static_cast<int>(std::min<long>(asked, sysctl_value(max_path)));
}
// Receive and send buffers have separate maxima, so the same request can be reported differently
// for the two.
int reported_rcvbuf(int asked) { return reported_buffer(asked, "/proc/sys/net/core/rmem_max"); }
int reported_sndbuf(int asked) { return reported_buffer(asked, "/proc/sys/net/core/wmem_max"); }

// Restores the process-wide buffer mode when a test ends.
struct SettingsGuard {
  // A destructor also runs when an ASSERT leaves the test early. It sets Fixed, which later tests
  // rely on, and not the mode found at the start.
  ~SettingsGuard() { set_tcp_buffer_mode(TcpBufferMode::Fixed); }
};

// A loopback listener taking connections synchronously from the test thread.
struct Listener {
  // Declared before the acceptor, which is built on it and must be destroyed first. The context is
  // never run, since accepting is synchronous.
  asio::io_context io;
  tcp::acceptor acc;
  // Port 0 lets the kernel choose a free port; endpoint() tells which one it was.
  explicit Listener(const char* address) : acc(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
  tcp::endpoint endpoint() const { return acc.local_endpoint(); }
  // Blocks until a connection is queued, so call it after a connect that succeeded.
  tcp::socket accept() { return acc.accept(); }
};

Result<tcp::socket> connect_on(rt::Runtime& rt, tcp::endpoint peer, std::optional<BondedInterface> iface) {
  return rt.block_on(bind_and_connect_socket(peer, std::move(iface)));
}

// ---------------------------------------------------------------- tune_tcp_socket

TEST(TuneTcpSocket, OptionsTakeOnAConnectedLoopbackSocket) {
  SettingsGuard restore;
  rt::Runtime rt(1, 1);
  Listener l("127.0.0.1");

  // A socket that was not tuned supplies the kernel's own sizes, which the autotune rows expect to
  // find unchanged.
  auto untuned = connect_on(rt, l.endpoint(), std::nullopt);
  ASSERT_TRUE(untuned.has_value()) << untuned.error().text;
  const int default_rcv = get_int(untuned->native_handle(), SOL_SOCKET, SO_RCVBUF);
  const int default_snd = get_int(untuned->native_handle(), SOL_SOCKET, SO_SNDBUF);

  struct Case {
    const char* name;
    TcpBufferMode mode;
    // Asks for a send buffer of 1 MiB; the receive buffer is not affected by it.
    bool small;
    int rcvbuf, sndbuf;
  };
  // Fixed mode asks for 4 MiB both ways, or 1 MiB for sending when small is set. Autotune leaves
  // the receive size alone even with small set, and then changes the send size only.
  const std::vector<Case> cases = {
      {"fixed 4 MiB", TcpBufferMode::Fixed, false, reported_rcvbuf(4 << 20), reported_sndbuf(4 << 20)},
      {"fixed, small send buffer", TcpBufferMode::Fixed, true, reported_rcvbuf(4 << 20), reported_sndbuf(1 << 20)},
      {"autotune", TcpBufferMode::KernelAutotune, false, default_rcv, default_snd},
      {"autotune, small send buffer", TcpBufferMode::KernelAutotune, true, default_rcv, reported_sndbuf(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tune_tcp_socket takes no mode argument but uses the process-wide one, so the mode has to be
    // set before the call.
    set_tcp_buffer_mode(c.mode);
    auto s = connect_on(rt, l.endpoint(), std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    const int fd = s->native_handle();
    // Without this check, a TCP_NODELAY of 1 after tuning could have been there from the start.
    ASSERT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 0) << "a fresh socket has Nagle on";
    tune_tcp_socket(*s, c.small);
    EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_RCVBUF), c.rcvbuf);
    EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_SNDBUF), c.sndbuf);
  }
}

TEST(TuneTcpSocket, ARefusedOptionDoesNotStopTheOthers) {
  // A UDP socket refuses TCP_NODELAY but takes both buffer sizes.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The mode is an argument here, so the process-wide setting is not touched and needs no guard.
  tune_socket_fd(fd, true, TcpBufferMode::Fixed);
  // Reading TCP_NODELAY from a UDP socket fails as well, hence the -1 from get_int.
  EXPECT_EQ(get_int(fd, IPPROTO_TCP, TCP_NODELAY), -1);
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_RCVBUF), reported_rcvbuf(4 << 20));
  EXPECT_EQ(get_int(fd, SOL_SOCKET, SO_SNDBUF), reported_sndbuf(1 << 20));
  ::close(fd);
}

// ---------------------------------------------------------------- bind_and_connect_socket

constexpr uint32_t kNoSuchIndex = 0x7ffffff0;

// The address the listener sees is the evidence for the bind, the change in the notice count the
// evidence for a failed pin, and the device name the evidence for a pin that worked.
TEST(BindAndConnect, BindingAndPinningTable) {
  rt::Runtime rt(1, 1);
  Listener v4("127.0.0.1"), v6("::1");
  const uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto addr = [](const char* a) { return asio::ip::make_address(a); };

  struct Case {
    const char* name;
    bool to_v6;
    std::optional<BondedInterface> iface;
    const char* local;  // the address the connection comes from
    uint64_t notices;   // egress_pin_notice calls it causes
  };
  const std::vector<Case> cases = {
      {"no interface", false, std::nullopt, "127.0.0.1", 0},
      {"v6 interface for a v4 peer is ignored", false, BondedInterface{"x", kNoSuchIndex, addr("::1")}, "127.0.0.1", 0},
      {"v4 interface for a v6 peer is ignored", true, BondedInterface{"x", kNoSuchIndex, addr("127.0.0.9")}, "::1", 0},
      {"bound, no index, not pinned", false, BondedInterface{std::nullopt, std::nullopt, addr("127.0.0.9")},
       "127.0.0.9", 0},
      {"bound and pinned to lo", false, BondedInterface{"lo", lo, addr("127.0.0.9")}, "127.0.0.9", 0},
      {"v6 bound and pinned to lo", true, BondedInterface{"lo", lo, addr("::1")}, "::1", 0},
      {"a refused pin still connects bound", false, BondedInterface{"ghost", kNoSuchIndex, addr("127.0.0.10")},
       "127.0.0.10", 1},
      {"a refused v6 pin still connects bound", true, BondedInterface{"ghost", kNoSuchIndex, addr("::1")}, "::1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener& l = c.to_v6 ? v6 : v4;
    // The count covers the whole process, so the row's share is the difference.
    const uint64_t before = egress_pin_notice_calls();
    auto s = connect_on(rt, l.endpoint(), c.iface);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    EXPECT_EQ(egress_pin_notice_calls() - before, c.notices);
    tcp::socket accepted = l.accept();
    EXPECT_EQ(accepted.remote_endpoint().address(), addr(c.local));
    // This compares ports too, so the accepted connection is the one made in this row and not one
    // left in the queue.
    EXPECT_EQ(accepted.remote_endpoint(), s->local_endpoint());
    // An empty index does not compare equal to lo, so rows without one skip the device check.
    if (c.iface && c.iface->index == lo) {
      // One byte more than the longest name with its terminator, and zeroed, so the result can be
      // compared as a C string.
      char dev[IF_NAMESIZE + 1] = {};
      socklen_t len = sizeof dev;
      ASSERT_EQ(::getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, dev, &len), 0);
      EXPECT_STREQ(dev, "lo");
    }
  }
}

// Calls pin_to_interface directly with the UnicastIf method. A UDP socket is enough, since the
// option belongs to the IP level and no connection is needed.
TEST(PinToInterface, UnicastIfTakesTheIndexInNetworkOrderForBothFamilies) {
  const uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    int family, level, option;
  };
  for (const Case c : {Case{AF_INET, IPPROTO_IP, IP_UNICAST_IF}, Case{AF_INET6, IPPROTO_IPV6, IPV6_UNICAST_IF}}) {
    SCOPED_TRACE(c.family == AF_INET ? "IPv4" : "IPv6");
    const int fd = ::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto r = pin_to_interface(fd, c.family == AF_INET6, lo, PinMethod::UnicastIf);
    EXPECT_TRUE(r.has_value()) << r.error().text;
    // For index 1 the value read back is 0x01000000 on a little-endian machine; an index passed in
    // host order would not match.
    EXPECT_EQ(static_cast<uint32_t>(get_int(fd, c.level, c.option)), htonl(lo));
    // The kernel refuses an index that has no interface, and the text must be that of its errno.
    auto ghost = pin_to_interface(fd, c.family == AF_INET6, kNoSuchIndex, PinMethod::UnicastIf);
    ASSERT_FALSE(ghost.has_value());
    EXPECT_EQ(ghost.error().text, std::strerror(EADDRNOTAVAIL));
    ::close(fd);
  }
}

TEST(BindAndConnect, SocketsAreNonBlockingAndNotInherited) {
  rt::Runtime rt(1, 1);
  Listener l("127.0.0.1");
  auto s = connect_on(rt, l.endpoint(), BondedInterface{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")});
  ASSERT_TRUE(s.has_value()) << s.error().text;
  // With close-on-exec set, a program started by this process does not inherit the socket.
  EXPECT_TRUE(::fcntl(s->native_handle(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(s->native_handle(), F_GETFL) & O_NONBLOCK);

  asio::io_context io;
  auto acc = bind_dual_stack(io.get_executor(), 0);
  ASSERT_TRUE(acc.has_value()) << acc.error().text;
  EXPECT_TRUE(::fcntl(acc->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(BindAndConnect, OperatingSystemErrorsPassUnchanged) {
  rt::Runtime rt(1, 1);
  // A port held bound but never listening.
  testsupport::RefusingPort closed_port;
  // closed_port lives to the end of the test, so no other process can start listening on this port
  // in between.
  const tcp::endpoint closed(asio::ip::make_address("127.0.0.1"), closed_port.port());
  auto refused = connect_on(rt, closed, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::ConnectionRefused);
  EXPECT_EQ(refused.error().text, std::strerror(ECONNREFUSED));

  // An interface address this host does not have cannot be bound; nothing is sent.
  Listener v6("::1");
  // The address is from the range reserved for documentation. The failure comes from the bind,
  // although a listener is waiting at the peer address.
  auto unbound = connect_on(rt, v6.endpoint(),
                            BondedInterface{std::nullopt, std::nullopt, asio::ip::make_address("2001:db8::1")});
  ASSERT_FALSE(unbound.has_value());
  EXPECT_EQ(unbound.error().text, std::strerror(EADDRNOTAVAIL));
}

// Counts and output are checked apart: three failed pins must give three notice calls but at most
// one printed line.
TEST(EgressPinNotice, PrintsOnceHoweverManySocketsFail) {
  rt::Runtime rt(1, 1);
  Listener l("127.0.0.1");
  const uint64_t before = egress_pin_notice_calls();
  // Capturing has to begin before the first connect, since the line is printed during it.
  testsupport::DiagCapture diag;
  for (int i = 0; i < 3; ++i) {
    auto s = connect_on(rt, l.endpoint(),
                        BondedInterface{std::nullopt, kNoSuchIndex, asio::ip::make_address("127.0.0.12")});
    // A failed pin does not fail the connect; the socket stays bound to its source address.
    EXPECT_TRUE(s.has_value());
    (void)l.accept();
  }
  const std::string err = diag.text();
  EXPECT_EQ(egress_pin_notice_calls() - before, 3u);
  // The reason for the missing index is ENXIO on this path, whereas the UnicastIf method in the
  // pin test gives EADDRNOTAVAIL for the same index.
  const std::string line = egress_pin_notice_text("127.0.0.12", std::strerror(ENXIO)) + "\n";
  EXPECT_EQ(line,
            "[vizezaradare] egress pin failed for 127.0.0.12 (No such device or address): the lanes keep "
            "only their source-address bind and may all share the default route, so bonding may add nothing.\n");
  // Exactly once in a process where nothing failed to pin before (each test runs alone under
  // ctest); never more than once in any case.
  EXPECT_EQ(err, before == 0 ? line : "");
  // The return value tells whether the call printed; the loop above has used up the one print.
  EXPECT_FALSE(egress_pin_notice("again", "x"));
}

// A context of its own has its own notice and mode, whatever the process's did.
TEST(EgressPinNotice, OwnContextNoticesOnceOfItsOwn) {
  egress_pin_notice("process", "spent");  // the process's notice is used up from here on
  // Taken after the call above, so that call is part of the count and a later difference could
  // only come from the own context.
  const uint64_t before = egress_pin_notice_calls();
  LaneSocketContext own;
  EXPECT_TRUE(own.egress_pin_notice("own", "first"));
  EXPECT_FALSE(own.egress_pin_notice("own", "second"));
  // The refused second notice is counted as well.
  EXPECT_EQ(own.egress_pin_notice_calls(), 2u);
  EXPECT_EQ(egress_pin_notice_calls(), before);
  EXPECT_FALSE(egress_pin_notice("process", "again"));

  own.set_buffer_mode(TcpBufferMode::KernelAutotune);
  // Holds because a test that changes the process-wide mode puts Fixed back through SettingsGuard.
  EXPECT_EQ(tcp_buffer_mode(), TcpBufferMode::Fixed);
}

// ---------------------------------------------------------------- bind_dual_stack

rt::Task<Result<Bytes>> read_all(rt::AsyncRead& r) {
  Bytes out;
  // Small on purpose or not, 64 bytes means that a longer text arrives in several rounds of the
  // loop.
  uint8_t buf[64];
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return tl::unexpected<Error>(n.error());
    // Zero bytes mean the end of the stream, so the peer must shut down its side or this loop
    // keeps waiting.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

using Seen = std::pair<std::string, std::string>;  // what arrived (or what failed), remote address

// Sends the text and ends the stream on one side; what the other side reads through TcpStream.
rt::Task<std::string> send_and_read(TcpStream& client, TcpStream& server, std::string text) {
  // Kept in a local so that the bytes stay valid while the write is suspended.
  const Bytes msg(text.begin(), text.end());
  // Nothing is read until the write and the shutdown are done, so the text must fit into the
  // kernel's socket buffers. The short texts used here do.
  auto wrote = co_await rt::write_all(client, msg);
  auto ended = co_await client.shutdown();
  auto got = co_await read_all(server);
  // Looked at after all three steps, so a failed write still goes through the shutdown and the
  // read.
  if (!wrote || !ended || !got) co_return "write, shutdown or read failed";
  co_return std::string(got->begin(), got->end());
}

// Connects from `from` to the acceptor's port and passes the text over the connection; what
// arrived (or what failed) and the remote address the acceptor saw.
Seen exchange(rt::Runtime& rt, tcp::acceptor& acc, const char* from, const std::string& text) {
  // The address serves as the destination; on loopback the kernel then picks the same address as
  // the source, which makes it the "from" as well.
  const tcp::endpoint to(asio::ip::make_address(from), acc.local_endpoint().port());
  auto c = rt.block_on(bind_and_connect_socket(to, std::nullopt));
  if (!c) return {"connect: " + c.error().text, ""};
  boost::system::error_code ec;
  // The connect has completed, so the connection is already queued and this does not wait.
  tcp::socket s = acc.accept(ec);
  if (ec) return {"accept: " + ec.message(), ""};
  // Has to be read before s is moved into the stream.
  const std::string seen = s.remote_endpoint().address().to_string();
  TcpStream client(std::move(*c)), server(std::move(s));
  return {rt.block_on(send_and_read(client, server, text)), seen};
}

TEST(BindDualStack, OneSocketOnAnyAddressTakesIpv4AndIpv6) {
  rt::Runtime rt(1, 1);
  auto acc = bind_dual_stack(rt.executor(), 0);
  ASSERT_TRUE(acc.has_value()) << acc.error().text;
  const tcp::endpoint local = acc->local_endpoint();
  EXPECT_TRUE(local.address().is_v6());
  EXPECT_TRUE(local.address().is_unspecified());
  EXPECT_NE(local.port(), 0);
  EXPECT_EQ(get_int(acc->native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
  // With this option at 1 the socket would turn IPv4 clients away. The system default can be
  // changed, so the value is checked on the socket itself.
  EXPECT_EQ(get_int(acc->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 0);

  EXPECT_EQ(exchange(rt, *acc, "127.0.0.1", "over v4"), (Seen{"over v4", "::ffff:127.0.0.1"}));
  EXPECT_EQ(exchange(rt, *acc, "::1", "over v6"), (Seen{"over v6", "::1"}));
}

TEST(BindDualStack, FallsBackToIpv4WhenTheIpv6PortIsTaken) {
  rt::Runtime rt(1, 1);
  // An IPv6-only listener holds [::]:port; the IPv4 side of that port is still free.
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::v6());
  // Must come before the bind: otherwise the socket could claim the IPv4 side of the port too, and
  // the fallback would have nothing to take.
  squatter.set_option(asio::ip::v6_only(true));
  squatter.bind(tcp::endpoint(tcp::v6(), 0));
  squatter.listen();
  const uint16_t port = squatter.local_endpoint().port();

  auto acc = bind_dual_stack(rt.executor(), port);
  ASSERT_TRUE(acc.has_value()) << acc.error().text;
  // An IPv4 local address shows that the second attempt was used; the port must still be the one
  // asked for.
  EXPECT_TRUE(acc->local_endpoint().address().is_v4());
  EXPECT_EQ(acc->local_endpoint().port(), port);
  EXPECT_EQ(exchange(rt, *acc, "127.0.0.1", "fallback").first, "fallback");
}

TEST(BindDualStack, BothFamiliesTakenReportsTheIpv4Error) {
  rt::Runtime rt(1, 1);
  asio::io_context io;
  // It has to be listening: the acceptor's constructor sets SO_REUSEADDR, and Linux may let two
  // such sockets share a port while neither listens. An IPv4 holder blocks both attempts, as a
  // dual-stack socket needs the IPv4 side as well.
  tcp::acceptor squatter(io, tcp::endpoint(tcp::v4(), 0));  // 0.0.0.0:port, listening
  const uint16_t port = squatter.local_endpoint().port();
  auto acc = bind_dual_stack(rt.executor(), port);
  ASSERT_FALSE(acc.has_value());
  EXPECT_EQ(acc.error().kind, ErrorKind::AddrInUse);
  EXPECT_EQ(acc.error().text, std::strerror(EADDRINUSE));
}

}  // namespace
}  // namespace vorna::transport
