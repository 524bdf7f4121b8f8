// The adapter list and the multicast socket, inside a network namespace made here: one veth
// end "eth0" (two IPv4 addresses and one IPv6 address) and one "eth1" that is down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include "vorna/platform/adapters.hpp"
#include "vorna/testsupport/netns.hpp"

namespace vorna::platform {
namespace {

namespace ip = boost::asio::ip;
using testsupport::NetnsLab;

// Builds the two linked namespaces anew for each test. a_ is the one under test; b_ only holds the
// other ends of the veth pairs.
class AdaptersNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp also keeps the test body from running, so machines without namespace support
    // report a skip, not a failure.
    if (!NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
    a_ = lab_.ns("ada");
    b_ = lab_.ns("adb");
    lab_.sh("ip link add eth0 netns " + a_ + " type veth peer name eth0 netns " + b_);
    lab_.sh("ip link add eth1 netns " + a_ + " type veth peer name eth1 netns " + b_);
    lab_.sh("ip -n " + a_ + " addr add 10.78.0.1/24 dev eth0");
    lab_.sh("ip -n " + a_ + " addr add 10.78.1.1/24 dev eth0");
    // nodad makes the address usable at once; otherwise it would stay tentative while duplicate
    // address detection runs.
    lab_.sh("ip -n " + a_ + " addr add 2001:db8::1/64 dev eth0 nodad");
    // eth1 gets an address but is not set up, so a list that looked only at addresses would
    // wrongly show it.
    lab_.sh("ip -n " + a_ + " addr add 10.78.2.1/24 dev eth1");
    lab_.sh("ip -n " + a_ + " link set eth0 up");
    lab_.sh("ip -n " + a_ + " link set lo up");
    // The one check for all the commands above: any error they left fails the test here.
    ASSERT_EQ(lab_.errors(), "");
  }
  NetnsLab lab_;
  std::string a_, b_;
};

TEST_F(AdaptersNetns, ListsEveryAddressOfTheAdaptersThatAreUp) {
  struct Seen {
    Result<std::vector<AdapterAddress>> list;
    unsigned eth0 = 0, lo = 0;
  };
  // Interface indexes belong to a namespace, so they are read in the same call as the list they
  // are compared with.
  auto seen = NetnsLab::in_ns(a_, [] {
    return Seen{system_adapters()(), ::if_nametoindex("eth0"), ::if_nametoindex("lo")};
  });
  ASSERT_TRUE(seen.list) << seen.list.error().text;
  const auto& list = *seen.list;
  auto has = [&](const std::string& name, const char* addr, unsigned index) {
    // Exactly one match is asked for, so a doubled entry fails as well as a missing one.
    return std::count(list.begin(), list.end(), AdapterAddress{name, index, ip::make_address(addr)}) == 1;
  };
  EXPECT_TRUE(has("lo", "127.0.0.1", seen.lo));
  EXPECT_TRUE(has("lo", "::1", seen.lo));
  EXPECT_TRUE(has("eth0", "10.78.0.1", seen.eth0));
  EXPECT_TRUE(has("eth0", "10.78.1.1", seen.eth0));
  EXPECT_TRUE(has("eth0", "2001:db8::1", seen.eth0));
  for (const auto& a : list) {
    EXPECT_NE(a.name, "eth1") << "an adapter that is down";
    if (a.addr.is_v6() && a.addr.to_v6().is_link_local()) {
      // The scope id tells which link a link-local address belongs to. None has to be listed, but
      // one that is must carry eth0's index.
      EXPECT_EQ(a.addr.to_v6().scope_id(), seen.eth0);
    }
  }
  const auto mine = [&](const AdapterAddress& a) { return a.name == "eth0" && a.addr.is_v4(); };
  EXPECT_EQ(std::count_if(list.begin(), list.end(), mine), 2);
}

TEST_F(AdaptersNetns, TheMulticastSocketCarriesTheOptionsItWasAskedFor) {
  MulticastOptions o;
  o.group = ip::make_address_v4("239.255.42.99");
  o.port = 48999;
  o.iface = ip::make_address_v4("10.78.0.1");
  // A socket stays in the namespace it was created in, so the checks below can query it from
  // outside.
  auto fd = NetnsLab::in_ns(a_, [&] { return open_multicast_socket(o); });
  ASSERT_TRUE(fd) << fd.error().text;
  auto opt = [&](int level, int name) {
    int v = 0;
    socklen_t n = sizeof v;
    EXPECT_EQ(::getsockopt(fd->get(), level, name, &v, &n), 0);
    // If the kernel answers with a single byte, only the first byte of v was written, and that
    // byte is the value.
    return n == 1 ? int(reinterpret_cast<unsigned char&>(v)) : v;
  };
  EXPECT_EQ(opt(SOL_SOCKET, SO_REUSEADDR), 1);
  // The options above leave TTL and loop alone, so these are the defaults: packets stay on the
  // local network, and members on this host receive them too.
  EXPECT_EQ(opt(IPPROTO_IP, IP_MULTICAST_TTL), 1);
  EXPECT_EQ(opt(IPPROTO_IP, IP_MULTICAST_LOOP), 1);
  in_addr out{};
  socklen_t n = sizeof out;
  ASSERT_EQ(::getsockopt(fd->get(), IPPROTO_IP, IP_MULTICAST_IF, &out, &n), 0);
  // s_addr is in network order and to_uint in host order, hence the ntohl.
  EXPECT_EQ(ntohl(out.s_addr), o.iface.to_uint());
  sockaddr_in bound{};
  socklen_t bn = sizeof bound;
  ASSERT_EQ(::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &bn), 0);
  EXPECT_EQ(ntohs(bound.sin_port), 48999);
  EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

  // A second socket on the same port (a second instance on this host) is allowed, and one on
  // an interface that does not exist says which step failed.
  auto second = NetnsLab::in_ns(a_, [&] { return open_multicast_socket(o); });
  EXPECT_TRUE(second) << second.error().text;
  // No adapter in the namespace has this address, so joining the group is the step that fails.
  o.iface = ip::make_address_v4("10.99.0.1");
  auto bad = NetnsLab::in_ns(a_, [&] { return open_multicast_socket(o); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "IP_ADD_MEMBERSHIP: No such device");
}

}  // namespace
}  // namespace vorna::platform
