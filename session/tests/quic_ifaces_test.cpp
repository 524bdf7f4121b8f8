// Local addresses as interfaces for bonding, over fixed adapter lists, and the outbound-route
// lookup over loopback.
#include <gtest/gtest.h>

#include "vorna/session/quic_ifaces.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using platform::AdapterAddress;

std::vector<address> addrs(std::initializer_list<const char*> list) {
  std::vector<address> out;
  for (const char* a : list) out.push_back(make_address(a));
  return out;
}

const std::vector<AdapterAddress> kAdapters = {
    {"eth0", 2, make_address("10.0.0.5")},
    {"eth0", 2, make_address("2001:db8::5")},
    {"wlan0", 3, make_address("192.168.1.7")},
    {"wwan0", std::nullopt, make_address("2001:db8:1::9")},
    {"lo", 1, make_address("127.0.0.1")},
    {"lo", 1, make_address("::1")},
};

TEST(InterfacesForAddrs, GivenAddressesMapToTheirFirstAdapterInOrderWithoutRepeats) {
  const auto adapters = platform::fixed_adapters(kAdapters);
  struct Case {
    const char* name;
    std::vector<address> given;
    std::vector<InterfaceBinding> want;
  };
  const Case cases[] = {
      {"repeats and strangers dropped", addrs({"10.0.0.5", "10.0.0.5", "192.0.2.9"}), {{"eth0", 2, make_address("10.0.0.5")}}},
      {"order of the given addresses",
       addrs({"2001:db8:1::9", "192.168.1.7", "10.0.0.5"}),
       {{"wwan0", std::nullopt, make_address("2001:db8:1::9")},
        {"wlan0", 3, make_address("192.168.1.7")},
        {"eth0", 2, make_address("10.0.0.5")}}},
      // An explicit address is taken even where the LAN list would leave it out.
      {"loopback on request", addrs({"127.0.0.1"}), {{"lo", 1, make_address("127.0.0.1")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(interfaces_for_addrs(c.given, adapters), c.want) << c.name;
}

TEST(InterfacesForAddrs, WithoutAddressesTheLanOnesAndIpv6OnlyFromAdaptersWithoutIpv4) {
  const auto got = interfaces_for_addrs({}, platform::fixed_adapters(kAdapters));
  // eth0's IPv6 address goes with its IPv4 one; wwan0 has IPv6 alone; loopback is no LAN.
  EXPECT_EQ(got, (std::vector<InterfaceBinding>{{"wlan0", 3, make_address("192.168.1.7")},
                                                {"eth0", 2, make_address("10.0.0.5")},
                                                {"wwan0", std::nullopt, make_address("2001:db8:1::9")}}));
}

TEST(InterfacesForAddrs, AnUnreadableAdapterListGivesNoBindings) {
  const platform::AdapterLister broken = [] { return Result<std::vector<AdapterAddress>>(fail("getifaddrs: EPERM")); };
  EXPECT_TRUE(interfaces_for_addrs(addrs({"10.0.0.5"}), broken).empty());
  EXPECT_TRUE(interfaces_for_addrs({}, broken).empty());
}

TEST(OutboundLocalIp, TheRouteTowardsLoopbackLeavesFromLoopbackAndNoRouteGivesNone) {
  using boost::asio::ip::udp;
  EXPECT_EQ(outbound_local_ip(udp::endpoint(make_address("127.0.0.1"), 9)), make_address("127.0.0.1"));
  EXPECT_EQ(outbound_local_ip(udp::endpoint(make_address("::1"), 9)), make_address("::1"));
  // A socket without the broadcast option cannot be connected to the broadcast address.
  EXPECT_EQ(outbound_local_ip(udp::endpoint(make_address("255.255.255.255"), 9)), std::nullopt);
}

}  // namespace
}  // namespace vorna::session
