// Our signed requests and presigned URLs against s3rver.
#include <gtest/gtest.h>

#include <string>

#include "vorna/rt/runtime.hpp"
#include "vorna/storage/s3/sign.hpp"
#include "s3rver_peer.hpp"

namespace vorna::storage::s3 {
namespace {

using namespace std::chrono_literals;

class S3rver : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.start();
    profile_ = peer_.profile;
  }

  Result<http::Response> request(http::Method m, std::string key, QueryPairs q, std::string hash,
                                 std::optional<ByteRange> range = {}, std::optional<std::string> body = {}) {
    return rt_.block_on(s3_request(client_, profile_, "S3RVER", m, std::move(key), std::move(q),
                                   std::move(hash), range, std::move(body)));
  }

  S3rverPeer peer_;
  Profile profile_;
  rt::Runtime rt_{2, 1};
  http::Client client_ = *http::Client::create();
};

TEST_F(S3rver, SignedPutRangedGetPresignedGetAndAnUnknownKeyRefused) {
  const std::string key = "dir/r\xC3\xA9sum\xC3\xA9 1.txt";
  const std::string body = "0123456789abcdefghij";
  auto put = request(http::Method::Put, key, {}, std::string(kUnsignedPayload), {}, body);
  ASSERT_TRUE(put) << put.error().message();
  ASSERT_TRUE(s3_check_status(*put, "upload")) << put->status << " " << put->body;

  auto part = request(http::Method::Get, key, {}, std::string(kEmptyBodySha256), ByteRange{5, 9});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "56789");

  auto url = presign_get(profile_, "S3RVER", key, 60);
  ASSERT_TRUE(url);
  auto got = rt_.block_on(client_.send(http::Request(http::Method::Get, *url)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, body);

  // s3rver does not check the arithmetic of version-4 signatures (the fake does), but it
  // refuses an access key it does not know, in the header and in a presigned URL.
  Profile stranger = profile_;
  stranger.access_key = "NOT-S3RVER";
  std::swap(profile_, stranger);
  auto wrong = request(http::Method::Get, key, {}, std::string(kEmptyBodySha256));
  std::swap(profile_, stranger);
  ASSERT_TRUE(wrong);
  auto check = s3_check_status(*wrong, "download");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message().rfind("download failed: 403 Forbidden <?xml", 0), 0u) << check.error().message();
  EXPECT_NE(check.error().message().find("InvalidAccessKeyId"), std::string::npos);
  auto stranger_url = presign_get(stranger, "S3RVER", key, 60);
  ASSERT_TRUE(stranger_url);
  auto refused = rt_.block_on(client_.send(http::Request(http::Method::Get, *stranger_url)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  // Abort counts as done whatever the reply says (s3rver knows no such upload).
  auto abort = rt_.block_on(s3_abort_multipart(client_, profile_, "S3RVER", key, "no-such-upload"));
  EXPECT_TRUE(abort) << abort.error().message();
  // Only an endpoint or transport failure fails it.
  Profile closed = profile_;
  closed.allow_http = false;
  auto refused_ep = rt_.block_on(s3_abort_multipart(client_, closed, "S3RVER", key, "u"));
  ASSERT_FALSE(refused_ep);
  EXPECT_EQ(refused_ep.error().message(), "endpoint uses http:// but allow_http is not enabled for this profile");
}

}  // namespace
}  // namespace vorna::storage::s3
