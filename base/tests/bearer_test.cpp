/*
 * Checks the loopback test and the token rule built on it against tables of hosts and schemes. The
 * second table goes through both bearer_token_allowed and check_bearer_destination, so a change
 * that makes the two disagree shows up.
 */
#include "vorna/base/bearer.hpp"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(BearerRule, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},        {"127.1.2.3", true},         {"127.255.255.254", true},
               {"localhost", true},        {"LocalHost", true},         {"::1", true},
               {"[::1]", true},            {"0:0:0:0:0:0:0:1", true},   {"[0000::0001]", true},
               {"::ffff:127.0.0.1", false}, {"128.0.0.1", false},       {"127.0.0.1.example", false},
               {"localhost.example", false}, {"127.0.0", false},        {"127.0.0.256", false},
               {"127.0.0.01", false},      {"0.0.0.0", false},          {"::", false},
               {"10.0.0.1", false},        {"example.org", false},      {"[]", false},
               {"", false}};
  for (auto c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

// The row with https and an empty host shows that TLS does not make up for a missing host.
TEST(BearerRule, TlsToAnyHostClearTextOnlyToLoopback) {
  struct Case {
    const char* scheme;
    const char* host;
    bool allowed;
  } cases[] = {
      {"https", "nubra.example", true}, {"HTTPS", "nubra.example", true}, {"wss", "signal.example", true},
      {"https", "127.0.0.1", true},     {"http", "127.0.0.1", true},      {"ws", "[::1]", true},
      {"Http", "localhost", true},      {"http", "nubra.example", false}, {"ws", "192.168.1.2", false},
      {"ftp", "127.0.0.1", false},      {"", "127.0.0.1", false},         {"https", "", false},
  };
  for (auto c : cases) {
    EXPECT_EQ(bearer_token_allowed(c.scheme, c.host), c.allowed) << c.scheme << "://" << c.host;
    // The third argument only appears in the error text, so any marker will do; the prefix below
    // expects the same "U".
    auto r = check_bearer_destination(c.scheme, c.host, "U");
    EXPECT_EQ(r.has_value(), c.allowed) << c.scheme << "://" << c.host;
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied);
      EXPECT_TRUE(r.error().text.starts_with("refused to send the access token to U: ")) << r.error().text;
    }
  }
  // Pins the whole message, including the advice that follows the scheme: wss for ws.
  EXPECT_EQ(check_bearer_destination("ws", "example.org", "ws://example.org/ws").error().text,
            "refused to send the access token to ws://example.org/ws: plain ws carries it only to this computer (a "
            "loopback address); use wss");
}

}  // namespace
}  // namespace vorna
