#pragma once
// The network adapter list (one entry per unicast address of each adapter that is up) and the
// IPv4 multicast socket that LAN discovery sends and hears its beacons on, on getifaddrs,
// if_nametoindex and the socket options of the IP layer.
//
// Code above reads the list through an AdapterLister, so that a test can hand it any list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::platform {

struct AdapterAddress {
  std::string name;
  std::optional<uint32_t> index;
  boost::asio::ip::address addr;  // an IPv6 link-local address carries the index as its scope
  bool operator==(const AdapterAddress&) const = default;
};

// Every IPv4 and IPv6 address of every adapter that is up, in the system's order (an adapter
// with several addresses gives one entry per address). The error of getifaddrs.
Result<std::vector<AdapterAddress>> list_adapters();

using AdapterLister = std::function<Result<std::vector<AdapterAddress>>()>;

// The system's list (list_adapters).
AdapterLister system_adapters();
// Always the given list.
AdapterLister fixed_adapters(std::vector<AdapterAddress> list);

struct MulticastOptions {
  boost::asio::ip::address_v4 group;
  uint16_t port = 0;
  // The interface, by its address: membership, and where outgoing multicast leaves.
  boost::asio::ip::address_v4 iface;
  int ttl = 1;
  bool loopback = true;
};

// A non-blocking IPv4 UDP socket, not inherited by child processes: address reuse on, bound
// to 0.0.0.0 and the port, a member of the group on the interface, multicast loopback as
// asked, outgoing multicast through the interface, the time-to-live (a refusal of that one is
// ignored). The error names the step that failed ("IP_ADD_MEMBERSHIP: No such device").
Result<UniqueFd> open_multicast_socket(const MulticastOptions& opts);

}  // namespace vorna::platform
