#pragma once
// A window test against the Nubra test server: the server with the given arguments, a desktop
// of its own, and the program pointed at the server with the file credential store (where the
// test command stores its session).
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "window_harness.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {

template <class Base>
class NubraWindowTest : public Base {
 protected:
  explicit NubraWindowTest(std::vector<std::string> server_args) : server(std::move(server_args)) {}
  cloud::test::NubraServer server;
  Desktop d;
  XConnection x{d.display};
  void SetUp() override {
    ASSERT_TRUE(x.ok());
    setenv("VORNA_CLOUD_URL", server.base().c_str(), 1);
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);
  }
  void TearDown() override {
    unsetenv("VORNA_CLOUD_URL");
    unsetenv("VORNA_CREDENTIAL_STORE");
  }
  // A file on the server; its bytes as base64 ("a" unless given).
  void put(const std::string& path, const std::string& base64 = "YQ==") {
    server.control("put", cloud::test::Json{{"path", path}, {"base64", base64}});
  }
};

}  // namespace vorna::windowtest
