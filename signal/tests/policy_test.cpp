// Signaling URLs and where the bearer token may go.
#include <gtest/gtest.h>

#include <cstdlib>

#include <vorna/signal/policy.hpp>

namespace vorna::signal {
namespace {

// Runs tables of URLs through parse_signal_url and is_trusted_signal_url and compares the parts,
// the error text or the verdict with each row. The trust tests depend on
// VORNA_SIGNAL_TRUSTED_HOSTS, which is state of the whole process, so they hold an EnvVar while
// they run; it puts the former value back when its scope ends. trusted() joins the two calls, and
// a row whose URL does not parse fails the test instead of passing as merely untrusted.
struct EnvVar {
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores the state found at construction, even if the test body called setenv itself in
  // between.
  ~EnvVar() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // nullopt means the variable was not set at all, which the destructor restores with unsetenv; a
  // variable set to "" is kept as an empty string.
  std::optional<std::string> old_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; the `u &&` then
// keeps a failed parse from being dereferenced.
bool trusted(const std::string& url) {
  auto u = parse_signal_url(url);
  EXPECT_TRUE(u) << url << ": " << (u ? "" : u.error().text);
  return u && is_trusted_signal_url(*u);
}

// The second member of `want` keeps user info and port as written, while the third is the host
// alone, with its brackets if it is IPv6. A missing path becomes "/", so "?q" turns into "/?q".
// The port stays nullopt unless written, and port_or_default() then gives 443 for exactly "wss"
// and 80 for the other rows, "WSS" included.
TEST(SignalUrl, Parsing) {
  struct Case {
    const char* url;
    SignalUrl want;
    uint16_t port;
  } cases[] = {
      {"wss://signal.vorna.app/ws", {"wss", "signal.vorna.app", "signal.vorna.app", std::nullopt, "/ws"}, 443},
      {"ws://127.0.0.1:8080/ws?x=1", {"ws", "127.0.0.1:8080", "127.0.0.1", 8080, "/ws?x=1"}, 8080},
      {"ws://localhost", {"ws", "localhost", "localhost", std::nullopt, "/"}, 80},
      {"ws://localhost?q", {"ws", "localhost", "localhost", std::nullopt, "/?q"}, 80},
      {"wss://[::1]:9/ws", {"wss", "[::1]:9", "[::1]", 9, "/ws"}, 9},
      {"wss://[2001:db8::10]/ws", {"wss", "[2001:db8::10]", "[2001:db8::10]", std::nullopt, "/ws"}, 443},
      {"ws://user:pw@127.0.0.1/ws", {"ws", "user:pw@127.0.0.1", "127.0.0.1", std::nullopt, "/ws"}, 80},
      {"WSS://Host.Example/ws", {"WSS", "Host.Example", "Host.Example", std::nullopt, "/ws"}, 80},
      {"http://h:65535/", {"http", "h:65535", "h", 65535, "/"}, 65535},
  };
  for (const auto& c : cases) {
    auto u = parse_signal_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().text;
    EXPECT_EQ(*u, c.want) << c.url;
    EXPECT_EQ(u->port_or_default(), c.port) << c.url;
  }
  EXPECT_EQ(parse_signal_url("wss://[::1]:9/ws")->bare_host(), "::1");
  EXPECT_EQ(parse_signal_url("ws://localhost:1/a?b")->text(), "ws://localhost:1/a?b");
}

TEST(SignalUrl, Refused) {
  struct Case {
    // A std::string, not a const char*, because one row carries a NUL as its 11th byte, and a C
    // string would end before it.
    std::string url;
    const char* error;
  } cases[] = {
      {"", "empty url"},
      {"localhost:8080/ws", "missing scheme"},
      {"://host/ws", "missing scheme"},
      {"1ws://host/", "invalid scheme"},
      {"ws:///ws", "no host"},
      {"ws://:80/ws", "no host"},
      {"ws://user@/ws", "no host"},
      {"ws://host:/ws", "invalid port"},
      {"ws://host:65536/ws", "invalid port"},
      {"ws://host:8a/ws", "invalid port"},
      {"ws://[::1/ws", "invalid IPv6 literal"},
      {"ws://[::g]/ws", "invalid IPv6 literal"},
      {"ws://[::1]x/ws", "invalid uri character"},
      {"ws://ho st/ws", "invalid uri character"},
      {"ws://host/w s", "invalid uri character"},
      {"ws://host/ws\r\nX-Injected: 1", "invalid uri character"},
      {"ws://host/ws#frag", "invalid uri character"},
      {"ws://host/\xC3\xA9", "invalid uri character"},
      {std::string("ws://host/\0", 11), "invalid uri character"},
      {"ws://h%zz/", "invalid uri character"},
  };
  for (const auto& c : cases) {
    auto u = parse_signal_url(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().text, c.error) << c.url;
  }
}

TEST(TrustPolicy, BuiltInHosts) {
  EXPECT_EQ(default_signal_host(), "signal.vorna.app");
  EXPECT_EQ(legacy_signal_host(), "rendezvous.vorna.app");
  EXPECT_NE(default_signal_host(), legacy_signal_host());
}

// Loopback hosts pass with ws or wss, the two built-in hosts only with wss. Host names are
// compared whole and without regard to case, so neither a subdomain nor a longer name that starts
// with a trusted one passes.
TEST(TrustPolicy, WithoutTrustedHostsVariable) {
  // nullptr removes the variable, so a value in the developer's own environment cannot change the
  // verdicts.
  EnvVar unset("VORNA_SIGNAL_TRUSTED_HOSTS", nullptr);
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"ws://localhost/ws", true},
      {"ws://localhost:8080/ws", true},
      {"wss://localhost/ws", true},
      {"ws://LOCALHOST/ws", true},
      {"ws://Localhost:1/ws", true},
      {"ws://127.0.0.1/ws", true},
      {"ws://127.1.2.3:9/ws", true},
      {"wss://127.255.255.254/ws", true},
      {"ws://[::1]/ws", true},
      {"ws://[::1]:8080/ws", true},
      {"ws://[0:0:0:0:0:0:0:1]/ws", true},
      {"ws://[0000::0001]/ws", true},
      {"ws://user@127.0.0.1/ws", true},
      {"ws://[::ffff:127.0.0.1]/ws", false},  // IPv4-mapped is not loopback here
      {"ws://127.0.0.1.evil.example/ws", false},
      {"ws://localhost.evil.example/ws", false},
      {"ws://128.0.0.1/ws", false},
      {"ws://0.0.0.0/ws", false},
      {"ws://[::]/ws", false},
      {"ws://127.0.0.01/ws", false},
      {"ws://signal.vorna.app/ws", false},  // cleartext to the default endpoint
      {"wss://signal.vorna.app/ws", true},
      {"wss://SIGNAL.Vorna.App:443/other", true},
      {"wss://rendezvous.vorna.app/ws", true},
      {"wss://evil.signal.vorna.app/ws", false},
      {"wss://signal.vorna.app.evil.example/ws", false},
      {"wss://signal.vorna.app@evil.example/ws", false},
      {"wss://evil.example@signal.vorna.app/ws", true},  // the host is what counts
      {"WSS://signal.vorna.app/ws", false},             // the scheme is compared exactly
      {"https://signal.vorna.app/ws", false},
      {"wss://example.org/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted(c.url), c.trusted) << c.url;
}

TEST(TrustPolicy, TrustedHostsVariable) {
  EnvVar set("VORNA_SIGNAL_TRUSTED_HOSTS", "  Signal.Example.ORG ,, \t other.example\n,\xE3\x80\x80" "third.example\xC2\xA0,,[::2], host.example:8443,  wss://x.example , 192.0.2.7");
  // Entries are split at commas, trimmed (also of the Unicode spaces U+3000 and U+00A0),
  // lower-cased and kept in order; empty ones are dropped. Entries of an unusable form stay in the
  // list and simply match no host.
  EXPECT_EQ(trusted_signal_hosts(),
            (std::vector<std::string>{"signal.example.org", "other.example", "third.example", "[::2]", "host.example:8443",
                                      "wss://x.example", "192.0.2.7"}));
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"wss://signal.example.org/ws", true},
      {"wss://SIGNAL.EXAMPLE.ORG/ws", true},
      {"wss://other.example:9443/ws", true},
      {"wss://third.example/ws", true},
      {"wss://sub.signal.example.org/ws", false},
      {"wss://example.org/ws", false},
      {"ws://signal.example.org/ws", false},  // cleartext never
      {"wss://host.example:8443/ws", false},  // an entry with a port never matches
      {"wss://host.example/ws", false},
      {"wss://x.example/ws", false},
      {"wss://[::2]/ws", false},  // listed with brackets: no match
      {"wss://192.0.2.7/ws", true},
      {"wss://signal.vorna.app/ws", true},
  };
  for (const auto& c : cases) EXPECT_EQ(trusted(c.url), c.trusted) << c.url;
}

TEST(TrustPolicy, TrustedHostsVariableEdgeValues) {
  {
    EnvVar empty("VORNA_SIGNAL_TRUSTED_HOSTS", "");
    EXPECT_TRUE(trusted_signal_hosts().empty());
    EXPECT_FALSE(trusted("wss://example.org/ws"));
    EXPECT_TRUE(trusted("wss://signal.vorna.app/ws"));
  }
  {
    // The byte 0xFF cannot occur in UTF-8; one such byte discards the whole value, including the
    // well-formed example.org.
    EnvVar bad("VORNA_SIGNAL_TRUSTED_HOSTS", "example.org,\xFF");
    EXPECT_TRUE(trusted_signal_hosts().empty());
    EXPECT_FALSE(trusted("wss://example.org/ws"));
  }
  {
    // An IPv6 entry matches when it is listed without brackets. The port in the URL plays no part,
    // and ws is still refused.
    EnvVar ipv6("VORNA_SIGNAL_TRUSTED_HOSTS", "2001:db8::10");
    EXPECT_TRUE(trusted("wss://[2001:db8::10]:443/ws"));
    EXPECT_FALSE(trusted("ws://[2001:db8::10]/ws"));
  }
  // Read at every call: a change takes effect at once.
  {
    EnvVar later("VORNA_SIGNAL_TRUSTED_HOSTS", "a.example");
    EXPECT_TRUE(trusted("wss://a.example/ws"));
    setenv("VORNA_SIGNAL_TRUSTED_HOSTS", "b.example", 1);
    EXPECT_FALSE(trusted("wss://a.example/ws"));
    EXPECT_TRUE(trusted("wss://b.example/ws"));
  }
}

// The URLs are built by hand, since parse_signal_url refuses an empty host. With the scheme fixed
// to wss, the host alone decides each verdict.
TEST(TrustPolicy, UrlWithoutHostIsNotTrusted) {
  SignalUrl u;
  u.scheme = "wss";
  EXPECT_FALSE(is_trusted_signal_url(u));
  u.host = "[]";
  EXPECT_FALSE(is_trusted_signal_url(u));
  u.host = "[::1]";
  EXPECT_TRUE(is_trusted_signal_url(u));
  u.host = "[[::1]]";  // one pair of brackets is taken off, and "[::1]" names no address
  EXPECT_FALSE(is_trusted_signal_url(u));
}

}  // namespace
}  // namespace vorna::signal
