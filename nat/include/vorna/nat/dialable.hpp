#pragma once
// Which peer addresses are worth dialling: everything but the unspecified, broadcast,
// link-local and multicast addresses, with IPv4 carried inside IPv6 (mapped, NAT64, the old
// compatible form) judged as IPv4.
#include <boost/asio/ip/address.hpp>

namespace vorna::nat {

bool is_dialable_addr(const boost::asio::ip::address& addr);

}  // namespace vorna::nat
