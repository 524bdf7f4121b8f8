/*
 * Building a FakeDrive writes a key and certificate with openssl, starts the server under node and
 * reads the port from its output; the endpoints and the control client then use that port and
 * certificate. Tests hand Drive calls to run(), which blocks until the coroutine is done, and
 * steer or inspect the server through control() on the same port.
 */
#pragma once
// The fake Google OAuth and Drive server (tools/testservers/gdrive-server.mjs) over HTTPS on
// loopback with a certificate made for the run, and Drive clients that trust it.
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/base/text.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/storage/gdrive/drive.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::storage::gdrive::test {

using Json = nlohmann::json;
using testsupport::TempDir;
using namespace std::chrono_literals;

inline const DriveClientConfig kConfig{"test-client", "test-secret"};

class FakeDrive {
 public:
  FakeDrive()
      : cert_(make_cert(dir_)),
        child_({"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/gdrive-server.mjs", "0", "--tls-cert",
                (dir_.path() / "cert.pem").string(), "--tls-key", (dir_.path() / "key.pem").string()},
               testsupport::output_files(dir_.path(), "gdrive")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("the fake Drive server did not start: " + child_.transcript());
    // "listening " is 10 characters long, so the substring begins at the port, and stoi stops at
    // the first character that is no digit.
    port_ = std::stoi(child_.out().substr(*at + 10));
    endpoints_.token = origin() + "/token";
    endpoints_.authorize = origin() + "/o/oauth2/v2/auth";
    endpoints_.api = origin();
    endpoints_.ca_file = cert_;
    control_ = std::make_shared<http::Client>(*storage_http_client(cert_));
  }
  // Runs before any member is destroyed, so the runtime stops while the server and its directory
  // still exist.
  ~FakeDrive() { rt_.shutdown(); }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const DriveEndpoints& endpoints() const { return endpoints_; }
  rt::Runtime& runtime() { return rt_; }
  std::string dir() const { return dir_.path().string(); }

  // A client on the fake's standing refresh token, with waits shortened a hundredfold.
  DriveClient client(std::string refresh = "refresh-1") const {
    auto c = make_drive_client(kConfig, refresh, endpoints_);
    if (!c) throw std::runtime_error(c.error().text);
    c->timings.retry_base = 10ms;
    c->timings.upload_wait_unit = 10ms;
    return *c;
  }

  template <class T>
  T run(rt::Task<T> t) {
    return rt_.block_on(std::move(t));
  }

  // A body makes it a POST, even an empty object as in clear_log(). A failed request or a status
  // other than 200 throws, so a broken set-up cannot pass for a Drive result.
  Json control(const std::string& path, const std::optional<Json>& body = std::nullopt) {
    http::Request req(body ? http::Method::Post : http::Method::Get, origin() + "/_test/gdrive/" + path);
    if (body) req.body = body->dump();
    auto r = rt_.block_on(control_->send(std::move(req)));
    if (!r || r->status != 200) throw std::runtime_error("control " + path + ": " + (r ? r->body : r.error().text));
    return Json::parse(r->body);
  }
  void fault(Json f) { control("fault", f); }
  void config(Json c) { control("config", c); }
  std::vector<Json> log() { return control("log")["entries"].get<std::vector<Json>>(); }
  // Forgets the log and every queued fault.
  void clear_log() { control("clear", Json::object()); }
  std::vector<Json> files() { return control("files")["files"].get<std::vector<Json>>(); }
  std::string add_file(Json f) { return control("file", f)["id"].get<std::string>(); }
  // Requests whose method is m and whose path holds fragment.
  size_t count(const std::string& m, const std::string& fragment) {
    size_t n = 0;
    // Fetches the whole log on each call. The match is a substring: "/drive/v3/files" also counts
    // "/upload/drive/v3/files".
    for (auto& e : log())
      if (e["method"] == m && e["path"].get<std::string>().find(fragment) != std::string::npos) ++n;
    return n;
  }

 private:
  static std::string make_cert(const TempDir& d) {
    const auto cert = (d.path() / "cert.pem").string();
    testsupport::checked_output(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        (d.path() / "key.pem").string() + " -out " + cert + " 2>&1");
    return cert;
  }
  // Declaration order matters: the directory, then the certificate in it, then the server that is
  // given both files.
  TempDir dir_{"vorna-gdrive"};
  std::string cert_;
  testsupport::ChildProcess child_;
  int port_ = 0;
  DriveEndpoints endpoints_;
  rt::Runtime rt_{2, 2};
  std::shared_ptr<http::Client> control_;
};

inline std::string b64(std::string_view s) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace vorna::storage::gdrive::test
