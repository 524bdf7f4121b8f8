// Access tokens and the Drive request sender against the fake Google server.
#include <gtest/gtest.h>

#include "gdrive_fixture.hpp"

namespace vorna::storage::gdrive::test {
namespace {

// Both tasks are spawned before either is joined, so the two calls overlap. Awaiting the first
// before spawning the second would let it fill the token cache and prove nothing about concurrent
// callers.
rt::Task<std::pair<Result<std::string>, Result<std::string>>> two_abouts(DriveClient c) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto a = rt::spawn(ex, drive_about(c));
  auto b = rt::spawn(ex, drive_about(c));
  auto ra = co_await a.join();
  auto rb = co_await b.join();
  co_return std::pair{std::move(*ra), std::move(*rb)};
}

TEST(DriveTokensLive, OneRefreshForConcurrentCallersForcedRefreshAndLifetime) {
  FakeDrive fake;
  fake.config({{"expiresIn", 100}});
  DriveClient c = fake.client();
  // The token is fetched between these two clock readings, so its end must lie between each of
  // them plus 60 seconds.
  const auto before = rt::Clock::now();
  auto [a, b] = fake.run(two_abouts(c));
  const auto after = rt::Clock::now();
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(*a, "user@example.com");
  // Two callers that each refreshed on their own would make this 2.
  EXPECT_EQ(fake.count("POST", "/token"), 1u);
  const auto first = *c.shared->tokens.token;
  // expires_in 100 is used for 60 seconds.
  EXPECT_GE(c.shared->tokens.valid_until, before + 60s);
  EXPECT_LE(c.shared->tokens.valid_until, after + 60s);

  // Without force a token that is still valid comes from the cache; with force a new one is
  // fetched regardless and replaces it, as the copy below shows.
  auto again = fake.run(refresh_drive_token(c, false));
  EXPECT_EQ(again, first);
  EXPECT_EQ(fake.count("POST", "/token"), 1u);
  auto forced = fake.run(refresh_drive_token(c, true));
  ASSERT_TRUE(forced);
  EXPECT_NE(*forced, first);
  EXPECT_EQ(fake.count("POST", "/token"), 2u);
  // A copy shares the cache.
  DriveClient copy = c;
  EXPECT_EQ(fake.run(refresh_drive_token(copy, false)), forced);
  EXPECT_EQ(fake.count("POST", "/token"), 2u);
  // The form of the refresh, in order.
  for (auto& e : fake.log())
    if (e["path"] == "/token")
      EXPECT_EQ(e["body"], "grant_type=refresh_token&refresh_token=refresh-1&client_id=test-client&client_secret=test-secret");
}

TEST(DriveTokensLive, RefreshFailuresNameTheStatusAndNeverQuoteATokens) {
  FakeDrive fake;
  DriveClient c = fake.client();
  // Fills the cache first, so that each failure below can be checked to leave this token in place.
  auto first = fake.run(refresh_drive_token(c, false));
  ASSERT_TRUE(first);
  // Only the start of each message is compared. In the third case the prefix stops before the
  // access_token field, whose value must not be quoted. The 200 reply lacks an access token and so
  // fails in parsing, and the redirect is reported rather than followed.
  struct Case {
    Json fault;
    std::string prefix;
  } cases[] = {
      {{{"path", "/token"}, {"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"revoked"})"}},
       R"(Google token refresh: HTTP 400 Bad Request {"error":"invalid_grant","error_description":"revoked"})"},
      {{{"path", "/token"}, {"status", 200}, {"body", R"({"token_type":"Bearer","refresh_token":"SECRET-R"})"}},
       "Google token refresh parse: "},
      {{{"path", "/token"}, {"status", 400}, {"body", R"({"error":"x","access_token":"SECRET-A"})"}},
       R"(Google token refresh: HTTP 400 Bad Request {"error":"x",)"},
      {{{"path", "/token"}, {"status", 302}, {"headers", {{"location", "https://elsewhere.invalid/"}}}},
       "Google token refresh: HTTP 302 Found "},
  };
  for (auto& k : cases) {
    fake.fault(k.fault);
    auto r = fake.run(refresh_drive_token(c, true));
    ASSERT_FALSE(r) << k.prefix;
    EXPECT_EQ(r.error().text.rfind(k.prefix, 0), 0u) << r.error().text;
    EXPECT_TRUE(r.error().text.ends_with("\nIf the grant was revoked, edit the integration and sign in again."));
    EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << r.error().text;
    EXPECT_EQ(c.shared->tokens.token, *first) << "a failed refresh leaves the cache";
  }
  auto missing = fake.run(refresh_drive_token(c, true));  // no fault left: works again
  ASSERT_TRUE(missing);
  fake.config({{"revoke", true}});
  // A new client has an empty cache and must refresh, whereas c still holds a valid token and
  // would not meet the revoked grant.
  auto revoked = fake.run(drive_about(fake.client()));
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().text.find("invalid_grant"), std::string::npos);
  EXPECT_TRUE(revoked.error().text.ends_with(kRevokedAdvice));
}

// token_posts includes the first token fetch of a new client, so 1 means that no refresh was
// forced. min_wait is a lower bound only, since the measured time also covers the requests
// themselves.
struct RetryCase {
  const char* name;
  std::vector<Json> replies;  // queued for the about request, in order
  size_t attempts;
  size_t token_posts;
  std::string error;  // empty: success
  std::chrono::milliseconds min_wait;
};

// A 503, a 429 or a dropped connection is tried again until three requests have gone out, with
// waits of 50 and then 100 ms, 150 in all. A 401 earns one forced refresh and a new request, even
// when it was the third: 503, 503, 401, 200 makes four. It still counts as a request, so 401, 503,
// 503 ends after three. Other 4xx replies end at once. "drop,200" promises no wait, because
// libcurl's own resend may already succeed.
TEST(DriveRequests, RetryMatrix) {
  FakeDrive fake;
  const Json drop = {{"action", "drop"}, {"count", 1}};
  const Json drop_all = {{"action", "drop"}, {"count", 100}};
  auto st = [](int s) { return Json{{"status", s}, {"body", "busy"}}; };
  const RetryCase cases[] = {
      {"503x3", {st(503), st(503), st(503)}, 3, 1, "about.get: HTTP 503 Service Unavailable busy", 150ms},
      {"401,200", {st(401)}, 2, 2, "", 0ms},
      {"401,401", {st(401), st(401)}, 2, 2, "about.get: HTTP 401 Unauthorized busy", 0ms},
      {"503,503,401,200", {st(503), st(503), st(401)}, 4, 2, "", 150ms},
      {"401,503,503", {st(401), st(503), st(503)}, 3, 2, "about.get: HTTP 503 Service Unavailable busy", 50ms},
      {"429,200", {st(429)}, 2, 1, "", 50ms},
      {"404", {st(404)}, 1, 1, "about.get: HTTP 404 Not Found busy", 0ms},
      {"400", {st(400)}, 1, 1, "about.get: HTTP 400 Bad Request busy", 0ms},
      {"drop always", {drop_all}, 3, 1, "about.get: ", 150ms},
      {"drop,200", {drop}, 2, 1, "", 0ms},
  };
  for (const auto& k : cases) {
    // A new client for each case starts without a token, which the expected token_posts rely on.
    DriveClient c = fake.client();
    // The waits in min_wait are worked out from this base, not from the fixture's 10 ms.
    c.timings.retry_base = 50ms;
    // Also drops faults left from the case before, such as the rest of the 100 queued drops.
    fake.clear_log();
    for (auto f : k.replies) {
      // Tied to the about path, so that the token request cannot use up a fault meant for it.
      f["path"] = "/drive/v3/about";
      fake.fault(f);
    }
    const auto t0 = rt::Clock::now();
    auto r = fake.run(drive_about(c));
    const auto waited = rt::Clock::now() - t0;
    const size_t seen = fake.count("GET", "/drive/v3/about");
    if (k.replies[0].contains("action")) {
      // A dead connection may be sent on once more by libcurl itself, below the retries.
      EXPECT_GE(seen, k.attempts) << k.name;
      EXPECT_LE(seen, 2 * k.attempts) << k.name;
    } else {
      EXPECT_EQ(seen, k.attempts) << k.name;
    }
    EXPECT_EQ(fake.count("POST", "/token"), k.token_posts) << k.name;
    EXPECT_GE(waited, k.min_wait) << k.name;
    if (k.error.empty()) {
      EXPECT_TRUE(r) << k.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().text.rfind(k.error, 0), 0u) << k.name << ": " << r.error().text;
      // With no reply received there is no status to report, so the message must not mention HTTP.
      if (k.error == "about.get: ") {
        EXPECT_EQ(r.error().text.find("HTTP"), std::string::npos) << r.error().text;
      }
    }
  }
}

}  // namespace
}  // namespace vorna::storage::gdrive::test
