#include "vorna/session/turn_settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/coturn.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono;
using testsupport::checked_output;
using testsupport::run_command;

const system_clock::time_point kAt{seconds(1'700'000'000)};

TEST(TurnSettings, UrlListAndCredentialChoice) {
  struct Case {
    const char* name;
    TurnEnv env;
    std::vector<std::string> urls;
    std::string user;  // "*" : the secret scheme at kAt
    std::string pass;
  };
  const std::string t2 = "turn:192.0.2.10:3478 , ,turns:192.0.2.11:5349";
  const Case cases[] = {
      {"blank url list", {"   ", "s", "u", "p"}, {}, "", ""},
      {"unset url", {std::nullopt, "s", "u", "p"}, {}, "", ""},
      {"blank pieces skipped", {t2, std::nullopt, "u", "p"}, {"turn:192.0.2.10:3478", "turns:192.0.2.11:5349"}, "u", "p"},
      {"trailing comma", {"turn:a:1,", std::nullopt, std::nullopt, std::nullopt}, {"turn:a:1"}, "", ""},
      {"blank secret falls back to user and pass", {"turn:a:1", " \t", " u ", "p "}, {"turn:a:1"}, " u ", "p "},
      {"secret wins over user and pass", {"turn:a:1,turn:b:2", " sek ", "u", "p"}, {"turn:a:1", "turn:b:2"}, "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = turn_config_from(c.env, kAt);
    ASSERT_EQ(list.size(), c.urls.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].url, c.urls[i]);
      if (c.user == "*") {
        EXPECT_EQ(list[i].username, "1700003600");
        // The secret is trimmed before use.
        EXPECT_EQ(list[i], (TurnServer{c.urls[i], "1700003600", turn_rest_credentials("sek", kAt).credential}));
      } else {
        EXPECT_EQ(list[i].username, c.user);
        EXPECT_EQ(list[i].credential, c.pass);
      }
    }
  }
}

// openssl's HMAC over the user name, base64: the oracle for the credential.
std::string openssl_credential(const std::string& secret, const std::string& user) {
  return checked_output("printf %s '" + user + "' | openssl dgst -sha1 -hmac '" + secret + "' -binary | base64");
}

TEST(TurnSettings, CredentialMatchesOpenssl) {
  const std::string long_secret(100, 'k');  // above the SHA-1 block: hashed first
  for (const std::string& secret : {std::string("sek"), long_secret}) {
    for (auto at : {kAt, system_clock::time_point{seconds(-50)}}) {
      TurnServer t = turn_rest_credentials(secret, at);
      EXPECT_EQ(t.username, at == kAt ? "1700003600" : "3600");
      EXPECT_EQ(t.credential.size(), 28u);
      EXPECT_EQ(t.credential.back(), '=');
      EXPECT_EQ(t.credential, openssl_credential(secret, t.username)) << secret.size();
    }
  }
}

TEST(TurnSettings, ServerListWinsOnlyWithAUrl) {
  SessionOptions o;
  o.turn_servers = {{"turn:a:1", "u", "p"}, {"turn:b:1", "u", "p"}, {"turn:c:1", "u", "p"}};
  std::vector<TurnServer> server = {{"turn:s:1", "su", "sp"}};
  EXPECT_EQ(choose_turn_servers(server, o), server);
  EXPECT_EQ(choose_turn_servers(std::vector<TurnServer>{}, o), o.turn_servers);
  EXPECT_EQ(choose_turn_servers(std::nullopt, o), o.turn_servers);
}

TEST(TurnSettings, StunUrl) {
  EXPECT_EQ(stun_url_from(std::string(" stun:203.0.113.20:3478 ")), "stun:203.0.113.20:3478");
  EXPECT_EQ(stun_url_from(std::string("  ")), kDefaultStunUrl);
  EXPECT_EQ(stun_url_from(std::nullopt), kDefaultStunUrl);
  EXPECT_EQ(stun_url_from(std::string("\xff")), kDefaultStunUrl);
}

// Whether coturn grants an allocation to these credentials (turnutils_uclient exits 0).
bool coturn_allocates(const testsupport::Coturn& server, const TurnServer& creds) {
  auto r = run_command("timeout 60 turnutils_uclient -y -n 1 -m 1 -l 100 -u '" + creds.username + "' -w '" +
                       creds.credential + "' -p " + std::to_string(server.port()) + " 127.0.0.1 >/dev/null 2>&1");
  return r.ok();
}

// A session that began 65 minutes ago and makes an attempt now: credentials kept from the
// start have expired at the TURN server; credentials drawn for the attempt have not.
TEST(TurnSettings, AttemptAnHourIntoASessionStillAllocates) {
  if (!testsupport::Coturn::available()) GTEST_SKIP() << "coturn not installed";
  testsupport::Coturn server;
  ::setenv("VORNA_TURN_URL", "turn:127.0.0.1:3478", 1);
  ::setenv("VORNA_TURN_SECRET", "vorna-test-secret", 1);
  auto session_start = system_clock::now() - minutes(65);
  auto clock_now = session_start;
  SessionOptions options;
  options.turn_servers = turn_config_from(TurnEnv::read(), session_start);
  options.turn_source = turn_source_from_env([&] { return clock_now; });
  auto stale = options.turn_servers.at(0);

  clock_now = system_clock::now();  // the attempt, 65 minutes in
  auto fresh = turn_servers_for_attempt(options).at(0);
  ::unsetenv("VORNA_TURN_URL");
  ::unsetenv("VORNA_TURN_SECRET");

  EXPECT_NE(fresh.username, stale.username);
  EXPECT_FALSE(coturn_allocates(server, stale));
  EXPECT_TRUE(coturn_allocates(server, fresh));
}

}  // namespace
}  // namespace vorna::session
