/*
 * Turns the system's adapter list into addresses for LAN use, in two forms. One is a short list
 * that is filtered, freed of duplicates, ordered by how likely an address is to be on a local
 * network, and capped; the other keeps every address and only marks and sorts it. Both read the
 * adapters anew on each call and share the same tests for usable addresses and virtual adapters.
 * An absent or failing lister counts as having no adapters, so callers get an empty list and no
 * error.
 */
#include "vorna/nat/local_addrs.hpp"

#include <algorithm>
#include <array>

namespace vorna::nat {

namespace ip = boost::asio::ip;

namespace {

bool in_v4(const ip::address_v4& a, uint32_t net, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (a.to_uint() & mask) == net;
}

bool v6_link_local(const ip::address_v6& a) {
  const auto b = a.to_bytes();
  // Tests the ten bits of fe80::/10, so fe80 up to febf match.
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Refuses loopback and link-local addresses in both families. The unspecified address passes here.
bool usable(const ip::address& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    return !in_v4(v4, 0x7f000000, 8) && !in_v4(v4, 0xa9fe0000, 16);
  }
  const auto v6 = a.to_v6();
  return !v6.is_loopback() && !v6_link_local(v6);
}

// usable() without the unspecified address.
bool lan_suitable(const ip::address& a) { return usable(a) && !a.is_unspecified(); }

// Lower is better: 192.168/16, 10/8, 172.16/12, global IPv6 (2000::/3), other IPv4, other IPv6. A
// unique local address such as fd00::1 therefore lands in class 5.
int lan_class(const ip::address& a) {
  if (a.is_v4()) {
    const auto v4 = a.to_v4();
    if (in_v4(v4, 0xc0a80000, 16)) return 0;
    if (in_v4(v4, 0x0a000000, 8)) return 1;
    if (in_v4(v4, 0xac100000, 12)) return 2;
    return 4;
  }
  return (a.to_v6().to_bytes()[0] & 0xe0) == 0x20 ? 3 : 5;
}

// IPv4 before IPv6; each by its bytes (the scope of a link-local address does not count).
bool natural_less(const ip::address& a, const ip::address& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

// Derived from natural_less so that std::unique agrees with the sort before it.
bool same_address(const ip::address& a, const ip::address& b) { return !natural_less(a, b) && !natural_less(b, a); }

std::vector<platform::AdapterAddress> read(const platform::AdapterLister& adapters) {
  if (!adapters) return {};
  auto list = adapters();
  return list ? std::move(*list) : std::vector<platform::AdapterAddress>{};
}

}  // namespace

// Looks for the words anywhere in the name, ignoring ASCII case, so "vEthernet (WSL)" matches.
bool is_virtual_adapter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 9> kWords = {"docker", "br-",       "veth",    "virbr", "vmnet",
                                                             "vboxnet", "vethernet", "hyper-v", "wsl"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<ip::address> lan_interfaces(const platform::AdapterLister& adapters) {
  const auto list = read(adapters);
  std::vector<ip::address> kept;
  for (const auto& a : list) {
    if (!is_virtual_adapter(a.name) && lan_suitable(a.addr)) kept.push_back(a.addr);
  }
  // With nothing but virtual adapters, their addresses are better than none.
  if (kept.empty()) {
    for (const auto& a : list) {
      if (lan_suitable(a.addr)) kept.push_back(a.addr);
    }
  }
  std::sort(kept.begin(), kept.end(), natural_less);
  kept.erase(std::unique(kept.begin(), kept.end(), same_address), kept.end());
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ip::address& a, const ip::address& b) { return lan_class(a) < lan_class(b); });
  // Cut after ranking, so the least likely addresses go.
  if (kept.size() > kMaxLanInterfaces) kept.resize(kMaxLanInterfaces);
  return kept;
}

std::vector<ip::address> lan_interfaces() { return lan_interfaces(platform::system_adapters()); }

std::vector<RankedAddr> ranked_local_addrs(const platform::AdapterLister& adapters) {
  std::vector<RankedAddr> out;
  for (auto& a : read(adapters)) {
    const bool u = usable(a.addr);
    // Worked out before the name is moved into the result below.
    const bool v = is_virtual_adapter(a.name);
    out.push_back(RankedAddr{std::move(a.name), a.index, a.addr, u, v});
  }
  std::stable_sort(out.begin(), out.end(), [](const RankedAddr& a, const RankedAddr& b) {
    // false sorts before true, so the order is usable real, usable virtual, unusable real,
    // unusable virtual.
    return std::pair(!a.usable, a.is_virtual) < std::pair(!b.usable, b.is_virtual);
  });
  return out;
}

std::vector<RankedAddr> ranked_local_addrs() { return ranked_local_addrs(platform::system_adapters()); }

}  // namespace vorna::nat
