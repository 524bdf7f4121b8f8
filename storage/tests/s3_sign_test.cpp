#include "vorna/storage/s3/sign.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage::s3 {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::string_view amz_date) {
  std::tm tm{};
  ::strptime(std::string(amz_date).c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return system_clock::from_time_t(::timegm(&tm));
}

Profile profile(std::string endpoint, std::string bucket, bool path_style = false) {
  Profile p;
  p.endpoint = std::move(endpoint);
  p.bucket = std::move(bucket);
  p.path_style = path_style;
  p.access_key = " AKIAIOSFODNN7EXAMPLE ";
  return p;
}

// The example of Amazon's documentation for query-string authentication.
TEST(S3Sign, PresignedUrlOfTheAwsExample) {
  Profile p = profile("https://s3.amazonaws.com", "examplebucket");
  auto url = presign_get(p, "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "test.txt", 86400, at("20130524T000000Z"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

  p.access_key = "  ";
  EXPECT_EQ(presign_get(p, "s", "k", 60).error().message(), "presign needs an access key");
}

TEST(S3Sign, EndpointsAndAddresses) {
  struct Case {
    std::string endpoint, region;
    bool path_style, allow_http;
    std::optional<std::string> key;
    std::string want_host, want_path, want_url, want_error;
  } cases[] = {
      {"", " ", false, false, "k", "b.s3.us-east-1.amazonaws.com", "/k", "https://b.s3.us-east-1.amazonaws.com/k", ""},
      {"", "eu-west-3", true, false, {}, "s3.eu-west-3.amazonaws.com", "/b", "https://s3.eu-west-3.amazonaws.com/b", ""},
      {"  https://minio.lan:9000/ignored/path?x=1 ", "", true, false, "dir/f", "minio.lan:9000", "/b/dir/f",
       "https://minio.lan:9000/b/dir/f", ""},
      {"https://minio.lan:443", "", true, false, "f", "minio.lan", "/b/f", "https://minio.lan/b/f", ""},
      {"https://user:pw@[2001:db8::5]:8443", "", true, false, "f", "[2001:db8::5]:8443", "/b/f",
       "https://[2001:db8::5]:8443/b/f", ""},
      {"https://store.example", "", false, false, {}, "b.store.example", "/", "https://b.store.example/", ""},
      {"https://store.example", "", false, false, "a b/c\xC3\xA9~.txt", "b.store.example", "/a%20b/c%C3%A9~.txt",
       "https://b.store.example/a%20b/c%C3%A9~.txt", ""},
      {"http://127.0.0.1:4568", "", true, false, {}, "", "", "",
       "endpoint uses http:// but allow_http is not enabled for this profile"},
      {"http://127.0.0.1:4568", "", true, true, {}, "127.0.0.1:4568", "/b", "http://127.0.0.1:4568/b", ""},
      {"http://127.0.0.1:80", "", true, true, {}, "127.0.0.1", "/b", "http://127.0.0.1/b", ""},
      {"not a url", "", true, false, {}, "", "", "", "bad endpoint URL: "},
  };
  for (const Case& c : cases) {
    Profile p = profile(c.endpoint, "b", c.path_style);
    p.region = c.region;
    p.allow_http = c.allow_http;
    auto ep = resolve_endpoint(p);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(ep) << c.endpoint;
      EXPECT_EQ(ep.error().message().rfind(c.want_error, 0), 0u) << ep.error().message();
      continue;
    }
    ASSERT_TRUE(ep) << c.endpoint << ": " << ep.error().message();
    const std::optional<std::string_view> key = c.key ? std::optional<std::string_view>(*c.key) : std::nullopt;
    ObjectAddress a = object_address(p, *ep, key);
    EXPECT_EQ(a.host, c.want_host) << c.endpoint;
    EXPECT_EQ(a.path, c.want_path) << c.endpoint;
    EXPECT_EQ(a.url, c.want_url) << c.endpoint;
  }
  EXPECT_EQ(sigv4_uri_encode("a b/c\xC3\xA9", false), "a%20b%2Fc%C3%A9");
  EXPECT_EQ(canonical_query({{"uploadId", "u/1"}, {"partNumber", "3"}, {"a", "2"}, {"a", "1"}}),
            "a=1&a=2&partNumber=3&uploadId=u%2F1");
  EXPECT_EQ(canonical_query({}), "");
}

// Each request signed here and by botocore (Debian's python3-botocore) over the same inputs:
// the canonical query comes from the raw pairs on both sides.
TEST(S3Sign, SignaturesAgreeWithBotocore) {
  if (testsupport::run_command("/usr/bin/python3 -c 'import botocore' 2>/dev/null").exit_code != 0)
    GTEST_SKIP() << "python3-botocore is not installed";
  struct Case {
    std::string method, endpoint, region, key;
    bool path_style;
    QueryPairs query;
    std::string body;
    bool unsigned_payload;
    std::string amz_date;
    std::optional<uint64_t> presign_expiry;
    std::vector<http::Header> extra = {};
  } cases[] = {
      {"GET", "https://s3.amazonaws.com", "", "photos/2024/a b.jpg", false, {}, "", false, "20240229T235959Z", {}},
      {"PUT", "https://minio.lan:9000", "eu-central-1", "big.bin", true,
       {{"uploadId", "VXBsb2FkIElE/+="}, {"partNumber", "7"}}, "", true, "20250101T000000Z", {}},
      {"POST", "https://minio.lan:9000", "eu-central-1", "big.bin", true, {{"uploadId", "abc"}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"x\"</ETag></Part></CompleteMultipartUpload>",
       false, "20250101T000001Z", {}},
      {"DELETE", "https://store.example", "ap-south-1", "d\xC3\xA9j\xC3\xA0/vu", false, {{"uploadId", "z z"}}, "", false,
       "20230615T101010Z", {}},
      {"GET", "https://store.example", "", "d/r\xC3\xA9sum\xC3\xA9.pdf", true, {}, "", true, "20230615T101010Z", 0},
      {"GET", "https://store.example", "", "k", false, {}, "", true, "20230615T101010Z", 10000000},
      // A copy signs its source header, sorted between the content hash and the date.
      {"PUT", "https://minio.lan:9000", "eu-central-1", "to/b c", true, {}, "", true, "20250101T000002Z", {},
       {{"X-Amz-Copy-Source", "/bucket-1/from/a%20b"}, {"x-amz-metadata-directive", "COPY"}}},
  };
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const Case& c : cases) {
    Profile p = profile(c.endpoint, "bucket-1", c.path_style);
    p.region = c.region;
    auto ep = resolve_endpoint(p);
    ASSERT_TRUE(ep);
    ObjectAddress a = object_address(p, *ep, c.key);
    nlohmann::json j = {{"method", c.method}, {"url", a.url},         {"access", "AKIAIOSFODNN7EXAMPLE"},
                        {"secret", secret},   {"region", region_or_default(p)}, {"amz_date", c.amz_date},
                        {"body", c.body},     {"unsigned", c.unsigned_payload}};
    j["params"] = nlohmann::json::array();
    for (const auto& [n, v] : c.query) j["params"].push_back({n, v});
    for (const auto& h : c.extra) j["headers"][h.name] = h.value;
    if (c.presign_expiry) {
      auto url = presign_get(p, secret, c.key, *c.presign_expiry, at(c.amz_date));
      ASSERT_TRUE(url);
      ours.push_back(*url);
      j["expires"] = std::clamp<uint64_t>(*c.presign_expiry, 1, 604800);
    } else {
      const std::string hash = c.unsigned_payload ? std::string(kUnsignedPayload) : payload_sha256_hex(c.body);
      const AmzTime t = amz_timestamps(at(c.amz_date));
      ours.push_back(sign_v4("AKIAIOSFODNN7EXAMPLE", secret, region_or_default(p), c.method, a.host, a.path,
                             canonical_query(c.query), hash, t.amz_date, t.date_stamp, c.extra));
    }
    input.push_back(j);
  }
  testsupport::TempDir dir("vorna-sigv4");
  const auto in = dir / "cases.json";
  std::ofstream(in) << input.dump();
  const std::string out = testsupport::checked_output("/usr/bin/python3 " VORNA_REPO_ROOT
                                                      "/storage/tests/sigv4_reference.py < " + in.string());
  auto theirs = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(theirs.is_array() && theirs.size() == ours.size()) << out;
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "case " << i;
  EXPECT_NE(ours[4].find("X-Amz-Expires=1&"), std::string::npos);
  EXPECT_NE(ours[5].find("X-Amz-Expires=604800&"), std::string::npos);
}

TEST(S3Sign, StatusCheck) {
  http::Response ok{200, {}, "<x/>", std::nullopt};
  EXPECT_EQ(s3_check_status(ok, "list").value(), "<x/>");
  http::Response missing{404, {}, "  <Error>NoSuchKey</Error>\n", std::nullopt};
  EXPECT_EQ(s3_check_status(missing, "head f").error().message(), "head f failed: 404 Not Found <Error>NoSuchKey</Error>");
  http::Response cut{200, {}, "", std::string("connection reset")};
  EXPECT_EQ(s3_check_status(cut, "get").error().message(), "get body: connection reset");
}

}  // namespace
}  // namespace vorna::storage::s3
