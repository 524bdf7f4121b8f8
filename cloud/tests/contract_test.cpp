// What the operations send, byte for byte, to the test server over HTTP/2 and HTTP/1.1, and
// how their replies are read.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"
#include "vorna/cloud/portals.hpp"

namespace vorna::cloud {
namespace {

using test::Json;

// Runs the client's storage, share and package operations against a test server, compares the
// logged requests with a table, and then checks how replies are decoded. A row pairs an operation
// with the method, URL, content type and body it must send; the operation returns an empty string
// on success, so one loop can judge them all. The rows run in order against one server and build
// on the files and shares of earlier rows. The decoding table needs no server: it feeds text
// straight to the parsers and looks for a piece of the error text.
struct Row {
  const char* name;
  std::function<rt::Task<std::string>(const CloudClient&)> op;  // "" on success, else the error text
  std::string method, url, content_type, body;
};

// Reduces results of different value types to one string, dropping the value, so operations with
// unlike replies fit the same Row.
template <class T>
std::string outcome(const CloudResult<T>& r) {
  return r ? "" : cloud_error_text(r.error());
}

// The order is part of the data. The file docs/a.txt is renamed, copied to docs/c.txt and moved
// with its folder to moved; then c.txt and the folder new dir are deleted there. A row put in
// between may take away what a later one needs. In URLs a space becomes %20 and slashes stay, and
// an empty path is still sent as path=.
std::vector<Row> rows() {
  return {
      {"status", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_status(c)); },
       "GET", "/storage/status", "", ""},
      {"mkdir", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_mkdir(c, "docs/new dir")); },
       "POST", "/storage/mkdir", "application/json", R"({"path":"docs/new dir"})"},
      {"list", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_list(c, "docs/new dir")); },
       "GET", "/storage/list?path=docs/new%20dir", "", ""},
      {"list root", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_list(c, "")); },
       "GET", "/storage/list?path=", "", ""},
      {"rename", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await rename_item(c, "docs/a.txt", "docs/\xC3\xA4 & b.txt")); },
       "POST", "/storage/rename", "application/json", "{\"from\":\"docs/a.txt\",\"to\":\"docs/\xC3\xA4 & b.txt\"}"},
      {"copy", [](const CloudClient& c) -> rt::Task<std::string> {
         // The last two arguments are dir and overwrite. The body's keys come in alphabetical
         // order, so dir stands first.
         co_return outcome(co_await copy_or_move(c, "copy", "docs/\xC3\xA4 & b.txt", "docs/c.txt", false, false)); },
       "POST", "/storage/copy", "application/json", "{\"dir\":false,\"from\":\"docs/\xC3\xA4 & b.txt\",\"overwrite\":false,\"to\":\"docs/c.txt\"}"},
      {"move folder", [](const CloudClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await copy_or_move(c, "move", "docs", "moved", true, true)); },
       "POST", "/storage/move", "application/json", R"({"dir":true,"from":"docs","overwrite":true,"to":"moved"})"},
      {"delete file", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_delete(c, "moved/c.txt", false)); },
       "DELETE", "/storage/file?path=moved/c.txt", "", ""},
      {"delete folder", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await cloud_delete(c, "moved/new dir", true)); },
       "DELETE", "/storage/file?path=moved/new%20dir&dir=1", "", ""},
      {"create share, nothing optional", [](const CloudClient& c) -> rt::Task<std::string> {
         NewShare s{.path = "moved", .dir = true};
         co_return outcome(co_await create_share(c, s)); },
       "POST", "/storage/share", "application/json",
       R"({"dir":true,"expiresSecs":null,"maxDownloads":null,"message":null,"name":null,"password":null,"path":"moved"})"},
      {"create share, all set", [](const CloudClient& c) -> rt::Task<std::string> {
         // The quote and the line break must be escaped in the JSON text; the two limits are sent
         // as numbers, not as strings.
         NewShare s{.path = "moved/x", .dir = false, .password = "pw\"1", .expires_secs = 3600, .max_downloads = 5, .name = "N", .message = "hi\n"};
         co_return outcome(co_await create_share(c, s)); },
       "POST", "/storage/share", "application/json",
       R"({"dir":false,"expiresSecs":3600,"maxDownloads":5,"message":"hi\n","name":"N","password":"pw\"1","path":"moved/x"})"},
      {"list shares", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await list_shares(c)); },
       "GET", "/storage/share", "", ""},
      {"edit share", [](const CloudClient& c) -> rt::Task<std::string> {
         // An edit sends just the fields that are set, while creation sends null for the unset
         // ones. Zero and the empty string count as set: they ask the server to remove the limit
         // and the password. sh1 addresses the share created first, so the rows that create shares
         // must come before this one.
         ShareChanges ch;
         ch.max_downloads = 0;
         ch.password = "";
         ch.message = "new \"note\"";
         co_return outcome(co_await edit_share(c, "sh1", ch)); },
       "PATCH", "/storage/share/sh1", "application/json", R"({"maxDownloads":0,"password":"","message":"new \"note\""})"},
      {"edit share, nothing", [](const CloudClient& c) -> rt::Task<std::string> {
         co_return outcome(co_await edit_share(c, "sh1", ShareChanges{})); },
       "PATCH", "/storage/share/sh1", "application/json", "{}"},
      {"revoke share", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await revoke_share(c, "sh1")); },
       "DELETE", "/storage/share/sh1", "", ""},
      {"packages since 0", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await packages_since(c, 0)); },
       "GET", "/storage/portals/packages?since=0", "", ""},
      {"packages since negative", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await packages_since(c, -5)); },
       "GET", "/storage/portals/packages?since=-5", "", ""},
      {"delete package", [](const CloudClient& c) -> rt::Task<std::string> { co_return outcome(co_await delete_package(c, "p 1/x%")); },
       "DELETE", "/storage/portals/packages/p%201/x%25", "", ""},
  };
}

// The parameter is true for a server started with --h1, where HTTP/1.1 is expected, and false for
// one where HTTP/2 is.
class Contract : public ::testing::TestWithParam<bool> {};

TEST_P(Contract, EveryRequestAsSent) {
  const bool h1 = GetParam();
  test::NubraServer server(h1 ? std::vector<std::string>{"--h1"} : std::vector<std::string>{});
  server.control("put", Json{{"path", "docs/a.txt"}, {"base64", "aGVsbG8="}});
  // This package must exist for the last row, which deletes it. Its id shows the escaping: p 1/x%
  // is sent as p%201/x%25, with the slash kept.
  server.control("packages", Json{{"packages", Json::array({Json{{"id", "p 1/x%"}, {"portalToken", "t"}, {"status", "complete"}}})}});
  auto client = server.client();
  // Auto lets client and server agree on the protocol. The default mode would use HTTP/1.1 in both
  // runs and fail the version check against the HTTP/2 server.
  set_http_mode(client, CloudHttpMode::Auto);
  for (const auto& row : rows()) {
    const uint64_t before = server.last_seq();
    // The operation takes the client by reference and may suspend, so the callable and the client
    // must outlive the run; both are locals that do.
    auto op = row.op;
    std::string err = server.run(op(client));
    EXPECT_EQ(err, "") << row.name;
    auto log = server.log_since(before);
    // Exactly one entry: an additional request or a retry would fail here. The assertion also
    // guards the index below.
    ASSERT_EQ(log.size(), 1u) << row.name;
    const Json& e = log[0];
    EXPECT_EQ(e["method"], row.method) << row.name;
    EXPECT_EQ(e["url"], row.url) << row.name;
    // Compared as text, so a change in key order or escaping fails even if the JSON means the
    // same.
    EXPECT_EQ(e["body"], row.body) << row.name;
    EXPECT_EQ(e["httpVersion"], h1 ? "1.1" : "2.0") << row.name;
    const Json& h = e["headers"];
    EXPECT_EQ(h.value("authorization", ""), "Bearer nubra-token") << row.name;
    // An absent header reads as an empty string, which is what rows without a body expect.
    EXPECT_EQ(h.value("content-type", ""), row.content_type) << row.name;
    EXPECT_FALSE(h.contains("x-vorna-size")) << row.name;
    EXPECT_FALSE(h.contains("x-vorna-partsum")) << row.name;
  }
  // What the operations did is what the server holds now.
  Json st = server.state();
  EXPECT_TRUE(st["files"].contains("moved/\xC3\xA4 & b.txt")) << st.dump();
  EXPECT_FALSE(st["files"].contains("moved/c.txt"));
  EXPECT_FALSE(st["files"].contains("docs/a.txt"));
  ASSERT_EQ(st["shares"].size(), 2u);
  // Revoking marks the share and leaves it in the list, which is why both shares are still
  // counted.
  EXPECT_TRUE(st["shares"][0]["revoked"].get<bool>());
  EXPECT_TRUE(st["shares"][0]["maxDownloads"].is_null()) << "0 removed the limit";
  EXPECT_FALSE(st["shares"][0]["hasPassword"].get<bool>()) << "an empty password removed it";
  EXPECT_EQ(st["shares"][0]["message"], "new \"note\"");
  // Every reply recorded the protocol it came in.
  const std::string label = last_transport_label(client).value_or("");
  EXPECT_EQ(label, h1 ? "HTTPS \u00b7 HTTP/1.1" : "HTTPS \u00b7 HTTP/2");

  // The default mode offers only HTTP/1.1, also to a server that speaks HTTP/2.
  auto plain = server.client();
  const uint64_t before = server.last_seq();
  // The lambda holds plain by reference and is a temporary that lives to the end of this
  // statement. run returns the finished string within it, so the coroutine doesn't outlast its
  // captures.
  EXPECT_EQ(server.run([&]() -> rt::Task<std::string> { co_return outcome(co_await cloud_status(plain)); }()), "");
  EXPECT_EQ(server.log_since(before).at(0)["httpVersion"], "1.1");
  EXPECT_EQ(last_transport_label(plain), "HTTPS \u00b7 HTTP/1.1 [http1]");
}

INSTANTIATE_TEST_SUITE_P(Http, Contract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Http1") : std::string("Http2"); });

TEST(ContractReplies, ListingStatusAndCountsFromTheServer) {
  test::NubraServer server;
  server.control("put", Json{{"path", "f/one.bin"}, {"base64", "AAEC"}});
  server.control("put", Json{{"dir", "f/sub"}});
  auto client = server.client();
  auto list = server.run(cloud_list(client, "f"));
  ASSERT_TRUE(list) << cloud_error_text(list.error());
  ASSERT_EQ(list->size(), 2u);
  // The folder comes first although it was added second and its name sorts after one.bin.
  EXPECT_EQ((*list)[0].name, "sub");
  EXPECT_TRUE((*list)[0].is_dir);
  EXPECT_FALSE((*list)[0].modified.has_value());
  EXPECT_EQ((*list)[1].name, "one.bin");
  EXPECT_EQ((*list)[1].size, 3u);
  EXPECT_TRUE((*list)[1].modified.has_value());

  auto status = server.run(cloud_status(client));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->plan, "pro");
  // The empty folder isn't counted as an object. The file was given as four base64 characters
  // without padding, which makes 3 bytes.
  EXPECT_EQ(status->usage.objects, 1u);
  EXPECT_EQ(status->usage.bytes, 3u);

  auto count = server.run(copy_or_move(client, "copy", "f", "g", true, false));
  ASSERT_TRUE(count);
  EXPECT_EQ(count->count, 1u);
  EXPECT_EQ(count->bytes, 3u);
  // The same copy again: the target exists.
  auto again = server.run(copy_or_move(client, "copy", "f", "g", true, false));
  ASSERT_FALSE(again);
  // overwrite is false and g exists by now, so the server answers with a conflict.
  EXPECT_EQ(cloud_error_status(again.error()), 409);

  // 2xx replies that are empty or not JSON are bad responses, even when nothing is needed.
  struct Fault {
    int status;
    // The last body is two JSON values in a row: text after the first value is refused too.
    std::string raw;
  } faults[] = {{200, ""}, {204, ""}, {200, "ok"}, {200, "{} {}"}};
  for (const auto& f : faults) {
    server.fault(Json{{"path", "/mkdir"}, {"status", f.status}, {"raw", f.raw}, {"times", 1}});
    auto r = server.run(cloud_mkdir(client, "z"));
    ASSERT_FALSE(r) << f.raw;
    EXPECT_TRUE(cloud_error_text(r.error()).starts_with("bad response: ")) << cloud_error_text(r.error());
  }
}

TEST(ContractDecoding, RecordsTable) {
  struct Case {
    const char* name;
    // Success carries no value, so four parsers with different results share one signature; the
    // lambdas below pass on the error alone.
    std::function<Result<void>(std::string_view)> parse;
    std::string body;
    std::string error;  // "" : decodes; else a piece of the error text
  };
  auto listing = [](std::string_view b) -> Result<void> {
    auto r = parse_listing(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto status = [](std::string_view b) -> Result<void> {
    auto r = parse_cloud_status(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto shares = [](std::string_view b) -> Result<void> {
    auto r = parse_shares(b);
    if (!r) return fail(r.error());
    return {};
  };
  auto pkgs = [](std::string_view b) -> Result<void> {
    auto r = parse_packages_since(b);
    if (!r) return fail(r.error());
    return {};
  };
  const std::string st_ok =
      R"({"plan":"p","usage":{"objects":1,"bytes":2},"limits":{"storageBytes":3,"egressBytes":4,"ingressBytes":5},"traffic":{"month":"m","egress":6,"ingress":7}})";
  // Expiry, name and other optional keys are missing here, and the record still decodes. One case
  // cuts the closing brace to append more keys.
  const std::string share_ok =
      R"({"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"downloads":1,"createdAt":2,"revoked":false})";
  // An entry may also be an array in the order name, size, modified, isDir. ["a",5] ends before
  // isDir and reports that field, while a fifth element is an invalid length. A missing size or
  // modified is no error, but a negative or fractional size is. For packages, null is refused for
  // status and portalName.
  Case cases[] = {
      {"entry defaults", listing, R"({"entries":[{"name":"a","isDir":false,"modified":null}]})", ""},
      {"entry without isDir", listing, R"({"entries":[{"name":"a"}]})", "missing field `isDir`"},
      {"entry key twice", listing, R"({"entries":[{"name":"a","name":"b","isDir":true}]})", "duplicate field `name`"},
      {"entry negative size", listing, R"({"entries":[{"name":"a","size":-1,"isDir":true}]})", "at line 1"},
      {"entry fractional size", listing, R"({"entries":[{"name":"a","size":1.5,"isDir":true}]})", "at line 1"},
      {"entry wrong type", listing, R"({"entries":[{"name":1,"isDir":true}]})", "at line 1"},
      {"entry as array", listing, R"({"entries":[["a",5,null,true]]})", ""},
      {"entry array too long", listing, R"({"entries":[["a",5,null,true,1]]})", "invalid length"},
      {"entry array too short", listing, R"({"entries":[["a",5]]})", "missing field `isDir`"},
      {"unknown keys skipped", listing, R"({"x":{"deep":[1,{"y":null}]},"entries":[],"more":true})", ""},
      {"no entries", listing, R"({})", "missing field `entries`"},
      {"not JSON", listing, "", "at line 1"},
      {"status complete", status, st_ok, ""},
      {"status missing traffic", status, R"({"plan":"p","usage":{"objects":1,"bytes":2},"limits":{"storageBytes":3,"egressBytes":4,"ingressBytes":5}})", "missing field `traffic`"},
      {"status nested missing", status, R"({"plan":"p","usage":{"objects":1},"limits":{"storageBytes":3,"egressBytes":4,"ingressBytes":5},"traffic":{"month":"m","egress":6,"ingress":7}})", "missing field `bytes`"},
      {"share minimal", shares, "{\"shares\":[" + share_ok + "]}", ""},
      {"share null expiry", shares, "{\"shares\":[" + share_ok.substr(0, share_ok.size() - 1) + ",\"expiresAt\":null,\"name\":null}]}", ""},
      {"share without revoked", shares, R"({"shares":[{"token":"t","url":"u","path":"p","isDir":false,"hasPassword":true,"downloads":1,"createdAt":2}]})", "missing field `revoked`"},
      {"shares missing", shares, R"({"other":[]})", "missing field `shares`"},
      {"package minimal", pkgs, R"({"packages":[{"id":"i","portalToken":"t","status":"Complete"}],"now":-3})", ""},
      {"package null status", pkgs, R"({"packages":[{"id":"i","portalToken":"t","status":null}],"now":1})", "at line 1"},
      {"package null portalName", pkgs, R"({"packages":[{"id":"i","portalToken":"t","status":"x","portalName":null}],"now":1})", "at line 1"},
      {"package no portalToken", pkgs, R"({"packages":[{"id":"i","status":"x"}],"now":1})", "missing field `portalToken`"},
      {"packages without now", pkgs, R"({"packages":[]})", "missing field `now`"},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
    }
  }

  // Values land where they belong.
  auto l = parse_listing(R"({"entries":[["a",5,null,true],{"isDir":false,"name":"b","modified":-7}]})");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)[0].size, 5u);
  EXPECT_TRUE((*l)[0].is_dir);
  EXPECT_EQ((*l)[1].size, 0u);
  EXPECT_EQ((*l)[1].modified, -7);
  auto p = parse_packages_since(
      R"({"now":9,"packages":[{"id":"i","portalToken":"t","status":"abandoned","files":2,"completedAt":null,"senderName":"S"},{"id":"j","portalToken":"t","status":"Complete"}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->now, 9);
  EXPECT_EQ(p->packages[0].status, PackageStatus::Abandoned);
  EXPECT_EQ(p->packages[0].files, 2u);
  EXPECT_EQ(p->packages[0].sender_name, "S");
  // A missing portalName leaves the empty string, though null for it is an error.
  EXPECT_EQ(p->packages[0].portal_name, "");
  EXPECT_FALSE(p->packages[0].completed_at);
  // Complete with a capital decodes to Other instead of failing the whole reply.
  EXPECT_EQ(p->packages[1].status, PackageStatus::Other);
}

TEST(NubraPaths, ParentAndJoin) {
  struct Case {
    // A trailing slash is cut before the last part is: a/b/ becomes a/b and then a. In a//b the
    // cut is made at the second slash, so the first one stays and the parent is a/.
    std::string path, parent;
  } cases[] = {{"a/b/c", "a/b"}, {"a/b/", "a"}, {"a", ""}, {"/a", ""}, {"", ""}, {"a//b", "a/"}};
  for (const auto& c : cases) EXPECT_EQ(parent_path(c.path), c.parent) << c.path;
  EXPECT_EQ(join_path("a/b//", "c"), "a/b/c");
  // A base made of slashes alone counts as empty, so the result gets no leading slash.
  EXPECT_EQ(join_path("//", "c"), "c");
  EXPECT_EQ(join_path("", "c"), "c");
}

}  // namespace
}  // namespace vorna::cloud
