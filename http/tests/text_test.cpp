/*
 * Checks the text helpers through tables of inputs and exact results, without a server. Encoding
 * and decoding are tested apart and then against each other, and the URL cases lead up to the rule
 * on where a bearer token may be sent.
 */
#include "vorna/http/text.hpp"

#include <gtest/gtest.h>

namespace vorna::http {
namespace {

// 599 has no phrase in the table, so the expected text is the bare number.
TEST(HttpText, StatusTexts) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {{200, "200 OK"}, {400, "400 Bad Request"}, {404, "404 Not Found"}, {418, "418 I'm a teapot"},
               {429, "429 Too Many Requests"}, {502, "502 Bad Gateway"}, {503, "503 Service Unavailable"},
               {599, "599"}};
  for (auto c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

// Only letters, digits and "*-._" pass unchanged, so even "~" is escaped. The two bytes of
// "\xC3\xA9" are escaped one by one.
TEST(HttpText, FormEncodingFollowsTheUrlStandard) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abcXYZ019*-._", "abcXYZ019*-._"},
      {"a b", "a+b"},
      {"a&b=c+d", "a%26b%3Dc%2Bd"},
      {"~/?#%", "%7E%2F%3F%23%25"},
      {"\xC3\xA9", "%C3%A9"},
      {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
  };
  for (auto c : cases) EXPECT_EQ(form_encode_component(c.in), c.out) << c.in;
  EXPECT_EQ(form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}, {"client_id", "x"}}),
            "grant_type=refresh_token&refresh_token=a+b%26c&client_id=x");
  // What is encoded decodes back to itself.
  std::string all;
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The value contains the separators, a plus sign and a percent sign, so a missed escape would
  // split the pair or change the text.
  FormPairs back = form_decode(form_encode({{"k", "\xC3\xA9 & = + %"}}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].second, "\xC3\xA9 & = + %");
}

TEST(HttpText, FormDecodingTable) {
  struct Case {
    const char* in;
    FormPairs out;
  };
  // Covers the edges: empty pieces vanish, a bare name gets an empty value, broken escapes stay as
  // written, and repeated names keep their order. The byte 0xFF is not valid UTF-8 and turns into
  // the replacement character, EF BF BD.
  std::vector<Case> cases = {
      {"", {}},
      {"code=abc&state=x%2By", {{"code", "abc"}, {"state", "x+y"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"x==y", {{"x", "=y"}}},
      {"u=%FF", {{"u", "\xEF\xBF\xBD"}}},
      {"error=access_denied&error=other", {{"error", "access_denied"}, {"error", "other"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.in), c.out) << c.in;
}

TEST(HttpText, UrlsAndTheirQueries) {
  auto p = parse_url("https://Example.org:8443/realms/vorna/auth?x=1");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->scheme, "https");
  // The host is lower-cased, while the path below is compared as given.
  EXPECT_EQ(p->host, "example.org");
  EXPECT_EQ(p->port.value_or(""), "8443");
  EXPECT_EQ(p->path, "/realms/vorna/auth");
  EXPECT_EQ(p->query.value_or(""), "x=1");
  auto v6 = parse_url("http://[::1]:80/");
  ASSERT_TRUE(v6);
  // The brackets belong to the URL syntax and are not part of the host.
  EXPECT_EQ(v6->host, "::1");
  EXPECT_FALSE(parse_url("not a url"));
  EXPECT_FALSE(parse_url(""));

  // value_or("") turns a failed call into a plain mismatch, so no separate check for success is
  // needed.
  EXPECT_EQ(append_query("http://h/auth", "a=1&b=2").value_or(""), "http://h/auth?a=1&b=2");
  EXPECT_EQ(append_query("http://h/auth?kc=1", "a=1").value_or(""), "http://h/auth?kc=1&a=1");
  EXPECT_FALSE(append_query("::", "a=1"));
}

// Over plain http the host alone decides, so the table pairs real loopback forms with names and
// addresses that merely contain one. The relative and empty URLs are refused because they do not
// parse.
TEST(HttpText, BearerTokenGoesOverHttpsOrToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://nubra.example/storage", true},
      {"HTTPS://Nubra.Example:8443/storage", true},
      {"https://203.0.113.7/tag", true},
      {"http://127.0.0.1:8080/storage", true},
      {"http://127.9.9.9/tag", true},
      {"http://localhost:9000/storage", true},
      {"http://[::1]:8080/storage", true},
      {"http://[0:0:0:0:0:0:0:1]/storage", true},
      {"http://nubra.example/storage", false},
      {"http://10.0.0.1/storage", false},
      {"http://[::ffff:127.0.0.1]/storage", false},  // mapped is not loopback
      {"http://127.0.0.1.evil.example/storage", false},
      {"http://localhost.evil.example/storage", false},
      {"http://127.0.0.1@evil.example/storage", false},  // the host, not the user name, counts
      {"ftp://127.0.0.1/storage", false},
      {"/storage", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = check_bearer_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      // Both kinds of refusal, a URL that does not parse and a host that is not allowed, must give
      // the same error kind and begin with the same words.
      EXPECT_EQ(r.error().kind, ErrorKind::PermissionDenied) << c.url;
      EXPECT_TRUE(r.error().text.starts_with("refused to send the access token to " + std::string(c.url) + ": "))
          << r.error().text;
    }
  }
  EXPECT_EQ(check_bearer_url("http://nubra.example/storage").error().text,
            "refused to send the access token to http://nubra.example/storage: plain http carries it only to this "
            "computer (a loopback address); use https");
}


}  // namespace
}  // namespace vorna::http
