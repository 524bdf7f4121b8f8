#include "vorna/session/nat64.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "vorna/rt/runtime.hpp"

namespace vorna::session {

namespace asio = boost::asio;

std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<asio::ip::address>& resolved) {
  for (const auto& a : resolved) {
    if (!a.is_v6()) continue;
    const auto b = a.to_v6().to_bytes();
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      Nat64Prefix p{};
      std::copy_n(b.begin(), p.size(), p.begin());
      return p;
    }
  }
  return std::nullopt;
}

bool nat64_eligible(const asio::ip::address_v4& addr) {
  const auto b = addr.to_bytes();
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

asio::ip::tcp::endpoint nat64_synthesize(const Nat64Prefix& prefix, const asio::ip::tcp::endpoint& v4) {
  asio::ip::address_v6::bytes_type b{};
  std::copy(prefix.begin(), prefix.end(), b.begin());
  const auto four = v4.address().to_v4().to_bytes();
  std::copy(four.begin(), four.end(), b.begin() + 12);
  return {asio::ip::address_v6(b, 0), v4.port()};
}

Nat64PrefixCache::Nat64PrefixCache(Resolver resolver) : resolver_(std::move(resolver)) {}

rt::Task<std::optional<Nat64Prefix>> Nat64PrefixCache::prefix() {
  if (known_.load(std::memory_order_acquire)) co_return value_;
  auto held = co_await lock_.lock();
  if (known_.load(std::memory_order_acquire)) co_return value_;
  lookups_.fetch_add(1);
  auto resolver = resolver_;
  auto addrs = co_await rt::spawn_blocking([resolver] { return resolver(); });
  value_ = nat64_prefix_from(addrs);
  known_.store(true, std::memory_order_release);
  co_return value_;
}

std::vector<asio::ip::address> Nat64PrefixCache::system_lookup() {
  std::vector<asio::ip::address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(kNat64DiscoveryName, "0", &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET6) {
      asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b));
    } else if (p->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    }
  }
  freeaddrinfo(res);
  return out;
}

Nat64PrefixCache& Nat64PrefixCache::process() {
  static Nat64PrefixCache cache(&Nat64PrefixCache::system_lookup);
  return cache;
}

rt::Task<std::optional<Nat64Prefix>> nat64_prefix() { return Nat64PrefixCache::process().prefix(); }

}  // namespace vorna::session
