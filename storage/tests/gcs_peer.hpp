#pragma once
// The GCS test server (tools/testservers/gcs-server.mjs) on loopback, a service account key
// made for the run, and a profile that reaches the server with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorna/storage/object_store.hpp"
#include "vorna/storage/profile.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {

struct GcsPeer {
  testsupport::TempDir dir{"vorna-gcs"};
  std::optional<testsupport::ChildProcess> server;
  Profile profile;
  std::string key_json;  // the service account key: the integration's secret

  // Fails the calling test when the server does not come up.
  void start(const std::string& bucket = "vorna-test") {
    using namespace std::chrono_literals;
    const std::string key = (dir / "key.pem").string(), pub = (dir / "key.pub.pem").string();
    testsupport::checked_output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key +
                                " 2>&1 && openssl pkey -in " + key + " -pubout -out " + pub + " 2>&1");
    server.emplace(std::vector<std::string>{"node", VORNA_REPO_ROOT "/tools/testservers/gcs-server.mjs", "0",
                                            "--public-key", pub, "--page-size", "3"},
                   testsupport::output_files(dir.path(), "gcs"));
    auto at = server->wait_out("listening ", 60s);
    ASSERT_TRUE(at) << server->transcript();
    const std::string origin = "http://127.0.0.1:" + std::to_string(std::stoi(server->out().substr(*at + 10)));
    setenv(kGcsApiVar, origin.c_str(), 1);
    std::ifstream in(key);
    const std::string pem(std::istreambuf_iterator<char>(in), {});
    key_json = nlohmann::json{{"type", "service_account"},
                              {"client_email", "tests@vorna-dev.iam.gserviceaccount.com"},
                              {"private_key", pem},
                              {"token_uri", origin + "/token"}}
                   .dump();
    profile.provider_id = "google-cloud";
    profile.bucket = " " + bucket + " ";
  }
  ~GcsPeer() { unsetenv(kGcsApiVar); }
};

}  // namespace vorna::storage
