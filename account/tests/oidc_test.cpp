/*
 * Checks OIDC discovery and the token request against a local test provider, and the two JSON
 * readers on literal text. A test posts a fault to the provider, makes the request and compares
 * the error text. A fault without "times" stays until it is replaced, while one with "times" 1
 * answers a single request, after which the provider replies for itself. The provider's log shows
 * what was really sent.
 */
#include "vorna/account/oidc.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vorna::account {
namespace {

using namespace test;

class OidcExchange : public ::testing::Test {
 protected:
  ServiceServer server;
  rt::Runtime rt{2, 2};
  http::Client client = *auth_http_client();

  // Runs the asynchronous call on the fixture's runtime and waits for its result.
  Result<Discovery> discover(const std::string& issuer) { return run(rt, oidc_discover(client, issuer)); }
  // The endpoint path is written out here, so the token tests do not depend on discovery.
  Result<TokenResponse> post(http::FormPairs form) {
    return run(rt, token_request(client, server.issuer() + "/protocol/openid-connect/token", std::move(form)));
  }
  // Opens a new session at the provider on every call, so no case depends on a refresh token that
  // an earlier one has spent.
  http::FormPairs refresh_form() {
    auto s = server.session({{"sub", "alice"}});
    return {{"grant_type", "refresh_token"}, {"refresh_token", s["refresh_token"]}, {"client_id", "vorna-native"}};
  }
};

TEST_F(OidcExchange, DiscoveryReadsTheEndpointsAndReportsEachFailure) {
  auto d = discover(server.issuer());
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->authorization_endpoint, server.issuer() + "/protocol/openid-connect/auth");
  EXPECT_EQ(d->token_endpoint, server.issuer() + "/protocol/openid-connect/token");
  EXPECT_EQ(d->device_authorization_endpoint, server.issuer() + "/protocol/openid-connect/auth/device");

  const std::string url = server.issuer() + "/.well-known/openid-configuration";
  struct Case {
    Json fault;
    std::string want;  // the whole text, or a prefix ending in ": "
  };
  // The 404 carries a body with both endpoints, which shows that the status is judged before the
  // body is parsed. The three parse cases cover text that is not JSON, an absent token_endpoint
  // and one of the wrong type.
  std::vector<Case> cases = {
      {{{"status", 404}, {"body", R"({"authorization_endpoint":"x","token_endpoint":"y"})"}},
       "OIDC discovery (" + url + "): HTTP 404 Not Found"},
      {{{"status", 503}}, "OIDC discovery (" + url + "): HTTP 503 Service Unavailable"},
      {{{"status", 200}, {"body", "<html>"}}, "OIDC discovery parse: "},
      {{{"status", 200}, {"body", R"({"authorization_endpoint":"x"})"}}, "OIDC discovery parse: "},
      {{{"status", 200}, {"body", R"({"authorization_endpoint":"x","token_endpoint":7})"}}, "OIDC discovery parse: "},
  };
  for (const auto& c : cases) {
    // Replaces the fault of the previous round. The last one is left in place, since the request
    // after the loop goes to another address.
    server.oidc({{"faults", {{"discovery", c.fault}}}});
    auto r = discover(server.issuer());
    ASSERT_FALSE(r) << c.fault.dump();
    // A parser's message is not fixed, so those cases compare only the part up to the colon.
    if (c.want.ends_with(": "))
      EXPECT_EQ(r.error().text.rfind(c.want, 0), 0u) << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.want);
  }
  // Nothing listens there: the client's own text inside the fixed frame.
  auto gone = discover("http://127.0.0.1:1/realms/vorna");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text.rfind("OIDC discovery (http://127.0.0.1:1/realms/vorna/.well-known/openid-configuration): ", 0), 0u)
      << gone.error().text;
}

TEST(OidcRecords, DiscoveryAndTokenReplyShapes) {
  // Members the reader does not use are ignored whatever their type, and a null optional endpoint
  // counts as absent.
  auto many = read_discovery_json(
      R"({"issuer":"i","authorization_endpoint":"a","token_endpoint":"t","jwks_uri":"j","scopes_supported":["openid"],)"
      R"("claims":{"x":[1,2]},"device_authorization_endpoint":null})");
  ASSERT_TRUE(many) << many.error().text;
  EXPECT_FALSE(many->device_authorization_endpoint);
  EXPECT_TRUE(read_discovery_json(R"({"authorization_endpoint":"a","token_endpoint":"t"})"));
  // Optional does not mean unchecked: when the member is there and not null, it must be a string.
  EXPECT_FALSE(read_discovery_json(R"({"authorization_endpoint":"a","token_endpoint":"t","device_authorization_endpoint":1})"));

  auto only = read_token_response_json(R"({"access_token":"at","token_type":"Bearer","scope":"x"})");
  ASSERT_TRUE(only);
  // The "or" is false only if all three are absent, so one check covers them.
  EXPECT_FALSE(only->expires_in || only->refresh_token || only->id_token);
  EXPECT_FALSE(read_token_response_json(R"({"token_type":"Bearer"})"));
  // The lifetime must be a whole number that is not negative, so 1.5 and -1 refuse the entire
  // reply.
  EXPECT_FALSE(read_token_response_json(R"({"access_token":"a","expires_in":1.5})"));
  EXPECT_FALSE(read_token_response_json(R"({"access_token":"a","expires_in":-1})"));
  // The largest 64-bit unsigned value must survive exactly; read by way of a double it would round
  // up to 2^64.
  EXPECT_EQ(read_token_response_json(R"({"access_token":"a","expires_in":18446744073709551615})")->expires_in,
            18446744073709551615ull);
}

TEST_F(OidcExchange, TokenEndpointRepliesAndTheirTexts) {
  struct Case {
    const char* name;
    Json fault;  // one answer of the provider
    std::string want;
  };
  // The OAuth error code is used when the body has one, with the description added only if it is
  // not empty. Otherwise the text falls back to the HTTP status alone, whether the body is HTML or
  // JSON.
  std::vector<Case> cases = {
      {"400 with description", {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"Token is not active"})"}},
       "token endpoint: invalid_grant: Token is not active (HTTP 400 Bad Request)"},
      {"400 empty description", {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":""})"}},
       "token endpoint: invalid_grant (HTTP 400 Bad Request)"},
      {"400 without description", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}},
       "token endpoint: invalid_grant (HTTP 400 Bad Request)"},
      {"502 HTML", {{"status", 502}, {"body", "<html><h1>Bad Gateway</h1></html>"}, {"contentType", "text/html"}},
       "token endpoint: HTTP 502 Bad Gateway"},
      {"401 without error member", {{"status", 401}, {"body", R"({"message":"no"})"}}, "token endpoint: HTTP 401 Unauthorized"},
      {"200 without access token", {{"status", 200}, {"body", R"({"token_type":"Bearer"})"}}, "token parse: "},
  };
  for (const auto& c : cases) {
    Json f = c.fault;
    // One answer only, so the fault is spent by the post below and does not reach the next case.
    f["times"] = 1;
    server.oidc({{"faults", {{"token", f}}}});
    auto r = post(refresh_form());
    ASSERT_FALSE(r) << c.name;
    if (c.want.ends_with(": "))
      EXPECT_EQ(r.error().text.rfind(c.want, 0), 0u) << c.name << ": " << r.error().text;
    else
      EXPECT_EQ(r.error().text, c.want) << c.name;
  }
  server.oidc({{"faults", {{"token", {{"status", 200}, {"body", R"({"access_token":"only"})"}, {"times", 1}}}}}});
  auto only = post(refresh_form());
  ASSERT_TRUE(only) << only.error().text;
  EXPECT_EQ(only->access_token, "only");
  EXPECT_FALSE(only->expires_in || only->refresh_token || only->id_token);

  // The single fault above is used up, so this reply is the provider's own, with all optional
  // members filled.
  auto real = post(refresh_form());
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_EQ(real->expires_in, 300u);
  EXPECT_TRUE(real->refresh_token && real->id_token);
}

TEST_F(OidcExchange, FormValuesArriveExactlyAndNothingElseIsSent) {
  // Taken before the request, so the log query below returns this test's entries only.
  const uint64_t since = server.last_seq();
  // Holds the characters a form encoder must treat with care: space, the separators & and =, the
  // plus sign, the percent sign, a two-byte UTF-8 letter, and / ~ *.
  const std::string tricky = "a b&c=d+e%f\xC3\xA9/~*";
  auto r = post({{"grant_type", "refresh_token"}, {"refresh_token", tricky}, {"client_id", "vorna-native"}});
  ASSERT_FALSE(r);  // no such refresh token
  EXPECT_EQ(r.error().text, "token endpoint: invalid_grant: Invalid refresh token (HTTP 400 Bad Request)");
  auto entries = server.log("since=" + std::to_string(since) + "&kind=oidc&endpoint=token");
  ASSERT_EQ(entries.size(), 1u);
  const Json& e = entries[0];
  EXPECT_EQ(e["form"]["refresh_token"], tricky) << "the provider's own form parser reads the value back";
  // The space becomes "+", so a real plus has to become %2B; "d+e%f" turns into "d%2Be%25f". The
  // tilde is escaped too, while "*" stays.
  EXPECT_EQ(e["body"], "grant_type=refresh_token&refresh_token=a+b%26c%3Dd%2Be%25f%C3%A9%2F%7E*&client_id=vorna-native");
  EXPECT_EQ(e["contentType"], "application/x-www-form-urlencoded");
  std::vector<std::string> names;
  auto raw = e["headers"].get<std::vector<std::string>>();
  // The log gives headers as one flat list of name, value, name, value, so a step of two visits
  // the names.
  for (size_t i = 0; i < raw.size(); i += 2) {
    std::string n = raw[i];
    // Header names ignore case. The cast to unsigned char is needed because tolower is undefined
    // for negative values other than EOF.
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  // Comparing the whole sorted list makes any additional header, such as a user agent, fail the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
}

}  // namespace
}  // namespace vorna::account
