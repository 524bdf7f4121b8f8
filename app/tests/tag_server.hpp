#pragma once
// The test signaling server (with its @tag service) on a free port, for the @tag tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::app::testing {

class TagServer {
 public:
  // `tokens`: "token=account" entries.
  explicit TagServer(std::vector<std::string> tokens) {
    const std::string script = std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs";
    std::vector<std::string> argv{"node", script, "0"};
    for (auto& t : tokens) {
      argv.push_back("--token");
      argv.push_back(t);
    }
    child_.emplace(argv, testsupport::output_files(files_.path(), "signal"));
    if (!child_->wait_out("\n")) return;
    const std::string line = child_->out();
    if (line.rfind("listening ", 0) == 0) port_ = static_cast<uint16_t>(std::stoul(line.substr(10)));
  }
  bool up() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  void post(const std::string& path, const std::string& body) {
    auto r = testsupport::http_request("127.0.0.1", port_, "POST", path, body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Some connection has sent its @tag subscription (the server pushes events to it live).
  bool subscribed() {
    auto r = testsupport::http_get("127.0.0.1", port_, "/_test/state");
    return r && r->body.find("\"tagSub\":true") != std::string::npos;
  }
  // The account's "Receive files by @tag" as the service holds it; none when unknown.
  std::optional<bool> tag_enabled(const std::string& account) {
    auto r = testsupport::http_get("127.0.0.1", port_, "/_test/tag");
    if (!r || r->status != 200) return std::nullopt;
    const auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("accounts") || !j["accounts"].contains(account)) return std::nullopt;
    const auto& a = j["accounts"][account];
    if (!a.contains("enabled") || !a["enabled"].is_boolean()) return std::nullopt;
    return a["enabled"].get<bool>();
  }
  void stop() { child_.reset(); }

 private:
  testsupport::TempDir files_{"vorna-tag-server"};
  std::optional<testsupport::ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace vorna::app::testing
