// The idle timeout of cloud calls: a server that stops answering ends the call with a text that
// says so, while a slow reply that keeps moving runs to its end.
#include <gtest/gtest.h>

#include "upload_fixture.hpp"
#include "vorna/base/text.hpp"
#include "vorna/cloud/download.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::cloud {
namespace {

using namespace std::chrono_literals;
using test::Json;

std::string base64_of(const std::string& s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class IdleTest : public ::testing::Test {
 protected:
  test::NubraServer server;
  test::TempDir local;
  CloudClient client = [this] {
    CloudClient c = cloud_client_new(server.base(), CloudClientOptions{test::fixed_token(test::kToken), server.ca_file(), 1s});
    c.base_url = server.base();
    return c;
  }();
  const std::string bytes = test::random_bytes(16 * 1024, 7);

  void SetUp() override { server.control("put", Json{{"path", "f.bin"}, {"base64", base64_of(bytes)}}); }
  // The download of f.bin, bounded only against a hang.
  std::optional<CloudResult<DownloadCheck>> download() {
    auto r = server.run(rt::select_timeout(testsupport::kHangBound, cloud_download_to(client, "f.bin", local.path() / "f.bin", {})));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

TEST_F(IdleTest, AServerThatStopsAnsweringEndsTheCall) {
  const std::string stopped = "the server stopped answering (nothing moved for 1 s)";
  // No answer at all to a listing.
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"stall", true}, {"times", 1}});
  auto listed = server.run(rt::select_timeout(testsupport::kHangBound, cloud_list(client, "")));
  ASSERT_TRUE(listed) << "the listing did not end";
  ASSERT_FALSE(*listed);
  EXPECT_EQ(cloud_error_text(listed->error()), "network: " + stopped);

  // A download whose body stops after its first bytes; nothing of it is left.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64_of(bytes)}, {"holdAfter", 4096},
                    {"times", 1}});
  auto held = download();
  ASSERT_TRUE(held) << "the download did not end";
  ASSERT_FALSE(*held);
  EXPECT_TRUE(cloud_error_text(held->error()).starts_with("download: " + stopped)) << cloud_error_text(held->error());
  EXPECT_TRUE(std::filesystem::is_empty(local.path()));

  // A reply without a length sends the download to the listing for the size; that listing is
  // bound by the same idle timeout.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64_of(bytes)}, {"noLength", true},
                    {"times", 1}});
  server.fault(Json{{"method", "GET"}, {"path", "/list"}, {"stall", true}, {"times", 1}});
  auto unlisted = download();
  ASSERT_TRUE(unlisted) << "the download did not end";
  ASSERT_FALSE(*unlisted);
  EXPECT_EQ(cloud_error_text(unlisted->error()), "network: " + stopped);
  EXPECT_TRUE(std::filesystem::is_empty(local.path()));
}

TEST_F(IdleTest, ASlowReplyThatKeepsMovingRunsToItsEnd) {
  // Sixteen pieces, 150 ms apart: the reply lasts more than twice the idle timeout.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"status", 200}, {"base64", base64_of(bytes)}, {"dripMs", 150},
                    {"times", 1}});
  const auto start = std::chrono::steady_clock::now();
  auto r = download();
  ASSERT_TRUE(r) << "the download did not end";
  ASSERT_TRUE(*r) << cloud_error_text(r->error());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << "the reply was not dripped";
  EXPECT_EQ(test::read_file(local.path() / "f.bin"), bytes);
}

}  // namespace
}  // namespace vorna::cloud
