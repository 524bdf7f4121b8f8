// Drive texts and records that need no server: configuration, sizes, snippets, ranges,
// token lifetimes, query literals and the path cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {
namespace {

using namespace std::chrono_literals;

// A null id or secret means that the variable is unset, which differs from set but empty. want_id
// is compared only when ok is true.
struct EnvCase {
  const char* id;
  const char* secret;
  bool ok;
  const char* want_id;
};

// A value of nothing but white space counts as missing, yet one with other characters is kept
// untrimmed: " abc " stays " abc ". Bytes that are not UTF-8 are refused as well. The environment
// belongs to the whole process, so both variables are removed at the end.
TEST(DriveConfig, MissingBlankAndPresentValues) {
  const EnvCase cases[] = {
      {"abc", "s", true, "abc"},   {" abc ", "s", true, " abc "}, {"   ", "s", false, ""},
      {nullptr, "s", false, ""},   {"abc", nullptr, false, ""},   {"abc", "\t\n", false, ""},
      {"\xff\xfe", "s", false, ""}, {"", "s", false, ""},
  };
  for (const auto& c : cases) {
    c.id ? setenv(kClientIdVar, c.id, 1) : unsetenv(kClientIdVar);
    c.secret ? setenv(kClientSecretVar, c.secret, 1) : unsetenv(kClientSecretVar);
    auto cfg = drive_client_config();
    ASSERT_EQ(cfg.has_value(), c.ok) << (c.id ? c.id : "(unset)");
    if (c.ok) {
      EXPECT_EQ(cfg->client_id, c.want_id);
    } else {
      // rfind(text, 0) == 0 tests for a prefix. Together with the ending below it pins the message
      // except for the address in between.
      EXPECT_EQ(cfg.error().text.rfind("Google Drive is not configured in this build: set VORNA_GDRIVE_CLIENT_ID and "
                                       "VORNA_GDRIVE_CLIENT_SECRET (a Google OAuth \"Desktop app\" client — see ",
                                       0),
                0u);
      EXPECT_TRUE(cfg.error().text.ends_with(") and restart."));
    }
  }
  // Opening an integration: the configuration is reported before the blank secret.
  unsetenv(kClientIdVar);
  auto opened = open_drive_client(Profile{}, "  ");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().text.find("not configured"), std::string::npos);
  setenv(kClientIdVar, "id", 1);
  setenv(kClientSecretVar, "secret", 1);
  opened = open_drive_client(Profile{}, " \n ");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, kNoSignIn);
  // Unlike the client id, the refresh token is trimmed before use.
  opened = open_drive_client(Profile{}, "  tok \n");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->refresh_token, "tok");
  // Opening fetches no access token; the cache stays empty until a request needs one.
  EXPECT_FALSE(opened->shared->tokens.token);
  unsetenv(kClientIdVar);
  unsetenv(kClientSecretVar);
}

// Sizes come as decimal text. One leading plus is allowed, a minus or a second plus is not.
// 18446744073709551615 is the largest 64-bit value; one more gives no size instead of wrapping to
// 0.
TEST(DriveRecords, SizeTexts) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"0", 0},       {"+7", 7},          {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"-7", {}},     {"+", {}},          {"12a", {}},
      {"", {}},       {"18446744073709551616", {}}, {"++1", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(file_meta_size(FileMeta{.size = std::string(text)}), want) << text;
  EXPECT_EQ(file_meta_size(FileMeta{}), std::nullopt);
}

// A null optional field reads as absent and unknown fields are skipped. The size must be a string,
// so the number 1234 is refused, as are a missing id or name, a repeated key, text after the
// object and an empty body.
TEST(DriveRecords, FileMetaReading) {
  auto ok = parse_drive_file_meta(R"({"id":"1","name":"a","size":"1234","mimeType":null,"extra":[1]})");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(file_meta_size(*ok), 1234u);
  EXPECT_FALSE(ok->mime_type);
  const char* bad[] = {R"({"id":"1","name":"a","size":1234})", R"({"name":"a"})", R"({"id":"1"})",
                       R"({"id":"1","name":"a","id":"2"})", R"({"id":"1","name":"a"} x)", ""};
  for (const char* b : bad) EXPECT_FALSE(parse_drive_file_meta(b)) << b;
  EXPECT_TRUE(FileMeta{.mime_type = std::string(kFolderType)}.is_folder());
  EXPECT_FALSE(FileMeta{.mime_type = "application/vnd.google-apps.document"}.is_folder());
}

// The texts are built from the caller's label, the status with its reason phrase, and the body. An
// empty body still leaves the space before it, which the expected strings include.
TEST(DriveRecords, ReplyCheckTexts) {
  http::Response r;
  r.status = 503;
  r.body = "busy";
  EXPECT_EQ(drive_response_meta(r, "files.list").error().text, "files.list: HTTP 503 Service Unavailable busy");
  r.status = 404;
  r.body = "";
  EXPECT_EQ(drive_response_id(r, "files.get").error().text, "files.get: HTTP 404 Not Found ");
  r.status = 599;
  EXPECT_EQ(drive_response_id(r, "x").error().text, "x: HTTP 599 <unknown status code> ");
  // Status 200 passes the status check, so the body, still empty from above, fails in the parser
  // instead. The label stays in front, and the message ends in the space before the empty body.
  r.status = 200;
  auto parse = drive_response_id(r, "files.create (folder)");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().text.rfind("files.create (folder) parse: ", 0), 0u);
  EXPECT_TRUE(parse.error().text.ends_with(" "));
}

// The limit is 600 characters, not bytes: 300 pairs of a one-byte and a two-byte character make
// 900 bytes, where a cut at 600 bytes would keep only 400 characters. In the last case
// "[2Jlinenext" takes 11 characters, which leaves room for 589 of the filler.
TEST(DriveRecords, SnippetsCountCharacters) {
  std::string mixed;
  for (int i = 0; i < 350; ++i) mixed += "a\xC3\xA9";  // 700 characters, 1050 bytes
  std::string want;
  for (int i = 0; i < 300; ++i) want += "a\xC3\xA9";
  EXPECT_EQ(body_snippet(mixed), want);
  const std::string exact(600, 'x');
  EXPECT_EQ(body_snippet(exact), exact);
  EXPECT_EQ(body_snippet(std::string(1000, 'y')), std::string(600, 'y'));
  // Controls, line breaks and direction marks are dropped and do not count.
  EXPECT_EQ(body_snippet("\x1b[2Jline\r\nnext\u202e" + std::string(1000, 'z')), "[2Jlinenext" + std::string(589, 'z'));
}

// The header names the last byte received, counted from 0, so the amount received is one more:
// 1048575 gives 1048576. No header means that nothing has arrived. With a size of 2097152, a last
// byte of 2097151 means the whole file. The largest 64-bit number must be refused before one is
// added, or it would wrap to 0 and look like a fresh start.
TEST(DriveRecords, UploadRangeValues) {
  const uint64_t size = 2u << 20;
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> want;
  } cases[] = {
      {std::nullopt, 0},          {"bytes=0-1048575", 1048576}, {"bytes=0-+7", 8}, {"7", 8},
      {"bytes=0-12x", {}},        {"bytes=0-", {}},             {"bytes=0-+", {}},
      {"bytes=0-++7", {}},        {"++7", {}},
      {"bytes=0-2097151", size},  {"bytes=0-2097152", {}},  // past the file's end
      {"bytes=0-18446744073709551615", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_upload_range(c.value, size);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.value.value_or("(none)");
    if (c.want) EXPECT_EQ(*r, *c.want);
  }
  EXPECT_EQ(parse_upload_range("bytes=0-12x", size).error().text, "unparseable Range header on the status probe: bytes=0-12x");
  // The message gives the computed count, 2097152 + 1, and not just the header's number.
  EXPECT_NE(parse_upload_range("bytes=0-2097152", size).error().text.find("2097153"), std::string::npos);
}

// A token is used for 120 seconds less than its stated life, but for at least 60: 181 gives 61,
// while 180, 100 and 0 all give 60. Without expires_in the life is taken as 3600, hence 3480.
TEST(DriveTokens, LifetimeByExpiresIn) {
  const auto now = rt::Clock::now();
  const std::pair<std::optional<uint64_t>, std::chrono::seconds> cases[] = {
      {std::nullopt, 3480s}, {0, 60s}, {100, 60s}, {180, 60s}, {181, 61s}, {3599, 3479s},
  };
  for (const auto& [e, want] : cases) {
    auto until = token_valid_until(now, e);
    ASSERT_TRUE(until);
    EXPECT_EQ(*until - now, want) << e.value_or(0);
  }
  // Too large to add to the clock: refused, not wrapped into the past.
  for (uint64_t huge : {std::numeric_limits<uint64_t>::max(), uint64_t{1} << 40})
    EXPECT_FALSE(token_valid_until(now, huge)) << huge;
  // Ten years still fits, so the refusal above concerns overflow and is no cap on long lifetimes.
  EXPECT_TRUE(token_valid_until(now, uint64_t{10} * 365 * 86400));

  auto reply = parse_token_reply(R"({"access_token":"a","expires_in":3599,"refresh_token":"r","scope":"x"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->expires_in, 3599u);
  EXPECT_EQ(reply->refresh_token, "r");
  for (const char* bad : {R"({"access_token":"a","expires_in":-1})", R"({"access_token":"a","expires_in":1.5})",
                          R"({"expires_in":1})", R"({"access_token":"a"}{})"})
    EXPECT_FALSE(parse_token_reply(bad)) << bad;
  // A null lifetime reads as absent, while the negative and fractional ones above fail the whole
  // reply.
  EXPECT_FALSE(parse_token_reply(R"({"access_token":"a","expires_in":null})")->expires_in);
}

TEST(DrivePaths, QueryLiteralsTrimAndCacheForget) {
  // Both the quote and the backslash get a backslash in front; an unescaped quote would end the
  // literal early.
  EXPECT_EQ(escape_query_literal(R"(it's a\b)"), R"(it\'s a\\b)");
  EXPECT_EQ(trim_drive_path("//a/b//"), "a/b");
  DrivePathCache c;
  // The last argument of put() marks a folder. get() gives nothing when the cached entry is of the
  // other kind, even though the path is known.
  for (const char* p : {"a", "a/b", "a/b/c", "a/bc"}) c.put(p, std::string("id-") + p, true);
  c.put("f", "id-f", false);
  EXPECT_EQ(c.get("f", EntryKind::Folder), std::nullopt);
  EXPECT_EQ(c.get("f", EntryKind::NotFolder), "id-f");
  EXPECT_EQ(c.get("a", EntryKind::NotFolder), std::nullopt);
  // The empty path forgets nothing, so all five entries remain.
  c.forget("");
  EXPECT_EQ(c.size(), 5u);
  // Forgetting a path takes everything below it too, but only at a "/" boundary: "a/b/c" goes,
  // while "a/bc" and the parent "a" stay.
  c.forget("a/b");
  EXPECT_FALSE(c.get("a/b", EntryKind::Any));
  EXPECT_FALSE(c.get("a/b/c", EntryKind::Any));
  EXPECT_TRUE(c.get("a/bc", EntryKind::Any));
  EXPECT_TRUE(c.get("a", EntryKind::Any));
}

TEST(DriveConnect, AuthorizationAddressCarriesTheParametersInOrder) {
  DriveEndpoints ep;
  auto url = drive_authorization_url(ep, "cid", "http://127.0.0.1:5/callback", "st", "ch");
  // The whole string is compared, so a change in parameter order or in percent-encoding fails
  // here.
  EXPECT_EQ(url,
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0."
            "0.1%3A5%2Fcallback&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file&state=st&code_challenge=ch&"
            "code_challenge_method=S256&access_type=offline&prompt=consent");
}

}  // namespace
}  // namespace vorna::storage::gdrive
