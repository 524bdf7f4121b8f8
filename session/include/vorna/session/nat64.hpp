#pragma once
// The network's NAT64 prefix, found once per process from the addresses the system resolver
// gives for "ipv4only.arpa" (RFC 7050), and the IPv6 counterparts of public IPv4 addresses
// through it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "vorna/rt/stream.hpp"
#include "vorna/rt/sync.hpp"

namespace vorna::session {

using Nat64Prefix = std::array<uint8_t, 12>;  // the first 96 bits

inline constexpr const char* kNat64DiscoveryName = "ipv4only.arpa";

// The prefix of the first IPv6 address, in the given order, that ends in 192.0.0.170 or
// 192.0.0.171.
std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<boost::asio::ip::address>& resolved);

// An IPv4 address outside 10/8, 127/8, 169.254/16, 100.64/10, 172.16/12 and 192.168/16.
bool nat64_eligible(const boost::asio::ip::address_v4& addr);
// prefix ++ the four IPv4 bytes, same port, flow information and scope 0.
boost::asio::ip::tcp::endpoint nat64_synthesize(const Nat64Prefix& prefix, const boost::asio::ip::tcp::endpoint& v4);

// A cell that holds the outcome of one discovery, absence included, for its lifetime. The
// first caller resolves (on the blocking pool) while holding the cell; concurrent callers wait
// and read the stored outcome; a caller dropped mid-lookup leaves the cell unset.
class Nat64PrefixCache {
 public:
  // A blocking lookup of the discovery name; an empty list on failure.
  using Resolver = std::function<std::vector<boost::asio::ip::address>()>;
  explicit Nat64PrefixCache(Resolver resolver);

  rt::Task<std::optional<Nat64Prefix>> prefix();
  // Lookups started so far.
  uint64_t lookups() const { return lookups_.load(); }

  // The process's cell over the system resolver.
  static Nat64PrefixCache& process();
  static std::vector<boost::asio::ip::address> system_lookup();

 private:
  Resolver resolver_;
  rt::AsyncMutex lock_;
  std::atomic<bool> known_{false};
  std::optional<Nat64Prefix> value_;  // written once, before known_
  std::atomic<uint64_t> lookups_{0};
};

// The process-wide prefix.
rt::Task<std::optional<Nat64Prefix>> nat64_prefix();

}  // namespace vorna::session
