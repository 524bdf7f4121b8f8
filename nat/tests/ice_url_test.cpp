// STUN and TURN URLs: parsing and resolution.
#include <gtest/gtest.h>

#include <vorna/nat/ice_url.hpp>
#include <vorna/rt/runtime.hpp>

namespace vorna::nat {
namespace {

using Kind = IceServer::Kind;

// Runs parse_ice_url over tables of accepted and refused urls, then passes parsed urls to
// resolve_ice_server on a small runtime. Parsing gives a kind, a host kept as text and a port;
// resolving turns these into a server entry with a numeric address and, for TURN, the credentials.
// The tables pin the defaults and the exact error texts.
TEST(IceUrlParse, ReadsSchemeHostPortAndTransport) {
  struct Case {
    const char* url;
    IceUrl want;
  };
  // A url without a port gets 3478, and a turn url without a query means UDP. Scheme and transport
  // match in either case, and an IPv6 host loses its brackets: "stun:[2001:db8::1]:5349" gives
  // host 2001:db8::1 and port 5349.
  const Case cases[] = {
      {"stun:stun.example.org", {Kind::Stun, "stun.example.org", 3478}},
      {"STUN:192.0.2.1:19302", {Kind::Stun, "192.0.2.1", 19302}},
      {"stun:[2001:db8::1]", {Kind::Stun, "2001:db8::1", 3478}},
      {"stun:[2001:db8::1]:5349", {Kind::Stun, "2001:db8::1", 5349}},
      {"turn:turn.example.org", {Kind::TurnUdp, "turn.example.org", 3478}},
      {"turn:turn.example.org:80?transport=tcp", {Kind::TurnTcp, "turn.example.org", 80}},
      {"turn:198.51.100.4?transport=UDP", {Kind::TurnUdp, "198.51.100.4", 3478}},
      {"turn:[::1]:3479?transport=tcp", {Kind::TurnTcp, "::1", 3479}},
  };
  for (const auto& c : cases) {
    auto r = parse_ice_url(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.url;
  }
}

TEST(IceUrlParse, RefusesWithAShortReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  // Ports 0 and 65536 lie just outside the valid range 1 to 65535. An IPv6 address needs brackets:
  // in "turn:2001:db8::1" the text after the first colon is no port number. A "?" with nothing
  // after it is refused like a wrong transport.
  const Case cases[] = {
      {"turns:turn.example.org:5349", "TLS to a STUN or TURN server is not supported"},
      {"stuns:stun.example.org", "TLS to a STUN or TURN server is not supported"},
      {"http://example.org", "unsupported scheme \"http\""},
      {"turn.example.org", "no scheme"},
      {"turn://turn.example.org", "unexpected \"//\" after the scheme"},
      {"turn:", "no host"},
      {"turn::3478", "no host"},
      {"turn:host:0", "bad port"},
      {"turn:host:65536", "bad port"},
      {"turn:host:", "bad port"},
      {"turn:host:34x", "bad port"},
      {"turn:[2001:db8::1", "unclosed \"[\""},
      {"turn:[nothost]:3478", "bad IPv6 literal"},
      {"turn:[::1]x", "junk after \"]\""},
      {"turn:2001:db8::1", "bad port"},
      {"turn:host?transport=sctp", "bad transport (udp or tcp)"},
      {"turn:host?", "bad transport (udp or tcp)"},
      {"stun:host?transport=udp", "a stun url takes no query"},
      {"turn:user@host", "user information in the url"},
      {"turn:ho st", "bad host"},
  };
  for (const auto& c : cases) {
    auto r = parse_ice_url(c.url);
    ASSERT_FALSE(r) << "accepted: " << c.url;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    // The whole text is compared, so rewording a message in the parser means changing its row here
    // too.
    EXPECT_EQ(r.error().text, c.reason) << c.url;
  }
}

TEST(IceUrlResolve, LiteralsStayAndNamesResolve) {
  rt::Runtime rt(1, 1);
  auto lit = rt.block_on(resolve_ice_server(*parse_ice_url("turn:[::1]:3479?transport=tcp"), "u", "p"));
  ASSERT_TRUE(lit) << lit.error().text;
  EXPECT_EQ(lit->kind, Kind::TurnTcp);
  // The endpoint has the UDP type even for a TURN server reached over TCP; kind carries the
  // transport.
  EXPECT_EQ(lit->address, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("::1"), 3479));
  EXPECT_EQ(lit->username, "u");
  EXPECT_EQ(lit->credential, "p");

  // localhost comes from the hosts file: no query leaves the machine. IPv4 wins over ::1.
  auto named = rt.block_on(resolve_ice_server(*parse_ice_url("stun:localhost:3490"), "ignored", "ignored"));
  ASSERT_TRUE(named) << named.error().text;
  EXPECT_EQ(named->kind, Kind::Stun);
  EXPECT_EQ(named->address, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 3490));
  EXPECT_TRUE(named->username.empty());  // a STUN server takes no credentials
}

}  // namespace
}  // namespace vorna::nat
