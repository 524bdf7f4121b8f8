// Branding against the test server: the record, the name, the logo and its checks.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorna/cloud/branding.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// Decodes branding records from fixed text, then drives the branding calls through a test server
// and compares the decoded results and the requests in the server's log. The second test is one
// running sequence: a name is set, four bad logos are refused, a logo of the largest accepted size
// is stored, read back and removed. Its later steps depend on what the earlier ones left on the
// server, so their order matters. The sequence number in before limits a look at the log to what
// was sent since.
TEST(BrandingRecord, Decoding) {
  auto empty = parse_branding("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->allowed);
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->has_logo);
  EXPECT_FALSE(empty->logo_mime);
  EXPECT_FALSE(empty->updated_at);
  // null is refused for the name but accepted for logoMime below. A repeated key is an error too;
  // the last value doesn't win.
  EXPECT_FALSE(parse_branding(R"({"name":null})"));
  EXPECT_FALSE(parse_branding(R"({"allowed":true,"allowed":false})"));
  auto full = parse_branding(R"({"allowed":true,"name":"N","hasLogo":true,"logoMime":null,"logoBytes":5,"updatedAt":-1,"x":[]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->logo_bytes, 5u);
  EXPECT_EQ(full->updated_at, -1);
}

TEST(BrandingOps, NameLogoAndChecks) {
  test::NubraServer server;
  auto client = server.client();
  uint64_t before = server.last_seq();
  auto named = server.run(set_brand_name(client, "Acme \"A\""));
  ASSERT_TRUE(named) << cloud_error_text(named.error());
  EXPECT_EQ(named->name, "Acme \"A\"");
  auto log = server.log_since(before);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "PUT");
  EXPECT_EQ(log[0]["url"], "/storage/branding");
  EXPECT_EQ(log[0]["body"], R"({"name":"Acme \"A\""})");

  // Checks before anything is sent.
  struct Check {
    std::string type;
    // 600000 bytes of image/gif report the type, so the type is checked before the size. The limit
    // is 512 * 1024 = 524288 bytes; one more still prints as 512.0 KB, hence the same number twice
    // in the text.
    size_t size;
    std::string error;
  } checks[] = {{"image/PNG", 10, "unsupported image type \"image/PNG\" (use PNG, JPEG or WebP)"},
                {"image/jpg", 10, "unsupported image type \"image/jpg\" (use PNG, JPEG or WebP)"},
                {"image/gif", 600000, "unsupported image type \"image/gif\" (use PNG, JPEG or WebP)"},
                {"image/png", 524289, "logo too large (512.0 KB; max 512.0 KB)"}};
  before = server.last_seq();
  for (const auto& c : checks) {
    auto r = server.run(upload_brand_logo(client, std::string(c.size, 'x'), c.type));
    ASSERT_FALSE(r) << c.type;
    EXPECT_EQ(cloud_error_text(r.error()), c.error);
  }
  EXPECT_TRUE(server.log_since(before).empty());

  const std::string logo(524288, '\x89');
  auto up = server.run(upload_brand_logo(client, logo, "  image/png "));
  ASSERT_TRUE(up) << cloud_error_text(up.error());
  EXPECT_TRUE(up->has_logo);
  EXPECT_EQ(up->logo_bytes, 524288u);
  // before still dates from ahead of the refused logos; they sent nothing, so the upload is the
  // one entry.
  auto sent = server.log_since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["content-type"], "image/png");
  EXPECT_EQ(sent[0]["headers"]["x-vorna-size"], "524288");

  auto got = server.run(get_branding(client, std::nullopt));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->logo);
  EXPECT_EQ(*got->logo, logo);
  auto type = server.run(get_brand_logo(client));
  // The outer result tells whether the request worked, the inner optional whether there is a logo.
  // After the deletion the same call succeeds with an empty optional.
  ASSERT_TRUE(type && *type);
  EXPECT_EQ((*type)->content_type, "image/png");

  // With the current stamp held, the logo is not fetched again.
  before = server.last_seq();
  auto again = server.run(get_branding(client, got->branding.updated_at));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->logo);
  EXPECT_EQ(server.log_since(before).size(), 1u);

  // A failing logo request leaves the record standing.
  server.fault(Json{{"path", "/branding/logo"}, {"status", 500}, {"times", 1}});
  auto failed_logo = server.run(get_branding(client, std::nullopt));
  ASSERT_TRUE(failed_logo);
  EXPECT_TRUE(failed_logo->branding.has_logo);
  EXPECT_FALSE(failed_logo->logo);

  auto removed = server.run(delete_brand_logo(client));
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->has_logo);
  auto none = server.run(get_brand_logo(client));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace vorna::cloud
