// Ranking of this device's addresses over adapter lists fed to it.
#include <gtest/gtest.h>

#include "vorna/nat/local_addrs.hpp"

namespace vorna::nat {
namespace {

namespace ip = boost::asio::ip;
using platform::AdapterAddress;

// The index is left out where a row does not depend on it; the lister then reports the adapter as
// having none.
AdapterAddress ad(std::string name, const char* addr, std::optional<uint32_t> index = std::nullopt) {
  return AdapterAddress{std::move(name), index, ip::make_address(addr)};
}

std::vector<std::string> texts(const std::vector<ip::address>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}

using Strings = std::vector<std::string>;

// "br-lan" counts as virtual while "Bridge" and "BR0" do not, so "br" without the dash is not
// enough. "my wsl bridge" shows a match in the middle of a name and "DOCKER0" one in capitals. The
// last row holds bytes outside ASCII, which must pass through the comparison unharmed.
TEST(VirtualAdapter, IsRecognisedByItsNameAnywhereInAnyCase) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"vEthernet (WSL)", true}, {"Docker Desktop", true}, {"br-lan", true},     {"br-3f2a9c", true},
      {"veth12ab", true},        {"virbr0", true},         {"VMnet8", true},     {"vboxnet0", true},
      {"Hyper-V Switch", true},  {"my wsl bridge", true},  {"Ethernet", false},  {"Wi-Fi", false},
      {"Bridge", false},         {"eth0", false},          {"wlan0", false},     {"BR0", false},
      {"", false},               {"DOCKER0", true},        {"\xc3\x84thernet", false}};
  for (const auto& [name, is_virtual] : rows) EXPECT_EQ(is_virtual_adapter(name), is_virtual) << name;
}

TEST(LanInterfaces, RanksFiltersAndCutsByTheTable) {
  struct Row {
    const char* name;
    std::vector<AdapterAddress> list;
    Strings want;
  };
  // Inputs are listed out of rank, so a result in input order would fail. In the second row the
  // /12 block covers second octets 16 to 31: 16 and 31 come first, while 15 and 32 fall outside
  // and follow. Within one rank the lower address goes first.
  const std::vector<Row> rows = {
      {"192.168 before 10", {ad("Ethernet", "10.0.0.7"), ad("Wi-Fi", "192.168.1.20")}, {"192.168.1.20", "10.0.0.7"}},
      {"172.16/12 bounds",
       {ad("a", "172.32.0.1"), ad("b", "172.31.255.254"), ad("c", "172.15.0.1"), ad("d", "172.16.0.1")},
       {"172.16.0.1", "172.31.255.254", "172.15.0.1", "172.32.0.1"}},
      {"global IPv6 before public IPv4, unique-local last",
       {ad("e", "fd00::1"), ad("e", "8.8.8.8"), ad("e", "2001:db8::1")},
       {"2001:db8::1", "8.8.8.8", "fd00::1"}},
      {"loopback, link-local and unspecified are refused",
       {ad("lo", "127.0.0.1"), ad("lo", "::1"), ad("e", "169.254.3.4"), ad("e", "fe80::1", 2), ad("e", "0.0.0.0"),
        ad("e", "::"), ad("e", "10.1.1.1")},
       {"10.1.1.1"}},
      {"a virtual adapter only when no physical one has an address",
       {ad("docker0", "172.17.0.1"), ad("lo", "127.0.0.1")},
       {"172.17.0.1"}},
      {"a physical adapter's address hides the virtual ones",
       {ad("docker0", "172.17.0.1"), ad("eth0", "10.0.0.2"), ad("veth1", "192.168.5.5")},
       {"10.0.0.2"}},
      {"an address on two adapters counts once",
       {ad("eth0", "192.168.1.2"), ad("eth1", "192.168.1.2"), ad("eth1", "192.168.1.1")},
       {"192.168.1.1", "192.168.1.2"}},
      {"nothing usable", {ad("lo", "127.0.0.1")}, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(texts(lan_interfaces(platform::fixed_adapters(r.list))), r.want) << r.name;
}

TEST(LanInterfaces, KeepsOnlyTheBestEight) {
  std::vector<AdapterAddress> list;
  // Added from 12 down to 1, so the ascending result must come from sorting. Of the 13 addresses
  // eight stay: the 192.168 one and the hosts 1 to 7. Sorted as text, host 10 would follow host 1,
  // so the order is numeric.
  for (int i = 12; i >= 1; --i) list.push_back(ad("eth0", ("10.0.0." + std::to_string(i)).c_str()));
  list.push_back(ad("eth1", "192.168.9.9"));
  EXPECT_EQ(texts(lan_interfaces(platform::fixed_adapters(list))),
            (Strings{"192.168.9.9", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
}

TEST(RankedLocalAddrs, PutsUsablePhysicalFirstAndRemovesNothing) {
  const std::vector<AdapterAddress> list = {
      ad("lo", "127.0.0.1", 1),      ad("docker0", "172.17.0.1", 3), ad("eth0", "fe80::1", 2),
      ad("eth0", "192.168.1.2", 2),  ad("eth1", "192.168.1.2", 4),   ad("veth9", "fe80::9", 7),
      ad("eth0", "0.0.0.0", 2),      ad("wsl", "10.9.9.9")};
  const auto r = ranked_local_addrs(platform::fixed_adapters(list));
  std::vector<std::tuple<std::string, std::string, bool, bool>> got;
  for (const auto& e : r) got.emplace_back(e.name, e.addr.to_string(), e.usable, e.is_virtual);
  // Three groups follow one another: usable physical, usable virtual, unusable. Inside a group the
  // input order stays, so docker0 is still ahead of wsl. Unlike lan_interfaces, this list keeps
  // the address shared by two adapters twice and treats the unspecified address as usable.
  const std::vector<std::tuple<std::string, std::string, bool, bool>> want = {
      {"eth0", "192.168.1.2", true, false}, {"eth1", "192.168.1.2", true, false}, {"eth0", "0.0.0.0", true, false},
      {"docker0", "172.17.0.1", true, true}, {"wsl", "10.9.9.9", true, true},    {"lo", "127.0.0.1", false, false},
      {"eth0", "fe80::1", false, false},     {"veth9", "fe80::9", false, true}};
  EXPECT_EQ(got, want);
  ASSERT_EQ(r.size(), list.size());
  // The index has to travel with its entry through the reordering: eth0 came fourth with index 2
  // and is now first, while wsl had none and still has none.
  EXPECT_EQ(r[0].index, 2u);
  EXPECT_EQ(r[4].index, std::nullopt);
}

TEST(LocalAddrs, AnUnreadableListGivesTwoEmptyLists) {
  // A lister that fails must look the same to callers as a device without addresses: the error is
  // not passed on.
  platform::AdapterLister broken = []() -> Result<std::vector<AdapterAddress>> { return fail("getifaddrs: no"); };
  EXPECT_TRUE(lan_interfaces(broken).empty());
  EXPECT_TRUE(ranked_local_addrs(broken).empty());
}

}  // namespace
}  // namespace vorna::nat
