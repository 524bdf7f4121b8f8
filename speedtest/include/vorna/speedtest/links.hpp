#pragma once
// The links a speed test runs over (the default route, or local interfaces picked for
// Vizezaradare) and the server address resolved for them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::speedtest {

// The default route (no interface: the system picks the path) or one local interface.
struct SpeedtestLink {
  std::optional<transport::BondedInterface> iface;

  static SpeedtestLink default_route() { return {}; }
  bool is_default_route() const { return !iface.has_value(); }
  // "default", the interface's name, or its address.
  std::string label() const;
  // Whether the link can reach a server of that family: the default route reaches any.
  bool reaches(const boost::asio::ip::address& server) const;
};

// One link per interface holding one of the addresses (name, index, address), without
// repeats; with no addresses, every interface address of the machine but loopback and
// link-local ones. May be empty.
std::vector<SpeedtestLink> interfaces_for_addrs(const std::vector<boost::asio::ip::address>& addrs);

// "host:port" or "[v6]:port"; InvalidInput "invalid endpoint" otherwise.
Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view endpoint);

// The preferred family is the first bound link's (IPv6 or IPv4), IPv4 when every link is the
// default route; the first resolved address of that family, else the first of any.
// "resolve {endpoint}: {error}", "resolve {endpoint}: no addresses".
rt::Task<Result<boost::asio::ip::tcp::endpoint>> resolve_speedtest_server(std::string endpoint,
                                                                         std::vector<SpeedtestLink> links);
// The choice of resolve_speedtest_server among resolved addresses.
std::optional<boost::asio::ip::tcp::endpoint> pick_server_address(const std::vector<boost::asio::ip::tcp::endpoint>& all,
                                                                 const std::vector<SpeedtestLink>& links);

}  // namespace vorna::speedtest
