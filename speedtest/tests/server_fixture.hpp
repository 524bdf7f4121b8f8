#pragma once
// The speed-test server as a child process, its ports and pins from its first line, its stream
// record, and a plain-HTTP client for the run's document and echo requests.
#include <gtest/gtest.h>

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

// GET over plain HTTP on loopback or inside a test namespace, run on the pool for blocking work.
class PlainHttpGetter final : public HttpGetter {
 public:
  explicit PlainHttpGetter(std::chrono::seconds timeout) : timeout_(timeout) {}
  rt::Task<Result<HttpReply>> get(std::string url) override {
    // A named job: g++ 12 destroys a lambda's captures twice when the lambda is a temporary
    // inside a co_await expression.
    auto job = [url = std::move(url), limit = timeout_] { return blocking_get(url, limit); };
    Result<HttpReply> r = co_await rt::spawn_blocking(std::move(job));
    co_return r;
  }

  static Result<HttpReply> blocking_get(const std::string& url, std::chrono::seconds limit) {
    constexpr std::string_view scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return fail("only http:// in tests: " + url);
    const std::string rest = url.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string hostport = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = hostport.rfind(':');
    std::string host = hostport.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto r = testsupport::http_get(host, uint16_t(std::stoul(hostport.substr(colon + 1))), path, limit);
    if (!r) return fail("request failed");
    return HttpReply{uint16_t(r->status), r->body};
  }

 private:
  std::chrono::seconds timeout_;
};

inline HttpGetterFactory plain_http() {
  return [](std::chrono::seconds t) -> Result<std::shared_ptr<HttpGetter>> {
    return std::make_shared<PlainHttpGetter>(t);
  };
}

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
  r.http = plain_http();
  r.echo_url = base.substr(0, base.find('/', 7)) + "/";
  return r;
}

}  // namespace vorna::speedtest::testing
