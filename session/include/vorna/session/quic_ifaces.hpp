#pragma once
// Local addresses as network interfaces for bonding, and the local address the system would
// use towards a peer.
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vorna/platform/adapters.hpp>
#include <vorna/session/records.hpp>
#include <vorna/transport/peer.hpp>

namespace vorna::session {

// One binding per given address that an adapter carries (the first adapter entry with exactly
// that address), in order, without repeats. With no addresses given: the LAN addresses, IPv6
// ones only from adapters that carry none of the IPv4 ones. An unreadable list gives none.
std::vector<InterfaceBinding> interfaces_for_addrs(std::span<const boost::asio::ip::address> addrs,
                                                   const platform::AdapterLister& adapters);
std::vector<InterfaceBinding> interfaces_for_addrs(std::span<const boost::asio::ip::address> addrs);

// The local address of a UDP socket connected (no datagram sent) towards target; none on any
// failure.
std::optional<boost::asio::ip::address> outbound_local_ip(const boost::asio::ip::udp::endpoint& target);

// The binding as the transport's bonded interface (an empty name counts as none).
transport::BondedInterface bonded_interface_of(const InterfaceBinding& b);

}  // namespace vorna::session
