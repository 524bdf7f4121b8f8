// The candidate text parser and formatter.
#include <gtest/gtest.h>

#include <vorna/nat/candidate.hpp>

namespace vorna::nat {
namespace {

// Runs each text through the parser, compares all fields, then formats the result and parses it
// again. The rows also hold the upper limits (priority 4294967295, port 65535), port 0, and the
// folding of "UDP" and "Passive" to lower case.
TEST(CandidateParse, AcceptsTheFormsTheAgentsWrite) {
  struct Case {
    const char* text;
    Candidate want;
  };
  const Case cases[] = {
      {"1 1 udp 2130706431 192.168.1.5 54321 typ host",
       {"1", 1, "udp", 2130706431u, "192.168.1.5", 54321, CandidateType::Host, std::nullopt, std::nullopt, std::nullopt}},
      {"2 1 UDP 1694498815 203.0.113.7 40000 typ srflx raddr 10.0.0.2 rport 51000",
       {"2", 1, "udp", 1694498815u, "203.0.113.7", 40000, CandidateType::ServerReflexive, "10.0.0.2", 51000, std::nullopt}},
      {"3 1 udp 16777215 198.51.100.9 49152 typ relay raddr 203.0.113.7 rport 40000",
       {"3", 1, "udp", 16777215u, "198.51.100.9", 49152, CandidateType::Relay, "203.0.113.7", 40000, std::nullopt}},
      {"a+b/c 1 udp 4294967295 2001:db8::7 0 typ prflx",
       {"a+b/c", 1, "udp", 4294967295u, "2001:db8::7", 0, CandidateType::PeerReflexive, std::nullopt, std::nullopt, std::nullopt}},
      {"4 2 tcp 1 ::1 9 typ host tcptype Passive",
       {"4", 2, "tcp", 1u, "::1", 9, CandidateType::Host, std::nullopt, std::nullopt, "passive"}},
      {"5 1 tcp 7 10.0.0.1 65535 typ srflx raddr 0.0.0.0 rport 0 tcptype so",
       {"5", 1, "tcp", 7u, "10.0.0.1", 65535, CandidateType::ServerReflexive, "0.0.0.0", 0, "so"}},
      // mDNS host names are candidates too (the caller filters them), extensions are dropped,
      // runs of white space separate fields.
      {"  6\t1 udp 100 4ab1c2d3-0000-4000-8000-000000000001.local 5000 typ host generation 0 network-id 1  ",
       {"6", 1, "udp", 100u, "4ab1c2d3-0000-4000-8000-000000000001.local", 5000, CandidateType::Host, std::nullopt,
        std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = parse_candidate(c.text);
    // ASSERT, because the next lines dereference r; a text that fails to parse ends the whole
    // test, while a wrong field lets the remaining rows run.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.text;
    // The text form reads back as the same candidate.
    auto again = parse_candidate(format_candidate(*r));
    ASSERT_TRUE(again) << format_candidate(*r);
    // Compared with the parsed candidate and not with the input text, which may differ rightly:
    // "UDP" is written back as "udp", and extensions such as "generation 0" are gone.
    EXPECT_EQ(*again, *r);
  }
}

// The numeric rows sit just past a limit or break the digit rule: component 65536, priority
// 4294967296, a foundation of 33 characters, a sign, a hexadecimal prefix. Others cut an attribute
// short, so that a parser reading a value past the last field would show up here.
TEST(CandidateParse, RefusesBrokenTexts) {
  const char* cases[] = {
      "",
      "1 1 udp 2130706431 192.168.1.5 54321 typ",                       // seven fields
      "1 1 udp 2130706431 192.168.1.5 70000 typ host",                  // port over 16 bits
      "1 1 udp 2130706431 192.168.1.5 -1 typ host",                     // signed port
      "1 65536 udp 2130706431 192.168.1.5 5000 typ host",               // component over 16 bits
      "1 1 udp 4294967296 192.168.1.5 5000 typ host",                   // priority over 32 bits
      "1 1 udp +5 192.168.1.5 5000 typ host",                           // a sign is no digit
      "1 1 udp 0x10 192.168.1.5 5000 typ host",                         // decimal only
      "1 1 udp 1 192.168.1.5 5000 type host",                           // "typ" misspelt
      "1 1 udp 1 192.168.1.5 5000 typ relayed",                         // bad type
      "1 1 udp 1 192.168.1.5 5000 typ srflx raddr 10.0.0.1",            // raddr short
      "1 1 udp 1 192.168.1.5 5000 typ srflx raddr 10.0.0.1 rport",      // raddr short
      "1 1 udp 1 192.168.1.5 5000 typ srflx raddr 10.0.0.1 port 5",     // no "rport"
      "1 1 udp 1 192.168.1.5 5000 typ srflx raddr 10.0.0.1 rport 70000",
      "1 1 tcp 1 192.168.1.5 5000 typ host tcptype",                    // tcptype short
      "1 1 tcp 1 192.168.1.5 5000 typ host tcptype sideways",
      "1 1 udp 1 192.168.1.5 5000 typ host generation",                 // extension without value
      "1 1 udp 1 192.168.1.5 5000 typ host raddr 1.2.3.4 rport 5 raddr 1.2.3.4 rport 5",
      "1 1 udp 1 300.1.1.1:5 5000 typ host",                            // neither IP nor name
      "1 1 udp 1 [::1] 5000 typ host",
      "f\xc3\xa9 1 udp 1 10.0.0.1 5000 typ host",                       // foundation characters
      "123456789012345678901234567890123 1 udp 1 10.0.0.1 5000 typ host",  // foundation over 32
  };
  for (const char* t : cases) {
    auto r = parse_candidate(t);
    // EXPECT, so that one run reports every text wrongly accepted; the check below keeps error()
    // from being asked of a success.
    EXPECT_FALSE(r) << "accepted: \"" << t << "\"";
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
      // rfind with position 0 can match only at the start, so the result 0 means the text begins
      // with the prefix.
      EXPECT_EQ(r.error().text.rfind("candidate: ", 0), 0u) << r.error().text;
    }
  }
}

// ip() gives an address for a literal and nothing for a name. A name is still a valid candidate,
// so parsing succeeds in all four rows, and a caller that needs an address has to test the result
// of ip().
TEST(CandidateParse, IpIsTheLiteralAddressOnly) {
  struct Case {
    const char* text;
    const char* ip;  // nullptr: a name
  };
  const Case cases[] = {
      {"1 1 udp 1 10.1.2.3 5 typ host", "10.1.2.3"},
      {"1 1 udp 1 2001:db8::1 5 typ host", "2001:db8::1"},
      {"1 1 udp 1 ::ffff:10.0.0.1 5 typ host", "::ffff:10.0.0.1"},
      {"1 1 udp 1 peer.local 5 typ host", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_candidate(c.text);
    ASSERT_TRUE(r) << c.text;
    if (c.ip) {
      // Checked before the dereference below, which would be undefined on an empty result.
      ASSERT_TRUE(r->ip()) << c.text;
      EXPECT_EQ(*r->ip(), boost::asio::ip::make_address(c.ip));
    } else {
      EXPECT_FALSE(r->ip()) << c.text;
    }
  }
}

}  // namespace
}  // namespace vorna::nat
