// The announced endpoint list, the relay address, the port setting, the peer's key and token,
// host resolution and the native-IPv6 rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vorna/base/text.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_endpoints.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using signal::test::ScopedEnv;

std::vector<address> addrs(std::initializer_list<const char*> list) {
  std::vector<address> out;
  for (const char* a : list) out.push_back(make_address(a));
  return out;
}

TEST(HttpsEndpoints, AdvertisedAddresses) {
  struct Case {
    const char* name;
    uint16_t port;
    std::optional<std::string> advertise;
    std::vector<address> interfaces;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"v4 and v6 entries", 5000, " 10.0.0.5 , fd00::1 ", addrs({"192.168.1.4"}), "10.0.0.5:5000,[fd00::1]:5000"},
      {"a name stays as written", 7000, "receiver.lan,,203.0.113.9", {}, "receiver.lan:7000,203.0.113.9:7000"},
      {"only commas and blanks", 9000, " , ,\t, ", addrs({"192.168.1.4", "2001:db8::7"}),
       "192.168.1.4:9000,[2001:db8::7]:9000"},
      {"unset", 9000, std::nullopt, addrs({"10.1.0.10"}), "10.1.0.10:9000"},
      {"nothing at all", 4242, std::nullopt, {}, "127.0.0.1:4242"},
      {"at most eight interfaces", 1,
       std::nullopt,
       addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
              "10.0.0.9"}),
       "10.0.0.1:1,10.0.0.2:1,10.0.0.3:1,10.0.0.4:1,10.0.0.5:1,10.0.0.6:1,10.0.0.7:1,10.0.0.8:1"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.advertise) v = *c.advertise;
    EXPECT_EQ(advertised_tcp_addresses_from(c.port, v, c.interfaces), c.want) << c.name;
  }
  ScopedEnv env("VORNA_ADVERTISE_IP", "127.0.0.1, ::1");
  EXPECT_EQ(advertised_tcp_addresses(8443), "127.0.0.1:8443,[::1]:8443");
}

TEST(HttpsEndpoints, RelayAddress) {
  struct Case {
    std::string url;
    std::optional<std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ws://203.0.113.10:8080/ws", std::nullopt, "203.0.113.10:8443"},
      {"wss://signal.example/ws", std::nullopt, "signal.example:8443"},
      {"wss://[2001:db8::5]/ws", std::nullopt, "[2001:db8::5]:8443"},
      {"wss://[2001:db8::5]:443/ws", std::nullopt, "[2001:db8::5]:8443"},
      {"wss://user:secret@signal.example:443/ws", std::nullopt, "signal.example:8443"},
      {"wss://signal.example?room=1", std::nullopt, "signal.example:8443"},
      {"signal.example:80", std::nullopt, "signal.example:8443"},
      {"ws://203.0.113.10:8080/ws", " \t ", "203.0.113.10:8443"},
      {"ws://203.0.113.10:8080/ws", "  relay.lan:9443 ", "relay.lan:9443"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.env) v = *c.env;
    EXPECT_EQ(relay_tcp_address_from(c.url, v), c.want) << c.url << " env " << c.env.value_or("unset");
  }
  // A value that is not UTF-8 counts as unset.
  ScopedEnv bad("VORNA_RELAY_TCP", "\xff" "relay:1");
  EXPECT_EQ(relay_tcp_address("wss://signal.example/ws"), "signal.example:8443");
  ScopedEnv good("VORNA_RELAY_TCP", "relay:1");
  EXPECT_EQ(relay_tcp_address("wss://signal.example/ws"), "relay:1");
}

TEST(HttpsEndpoints, ListeningPort) {
  const std::vector<std::pair<std::optional<std::string>, uint16_t>> cases = {
      {"+8080", 8080}, {" 9443 ", 9443}, {"65535", 65535}, {"0", 0},    {"70000", 0}, {"-1", 0},
      {"abc", 0},      {"", 0},          {"80 80", 0},     {"++1", 0}, {std::nullopt, 0},
  };
  for (const auto& [value, want] : cases) {
    std::optional<std::string_view> v;
    if (value) v = *value;
    EXPECT_EQ(https_listen_port_from(v), want) << value.value_or("unset");
  }
  ScopedEnv env("VORNA_HTTPS_PORT", "+7443");
  EXPECT_EQ(https_listen_port(), 7443);
}

TEST(HttpsEndpoints, NativeIpv6) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"::ffff:192.0.2.1", false}, {"2001:db8::1", true}, {"192.0.2.1", false},
      {"::1", true},               {"::", true},          {"64:ff9b::c000:201", true},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(is_native_ipv6(make_address(a)), want) << a;
}

TEST(HttpsEndpoints, PeerKeyAndToken) {
  std::vector<uint8_t> k32(32, 0x5a), k31(31, 0x5a), k33(33, 0x5a);
  const std::string b32 = base64_encode(k32), b31 = base64_encode(k31), b33 = base64_encode(k33);
  struct Case {
    std::string text;
    std::optional<std::string> key_error, token_error;
  };
  const std::vector<Case> cases = {
      {b32, std::nullopt, std::nullopt},
      {b31, std::string(kBadSasKeyText), std::string(kTokenLengthText)},
      {b33, std::string(kBadSasKeyText), std::string(kTokenLengthText)},
      {"", std::string(kBadSasKeyText), std::string(kTokenLengthText)},
      {"not base64!", std::string(kBadSasKeyText), std::string(kMalformedTokenText)},
      {b32.substr(0, 43), std::string(kBadSasKeyText), std::string(kMalformedTokenText)},
  };
  for (const auto& c : cases) {
    auto key = decode_peer_sas_key(c.text);
    auto token = decode_peer_token(c.text);
    if (c.key_error) {
      ASSERT_FALSE(key) << c.text;
      EXPECT_EQ(key.error().text, *c.key_error) << c.text;
    } else {
      ASSERT_TRUE(key) << c.text;
      EXPECT_TRUE(std::equal(key->begin(), key->end(), k32.begin()));
    }
    if (c.token_error) {
      ASSERT_FALSE(token) << c.text;
      EXPECT_EQ(token.error().text, *c.token_error) << c.text;
    } else {
      ASSERT_TRUE(token) << c.text;
      EXPECT_TRUE(std::equal(token->begin(), token->end(), k32.begin()));
    }
  }
}

TEST(HttpsEndpoints, ResolveHost) {
  rt::Runtime r(2, 2);
  struct Case {
    std::string text;
    std::optional<std::string> want;   // the socket address
    std::optional<std::string> error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:9000", "192.0.2.7:9000", std::nullopt},
      {"[2001:db8::7]:9000", "[2001:db8::7]:9000", std::nullopt},
      {"localhost:9001", std::nullopt, std::nullopt},  // through the system resolver
      {"no-such-host.invalid:9000", std::nullopt, "https: cannot resolve no-such-host.invalid:9000: "},
      {"192.0.2.7", std::nullopt, "https: cannot resolve 192.0.2.7: "},
      {"[2001:db8::7]:99999", std::nullopt, "https: cannot resolve [2001:db8::7]:99999: "},
  };
  for (const auto& c : cases) {
    auto got = signal::test::run(r, resolve_https_host(c.text));
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text.rfind(*c.error, 0), 0u) << got.error().text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().text;
    if (c.want) {
      EXPECT_EQ(socket_address_text(*got), *c.want);
    } else {
      EXPECT_TRUE(got->address().is_loopback()) << got->address().to_string();
      EXPECT_EQ(got->port(), 9001);
    }
  }
}

}  // namespace
}  // namespace vorna::session
