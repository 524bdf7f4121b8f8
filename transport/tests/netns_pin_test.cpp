// Interface pinning in network namespaces made by the test: a client namespace with two links
// (a and b) to two far namespaces that both answer for the same destination address. The
// client's routes prefer link a, so an unpinned socket - even one bound to b's address -
// reaches the far end of a; a socket pinned to b must reach the far end of b.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vorna/rt/stream.hpp"

#include "vorna/testsupport/netns.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testsupport::NetnsLab;

// Builds three namespaces with shell commands, opens a listener per far namespace and address
// family, then dials from a thread inside the client namespace and looks at which listener was
// reached. On Linux a namespace belongs to a thread, and a socket stays in the one it was created
// in, so listeners are made through in_ns and client sockets on the io_context's single thread.
// The order is fixed: links and routes, listeners, interface indexes, client thread, then the
// cases one at a time, since they share the listeners.
constexpr uint16_t kPort = 7443;

// A listening socket on address:kPort in the calling thread's namespace; -1 on failure.
int listen_at(const char* address) {
  const auto a = asio::ip::make_address(address);
  const int fd = ::socket(a.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (a.is_v6()) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kPort);
    // to_bytes is already in network order, so the 16 bytes are copied as they are; the IPv4
    // branch gets a host-order integer and needs htonl.
    const auto b = a.to_v6().to_bytes();
    std::memcpy(&sa.sin6_addr, b.data(), b.size());
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kPort);
    sa.sin_addr.s_addr = htonl(a.to_v4().to_uint());
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Which of the two listeners has a connection waiting: 'a', 'b', '?' for none, '2' for both.
// The waiting connection is accepted and closed.
char who_got_it(int fd_a, int fd_b) {
  pollfd p[2] = {{fd_a, POLLIN, 0}, {fd_b, POLLIN, 0}};
  // Up to three seconds for the first arrival; a time-out (0) and a poll error (-1) both count as
  // nobody.
  if (::poll(p, 2, 3000) <= 0) return '?';
  ::poll(p, 2, 100);  // let a second arrival show too
  const bool a = p[0].revents & POLLIN, b = p[1].revents & POLLIN;
  for (int i = 0; i < 2; ++i) {
    if (p[i].revents & POLLIN) {
      // The calling thread need not enter the far namespace to accept. Taking the connection off
      // the queue keeps it from being counted again in the next case.
      const int c = ::accept(p[i].fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  return a && b ? '2' : a ? 'a' : b ? 'b' : '?';
}

TEST(InterfacePinning, PinnedSocketLeavesThroughItsInterface) {
  std::string why;
  if (!NetnsLab::available(&why)) GTEST_SKIP() << "ip netns is not permitted here: " << why;

  NetnsLab lab;
  const std::string C = lab.ns("c"), A = lab.ns("a"), B = lab.ns("b");
  const std::string pid = std::to_string(::getpid());
  // The pid keeps names of parallel test processes apart. Linux allows 15 characters in an
  // interface name; "pa" with a seven-digit pid uses 9.
  const std::string ca = "pa" + pid, cb = "pb" + pid;  // client ends; far ends "qa"/"qb"
  const std::string fa = "qa" + pid, fb = "qb" + pid;
  auto in = [](const std::string& ns) { return "ip -n " + ns + " "; };
  const std::vector<std::string> setup = {
      "ip link add " + ca + " netns " + C + " type veth peer name " + fa + " netns " + A,
      "ip link add " + cb + " netns " + C + " type veth peer name " + fb + " netns " + B,
      in(C) + "link set lo up", in(A) + "link set lo up", in(B) + "link set lo up",
      in(C) + "link set " + ca + " up", in(C) + "link set " + cb + " up",
      in(A) + "link set " + fa + " up", in(B) + "link set " + fb + " up",
      "ip netns exec " + C + " sh -c 'for f in /proc/sys/net/ipv4/conf/*/rp_filter; do echo 0 > $f; done'",
      // IPv4: link a 10.77.1.0/24, link b 10.77.2.0/24, destination 10.77.9.9 on both far ends.
      in(C) + "addr add 10.77.1.1/24 dev " + ca, in(C) + "addr add 10.77.2.1/24 dev " + cb,
      in(A) + "addr add 10.77.1.2/24 dev " + fa, in(B) + "addr add 10.77.2.2/24 dev " + fb,
      in(A) + "addr add 10.77.9.9/32 dev lo", in(B) + "addr add 10.77.9.9/32 dev lo",
      in(A) + "route add default via 10.77.1.1", in(B) + "route add default via 10.77.2.1",
      in(C) + "route add 10.77.9.9/32 via 10.77.1.2 dev " + ca + " metric 10",
      in(C) + "route add 10.77.9.9/32 via 10.77.2.2 dev " + cb + " metric 20",
      // IPv6 likewise in fd77::/16.
      in(C) + "-6 addr add fd77:1::1/64 dev " + ca + " nodad", in(C) + "-6 addr add fd77:2::1/64 dev " + cb + " nodad",
      in(A) + "-6 addr add fd77:1::2/64 dev " + fa + " nodad", in(B) + "-6 addr add fd77:2::2/64 dev " + fb + " nodad",
      in(A) + "-6 addr add fd77:9::9/128 dev lo nodad", in(B) + "-6 addr add fd77:9::9/128 dev lo nodad",
      in(A) + "-6 route add default via fd77:1::1", in(B) + "-6 route add default via fd77:2::1",
      in(C) + "-6 route add fd77:9::9/128 via fd77:1::2 dev " + ca + " metric 10",
      in(C) + "-6 route add fd77:9::9/128 via fd77:2::2 dev " + cb + " metric 20",
  };
  for (const auto& cmd : setup) lab.sh(cmd);
  ASSERT_EQ(lab.errors(), "");

  // The same address and port can be bound twice because each namespace has its own network stack.
  const int a4 = NetnsLab::in_ns(A, [] { return listen_at("10.77.9.9"); });
  const int b4 = NetnsLab::in_ns(B, [] { return listen_at("10.77.9.9"); });
  const int a6 = NetnsLab::in_ns(A, [] { return listen_at("fd77:9::9"); });
  const int b6 = NetnsLab::in_ns(B, [] { return listen_at("fd77:9::9"); });
  ASSERT_TRUE(a4 >= 0 && b4 >= 0 && a6 >= 0 && b6 >= 0);
  // Interface indexes are counted per namespace, so the lookup runs inside the client's; 0 means
  // no such interface.
  const uint32_t ia = NetnsLab::in_ns(C, [&] { return ::if_nametoindex(ca.c_str()); });
  const uint32_t ib = NetnsLab::in_ns(C, [&] { return ::if_nametoindex(cb.c_str()); });
  ASSERT_TRUE(ia != 0 && ib != 0);

  // The client runs on an io_context whose one thread lives in the client namespace.
  asio::io_context io;
  // Keeps io.run() from returning while no case has been spawned yet.
  auto work = asio::make_work_guard(io);
  std::promise<bool> entered;
  struct Runner {
    asio::io_context& io;
    std::thread t;
    // An early return from a failed ASSERT also comes through here. stop ends run despite the work
    // guard, and the join is needed because destroying a joinable std::thread terminates the
    // process.
    ~Runner() {
      io.stop();
      if (t.joinable()) t.join();
    }
  } client{io, std::thread([&] {
             // Moves just this thread; the test's own thread stays outside. The result goes
             // through the promise so that no case starts before the move is done.
             const bool ok = NetnsLab::enter(C);
             entered.set_value(ok);
             if (ok) io.run();
           })};
  ASSERT_TRUE(entered.get_future().get()) << "setns into the client namespace failed";

  auto addr = [](const char* a) { return asio::ip::make_address(a); };
  struct Case {
    const char* name;
    bool v6;
    std::optional<BondedInterface> iface;
    char far_end;
  };
  // The names "a" and "b" are not the real link names, which carry the pid, so in the pinned rows
  // the index has to do the work.
  const std::vector<Case> cases = {
      {"v4 unbound: the preferred route", false, std::nullopt, 'a'},
      {"v4 bound to b without an index: still the route", false, BondedInterface{"b", std::nullopt, addr("10.77.2.1")}, 'a'},
      {"v4 pinned to b", false, BondedInterface{"b", ib, addr("10.77.2.1")}, 'b'},
      {"v4 pinned to a", false, BondedInterface{"a", ia, addr("10.77.1.1")}, 'a'},
      {"v6 unbound: the preferred route", true, std::nullopt, 'a'},
      {"v6 bound to b without an index: still the route", true, BondedInterface{"b", std::nullopt, addr("fd77:2::1")}, 'a'},
      {"v6 pinned to b", true, BondedInterface{"b", ib, addr("fd77:2::1")}, 'b'},
      {"v6 pinned to a", true, BondedInterface{"a", ia, addr("fd77:1::1")}, 'a'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t notices = egress_pin_notice_calls();
    const tcp::endpoint dest(addr(c.v6 ? "fd77:9::9" : "10.77.9.9"), kPort);
    std::promise<Result<tcp::socket>> done;
    // Runs on the client thread, so the socket is created in the client namespace. The captured
    // references hold because this thread waits on done before leaving the loop body.
    asio::co_spawn(
        io, [&]() -> rt::Task<void> { done.set_value(co_await bind_and_connect_socket(dest, c.iface)); },
        asio::detached);
    auto r = done.get_future().get();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(egress_pin_notice_calls(), notices) << "no pin may fail here";
    if (c.iface) {
      EXPECT_EQ(r->local_endpoint().address(), c.iface->address);
    }
    EXPECT_EQ(c.v6 ? who_got_it(a6, b6) : who_got_it(a4, b4), c.far_end);
    // Closes the socket on the thread that runs io, and waits for it before the next case.
    asio::post(io, asio::use_future([s = std::make_shared<tcp::socket>(std::move(*r))] { s->close(); })).get();
  }
  for (int fd : {a4, b4, a6, b6}) ::close(fd);
}

}  // namespace
}  // namespace vorna::transport
