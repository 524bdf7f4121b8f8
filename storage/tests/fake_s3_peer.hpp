#pragma once
// The project's own S3 server (tools/testservers/fake-s3.mjs) on loopback: it checks every
// signature, keeps multipart uploads with their part listings, and logs each request with
// the address it came from.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/http/client.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/profile.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {

struct FakeS3 {
  static constexpr const char* kAccess = "FAKEKEY";
  static constexpr const char* kSecret = "FAKESECRET";
  testsupport::TempDir dir{"vorna-fakes3"};
  std::optional<testsupport::ChildProcess> server;
  Profile profile;
  std::string base;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"node", VORNA_REPO_ROOT "/tools/testservers/fake-s3.mjs", "--access", kAccess,
                                  "--secret", kSecret};
    argv.insert(argv.end(), extra.begin(), extra.end());
    server.emplace(argv, testsupport::output_files(dir.path(), "fake-s3"));
    auto at = server->wait_out("listening ");
    ASSERT_TRUE(at) << server->transcript();
    const std::string out = server->out();
    base = "http://127.0.0.1:" + std::to_string(std::stoi(out.substr(*at + 10)));
    profile.id = "fake";
    profile.provider_id = "other-s3";
    profile.endpoint = base;
    profile.allow_http = true;
    profile.path_style = true;
    profile.bucket = "vorna-test";
    profile.access_key = kAccess;
  }

  // The request lines logged so far ("addr METHOD url").
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(server->out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("listening ", 0) != 0 && line.find(" /_fake/") == std::string::npos) out.push_back(line);
    return out;
  }

  void control(rt::Runtime& rt, const std::string& what, std::string body = {}) {
    auto c = http::Client::create();
    auto r = rt.block_on(c->send(http::Request(http::Method::Post, base + "/_fake/" + what, {}, std::move(body))));
    ASSERT_TRUE(r && r->status == 204) << what;
  }
};

}  // namespace vorna::storage
