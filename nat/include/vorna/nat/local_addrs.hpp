#pragma once
// This device's own addresses, in two views of the adapter list: the short list fit for a
// transfer on the local network (best first, at most 8), and every address of every adapter
// marked usable or not and virtual or not. Each call reads the list afresh.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/platform/adapters.hpp"

namespace vorna::nat {

inline constexpr size_t kMaxLanInterfaces = 8;

struct RankedAddr {
  std::string name;
  std::optional<uint32_t> index;
  boost::asio::ip::address addr;
  // IPv4: outside 127.0.0.0/8 and 169.254.0.0/16; IPv6: neither ::1 nor in fe80::/10.
  bool usable = false;
  bool is_virtual = false;
  bool operator==(const RankedAddr&) const = default;
};

// The name (ASCII letters lowered) contains docker, br-, veth, virbr, vmnet, vboxnet,
// vethernet, hyper-v or wsl.
bool is_virtual_adapter(std::string_view name);

// Addresses of physical adapters (of all adapters when no physical one has one) outside
// loopback, link-local and the unspecified address; without repeats; 192.168/16, 10/8,
// 172.16/12, global IPv6, other IPv4, other IPv6, each class in address order; the first 8.
// An unreadable list gives an empty one.
std::vector<boost::asio::ip::address> lan_interfaces(const platform::AdapterLister& adapters);
std::vector<boost::asio::ip::address> lan_interfaces();

// One entry per adapter address: usable physical, usable virtual, unusable physical, unusable
// virtual, each group in list order. An unreadable list gives an empty one.
std::vector<RankedAddr> ranked_local_addrs(const platform::AdapterLister& adapters);
std::vector<RankedAddr> ranked_local_addrs();

}  // namespace vorna::nat
