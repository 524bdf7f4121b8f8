/*
 * Runs a local HTTPS server as a child process and steers it through its _test paths: a test
 * stores a manifest and assets there, hands config() to the update code, and reads back with
 * requests() what that code asked for. The constructor makes the certificate, starts the child and
 * takes the port from its output; it throws when no port is reported or the control client cannot
 * be made. The control requests trust the same certificate as the configuration does, and a reply
 * other than 200 throws.
 */
#pragma once
// The release test server (tools/testservers/release-server.mjs) over HTTPS on loopback with a
// certificate made for the run, valid for 127.0.0.1 and "localhost" (the off-site host), and
// an update configuration that points at it.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/app/update.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::app::testing {

class ReleaseServer {
 public:
  ReleaseServer() : child_(args(), testsupport::output_files(dir_.path(), "release")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("the release test server did not start: " + child_.transcript());
    // "listening " is ten characters long, so the number starts ten past the match; stoi stops at
    // the first character that is no digit.
    port_ = static_cast<uint16_t>(std::stoi(child_.out().substr(*at + 10)));
    auto c = http::Client::create([&] {
      http::ClientOptions o;
      o.ca_file = cert().string();
      return o;
    }());
    if (!c) throw std::runtime_error(c.error().text);
    control_ = std::make_unique<http::Client>(std::move(*c));
  }
  // The runtime is shut down while the control client still exists, since members are destroyed
  // after this body, control_ before rt_.
  ~ReleaseServer() { rt_.shutdown(); }

  std::string site() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::filesystem::path cert() const { return dir_.path() / "cert.pem"; }
  uint16_t port() const { return port_; }

  // A configuration for this server: the given platform, quick stall limit, staging in `dir`.
  UpdateConfig config(const std::filesystem::path& updates_dir, UpdatePlatform platform = linux_update_platform()) const {
    // The configuration refers to this object's port and certificate file, so it is of use only
    // while the server object lives.
    UpdateConfig c;
    c.release_site = site();
    c.platform = std::move(platform);
    c.ca_file = cert().string();
    c.stall_timeout = std::chrono::seconds(1);
    c.updates_dir = updates_dir;
    return c;
  }

  void manifest(const nlohmann::json& m, const std::string& mode = "ok") { post("manifest", {{"json", m}, {"mode", mode}}); }
  // Sends the body as plain text, so a test can serve something that is not valid JSON.
  void manifest_text(const std::string& body) { post("manifest", {{"body", body}, {"mode", "ok"}}); }
  void asset(const std::string& name, const std::string& bytes) {
    post("asset", {{"name", name}, {"base64", base64(bytes)}});
  }
  // The hosts and paths asked for, in order.
  std::vector<std::pair<std::string, std::string>> requests() {
    auto r = rt_.block_on(control_->send(http::Request(http::Method::Get, site() + "_test/log")));
    if (!r || r->status != 200) throw std::runtime_error("log: " + (r ? r->body : r.error().text));
    std::vector<std::pair<std::string, std::string>> out;
    const nlohmann::json log = nlohmann::json::parse(r->body);
    for (const auto& e : log["requests"]) out.emplace_back(e["host"], e["path"]);
    return out;
  }

 private:
  void post(const std::string& what, const nlohmann::json& body) {
    auto r = rt_.block_on(control_->send(http::Request(http::Method::Post, site() + "_test/" + what, {}, body.dump())));
    if (!r || r->status != 200) throw std::runtime_error(what + ": " + (r ? r->body : r.error().text));
  }
  // Three bytes become four characters, and a rest of one or two is padded: "M" gives "TQ==" and
  // "Ma" gives "TWE=". The loop adds to i and does not subtract from the size, which would wrap
  // around for inputs under two bytes.
  static std::string base64(const std::string& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
      const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
      for (int s : {18, 12, 6, 0}) out += k[(v >> s) & 63];
    }
    if (i + 1 == in.size()) {
      const uint32_t v = uint8_t(in[i]) << 16;
      out += k[(v >> 18) & 63];
      out += k[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
      for (int s : {18, 12, 6}) out += k[(v >> s) & 63];
      out += "=";
    }
    return out;
  }
  std::vector<std::string> args() {
    const auto key = dir_.path() / "key.pem";
    testsupport::checked_output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
        key.string() + " -out " + cert().string() + " 2>&1");
    return {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/release-server.mjs", "--tls-cert", cert().string(),
            "--tls-key", key.string()};
  }

  // Has to stay the first member: child_ is built from args(), which writes the key and the
  // certificate in here, and the directory is destroyed last.
  testsupport::TempDir dir_{"vorna-release"};
  testsupport::ChildProcess child_;
  uint16_t port_ = 0;
  rt::Runtime rt_{1, 1};
  std::unique_ptr<http::Client> control_;
};

}  // namespace vorna::app::testing
