// Upload bodies streamed from the file, checked against what the test server received.
#include <mutex>

#include <gtest/gtest.h>

#include "upload_fixture.hpp"

namespace vorna::cloud {
namespace {

using Json = nlohmann::json;

struct Calls {
  std::mutex m;
  std::vector<std::pair<uint64_t, uint64_t>> v;
  ProgressCallback fn() {
    return [this](uint64_t d, uint64_t t) {
      std::lock_guard lk(m);
      v.emplace_back(d, t);
    };
  }
};

OpenFile open(const std::filesystem::path& p) {
  auto f = platform::File::open_read(p, platform::FollowLinks::Yes);
  if (!f) throw std::runtime_error(f.error().text);
  return OpenFile{std::make_shared<platform::File>(std::move(*f)), p.string()};
}

std::vector<Json> parts_in(const std::vector<Json>& log) {
  std::vector<Json> out;
  for (const auto& e : log)
    if (e["path"] == "/upload/part") out.push_back(e);
  return out;
}

class UploadBody : public ::testing::TestWithParam<bool> {  // HTTP/1.1 only?
 protected:
  UploadBody() {
    if (!GetParam()) set_http_mode(client, CloudHttpMode::Auto);  // HTTP/2 by ALPN
  }
  test::ConfigRoot root;
  test::NubraServer server;
  test::TempDir files;
  CloudClient client = server.client();

  // The b3sum of bytes [from, from + n) of `bytes`, through a file of their own.
  std::string b3_of(const std::string& bytes, uint64_t from, uint64_t n) {
    auto p = files.path() / "range.bin";
    test::write_file(p, bytes.substr(static_cast<size_t>(from), static_cast<size_t>(n)));
    return testsupport::b3sum(p);
  }
};

// Ranges of a file through a PUT each: what arrives is the range, progress comes in pieces of
// at most 256 KiB and ends at the range's end.
TEST_P(UploadBody, RangesArriveWholeWithProgressPerPiece) {
  const std::string bytes = test::random_bytes(3000000, 5);
  const auto path = files.path() / "src.bin";
  test::write_file(path, bytes);
  struct Case {
    uint64_t start, end;
  } cases[] = {{0, 600000}, {123457, 2999999}, {3000000, 3000000}, {0, 3000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    Calls calls;
    server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"status", 200}, {"times", 1}});
    const uint64_t before = server.last_seq();
    http::Request req(http::Method::Put, server.base() + "/upload/part?id=x&n=0", {{"Authorization", "Bearer nubra-token"}});
    req.body_source = upload_body_stream(open(path), c.start, c.end, calls.fn());
    auto r = server.run(client.http->send(std::move(req)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 200);
    auto got = parts_in(server.log_since(before));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["httpVersion"], GetParam() ? "1.1" : "2.0");
    EXPECT_EQ(got[0]["bodyLength"], c.end - c.start);
    EXPECT_EQ(got[0]["bodyBlake3"], b3_of(bytes, c.start, c.end - c.start));
    if (c.start == c.end) {
      EXPECT_TRUE(calls.v.empty());
      continue;
    }
    ASSERT_FALSE(calls.v.empty());
    uint64_t at = c.start;
    for (const auto& [done, total] : calls.v) {
      EXPECT_EQ(total, c.end);
      EXPECT_GT(done, at);
      EXPECT_LE(done - at, 262144u);
      at = done;
    }
    EXPECT_EQ(at, c.end);
  }
}

// A part refused as busy goes again, from its first byte: every attempt the server saw is
// the whole part.
TEST_P(UploadBody, ABusyPartIsResentWhole) {
  const std::string bytes = test::random_bytes(16777216 + 4096, 9);
  const auto path = files.path() / "busy.bin";
  test::write_file(path, bytes);
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"query", "n=1"}, {"status", 503}, {"busy", true},
                    {"body", Json{{"retryAfterMs", 1}}}, {"times", 2}});
  const uint64_t before = server.last_seq();
  auto r = server.run(cloud_upload_dispatch(client, path.string(), "busy.bin", {}));
  ASSERT_TRUE(r) << cloud_error_text(r.error());
  std::vector<Json> second;
  for (const auto& e : parts_in(server.log_since(before)))
    if (e["query"] == "?id=up1&n=1") second.push_back(e);
  ASSERT_EQ(second.size(), 3u);
  const std::string want = b3_of(bytes, 16777216, 4096);
  for (const auto& e : second) {
    EXPECT_EQ(e["bodyLength"], 4096);
    EXPECT_EQ(e["bodyBlake3"], want);
  }
  EXPECT_EQ(server.state()["files"]["busy.bin"]["blake3"], testsupport::b3sum(path));
}

// The file got shorter under a body that is on its way: the request fails and says why.
TEST_P(UploadBody, AFileShorterThanItsBodyFailsTheRequest) {
  const auto path = files.path() / "short.bin";
  test::write_file(path, test::random_bytes(2000000, 1));
  OpenFile f = open(path);
  std::filesystem::resize_file(path, 700000);
  http::Request req(http::Method::Put, server.base() + "/upload/part?id=x&n=0", {{"Authorization", "Bearer nubra-token"}});
  req.body_source = upload_body_stream(f, 0, 2000000, {});
  auto r = server.run(client.http->send(std::move(req)));
  ASSERT_FALSE(r) << "status " << r->status;
  EXPECT_EQ(r.error().text, "request body: read " + path.string() + ": short read");
}

INSTANTIATE_TEST_SUITE_P(Http, UploadBody, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http1" : "Http2"; });

}  // namespace
}  // namespace vorna::cloud
