#include "vorna/session/quic_ifaces.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "vorna/nat/local_addrs.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::address;
using platform::AdapterAddress;

const AdapterAddress* entry_with(const std::vector<AdapterAddress>& list, const address& a) {
  for (const auto& e : list)
    if (e.addr == a) return &e;
  return nullptr;
}

std::vector<address> lan_candidates(const std::vector<AdapterAddress>& list, const platform::AdapterLister& adapters) {
  const std::vector<address> lan = nat::lan_interfaces(adapters);
  // The adapters that carry one of the IPv4 addresses.
  std::vector<std::string> v4_names;
  for (const auto& a : lan) {
    if (!a.is_v4()) continue;
    for (const auto& e : list)
      if (e.addr == a) v4_names.push_back(e.name);
  }
  std::vector<address> out;
  for (const auto& a : lan) {
    if (a.is_v6()) {
      const AdapterAddress* e = entry_with(list, a);
      if (e && std::find(v4_names.begin(), v4_names.end(), e->name) != v4_names.end()) continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<InterfaceBinding> interfaces_for_addrs(std::span<const address> addrs, const platform::AdapterLister& adapters) {
  auto listed = adapters();
  if (!listed) return {};
  const std::vector<AdapterAddress>& list = *listed;
  std::vector<address> candidates = addrs.empty() ? lan_candidates(list, adapters)
                                                  : std::vector<address>(addrs.begin(), addrs.end());
  std::vector<address> seen;
  std::vector<InterfaceBinding> out;
  for (const auto& a : candidates) {
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    if (const AdapterAddress* e = entry_with(list, a)) out.push_back({e->name, e->index, a});
  }
  return out;
}

std::vector<InterfaceBinding> interfaces_for_addrs(std::span<const address> addrs) {
  return interfaces_for_addrs(addrs, platform::system_adapters());
}

std::optional<address> outbound_local_ip(const boost::asio::ip::udp::endpoint& target) {
  using boost::asio::ip::udp;
  boost::asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  const bool v6 = target.address().is_v6();
  s.open(v6 ? udp::v6() : udp::v4(), ec);
  if (ec) return std::nullopt;
  s.bind(udp::endpoint(v6 ? udp::v6() : udp::v4(), 0), ec);
  if (ec) return std::nullopt;
  s.connect(target, ec);
  if (ec) return std::nullopt;
  const auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

transport::BondedInterface bonded_interface_of(const InterfaceBinding& b) {
  transport::BondedInterface i;
  if (!b.name.empty()) i.name = b.name;
  i.index = b.index;
  i.address = b.addr;
  return i;
}

}  // namespace vorna::session
