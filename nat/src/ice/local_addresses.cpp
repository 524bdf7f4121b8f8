/*
 * Reduces the system's interface list to the addresses worth offering to a peer.
 * interface_addresses walks the getifaddrs list, converts each IPv4 or IPv6 entry and keeps those
 * that gatherable_address accepts. The result follows the system's order and can be empty.
 */
#include "ice/local_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vorna::nat::ice {

namespace ip = boost::asio::ip;

bool gatherable_address(const ip::address& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return false;
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return false;
    // Refuses the limited broadcast address, the one with all four bytes 255.
    return b[0] != 255 || b[1] != 255 || b[2] != 255 || b[3] != 255;
  }
  const auto v6 = a.to_v6();
  if (v6.is_link_local() || v6.is_v4_mapped()) return false;
  return true;
}

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  // A failed call looks the same to the caller as a host without usable addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address at all, so the null check comes before sa_family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // Built without the scope id; link-local addresses, which need it, are dropped below.
      a = ip::address_v6(b);
    } else {
      continue;
    }
    if (gatherable_address(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vorna::nat::ice
