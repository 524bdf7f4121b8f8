/*
 * Runs an AuthContext against a local sign-in provider and checks when it serves an access token
 * from memory, when it refreshes, and what it then stores. A test usually seeds a session in the
 * in-memory store, asks for a token through the runtime, and compares the outcome with the
 * provider's request log, the stored session and what the hooks recorded. Time moves only when a
 * test advances the fake clock, so expiry can be checked to the second. Request counts start from
 * a log position read just before the calls under test.
 */
#include "vorna/account/tokens.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vorna::account {
namespace {

using namespace test;

// One process's sign-in state over a credential store in memory, against the test provider.
class AccessTokens : public ::testing::Test {
 protected:
  ServiceServer server;
  rt::Runtime rt{4, 2};
  FakeClock clock;
  platform::CredentialStoreContext stores{[](const char*) { return std::optional<std::string>(); }};
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<KeychainTokenStore> store;
  std::vector<std::string> written;  // subjects the session hook saw
  int sign_outs = 0;
  // Declared last so that it is destroyed first: its hooks capture the fixture and write to
  // written and sign_outs, which must outlive it.
  std::unique_ptr<AuthContext> auth;

  void SetUp() override {
    stores.choose(memory);
    store = std::make_shared<KeychainTokenStore>(stores);
    fresh_context();
  }
  // Swaps the context but keeps the store, much like a process restart: the cached token is gone
  // and the stored session stays. Tests that loop over cases need this, or a token cached for one
  // case would answer the next.
  void fresh_context() {
    AuthContext::Hooks hooks{[this](std::string_view s) { written.emplace_back(s); }, [this] { ++sign_outs; }};
    auth = std::make_unique<AuthContext>(store, clock.fn(), hooks);
  }
  // A stored session for a user of the provider; the refresh token it holds.
  std::string seed_session(Json user = {{"sub", "alice"}, {"preferred_username", "alice"}}) {
    Json s = server.session(user);
    // The subject and name stored here differ from the provider's, so a refresh that left them
    // alone would show up in stored().
    Stored st{s["refresh_token"], "old-sub", "old", std::nullopt, std::nullopt, std::nullopt, server.issuer(), "vorna-native"};
    EXPECT_TRUE(store->write(kSessionKey, write_stored_json(st)));
    return s["refresh_token"];
  }
  Stored stored() {
    auto s = read_stored_session(*store);
    // Throws both when the read fails and when the store holds no session, so a caller never
    // compares against an empty value.
    if (!s || !*s) throw std::runtime_error("no stored session");
    return **s;
  }
  Result<std::string> token() { return run(rt, auth->access_token()); }
  // Leaves out discovery requests, so the count stands for refresh attempts that reached the token
  // endpoint.
  size_t token_requests(uint64_t since) { return server.log("since=" + std::to_string(since) + "&kind=oidc&endpoint=token").size(); }
};

TEST_F(AccessTokens, CachedForTheLifetimeAndRefreshedAfterIt) {
  struct Case {
    Json expires_in;  // null: the reply has none
    uint64_t cached_for;
  };
  // A lifetime above 30 seconds is cut by 30: 3600 gives 3570 and 31 gives 1. From 30 down it
  // counts in full, because the cut would leave nothing: 30 stays 30 and 12 stays 12. A reply
  // without a lifetime gives 270, the same as a stated 300 would.
  for (auto c : {Case{3600, 3570}, Case{nullptr, 270}, Case{60, 30}, Case{31, 1}, Case{30, 30}, Case{12, 12}}) {
    server.oidc({{"expiresIn", c.expires_in}});
    seed_session();
    fresh_context();
    const uint64_t since = server.last_seq();
    auto first = token();
    ASSERT_TRUE(first) << c.expires_in << ": " << first.error().text;
    EXPECT_EQ(token_requests(since), 1u) << c.expires_in;
    EXPECT_EQ(auth->cache_entry()->expires_at, clock.now->load() + c.cached_for) << c.expires_in;

    // Goes to the last second in which the token is still valid. For the 31 second case that is no
    // move at all, since 1 - 1 is 0.
    clock.advance(c.cached_for - 1);
    EXPECT_EQ(token().value_or(""), *first) << c.expires_in;
    EXPECT_EQ(auth->cached_access_token().value_or(""), *first);
    EXPECT_EQ(token_requests(since), 1u) << "a valid cached token needs no request";

    // The clock now equals expires_at, which already counts as expired: a cached token is valid
    // strictly before that time.
    clock.advance(1);
    EXPECT_FALSE(auth->cached_access_token());
    auto second = token();
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_NE(*second, *first);
    EXPECT_EQ(token_requests(since), 2u) << c.expires_in;
  }
  // A token that expires at once is still handed to the caller that refreshed.
  server.oidc({{"expiresIn", 0}});
  // With a lifetime of 0 the cached entry is never valid, so two calls make two requests although
  // the clock stands still.
  seed_session();
  fresh_context();
  const uint64_t since = server.last_seq();
  EXPECT_TRUE(token());
  EXPECT_TRUE(token());
  EXPECT_EQ(token_requests(since), 2u);
}

TEST_F(AccessTokens, SessionUpdateKeepsTheRotatedTokenAndTheAccountsClaims) {
  struct Case {
    const char* name;
    Json provider;
    Json user;
    // Whether the stored refresh token must differ from the seeded one. When it must not, the
    // update has to carry the old token over, or the session could not be refreshed again.
    bool rotated;
    SignedInAccount want;
  };
  // Without a username the name falls back to the email, then to the subject: s2 is named b@x. In
  // the split case the name is s3 even though the email is filled in. When no claims can be read,
  // the subject becomes empty and the name "(unknown)"; the seeded "old-sub" and "old" do not
  // survive.
  std::vector<Case> cases = {
      {"rotation, claims in the access token", {{"rotateRefresh", true}, {"claimsIn", "access"}},
       {{"sub", "s1"}, {"preferred_username", "ann"}, {"email", "a@x"}, {"picture", "p"}, {"plan", "pro"}}, true,
       {"s1", "ann", "a@x", "p", "pro"}},
      {"no rotation", {{"rotateRefresh", false}}, {{"sub", "s2"}, {"email", "b@x"}}, false, {"s2", "b@x", "b@x", {}, {}}},
      {"claims split between the tokens", {{"claimsIn", "split"}}, {{"sub", "s3"}, {"email", "c@x"}, {"plan", {"team"}}}, true,
       {"s3", "s3", "c@x", {}, "team"}},
      {"claims in the ID token only", {{"claimsIn", "id"}, {"accessToken", "opaque"}},
       {{"sub", "s4"}, {"preferred_username", "dee"}}, true, {"s4", "dee", {}, {}, {}}},
      {"no readable claims", {{"accessToken", "opaque"}, {"idToken", false}}, {{"sub", "s5"}}, true, {"", "(unknown)", {}, {}, {}}},
      {"padded payload", {{"accessToken", "padded"}, {"idToken", false}}, {{"sub", "s6"}}, true, {"", "(unknown)", {}, {}, {}}},
  };
  for (const auto& c : cases) {
    // Settings are sent as patches, so without the reset one case's choice, such as opaque access
    // tokens, could leak into the next.
    server.control("oidc/reset", Json::object());
    server.oidc(c.provider);
    const std::string old_refresh = seed_session(c.user);
    fresh_context();
    written.clear();
    ASSERT_TRUE(token()) << c.name;
    Stored s = stored();
    EXPECT_EQ(s.account(), c.want) << c.name;
    EXPECT_EQ(s.issuer, server.issuer());
    EXPECT_EQ(s.client_id, "vorna-native");
    EXPECT_EQ(s.refresh_token != old_refresh, c.rotated) << c.name;
    // Comparing the whole list also proves that the hook ran exactly once, even when the subject
    // is empty.
    EXPECT_EQ(written, std::vector<std::string>{c.want.subject}) << c.name;
  }
}

TEST_F(AccessTokens, RefreshFailuresLeaveTheSessionAndTheNextCallTriesAgain) {
  const std::string url = server.issuer() + "/.well-known/openid-configuration";
  struct Case {
    const char* name;
    Json faults;
    std::string want;
  };
  // The message is built from what the reply offers: error code and description, the code alone,
  // or just the HTTP status when the body is not JSON. A discovery failure is reported without
  // "session expired", because the refresh token was never put to the test.
  std::vector<Case> cases = {
      {"invalid_grant with description",
       {{"token", {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"Token is not active"})"}}}},
       "session expired (token endpoint: invalid_grant: Token is not active (HTTP 400 Bad Request)) — run `vorna login`"},
      {"invalid_grant alone", {{"token", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}},
       "session expired (token endpoint: invalid_grant (HTTP 400 Bad Request)) — run `vorna login`"},
      {"502 HTML", {{"token", {{"status", 502}, {"body", "<html>bad gateway</html>"}, {"contentType", "text/html"}}}},
       "session expired (token endpoint: HTTP 502 Bad Gateway) — run `vorna login`"},
      {"discovery 404", {{"discovery", {{"status", 404}}}}, "OIDC discovery (" + url + "): HTTP 404 Not Found"},
  };
  for (const auto& c : cases) {
    server.control("oidc/reset", Json::object());
    seed_session();
    fresh_context();
    // The whole serialized session is kept, so a change to any stored field would be noticed, not
    // just one to the refresh token.
    const std::string before = write_stored_json(stored());
    server.oidc({{"faults", c.faults}});
    const uint64_t since = server.last_seq();
    auto r = token();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.want) << c.name;
    EXPECT_EQ(write_stored_json(stored()), before) << c.name << ": a failed refresh changes nothing stored";
    EXPECT_FALSE(auth->cached_access_token());

    // The next call, at the same moment, asks the provider again: the same requests once more.
    auto oidc_requests = [&] { return server.log("since=" + std::to_string(since) + "&kind=oidc").size(); };
    const size_t first = oidc_requests();
    ASSERT_GE(first, 1u) << c.name;
    EXPECT_EQ(token().error().text, c.want) << c.name;
    // Compared with double the first count, so the test does not depend on how many requests one
    // attempt takes.
    EXPECT_EQ(oidc_requests(), 2 * first) << c.name << ": a failure is not handed out again from memory";

    // Once the provider answers again, the very next call has a token.
    server.oidc({{"faults", {{"token", nullptr}, {"discovery", nullptr}}}});
    auto again = token();
    EXPECT_TRUE(again) << c.name << ": " << (again ? "" : again.error().text);
  }
}

TEST_F(AccessTokens, EveryCallAfterAFailedRefreshRefreshesAgain) {
  seed_session();
  // The provider refuses the next three refreshes, then recovers; the clock never moves.
  server.oidc({{"faults", {{"token", {{"status", 502}, {"times", 3}}}}}});
  std::vector<size_t> requests;
  std::vector<bool> ok;
  for (int i = 0; i < 5; ++i) {
    // Read anew in each round, so every entry in requests belongs to a single call.
    const uint64_t since = server.last_seq();
    auto r = token();
    ok.push_back(r.has_value());
    requests.push_back(token_requests(since));
  }
  EXPECT_EQ(ok, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(requests, (std::vector<size_t>{1, 1, 1, 1, 0})) << "each call refreshes until one works; then the cache serves";
  // Three refused refreshes and one that worked; the fifth call came from the cache and started
  // none.
  EXPECT_EQ(auth->refreshes_started(), 4u);
}

TEST_F(AccessTokens, NoSessionMeansNotSignedInWithoutARequest) {
  const uint64_t since = server.last_seq();
  auto r = token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNotSignedIn);
  EXPECT_NE(r.error().text.find("not signed in"), std::string::npos);
  // The query names no endpoint, so a discovery request would fail this check too.
  EXPECT_TRUE(server.log("since=" + std::to_string(since) + "&kind=oidc").empty());
  // Not a failure that backs off: a session stored meanwhile is used at once.
  seed_session();
  EXPECT_TRUE(token());
}

TEST_F(AccessTokens, AFailedSessionUpdateCachesAndStoresNothing) {
  TokenResponse code_exchange{fake_jwt({{"sub", "s"}}), 3600, std::nullopt, std::nullopt};
  // Called directly, as after a code exchange: the reply has no refresh token and there is no
  // previous one to fall back on, so no lasting session can be built.
  auto r = auth->refresh_session(code_exchange, server.issuer(), "vorna-native", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNoRefreshToken);
  EXPECT_FALSE(auth->cached_access_token()) << "a failed sign-in leaves no usable token";
  EXPECT_FALSE(read_stored_session(*store).value());
  EXPECT_TRUE(written.empty());

  // With a previous refresh token (a refresh) the same reply is stored with that token.
  auto ok = auth->refresh_session(code_exchange, server.issuer(), "vorna-native", std::string("rt-prev"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(stored().refresh_token, "rt-prev");
  EXPECT_EQ(auth->cached_access_token(), code_exchange.access_token);
}

TEST_F(AccessTokens, ConcurrentMissesShareOneRefreshUnderRotation) {
  // A lifetime of 120 is cached for 90 seconds, which is why each round ends by advancing 90: the
  // next round then starts with an expired token. With rotation and reuse detection on, separate
  // refreshes by the twelve callers would present the same refresh token more than once.
  server.oidc({{"rotateRefresh", true}, {"reuseDetection", true}, {"expiresIn", 120}});
  seed_session();
  for (int round = 0; round < 3; ++round) {
    const uint64_t since = server.last_seq();
    std::vector<rt::JoinHandle<Result<std::string>>> calls;
    for (int i = 0; i < 12; ++i) calls.push_back(rt.spawn(auth->access_token()));
    std::set<std::string> tokens;
    for (auto& h : calls) {
      auto r = run(rt, h.join());
      // Two layers are checked: the outer one is the outcome of the join, the inner one the token
      // result itself.
      ASSERT_TRUE(r && *r) << "round " << round << ": " << (r && !*r ? r->error().text : "");
      tokens.insert(**r);
    }
    EXPECT_EQ(tokens.size(), 1u);
    EXPECT_EQ(token_requests(since), 1u) << "round " << round;
    clock.advance(90);
  }
  // Three rounds of twelve calls give 36 calls but three refreshes.
  EXPECT_EQ(auth->refreshes_started(), 3u);
}

TEST_F(AccessTokens, SignOutClearsEverythingAndAlwaysClearsMemory) {
  seed_session();
  ASSERT_TRUE(token());
  ASSERT_TRUE(auth->sign_out());
  EXPECT_EQ(sign_outs, 1);
  EXPECT_FALSE(auth->cached_access_token());
  EXPECT_FALSE(read_stored_session(*store).value());
  EXPECT_EQ(token().error().text, kNotSignedIn);
  EXPECT_TRUE(auth->sign_out()) << "without a session too";

  // A store that cannot delete: its text, with memory cleared all the same.
  class NoDelete final : public platform::CredentialStore {
   public:
    explicit NoDelete(std::shared_ptr<platform::CredentialStore> s) : s_(std::move(s)) {}
    Result<std::optional<std::string>> get(std::string_view a, std::string_view b) override { return s_->get(a, b); }
    Result<void> set(std::string_view a, std::string_view b, std::string_view c) override { return s_->set(a, b, c); }
    Result<bool> remove(std::string_view, std::string_view) override { return fail("locked by policy"); }

   private:
    std::shared_ptr<platform::CredentialStore> s_;
  };
  // The context and token store stay as they are; only the backing store changes. Reads and writes
  // still reach the same memory, while a delete fails before getting there.
  stores.choose(std::make_shared<NoDelete>(memory));
  seed_session();
  ASSERT_TRUE(token());
  auto r = auth->sign_out();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "keychain delete: locked by policy");
  EXPECT_FALSE(auth->cached_access_token());
  // The hook ran for each of the three sign-outs: with a session, without one, and with the failed
  // delete.
  EXPECT_EQ(sign_outs, 3);
}

}  // namespace
}  // namespace vorna::account
