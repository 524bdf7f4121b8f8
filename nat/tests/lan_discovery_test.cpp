// The steps of LAN discovery that need no network: code strength, the LAN address, the
// advertised addresses and their text, the announced-address parser, and the attempts that
// end before any socket is opened.
#include <gtest/gtest.h>

#include "vorna/nat/lan_discovery.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::nat {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using platform::AdapterAddress;
using Strings = std::vector<std::string>;

// Tests the parts of LAN discovery that work on plain values, feeding them fixed adapter lists in
// place of the machine's own. Code strength and the choice of a LAN address come first, as
// lan_discovery needs both. The addresses to advertise are then chosen, written as text and parsed
// back. The last test runs lan_discovery itself with input that makes it stop early.
AdapterAddress ad(std::string name, const char* addr) { return AdapterAddress{std::move(name), std::nullopt, ip::make_address(addr)}; }

TEST(LanCodeStrength, CountsCharactersAndTheirEntropy) {
  std::string cyrillic13, greek26;
  for (int i = 0; i < 13; ++i) cyrillic13 += std::string{char(0xd0), char(0x90 + i)};  // 13 characters, 26 bytes
  for (int i = 0; i < 26; ++i) {
    // Two-byte UTF-8 puts the upper bits behind 0xc0 and the low six behind 0x80: 0x3b1 becomes ce
    // b1. The lead byte changes to cf at 0x3c0, so both bytes have to be computed.
    const int cp = 0x3b1 + i;  // Greek small letters and on: 26 two-byte characters
    greek26 += std::string{char(0xc0 | cp >> 6), char(0x80 | (cp & 0x3f))};
  }
  struct Row {
    const char* name;
    std::string code;
    bool strong;
  };
  // A code needs both length and variety. 26 characters spread over four values carry about 2 bits
  // each, 52 in all, and fail; 26 different ones carry about 4.7 each, some 122, and pass. Length
  // is counted in characters, so two-byte letters do not count double.
  const std::vector<Row> rows = {
      {"25 distinct characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", false},
      {"26 of one character", std::string(26, 'Q'), false},
      {"26 of four characters (52 bits)", "abcdabcdabcdabcdabcdabcdab", false},
      {"30 base32 characters without a repeat", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true},
      {"long but nearly uniform", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", false},
      {"a 12-word phrase", "legal winner thank year wave sausage worth useful legal winner thank yellow", true},
      {"26 two-byte characters", greek26, true},
      {"13 two-byte characters are 26 bytes but 13 characters", cyrillic13, false},
      {"empty", "", false},
  };
  for (const auto& r : rows) {
    auto s = check_lan_code_strength(r.code);
    EXPECT_EQ(s.has_value(), r.strong) << r.name;
    // Reading error() is valid only when the result holds no value.
    if (!s) {
      EXPECT_EQ(s.error().text, kLanWeakCodeText) << r.name;
    }
  }
}

TEST(LanAddress, IsTheFirstLanIpv4ElseAUsablePhysicalOne) {
  struct Row {
    const char* name;
    std::vector<AdapterAddress> list;
    const char* want;  // nullptr: none
  };
  const std::vector<Row> rows = {
      {"first IPv4 of the LAN list", {ad("eth0", "2001:db8::1"), ad("eth0", "10.0.0.2"), ad("wlan0", "192.168.0.5")}, "192.168.0.5"},
      {"a virtual adapter when it is all there is", {ad("docker0", "172.17.0.1"), ad("lo", "127.0.0.1")}, "172.17.0.1"},
      {"the ranked list when the LAN list has no IPv4", {ad("eth0", "0.0.0.0"), ad("eth0", "2001:db8::1")}, "0.0.0.0"},
      {"IPv6 and loopback only", {ad("eth0", "2001:db8::1"), ad("lo", "127.0.0.1"), ad("eth0", "169.254.1.1")}, nullptr},
      {"no adapters", {}, nullptr},
  };
  for (const auto& r : rows) {
    auto a = choose_lan_address(platform::fixed_adapters(r.list));
    if (r.want) {
      ASSERT_TRUE(a) << r.name;
      EXPECT_EQ(a->to_string(), r.want) << r.name;
    } else {
      ASSERT_FALSE(a) << r.name;
      EXPECT_EQ(a.error().text, kNoLanInterfaceText);
    }
  }
}

TEST(LanAdvertise, TakesTheVariableElseTheLanListElseTheLanAddress) {
  const auto lan = platform::fixed_adapters({ad("eth0", "2001:db8::1"), ad("eth0", "10.0.0.2"), ad("eth1", "192.168.7.7")});
  const auto v6_only = platform::fixed_adapters({ad("eth0", "2001:db8::1")});
  // Passed in as the fallback, for when neither the variable nor the adapters yield an IPv4
  // address.
  const auto lan_ip = ip::make_address_v4("10.0.0.2");
  struct Row {
    const char* name;
    std::optional<std::string> value;
    platform::AdapterLister adapters;
    Strings want;
  };
  const std::vector<Row> rows = {
      {"two addresses around a piece that is none", " 10.0.0.5 , nonsense,10.0.0.6 ", lan, {"10.0.0.5", "10.0.0.6"}},
      {"nothing valid: the LAN address", "nonsense, 10.0.0.5:80, ::1", lan, {"10.0.0.2"}},
      {"blank: the LAN list", "  \t", lan, {"192.168.7.7", "10.0.0.2"}},
      {"unset: the LAN list's IPv4 addresses", std::nullopt, lan, {"192.168.7.7", "10.0.0.2"}},
      {"unset, no IPv4 in the LAN list", std::nullopt, v6_only, {"10.0.0.2"}},
  };
  for (const auto& r : rows) {
    Strings got;
    for (const auto& a : advertised_addresses(r.value, r.adapters, lan_ip)) got.push_back(a.to_string());
    EXPECT_EQ(got, r.want) << r.name;
  }
}

TEST(LanAdvertise, WritesAddressAndPortAndStaysWithinOneLengthByte) {
  const std::vector<ip::address_v4> two = {ip::make_address_v4("10.0.0.5"), ip::make_address_v4("192.168.1.20")};
  EXPECT_EQ(advertise_text(two, 50123), "10.0.0.5:50123,192.168.1.20:50123");
  std::vector<ip::address_v4> many;
  for (int i = 100; i < 120; ++i) many.push_back(ip::make_address_v4("255.255.255." + std::to_string(i)));
  const std::string text = advertise_text(many, 65535);  // 21 bytes per address
  EXPECT_LE(text.size(), kBeaconMaxText);
  // With commas, n addresses take 22n - 1 bytes. Eleven need 241 and fit under 255, the most one
  // length byte can state; a twelfth would need 263. The list keeps its start and loses its end,
  // so the order given is an order of priority.
  EXPECT_EQ(parse_announced_addresses(text).size(), 11u);
  EXPECT_EQ(text.substr(0, 22), "255.255.255.100:65535,");
}

TEST(LanAnnouncedAddresses, KeepsTheSocketAddressesInOrder) {
  struct Row {
    std::string text;
    Strings want;
  };
  // A bad piece is skipped and its neighbours are kept, so one wrong entry does not cost the whole
  // announcement. Parsing is strict: IPv6 needs brackets, as "::1:5000" could be an address by
  // itself, and signs, leading zeros, missing ports and host names are refused.
  const std::vector<Row> rows = {
      {"10.0.0.1:5000", {"10.0.0.1:5000"}},
      {" 10.0.0.1:5000 , bogus, [fe80::1]:7 ,10.0.0.2:1", {"10.0.0.1:5000", "[fe80::1]:7", "10.0.0.2:1"}},
      {"10.0.0.1:5000,", {"10.0.0.1:5000"}},
      {"10.0.0.1", {}},
      {"10.0.0.1:70000", {}},
      {"10.0.0.1:+5", {}},
      {"10.0.0.1:", {}},
      {"[::1]", {}},
      {"::1:5000", {}},
      {"host.local:5000", {}},
      {"010.0.0.1:5000", {}},
      {"", {}},
  };
  for (const auto& r : rows) {
    Strings got;
    for (const auto& ep : parse_announced_addresses(r.text)) {
      // to_string gives IPv6 without brackets, so they are put back to match the written form.
      got.push_back(ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                         : ep.address().to_string() + ":" + std::to_string(ep.port()));
    }
    EXPECT_EQ(got, r.want) << "'" << r.text << "'";
  }
}

TEST(LanNativeIpv6, LeavesIpv4AndMappedAddressesOut) {
  using ip::udp;
  EXPECT_TRUE(is_native_ipv6(udp::endpoint(ip::make_address("2001:db8::1"), 1)));
  // A mapped address has the IPv6 type but stands for an IPv4 host, so a check of the type alone
  // would give the wrong answer.
  EXPECT_FALSE(is_native_ipv6(udp::endpoint(ip::make_address("::ffff:10.0.0.1"), 1)));
  EXPECT_FALSE(is_native_ipv6(udp::endpoint(ip::make_address("10.0.0.1"), 1)));
}

TEST(LanDiscovery, EndsBeforeAnySocketOnAWeakCodeOrWithoutAnIpv4Address) {
  rt::Runtime runtime(1, 1);
  auto cert = transport::generate_self_signed_cert();
  ASSERT_TRUE(cert);
  struct Row {
    const char* code;
    std::vector<AdapterAddress> adapters;
    std::string_view want;
  };
  // Each row breaks one condition and meets the other: a weak code with a usable address, then a
  // strong code with IPv6 only. The error text thus shows which check ended the attempt.
  const std::vector<Row> rows = {
      {"SHORTCODE", {ad("eth0", "10.0.0.2")}, kLanWeakCodeText},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", {ad("eth0", "2001:db8::1")}, kNoLanInterfaceText},
  };
  for (const auto& r : rows) {
    // Both roles must stop with the same error, so neither may skip these checks.
    for (bool receiver : {true, false}) {
      LanSettings s;
      s.adapters = platform::fixed_adapters(r.adapters);
      auto got = runtime.block_on(rt::select_timeout(60s, lan_discovery(1s, r.code, *cert, receiver, s)));
      // Two results are nested here: the outer one is empty when the 60 seconds run out, the inner
      // one is what lan_discovery returned. The outer must be checked before *got is read.
      ASSERT_TRUE(got) << "hang";
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, r.want);
    }
  }
}

}  // namespace
}  // namespace vorna::nat
