#pragma once
// azurite's blob service on loopback with one container, and an Azure profile that reaches it
// as the storage emulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vorna/rt/runtime.hpp"
#include "vorna/storage/object_store.hpp"
#include "vorna/storage/profile.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage {

struct AzuritePeer {
  testsupport::TempDir dir{"vorna-azurite"};
  std::optional<testsupport::ChildProcess> server;
  Profile profile;
  std::string url;  // the emulator's blob URL with the account

  // Fails the calling test when the server does not come up.
  void start(const std::string& container = "vorna-test") {
    using namespace std::chrono_literals;
    server.emplace(std::vector<std::string>{"node", VORNA_REPO_ROOT "/node_modules/azurite/dist/src/blob/main.js",
                                            "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                                            (dir / "data").string(), "--disableTelemetry", "--skipApiVersionCheck"},
                   testsupport::output_files(dir.path(), "azurite"));
    const std::string mark = "listens on http://127.0.0.1:";
    auto at = server->wait_out(mark, 120s);
    ASSERT_TRUE(at) << server->transcript();
    const std::string out = server->out();
    const size_t from = *at + mark.size();
    const std::string port = out.substr(from, out.find_first_not_of("0123456789", from) - from);
    url = "http://127.0.0.1:" + port + "/devstoreaccount1";
    setenv(kAzureEmulatorVar, url.c_str(), 1);
    profile.provider_id = "azure-blob";
    profile.bucket = container;
    profile.allow_http = true;
    profile.access_key = "ignored-account";
    profile.endpoint = "https://ignored.example";
    AzureSettings s;
    s.container = container;
    s.emulator = true;
    // The runtime outlives the client: the client's thread wakes the request's waiter on it.
    rt::Runtime rt(1, 1);
    auto store = azure_object_store(s, *http::Client::create());
    ASSERT_TRUE(store) << store.error().message();
    auto made = rt.block_on(azure_create_container(*store));
    ASSERT_TRUE(made) << made.error().message() << "\n" << server->transcript();
  }
  ~AzuritePeer() { unsetenv(kAzureEmulatorVar); }
};

}  // namespace vorna::storage
