/*
 * Starts the Node server as a child process, waits until it prints its port, and then talks to it
 * in two ways. Tests run client coroutines to completion through run(), while control() posts
 * faults, settings and files to the server's own test paths and reads back its request log. Both
 * share one runtime, which is shut down before the other members are destroyed. A typical test
 * sets a fault, runs one client call, and compares its result with what the log shows.
 */
#pragma once
// The Nubra test server (tools/testservers/nubra-server.mjs) over HTTPS on loopback with a
// certificate made for the run (or over plain HTTP with "--plain"), a runtime, and clients that
// trust that certificate.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/cloud/api.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::cloud::test {

using Json = nlohmann::json;
using testsupport::TempDir;

inline constexpr const char* kToken = "nubra-token";

inline TokenSource fixed_token(std::string token) {
  // The coroutine reads the captured token through the closure, so the returned source must stay
  // alive until the task it gave has finished.
  return [token]() -> rt::Task<Result<std::string>> { co_return token; };
}
inline TokenSource no_token() {
  return []() -> rt::Task<Result<std::string>> { co_return fail("not signed in — run `vorna login`"); };
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct TestCert {
  // Declared first because both paths are derived from it, and the constructor body writes the
  // files to them. The address is also given as a subjectAltName, the field against which TLS
  // clients match an IP address.
  TempDir dir;
  std::filesystem::path cert = dir.path() / "cert.pem";
  std::filesystem::path key = dir.path() / "key.pem";
  TestCert() {
    testsupport::checked_output("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
                                "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                                key.string() + " -out " + cert.string() + " 2>&1");
  }
};

class NubraServer {
 public:
  // Members are initialised in the order of their declaration, so plain_ searches the options
  // before args() moves them away. Declaring child_ ahead of plain_ or cert_ would break this.
  explicit NubraServer(std::vector<std::string> options = {})
      : plain_(std::find(options.begin(), options.end(), "--plain") != options.end()),
        child_(args(cert_, std::move(options)), testsupport::output_files(dir_.path(), "nubra")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("the Nubra test server did not start: " + child_.transcript());
    // The 10 is the length of "listening "; stoi reads the digits that follow and stops at the
    // first other character.
    port_ = static_cast<uint16_t>(std::stoi(child_.out().substr(*at + 10)));
    auto c = http::Client::create(http::ClientOptions{.connect_timeout = std::nullopt,
                                                      .request_timeout = std::nullopt,
                                                      .max_body_bytes = 64u << 20,
                                                      .ca_file = cert_.cert.string()});
    if (!c) throw std::runtime_error(c.error().text);
    control_ = std::make_unique<http::Client>(std::move(*c));
  }
  ~NubraServer() { rt_.shutdown(); }

  uint16_t port() const { return port_; }
  std::string origin() const { return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_); }
  std::string base() const { return origin() + "/storage"; }
  std::string ca_file() const { return cert_.cert.string(); }
  rt::Runtime& runtime() { return rt_; }

  CloudClient client(TokenSource token = fixed_token(kToken)) const {
    CloudClient c = cloud_client_new(base(), CloudClientOptions{std::move(token), ca_file()});
    c.base_url = base();  // not the environment's
    return c;
  }

  template <class T>
  T run(rt::Task<T> t) {
    // Blocks the calling thread until the task is done, so tests read as plain sequential code.
    return rt_.block_on(std::move(t));
  }

  // Sends a POST when there is a body and a GET otherwise. A failed connection or a status other
  // than 200 throws, so a faulty test setup stops the test at once.
  Json control(const std::string& path, const std::optional<Json>& body = std::nullopt) {
    http::Request req(body ? http::Method::Post : http::Method::Get, origin() + "/_test/nubra/" + path);
    if (body) req.body = body->dump();
    auto r = rt_.block_on(control_->send(std::move(req)));
    if (!r || r->status != 200) throw std::runtime_error("control " + path + ": " + (r ? r->body : r.error().text));
    return Json::parse(r->body);
  }
  std::vector<Json> log_since(uint64_t since) { return control("log?since=" + std::to_string(since))["entries"].get<std::vector<Json>>(); }
  // Asks for entries after a number far above what a test reaches, as only the "last" field is
  // wanted.
  uint64_t last_seq() { return control("log?since=999999999")["last"].get<uint64_t>(); }
  void fault(const Json& f) { control("fault", f); }
  void config(const Json& c) { control("config", c); }
  Json state() { return control("state"); }

 private:
  static std::vector<std::string> args(const TestCert& cert, std::vector<std::string> options) {
    std::vector<std::string> a = {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/nubra-server.mjs", "0",
                                  "--tls-cert", cert.cert.string(), "--tls-key", cert.key.string()};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
  TempDir dir_;
  TestCert cert_;
  bool plain_ = false;  // --plain: plain HTTP/1.1 instead of HTTPS
  testsupport::ChildProcess child_;
  uint16_t port_ = 0;
  rt::Runtime rt_{2, 2};
  std::unique_ptr<http::Client> control_;
};

}  // namespace vorna::cloud::test
