#pragma once
// s3rver on loopback with one bucket, and a path-style profile that reaches it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorna/storage/profile.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {

struct S3rverPeer {
  testsupport::TempDir dir{"vorna-s3rver"};
  std::optional<testsupport::ChildProcess> server;
  Profile profile;

  // Fails the calling test when the server does not come up.
  void start(const std::string& bucket = "vorna-test") {
    using namespace std::chrono_literals;
    // s3rver makes its continuation tokens with DES, which Node's OpenSSL 3 keeps in the legacy
    // provider: without it every truncated listing fails with 500.
    server.emplace(std::vector<std::string>{"node", "--openssl-legacy-provider",
                                            VORNA_REPO_ROOT "/node_modules/s3rver/bin/s3rver.js", "-d",
                                            (dir / "data").string(), "-a", "127.0.0.1", "-p", "0",
                                            "--configure-bucket", bucket, "--no-vhost-buckets"},
                   testsupport::output_files(dir.path(), "s3rver"));
    const std::string mark = "listening on 127.0.0.1:";
    auto at = server->wait_out(mark, 120s);
    ASSERT_TRUE(at) << server->transcript();
    const std::string out = server->out();
    const size_t from = *at + mark.size();
    const std::string port = out.substr(from, out.find_first_not_of("0123456789", from) - from);
    profile.provider_id = "minio";
    profile.endpoint = "http://127.0.0.1:" + port;
    profile.allow_http = true;
    profile.path_style = true;
    profile.bucket = bucket;
    profile.access_key = "S3RVER";
  }
};

inline constexpr const char* kS3rverSecret = "S3RVER";

}  // namespace vorna::storage
