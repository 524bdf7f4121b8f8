#pragma once
// The speed-test server as a child process, its ports and pins from its first line, its stream
// record, and requests that reach it through the project's HTTP client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vorna/rt/rt.hpp"
#include "vorna/speedtest/http.hpp"
#include "vorna/speedtest/records.hpp"
#include "vorna/speedtest/run.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::speedtest::testing {

// Limits that only a hang reaches, for every test that is not about a limit; the grace periods
// keep their real values (they bound how long a phase reads or writes on, not a wait for an event).
inline SpeedtestLimits hang_limits() {
  using namespace std::chrono_literals;
  SpeedtestLimits l;
  l.http = l.connect = l.tls_handshake = l.quic_handshake = l.stream_open = l.header = l.status = l.ping = l.refusal =
      120s;
  l.ack = 120s;
  l.ack_drain = 120s;
  return l;
}

// A test CA and a certificate it signed for 127.0.0.1 and localhost, made with the openssl tool.
struct TestPki {
  testsupport::TempDir dir{"speedtest-pki"};
  std::string ca, cert, key;
  bool made = false;
  TestPki() {
    auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ca = p("ca.pem");
    cert = p("server.pem");
    key = p("server.key");
    {
      std::ofstream ext(p("ext.cnf"));
      ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    }
    const std::string q = " >/dev/null 2>&1";
    made = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p("ca.key") +
                        " -out " + ca + " -days 2 -subj /CN=vorna-speedtest-test-ca" +
                        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + q)
                           .c_str()) == 0 &&
           std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " +
                        p("server.csr") + " -subj /CN=localhost" + q)
                           .c_str()) == 0 &&
           std::system(("openssl x509 -req -in " + p("server.csr") + " -CA " + ca + " -CAkey " + p("ca.key") +
                        " -CAcreateserial -out " + cert + " -days 2 -extfile " + p("ext.cnf") + q)
                           .c_str()) == 0;
  }
};

// One server process; its "listening" line's fields.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> args, const std::string& name = "server",
                const std::string& netns = "") {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    argv.push_back(VORNA_SPEEDTEST_SERVER);
    argv.insert(argv.end(), args.begin(), args.end());
    child_.emplace(std::move(argv), testsupport::output_files(dir, name));
    if (!child_->wait_out("\n")) return;
    std::istringstream in(child_->out());
    std::string word;
    in >> word;
    if (word != "listening") return;
    while (in >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) fields_[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  bool ready() const { return fields_.count("http") != 0; }
  std::string field(const std::string& k) const { return fields_.count(k) ? fields_.at(k) : ""; }
  uint16_t port(const std::string& k) const { return ready() ? uint16_t(std::stoul(field(k))) : 0; }
  std::string transcript() const { return child_ ? child_->transcript() : ""; }
  testsupport::ChildProcess& child() { return *child_; }

  // The base URL of the service, with the document's switches as a path ("no-pin,tcp-dead").
  std::string base(const std::string& host = "127.0.0.1", const std::string& variant = "") const {
    return "http://" + host + ":" + field("http") + (variant.empty() ? "" : "/" + variant);
  }
  // The stream record (from /_test/stats), fetched from host.
  nlohmann::json streams(const std::string& host = "127.0.0.1") const {
    auto r = testsupport::http_get(host, port("http"), "/_test/stats");
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }

 private:
  std::optional<testsupport::ChildProcess> child_;
  std::map<std::string, std::string> fields_;
};

// The records of one endpoint and op.
inline std::vector<nlohmann::json> streams_of(const nlohmann::json& all, const std::string& endpoint,
                                              const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& s : all)
    if (s["endpoint"] == endpoint && s["op"] == op) out.push_back(s);
  return out;
}

inline SpeedtestRequest request(const std::string& base, bool tls_plane, uint64_t streams = 2, uint64_t secs = 1) {
  SpeedtestRequest r;
  r.server_url = base;
  r.tls_plane = tls_plane;
  r.streams = streams;
  r.secs = secs;
  r.http = http_client_getters();
  r.limits = hang_limits();
  r.echo_url = base.substr(0, base.find('/', 7)) + "/";
  return r;
}

}  // namespace vorna::speedtest::testing
