#pragma once
// The addresses host candidates are gathered on when the configuration names none.
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vorna::nat::ice {

// False for loopback, unspecified, multicast and link-local (169.254.0.0/16, fe80::/10)
// addresses: a link-local IPv6 candidate would go out without its scope id.
bool gatherable_address(const boost::asio::ip::address& a);

// The gatherable addresses of the interfaces that are up, each once.
std::vector<boost::asio::ip::address> interface_addresses();

}  // namespace vorna::nat::ice
