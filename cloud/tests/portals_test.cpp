// Request portals against the test server, and the change bodies of portals and share links.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/cloud/portals.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// The bodies are compared as text, so the order of the members counts too. An unset value is left
// out, while a set one is sent even if it is false, 0 or empty. The difference matters in a
// change: {"password":""} carries a new value for the password, {} does not mention it.
TEST(PortalBodies, PresentValuesOnlyInOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {new_portal_body(NewPortal{.name = "Inbox"}), R"({"name":"Inbox"})"},
      {new_portal_body(NewPortal{.name = "N", .dest_path = "d", .message = "m", .require_email = false, .password = "p",
                                 .max_package_bytes = 1, .max_daily_bytes = 2, .notify_emails = "a@b", .expires_secs = 604800}),
       R"({"name":"N","destPath":"d","message":"m","requireEmail":false,"password":"p","maxPackageBytes":1,"maxDailyBytes":2,"notifyEmails":"a@b","expiresSecs":604800})"},
      {portal_changes_body(PortalChanges{}), "{}"},
      {portal_changes_body(PortalChanges{.enabled = false}), R"({"enabled":false})"},
      {portal_changes_body(PortalChanges{.expires_secs = 0}), R"({"expiresSecs":0})"},
      {portal_changes_body(PortalChanges{.password = ""}), R"({"password":""})"},
      {portal_changes_body(PortalChanges{.name = "n", .require_email = true, .enabled = true}), R"({"name":"n","requireEmail":true,"enabled":true})"},
      {share_changes_body(ShareChanges{}), "{}"},
      {share_changes_body(ShareChanges{.password = ""}), R"({"password":""})"},
      {share_changes_body(ShareChanges{.expires_secs = 0, .max_downloads = 0}), R"({"expiresSecs":0,"maxDownloads":0})"},
      {share_changes_body(ShareChanges{.expires_secs = 1, .max_downloads = 2, .password = "p", .name = "n", .message = "m"}),
       R"({"expiresSecs":1,"maxDownloads":2,"password":"p","name":"n","message":"m"})"},
  };
  // Each body was already built when its table row was initialized; only the comparison is left.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A portal needs token, url, name and destPath. Other known members may be absent, and unknown
// ones such as "x" are ignored. The defaults differ: require_email and enabled are true when
// absent, has_password and revoked are false.
TEST(PortalRecords, Decoding) {
  auto p = parse_portals(R"({"portals":[{"token":"t","url":"u","name":"n","destPath":"d","x":{}}]})");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_TRUE((*p)[0].require_email);
  EXPECT_TRUE((*p)[0].enabled);
  EXPECT_FALSE((*p)[0].has_password);
  EXPECT_FALSE((*p)[0].revoked);
  EXPECT_EQ((*p)[0].message, "");
  EXPECT_EQ((*p)[0].bytes, 0u);
  EXPECT_FALSE((*p)[0].expires_at);
  // Absent and null are not the same: "message" and "enabled" may be left out, but null in either
  // is an error. One bad portal makes the whole list fail.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {{R"({"portals":[{"url":"u","name":"n","destPath":"d"}]})", "missing field `token`"},
             {R"({"portals":[{"token":"t","url":"u","name":"n","destPath":"d","message":null}]})", "at line 1"},
             {R"({"portals":[{"token":"t","url":"u","name":"n","destPath":"d","enabled":null}]})", "at line 1"},
             {R"({"other":[]})", "missing field `portals`"}};
  for (const auto& b : bad) {
    auto r = parse_portals(b.body);
    ASSERT_FALSE(r) << b.body;
    // Looks for a part of the text only, so the wording around it can change without breaking the
    // test.
    EXPECT_NE(r.error().text.find(b.error), std::string::npos) << r.error().text;
  }
  // When a member is repeated the last value counts, so the token is "b". The url is required here
  // too.
  auto c = parse_created(R"({"token":"a","url":"u","token":"b"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->token, "b");
  EXPECT_FALSE(parse_created(R"({"token":"a"})"));
}

// Sends six requests in a fixed order: create, duplicate, two changes, delete, list. The checks on
// the log go by index, so an added or moved call shifts them.
TEST(PortalOps, AgainstTheServer) {
  test::NubraServer server;
  auto client = server.client();
  uint64_t before = server.last_seq();
  auto made = server.run(create_portal(client, NewPortal{.name = "Inbox", .require_email = true}));
  ASSERT_TRUE(made) << cloud_error_text(made.error());
  auto copy = server.run(duplicate_portal(client, made->token));
  ASSERT_TRUE(copy) << cloud_error_text(copy.error());
  EXPECT_NE(copy->token, made->token);
  PortalChanges ch;
  ch.name = "Renamed";
  // A limit of 0 is a value to send and must appear in the request body, just as in the table of
  // bodies.
  ch.max_daily_bytes = 0;
  ch.enabled = true;
  ASSERT_TRUE(server.run(update_portal(client, copy->token, ch)));
  ASSERT_TRUE(server.run(set_portal_enabled(client, copy->token, false)));
  ASSERT_TRUE(server.run(delete_portal(client, made->token)));
  auto list = server.run(list_portals(client));
  ASSERT_TRUE(list);
  // Still two after the delete: the deleted portal stays in the list, marked as revoked, and the
  // duplicate follows it.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].revoked);
  EXPECT_EQ((*list)[1].name, "Renamed");
  // The first change enabled the portal and the second disabled it, so this also shows that the
  // later one took effect.
  EXPECT_FALSE((*list)[1].enabled);
  auto log = server.log_since(before);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2]["method"], "PATCH");
  EXPECT_EQ(log[2]["url"], "/storage/portals/" + copy->token);
  EXPECT_EQ(log[2]["body"], R"({"name":"Renamed","maxDailyBytes":0,"enabled":true})");
  EXPECT_EQ(log[2]["headers"].value("content-type", ""), "application/json");
  // Switching a portal on or off sends that one member, so the name and the limit set just before
  // stay untouched.
  EXPECT_EQ(log[3]["body"], R"({"enabled":false})");
  // Takes out the two changes checked above, at indexes 2 and 3. Create and duplicate keep their
  // places, and the delete moves from index 4 to 2.
  log.erase(log.begin() + 2, log.begin() + 4);
  EXPECT_EQ(log[0]["body"], R"({"name":"Inbox","requireEmail":true})");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["url"], "/storage/portals/" + made->token + "/duplicate");
  // The duplicate request has neither a body nor a content type; what to copy is told by the token
  // in the path.
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_FALSE(log[1]["headers"].contains("content-type"));
  EXPECT_EQ(log[2]["method"], "DELETE");

  // Tokens are escaped in the path; a 204 without a body is a bad response.
  before = server.last_seq();
  // Replaces one DELETE answer, so the made-up token below need not exist on the server.
  server.fault(Json{{"method", "DELETE"}, {"path", "*"}, {"status", 204}, {"raw", ""}, {"times", 1}});
  auto d = server.run(delete_portal(client, "a b%/c"));
  ASSERT_FALSE(d);
  // The status alone does not count as success: the reply to a delete must have a body that can be
  // read.
  EXPECT_TRUE(cloud_error_text(d.error()).starts_with("bad response: "));
  // The blank becomes %20 and the percent sign %25, while the slash stays as it is. An unescaped
  // percent sign would be read as the start of an escape.
  EXPECT_EQ(server.log_since(before)[0]["url"], "/storage/portals/a%20b%25/c");
}

}  // namespace
}  // namespace vorna::cloud
