// Web-seed URLs, the address table and the two checks, on literal addresses and the system
// resolver (names that resolve to chosen addresses are in the namespace test).
#include <gtest/gtest.h>

#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "webseed_util.hpp"

namespace vorna::recv {
namespace {

using test::EnvGuard;

TEST(WebSeedUrl, ParsesHostsAsTheUrlStandardDoesAndReSerialises) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: refused
    const char* host;
  };
  const Case cases[] = {
      {"HTTP://Example.COM/a/../b?x=1#frag", "http://example.com/b?x=1", "example.com"},
      {"  http://x.test/a b\t ", "http://x.test/a%20b", "x.test"},
      {"http://x.test:80/", "http://x.test/", "x.test"},
      {"https://x.test:8443", "https://x.test:8443/", "x.test"},
      // A backslash ends the authority: the host is the one before it, never the one after "@".
      {"http://evil.test\\@127.0.0.1/", "http://evil.test/@127.0.0.1/", "evil.test"},
      // The last "@" starts the host; earlier ones belong to the user.
      {"http://a@b@10.1.2.3:8080/x", "http://a%40b@10.1.2.3:8080/x", "10.1.2.3"},
      // IPv4 shorthands are numbers, and normalised.
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://017700000001/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::FFFF:127.0.0.1]:80/", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]"},
      {"https://[2001:DB8:0:0:1::1]:8443/f", "https://[2001:db8::1:0:0:1]:8443/f", "[2001:db8::1:0:0:1]"},
      {"http:\\\\x.test\\p\\q", "http://x.test/p/q", "x.test"},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://256.0.0.1/", nullptr, nullptr},
      {"http://0x100000000/", nullptr, nullptr},
      {"http://exa mple.test/", nullptr, nullptr},
      {"http://x.test:65536/", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http:///", nullptr, nullptr},
      {"no scheme", nullptr, nullptr},
      {"http://m\xc3\xbcnchen.test/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_seed_url(c.in);
    if (!c.href) {
      EXPECT_FALSE(u) << c.in << " parsed as " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().text;
    EXPECT_EQ(u->href(), c.href) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
  }
}

TEST(WebSeedUrl, KeysAreOriginsAndLogTextsLoseTheirQuery) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case keys[] = {
      {"http://h.test/a", "http://h.test:80"},        {"http://H.test:80/other?x", "http://h.test:80"},
      {"https://h.test/x", "https://h.test:443"},      {"https://h.test:8443/x", "https://h.test:8443"},
      {"ws://h.test/", "ws://h.test:80"},              {"wss://h.test/", "wss://h.test:443"},
      {"ftp://h.test/f", "ftp://h.test:21"},           {"gopher://h.test:70/", "gopher://h.test:70"},
      {"mailto:someone@h.test", "mailto://:0"},        {"not a url", "not a url"},
      {"http://[fd00::1]:81/", "http://[fd00::1]:81"},
  };
  for (const auto& c : keys) EXPECT_EQ(seed_key(c.url), c.key) << c.url;

  EXPECT_EQ(seed_url_for_log("https://b.test/bucket/k.bin?X-Amz-Signature=abc&X-Amz-Date=1#f"),
            "https://b.test/bucket/k.bin");
  EXPECT_EQ(seed_url_for_log("https://user:secret@b.test/k?sig=1"), "https://b.test/k");
  EXPECT_EQ(seed_url_for_log("https://b.test:99999/k?sig=1"), "https://b.test:99999/k");
}

TEST(WebSeedVetting, TheAddressTable) {
  struct Case {
    const char* addr;
    bool disallowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.255.255.254", true}, {"169.254.0.1", true},      {"169.253.255.255", false},
      {"224.0.0.1", true},         {"239.255.255.255", true}, {"223.255.255.255", false}, {"240.0.0.1", false},
      {"0.0.0.0", true},           {"0.0.0.1", false},        {"255.255.255.255", true},  {"255.255.255.254", false},
      {"100.64.0.0", true},        {"100.100.1.1", true},     {"100.127.255.255", true},  {"100.63.255.255", false},
      {"100.128.0.1", false},      {"10.0.0.5", false},       {"172.16.0.1", false},      {"192.168.1.10", false},
      {"8.8.8.8", false},          {"::", true},              {"::1", true},              {"::2", false},
      {"ff02::1", true},           {"fe80::1", true},         {"febf::1", true},          {"fec0::1", false},
      {"::ffff:127.0.0.1", true},  {"::ffff:100.64.1.1", true}, {"::ffff:10.0.0.1", false}, {"fd00::1", false},
      {"2001:db8::1", false},
  };
  std::vector<IpAddress> allowed;
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(is_disallowed_address(*a), c.disallowed) << c.addr;
    if (!c.disallowed) allowed.push_back(*a);
  }
  EXPECT_TRUE(all_addresses_allowed(allowed));
  // One bad address spoils a list.
  allowed.push_back(*IpAddress::parse("127.0.0.1"));
  EXPECT_TRUE(any_disallowed_address(allowed));
  EXPECT_FALSE(all_addresses_allowed(allowed));
}

TEST(WebSeedVetting, TheSwitchesReadFromTheEnvironment) {
  struct Local {
    std::optional<std::string_view> v;
    bool on;
  };
  for (auto c : {Local{std::nullopt, false}, Local{"1", true}, Local{"true", true}, Local{"TRUE", true},
                 Local{"tRuE", true}, Local{" true", false}, Local{"true ", false}, Local{"yes", false},
                 Local{"0", false}, Local{"", false}, Local{"11", false}})
    EXPECT_EQ(parse_webseed_allow_local(c.v), c.on) << (c.v ? *c.v : "(unset)");

  struct Secs {
    std::optional<std::string_view> v;
    std::optional<uint64_t> secs;
  };
  for (auto c : {Secs{std::nullopt, std::nullopt}, Secs{"0", 0}, Secs{" 45 ", 45}, Secs{"+7", 7}, Secs{"-5", std::nullopt},
                 Secs{"abc", std::nullopt}, Secs{"+", std::nullopt}, Secs{"", std::nullopt},
                 Secs{"18446744073709551615", UINT64_MAX}, Secs{"18446744073709551616", std::nullopt},
                 Secs{"4 5", std::nullopt}})
    EXPECT_EQ(parse_webseed_pull_secs(c.v), c.secs) << (c.v ? *c.v : "(unset)");

  using std::chrono::milliseconds;
  EXPECT_EQ(webseed_pull_time(std::nullopt, 0), milliseconds(30000));
  EXPECT_EQ(webseed_pull_time(std::nullopt, 10), milliseconds(30000));
  EXPECT_EQ(webseed_pull_time(std::nullopt, 125), milliseconds(31250));
  EXPECT_EQ(webseed_pull_time(std::nullopt, 200), milliseconds(50000));
  EXPECT_EQ(webseed_pull_time(std::nullopt, 5000), milliseconds(300000));
  EXPECT_EQ(webseed_pull_time(std::nullopt, UINT64_MAX), milliseconds(300000));
  EXPECT_EQ(webseed_pull_time(uint64_t{0}, 200), std::nullopt);
  EXPECT_EQ(webseed_pull_time(uint64_t{45}, 200), milliseconds(45000));
  EXPECT_EQ(format_pull_time(milliseconds(30000)), "30s");
  EXPECT_EQ(format_pull_time(milliseconds(31250)), "31.25s");
  EXPECT_EQ(format_pull_time(milliseconds(300000)), "300s");
  EXPECT_EQ(format_pull_time(milliseconds(1500)), "1.5s");
}

TEST(WebSeedVetting, BothChecksOnLiteralAddressesAndUnknownNames) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", std::nullopt);
  struct Case {
    const char* url;
    bool vetted;
    const char* resolve_error;  // nullptr: resolves (to nothing to pin for a literal)
  };
  const Case cases[] = {
      {"http://10.0.0.5/f", true, nullptr},
      {"http://[fd00::1]:8080/f", true, nullptr},
      {"https://100.128.0.1/f", true, nullptr},
      {"http://100.63.255.255/f", true, nullptr},
      {"http://127.0.0.1/f", false, nullptr},
      {"http://0x7f000001/f", false, nullptr},
      {"http://100.100.1.1/f", false, nullptr},
      {"http://169.254.1.1/f", false, nullptr},
      {"http://[::1]/f", false, nullptr},
      {"http://[fe80::1]/f", false, nullptr},
      {"http://[::ffff:127.0.0.1]/f", false, nullptr},
      {"http://localhost/f", false, "web-seed: localhost resolves to a disallowed address"},
      {"ftp://10.0.0.5/f", false, "web-seed: scheme not allowed"},
      {"file:///etc/passwd", false, "web-seed: scheme not allowed"},
      {"nonsense", false, "web-seed: unparseable url"},
      {"http://no-such-host.invalid/f", false, "web-seed: cannot resolve no-such-host.invalid: "},
  };
  rt::Runtime rt(2, 2);
  for (const auto& c : cases) {
    EXPECT_EQ(rt.block_on(vet_web_seed_url(c.url)), c.vetted) << c.url;
    auto r = rt.block_on(resolve_web_seed(c.url));
    if (c.resolve_error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text.rfind(c.resolve_error, 0), 0u) << c.url << ": " << r.error().text;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text;
      EXPECT_FALSE(r->pin) << c.url << ": an address written in the URL needs no pin";
    }
  }

  // The switch lifts the checks; a look-alike value does not.
  {
    EnvGuard on("VORNA_WEBSEED_ALLOW_LOCAL", "TRUE");
    EXPECT_TRUE(rt.block_on(vet_web_seed_url("http://127.0.0.1/f")));
    EXPECT_TRUE(rt.block_on(vet_web_seed_url("ftp://whatever")));
  }
  for (const char* v : {" true", "yes"}) {
    EnvGuard off("VORNA_WEBSEED_ALLOW_LOCAL", v);
    EXPECT_FALSE(rt.block_on(vet_web_seed_url("http://127.0.0.1/f"))) << v;
  }

  // A refusal is logged without the query, which may hold a presigned URL's signature.
  testsupport::DiagCapture diag;
  EXPECT_FALSE(rt.block_on(usable_web_seed("http://127.0.0.1/k?X-Amz-Signature=secret")));
  EXPECT_EQ(diag.text(), "[receiver] ignoring web-seed URL (blocked target): http://127.0.0.1/k\n");
  EXPECT_EQ(rt.block_on(usable_web_seed("http://10.0.0.5/k?sig=1")), "http://10.0.0.5/k?sig=1");
}

}  // namespace
}  // namespace vorna::recv
