// The browser sign-in of a Drive integration with a scripted browser: the consent page of the
// fake Google redirects at once, and the fake checks the PKCE verifier at the code exchange.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "gdrive_fixture.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::storage::gdrive::test {
namespace {

// The script and the outcome of one sign-in. The first three fields say how the browser departs
// from a normal run; stray and page hold the listener's answers. The worker thread writes those
// two, so they may be read only after it is joined.
struct Browser {
  // Unset and empty differ: unset keeps the query from the consent page, while an empty string
  // asks for /callback with no query at all.
  std::optional<std::string> callback_query;  // replaces the redirect's query when set
  std::string replace_state;   // replaces the state when set
  bool silent_first = false;   // a connection that sends nothing comes before the browser
  std::optional<testsupport::HttpResponse> stray, page;
  std::thread worker;
};

uint16_t port_of(const std::string& redirect) {
  const auto at = redirect.rfind(':');
  return static_cast<uint16_t>(std::stoi(redirect.substr(at + 1)));
}

// What the browser does with the authorization address: a favicon request, the consent page
// (answered with a redirect that is not followed), then the redirect to the loopback listener.
void browse(FakeDrive& fake, Browser& b, std::string url) {
  b.worker = std::thread([&fake, &b, url] {
    auto params = http::form_decode(http::parse_url(url)->query.value_or(""));
    std::string redirect;
    for (auto& [k, v] : params)
      if (k == "redirect_uri") redirect = v;
    const uint16_t port = port_of(redirect);
    int silent = -1;
    if (b.silent_first) {
      // This socket connects, sends nothing and stays open until the redirect has been answered,
      // so the listener has to serve other connections in spite of it.
      silent = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    b.stray = testsupport::http_get("127.0.0.1", port, "/favicon.ico");
    // The calling thread is busy running the sign-in, so the browser side brings a runtime of its
    // own.
    rt::Runtime rt(1, 1);
    auto client = storage_http_client(fake.endpoints().ca_file);
    auto consent = rt.block_on(client->send(http::Request(http::Method::Get, url)));
    rt.shutdown();
    // Leaving early keeps page unset, which the test then reports as a failure.
    if (!consent || consent->status != 302) return;
    std::string location(*consent->header("Location"));
    std::string target = location.substr(location.find("/callback"));
    if (!b.replace_state.empty()) {
      const auto s = target.find("state=");
      // Everything from state= on is replaced: /callback?code=c&state=s becomes
      // /callback?code=c&state=forged.
      target = target.substr(0, s) + "state=" + b.replace_state;
    }
    // Comes after the state change, so a scripted query wins when both are set.
    if (b.callback_query) target = "/callback" + *b.callback_query;
    b.page = testsupport::http_get("127.0.0.1", port, target);
    if (silent >= 0) ::close(silent);
  });
}

// The error text is compared whole, while page_message needs only to occur somewhere in the page's
// body.
struct Case {
  const char* name;
  Browser setup;
  std::string error;  // empty: connected
  std::string page_message;
};

TEST(DriveConnect, ScriptedBrowserSignsInWithPkce) {
  FakeDrive fake;
  setenv(kClientIdVar, kConfig.client_id.c_str(), 1);
  setenv(kClientSecretVar, kConfig.client_secret.c_str(), 1);
  Case cases[] = {
      {"connected", {}, "", "Google Drive is connected — you can close this tab and return to vorna."},
      {"silent connection first", {.silent_first = true}, "", "Google Drive is connected"},
      {"state changed", {.replace_state = "forged"}, "state mismatch on the OAuth redirect (possible CSRF) — aborted",
       "Authorization failed — return to vorna and try again."},
      {"denied", {.callback_query = "?error=access_denied"}, "Google authorization error: access_denied", "Authorization failed."},
      {"no query", {.callback_query = ""}, "no authorization code in the redirect", "Authorization failed — return"},
  };
  for (auto& k : cases) {
    // Cleared for each case, so the request counts below belong to this sign-in alone.
    fake.clear_log();
    Browser& b = k.setup;
    DriveConnectOptions o;
    o.endpoints = fake.endpoints();
    o.redirect_wait = 120s;
    o.read_wait = 1s;
    // The callback must not wait for the browser: the requests its thread makes are answered by
    // the very sign-in that called it.
    o.open_browser = [&](const std::string& url) { browse(fake, b, url); };
    auto r = fake.run(drive_connect(o));
    // Joining first makes stray and page complete and free to read.
    b.worker.join();
    ASSERT_TRUE(b.stray) << k.name;
    // The favicon request gets a 404 and must not end the wait for the redirect, in the failing
    // cases too.
    EXPECT_EQ(b.stray->status, 404) << k.name;
    EXPECT_EQ(b.stray->body, "not found");
    ASSERT_TRUE(b.page) << k.name;
    EXPECT_NE(b.page->body.find(k.page_message), std::string::npos) << k.name << ": " << b.page->body;
    if (k.error.empty()) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().text;
      EXPECT_EQ(r->email, "user@example.com");
      EXPECT_EQ(r->refresh_token.rfind("refresh-", 0), 0u);
      // The refresh token works for a client of its own.
      EXPECT_TRUE(fake.run(drive_about(fake.client(r->refresh_token))));
      // The client just above may post to /token as well, so only bodies that begin with the
      // authorization code grant are counted.
      size_t exchanges = 0;
      for (auto& e : fake.log())
        if (e["path"] == "/token" && e["body"].get<std::string>().find("grant_type=authorization_code") == 0) {
          ++exchanges;
          EXPECT_NE(e["body"].get<std::string>().find("&code_verifier="), std::string::npos);
        }
      EXPECT_EQ(exchanges, 1u);
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text, k.error) << k.name;
      // A refused redirect must stop the sign-in before any code is exchanged.
      EXPECT_EQ(fake.count("POST", "/token"), 0u) << k.name;
    }
  }
  // With the client ID still set and only the secret gone, the sign-in must fail before it opens a
  // browser.
  unsetenv(kClientSecretVar);
  bool opened = false;
  DriveConnectOptions o;
  o.open_browser = [&](const std::string&) { opened = true; };
  auto unconfigured = fake.run(drive_connect(o));
  ASSERT_FALSE(unconfigured);
  EXPECT_NE(unconfigured.error().text.find("not configured"), std::string::npos);
  EXPECT_FALSE(opened);
  unsetenv(kClientIdVar);
}

}  // namespace
}  // namespace vorna::storage::gdrive::test

namespace vorna::storage::gdrive {
namespace {

// An https origin may name any host, plain http only a loopback address. Other schemes, a path or
// a query are refused, and a lone trailing slash is dropped.
TEST(DriveEndpointsFromEnv, AnOriginStandsInOnlyWhereTheTokenMayGo) {
  struct Case {
    const char* origin;  // nullptr: unset
    std::optional<std::string> api;  // nullopt: refused
  };
  const Case cases[] = {
      {nullptr, "https://www.googleapis.com"},
      {"https://drive.test:8443/", "https://drive.test:8443"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://drive.test", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"https://drive.test/api", std::nullopt},
      {"https://drive.test/?x=1", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const Case& c : cases) {
    testsupport::ScopedEnv origin(kEndpointVar, c.origin);
    testsupport::ScopedEnv ca(kCaFileVar, std::string("/tmp/ca.pem"));
    auto ep = drive_endpoints();
    ASSERT_EQ(ep.has_value(), c.api.has_value()) << (c.origin ? c.origin : "unset");
    if (!ep) continue;
    EXPECT_EQ(ep->api, *c.api);
    EXPECT_EQ(ep->token, c.origin ? *c.api + "/token" : "https://oauth2.googleapis.com/token");
    EXPECT_EQ(ep->authorize, c.origin ? *c.api + "/o/oauth2/v2/auth" : "https://accounts.google.com/o/oauth2/v2/auth");
    // The CA file is passed on whether or not an origin is set.
    EXPECT_EQ(ep->ca_file, "/tmp/ca.pem");
  }
}

}  // namespace
}  // namespace vorna::storage::gdrive
