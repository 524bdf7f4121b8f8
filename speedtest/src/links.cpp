/*
 * Works out which local interfaces and which server address a speed test uses. The system's
 * address list is reduced to one link per interface name, either for the requested addresses or
 * for the interfaces that look usable. The server's host:port text is split, resolved and matched
 * to the address family of the links. A link without an interface stands for the default route.
 */
#include "vorna/speedtest/links.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorna::speedtest {

namespace ip = boost::asio::ip;

std::string SpeedtestLink::label() const { return iface ? iface->label() : "default"; }

bool SpeedtestLink::reaches(const ip::address& server) const {
  // A socket bound to an IPv4 address can't connect to an IPv6 server, nor the other way round.
  // The default route is taken to fit both.
  return !iface || iface->address.is_v4() == server.is_v4();
}

namespace {

struct IfAddr {
  std::string name;
  uint32_t index = 0;
  ip::address addr;
  bool loopback = false;
  bool up = false;
};

// Gives one entry per address, so an interface with IPv4 and IPv6 appears more than once. If the
// system call fails, the list is empty.
std::vector<IfAddr> machine_addresses() {
  std::vector<IfAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can report an interface with a null address.
    if (!i->ifa_addr || !i->ifa_name) continue;
    IfAddr e;
    e.name = i->ifa_name;
    e.index = ::if_nametoindex(i->ifa_name);
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    e.up = (i->ifa_flags & IFF_UP) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      // sin_addr is already in network order, which is what bytes_type expects, so no swap is
      // needed.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      e.addr = ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      e.addr = ip::address_v6(b);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  return out;
}

SpeedtestLink link_of(const IfAddr& a) {
  transport::BondedInterface b;
  b.name = a.name;
  // if_nametoindex gives 0 when it can't find the name, and 0 is no valid index.
  if (a.index) b.index = a.index;
  b.address = a.addr;
  return SpeedtestLink{b};
}

}  // namespace

std::vector<SpeedtestLink> interfaces_for_addrs(const std::vector<ip::address>& addrs) {
  const auto all = machine_addresses();
  std::vector<SpeedtestLink> out;
  // The first address seen for a name wins: an interface listed with IPv4 and then IPv6 becomes
  // one IPv4 link. Links in out come from link_of, which sets iface, so the dereference is valid.
  auto add = [&](const IfAddr& a) {
    for (const auto& l : out)
      if (l.iface->name == a.name) return;
    out.push_back(link_of(a));
  };
  if (addrs.empty()) {
    for (const auto& a : all) {
      // An IPv6 link-local address works just on its own network segment, so it is no use for a
      // server beyond it.
      const bool link_local = a.addr.is_v6() && a.addr.to_v6().is_link_local();
      if (a.up && !a.loopback && !link_local) add(a);
    }
    return out;
  }
  // Links follow the order of the request. The up and loopback tests don't apply here, and an
  // address that no interface holds is left out without an error.
  for (const auto& want : addrs)
    for (const auto& a : all)
      if (a.addr == want) add(a);
  return out;
}

Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view endpoint) {
  std::string_view host, port;
  if (endpoint.starts_with("[")) {
    const size_t close = endpoint.find(']');
    if (close == std::string_view::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':')
      return fail(ErrorKind::InvalidInput, "invalid endpoint");
    // For [::1]:443 the bracket is at 4, so the host is the 3 characters from 1 and the port
    // starts at 6.
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    const size_t colon = endpoint.rfind(':');
    // A second colon outside brackets is refused, because in ::1:443 the port can't be told from
    // the address.
    if (colon == std::string_view::npos || endpoint.find(':') != colon)
      return fail(ErrorKind::InvalidInput, "invalid endpoint");
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  uint16_t p = 0;
  // 70000 fails as out of range for uint16_t, and the end check below refuses trailing text as in
  // 443x.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size())
    return fail(ErrorKind::InvalidInput, "invalid endpoint");
  return std::pair{std::string(host), p};
}

std::optional<ip::tcp::endpoint> pick_server_address(const std::vector<ip::tcp::endpoint>& all,
                                                    const std::vector<SpeedtestLink>& links) {
  // The first link with an interface decides the family; without one, IPv4 is preferred. If no
  // address has that family, the first in the list is used.
  bool want_v6 = false;
  for (const auto& l : links) {
    if (l.is_default_route()) continue;
    want_v6 = l.iface->address.is_v6();
    break;
  }
  for (const auto& e : all)
    if (e.address().is_v6() == want_v6) return e;
  if (!all.empty()) return all.front();
  return std::nullopt;
}

rt::Task<Result<ip::tcp::endpoint>> resolve_speedtest_server(std::string endpoint, std::vector<SpeedtestLink> links) {
  auto hp = split_host_port(endpoint);
  if (!hp) co_return fail(hp.error().kind, "resolve " + endpoint + ": " + hp.error().text);
  auto ex = co_await boost::asio::this_coro::executor;
  ip::tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(hp->first, std::to_string(hp->second),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::NotFound, "resolve " + endpoint + ": " + ec.message());
  std::vector<ip::tcp::endpoint> all;
  for (const auto& r : results) {
    ip::tcp::endpoint e = r.endpoint();
    // An address of the form ::ffff:a.b.c.d becomes plain IPv4. Otherwise the family tests in
    // pick_server_address and reaches would take it for IPv6.
    if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
      e = ip::tcp::endpoint(ip::make_address_v4(ip::v4_mapped, e.address().to_v6()), e.port());
    all.push_back(e);
  }
  auto pick = pick_server_address(all, links);
  if (!pick) co_return fail(ErrorKind::NotFound, "resolve " + endpoint + ": no addresses");
  co_return *pick;
}

}  // namespace vorna::speedtest
