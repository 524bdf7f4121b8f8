// Which peer addresses are worth dialling, IPv4 inside IPv6 included.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "vorna/nat/dialable.hpp"

namespace vorna::nat {
namespace {

TEST(Dialable, AddressTable) {
  struct Row {
    const char* addr;
    bool dialable;
  };
  const Row rows[] = {
      {"192.168.1.5", true},   {"10.0.0.1", true},     {"127.0.0.1", true},     {"203.0.113.7", true},
      {"0.0.0.0", false},      {"255.255.255.255", false}, {"169.254.3.4", false}, {"169.253.255.255", true},
      {"169.255.0.1", true},   {"224.0.0.1", false},   {"239.1.2.3", false},    {"239.255.255.255", false},
      {"223.255.255.255", true}, {"240.0.0.1", true},
      // IPv6 proper
      {"::", false},           {"::1", true},          {"ff02::1", false},      {"ff00::", false},
      {"fe80::1", false},      {"febf::1", false},     {"fec0::1", true},       {"fd12:3456::1", true},
      {"2001:db8::1", true},
      // IPv4-mapped
      {"::ffff:169.254.1.1", false}, {"::ffff:10.0.0.1", true}, {"::ffff:0.0.0.0", false}, {"::ffff:239.0.0.1", false},
      // NAT64
      {"64:ff9b::e000:1", false}, {"64:ff9b::a00:1", true}, {"64:ff9b::a9fe:101", false}, {"64:ff9b:1::a9fe:101", true},
      // IPv4-compatible (first twelve bytes zero)
      {"::a9fe:101", false},   {"::a00:1", true},      {"::2", true},           {"::e000:1", false},
  };
  for (const Row& r : rows) {
    // make_address throws on text it cannot parse, so a mistyped row fails the test instead of
    // passing as not dialable.
    EXPECT_EQ(is_dialable_addr(boost::asio::ip::make_address(r.addr)), r.dialable) << r.addr;
  }
}

}  // namespace
}  // namespace vorna::nat
