// Error texts, statuses read back out of them, query escaping, and the mapping of refused
// replies, the last against the test server's fault knob.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

TEST(CloudBytesText, Table) {
  struct Case {
    uint64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},         {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},    {1073741824, "1.0 GB"},   {2147483648, "2.0 GB"},
               {1099511627776, "1.0 TB"}, {1024 + 51, "1.0 KB"}, {1024 + 52, "1.1 KB"}, {UINT64_MAX, "16777216.0 TB"}};
  // The pair 1024 + 51 and 1024 + 52 pins the rounding to one decimal: 1075 / 1024 is 1.0498 and
  // gives 1.0, while 1076 / 1024 is 1.0508 and gives 1.1.
  for (const auto& c : cases) EXPECT_EQ(cloud_bytes_text(c.n), c.want) << c.n;
}

// The status is read back from the digits before the colon, with blanks around them and a leading
// plus allowed. 99 and 600 fall outside the accepted range, and 65536 does not fit the uint16_t.
// Errors of the other kinds give none, even when their text starts with "401:".
TEST(CloudErrorStatus, Table) {
  struct Case {
    CloudError e;
    std::optional<uint16_t> want;
  } cases[] = {
      {CloudError::message("404: request failed"), 404},
      {CloudError::message(" 503 : busy"), 503},
      {CloudError::message("+422: mismatch"), 422},
      {CloudError::message("network: connection refused"), std::nullopt},
      {CloudError::message("99: low"), std::nullopt},
      {CloudError::message("600: high"), std::nullopt},
      {CloudError::message("65536: wide"), std::nullopt},
      {CloudError::message("no colon"), std::nullopt},
      {CloudError::message(": empty"), std::nullopt},
      {CloudError::not_signed_in("401: x"), std::nullopt},
      {CloudError::quota(1, 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud_error_status(c.e), c.want) << cloud_error_text(c.e);
}

// The slash stays as it is, so a path remains readable in the query. A blank becomes %20 and a
// plus %2B, which keeps the two apart for servers that read "+" as a blank. Text beyond ASCII is
// escaped byte by byte: the two UTF-8 bytes C3 A4 become %C3%A4.
TEST(EncodeQueryValue, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a/b-c.d_e~f", "a/b-c.d_e~f"}, {"a b", "a%20b"},     {"?", "%3F"},  {"&", "%26"},
               {"%", "%25"},                  {"\xC3\xA4", "%C3%A4"}, {"+=#", "%2B%3D%23"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(encode_query_value(c.in), c.want) << c.in;
}

// A second call must replace the value and not append another header, or the request would carry
// two contradictory sizes.
TEST(InsertSizeHeader, SetOnce) {
  http::Request req(http::Method::Put, "https://x/");
  insert_size_header(req, 5);
  insert_size_header(req, 50331649);
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].name, "x-vorna-size");
  EXPECT_EQ(req.headers[0].value, "50331649");
}

// Each refused reply as the server sends it, and the display text it becomes.
TEST(CloudErrorMapping, RefusedRepliesFromTheServer) {
  test::NubraServer server;
  struct Case {
    int status;
    std::string body;  // sent as it is
    std::string want;
    // What cloud_error_status finds in the resulting error. The sign-in, monthly limit and quota
    // errors have no leading number in their text and give nullopt, although they came from a 401,
    // 429 or 507.
    std::optional<uint16_t> status_back;
  } cases[] = {
      {401, R"({"error":"token expired"})", "not signed in: token expired", std::nullopt},
      {401, "", "not signed in: request failed", std::nullopt},
      {429, R"({"kind":"egress","used":2147483648,"limit":1073741824})", "monthly egress limit exceeded (2.0 GB of 1.0 GB)", std::nullopt},
      {429, R"({"kind":7,"error":"slow down"})", "429: slow down", 429},
      {429, R"({"used":1})", "429: request failed", 429},
      {429, R"({"kind":"ingress","used":-1,"limit":2.5})", "monthly ingress limit exceeded (0 B of 0 B)", std::nullopt},
      {507, "", "storage quota exceeded (0 B of 0 B used)", std::nullopt},
      {507, R"({"used":1536,"limit":1048576,"error":"full"})", "storage quota exceeded (1.5 KB of 1.0 MB used)", std::nullopt},
      {500, R"({"error":"copy failed","failed":"a/b","moved":3})", "500: copy failed (3 moved; stopped at a/b)", 500},
      {500, R"({"error":"copy failed","failed":"a/b","moved":-1})", "500: copy failed (stopped at a/b)", 500},
      {500, R"({"error":"copy failed","failed":"a/b","moved":2.5})", "500: copy failed (stopped at a/b)", 500},
      {500, R"({"error":"copy failed","failed":4})", "500: copy failed", 500},
      {404, "<html>nope</html>", "404: request failed", 404},
      {403, R"({"error":5})", "403: request failed", 403},
      {409, R"(["error","x"])", "409: request failed", 409},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    server.fault(Json{{"path", "/status"}, {"status", c.status}, {"raw", c.body}, {"times", 1}});
    auto r = server.run(cloud_status(client));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(cloud_error_text(r.error()), c.want) << c.status << " " << c.body;
    EXPECT_EQ(cloud_error_status(r.error()), c.status_back) << c.status << " " << c.body;
  }
}

// The server's own words in a refusal reach the user cleaned of controls, line breaks,
// direction and zero-width marks, and cut to 256 characters, however long they were.
TEST(CloudErrorMapping, TheServersTextsAreCleanedAndShortened) {
  test::NubraServer server;
  // Holds an escape sequence, a line break, a direction mark and a zero-width mark, followed by 1
  // MiB of filler to exceed the length limit.
  const std::string hostile = "\x1b[31mred\x1b[0m\r\nforged line\u202Egnp.exe\u200B" + std::string(1 << 20, 'x');
  // Only the control character itself goes, so "[31m" stays as harmless text. The cleaned start is
  // 28 characters long, and 228 of the filler make up the 256.
  const std::string clean = "[31mred[0mforged linegnp.exe" + std::string(228, 'x');
  struct Case {
    int status;
    Json body;
    std::string want;
  } cases[] = {
      {500, Json{{"error", hostile}}, "500: " + clean},
      {401, Json{{"error", hostile}}, "not signed in: " + clean},
      {500, Json{{"error", "copy failed"}, {"failed", hostile}, {"moved", 1}}, "500: copy failed (1 moved; stopped at " + clean + ")"},
      {429, Json{{"kind", hostile}, {"used", 1}, {"limit", 2}}, "monthly " + clean + " limit exceeded (1 B of 2 B)"},
  };
  auto client = server.client();
  for (const auto& c : cases) {
    server.fault(Json{{"path", "/status"}, {"status", c.status}, {"body", c.body}, {"times", 1}});
    auto r = server.run(cloud_status(client));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(cloud_error_text(r.error()), c.want) << c.status;
  }
}

TEST(CloudErrorMapping, NoTokenOrARefusedBaseSendNothing) {
  test::NubraServer server;
  const uint64_t before = server.last_seq();

  // The token source fails, and its own text follows the "not signed in: " prefix, which is why
  // the words appear twice in the expected message.
  auto r = server.run(cloud_status(server.client(test::no_token())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CloudError::Kind::NotSignedIn);
  EXPECT_EQ(cloud_error_text(r.error()), "not signed in: not signed in — run `vorna login`");

  // Plain http to a host that is not loopback is refused, saying so and why; the token is not
  // even asked for.
  bool asked = false;
  // Notes whether the token was asked for. The flag is captured by reference and has to outlive
  // the client that holds this source.
  auto client = server.client([&asked]() -> rt::Task<Result<std::string>> {
    asked = true;
    co_return std::string(test::kToken);
  });
  // Uses the port of the running server with a host name that is not loopback, so the decision
  // depends on the host alone.
  client.base_url = "http://nubra.example:" + std::to_string(server.port()) + "/storage";
  auto plain = server.run(cloud_list(client, ""));
  ASSERT_FALSE(plain);
  EXPECT_EQ(cloud_error_text(plain.error()), "refused to send the access token to " + client.base_url +
                                                 ": plain http carries it only to this computer (a loopback address); "
                                                 "use https");
  EXPECT_EQ(cloud_error_status(plain.error()), std::nullopt);
  EXPECT_FALSE(asked);
  // Covers both refusals above, as the mark was taken before the first of them.
  EXPECT_TRUE(server.log_since(before).empty());

  // A server that is not there: "network: " with the library's text.
  auto gone = server.client();
  // Here the address is allowed and the connection fails, so the error comes from the transport
  // and carries no HTTP status.
  gone.base_url = "https://127.0.0.1:1/storage";
  auto g = server.run(cloud_status(gone));
  ASSERT_FALSE(g);
  EXPECT_TRUE(cloud_error_text(g.error()).starts_with("network: ")) << cloud_error_text(g.error());
  EXPECT_EQ(cloud_error_status(g.error()), std::nullopt);
}

// A Nubra server on this computer over plain http (ws://127.0.0.1:8080/ws gives the base
// http://127.0.0.1:8080/storage): the requests go there with the token.
TEST(CloudErrorMapping, PlainHttpToLoopbackCarriesTheToken) {
  test::NubraServer server({"--plain"});
  const uint64_t before = server.last_seq();
  auto client = server.client();
  // Confirms that the server really runs without TLS; otherwise the token check below would say
  // nothing about plain http.
  ASSERT_TRUE(client.base_url.starts_with("http://127.0.0.1:")) << client.base_url;
  ASSERT_TRUE(server.run(cloud_mkdir(client, "docs"))) << "mkdir";
  auto list = server.run(cloud_list(client, ""));
  ASSERT_TRUE(list) << cloud_error_text(list.error());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "docs");
  const auto seen = server.log_since(before);
  // One request each for the mkdir and the list. The count is asserted first, because a loop over
  // an empty log would pass without checking any token.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& e : seen) EXPECT_EQ(e["headers"]["authorization"], std::string("Bearer ") + test::kToken);
  // The label describes the last request made by this client, here one over HTTP/1.1 without TLS.
  EXPECT_EQ(last_transport_label(client).value_or(""), "HTTP \u00b7 HTTP/1.1 [http1]");
}

}  // namespace
}  // namespace vorna::cloud
