#pragma once
// Test support for the sign-in and @tag clients: the Node service server (signaling, @tag and
// the sign-in provider in one process) and the independent provider as child processes, their
// loopback control routes, a wall clock the test moves, and credential stores in memory.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "vorna/account/signin.hpp"
#include "vorna/account/tokens.hpp"
#include "vorna/platform/credential_store.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::account::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::TempDir;

// One blocking request to a loopback server; the status and the body.
inline std::pair<int, std::string> plain_request(uint16_t port, const std::string& method, const std::string& path,
                                                 const std::string& body = "",
                                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(method), path, 11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::connection, "close");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (!body.empty()) {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  return {res.result_int(), res.body()};
}

// A Node program that prints "listening <port>" first, run for the life of the object.
class NodeProgram {
 public:
  explicit NodeProgram(std::vector<std::string> argv) : child_(std::move(argv), testsupport::output_files(dir_.path(), "node")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("the test server did not start: " + child_.transcript());
    std::string out = child_.out();
    port_ = static_cast<uint16_t>(std::stoi(out.substr(*at + 10)));
  }
  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string transcript() const { return child_.transcript(); }

 private:
  TempDir dir_;
  testsupport::ChildProcess child_;
  uint16_t port_ = 0;
};

// signal-server.mjs: /ws, /tag, /realms/vorna and the control routes on one port.
class ServiceServer : public NodeProgram {
 public:
  explicit ServiceServer(std::vector<std::string> options = {})
      : NodeProgram(args(std::move(options))) {}

  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
  std::string tag_base() const { return origin() + "/tag"; }
  std::string issuer() const { return origin() + "/realms/vorna"; }

  Json control(const std::string& path, const std::optional<Json>& body = std::nullopt) const {
    auto [status, text] = plain_request(port(), body ? "POST" : "GET", "/_test/" + path, body ? body->dump() : "");
    if (status != 200) throw std::runtime_error("control " + path + ": " + std::to_string(status) + " " + text);
    return Json::parse(text);
  }
  void oidc(const Json& patch) const { control("oidc", patch); }
  void tag_fault(const Json& fault) const { control("tag/fault", fault); }
  // Record entries of one kind after `since`, filtered by the query (endpoint=..., url=...).
  std::vector<Json> log(const std::string& query) const { return control("log?" + query)["entries"].get<std::vector<Json>>(); }
  uint64_t last_seq() const { return control("log?kind=none")["last"].get<uint64_t>(); }
  // Tokens for a user, as a code exchange gives them.
  Json session(const Json& user) const { return control("oidc/session", Json{{"user", user}}); }

 private:
  static std::vector<std::string> args(std::vector<std::string> options) {
    std::vector<std::string> a = {"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
};

// The independent provider (npm oauth2-mock-server); its issuer is its origin.
class MockProvider : public NodeProgram {
 public:
  MockProvider() : NodeProgram({"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/mock-oidc.mjs", "0"}) {}
  std::string issuer() const { return origin(); }
};

// A wall clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'700'000'000);
  WallClock fn() const {
    return [n = now] { return n->load(); };
  }
  void advance(uint64_t secs) const { now->fetch_add(secs); }
};

// The process's credential store replaced by one in memory, and the configuration root by a
// fresh folder, for the life of the object.
using testsupport::ScopedEnv;

class ProcessStores {
 public:
  ProcessStores()
      : memory_(std::make_shared<platform::MemoryCredentialStore>()),
        root_env_("VORNA_CONFIG_ROOT", root_.path().string()) {
    platform::set_credential_store(memory_);
  }
  ~ProcessStores() { platform::set_credential_store(nullptr); }
  platform::MemoryCredentialStore& memory() { return *memory_; }
  std::shared_ptr<platform::CredentialStore> store() { return memory_; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  std::shared_ptr<platform::MemoryCredentialStore> memory_;
  ScopedEnv root_env_;
};

// Runs a task on the runtime and waits for it, failing after a limit only a hang reaches.
template <class T>
T run(rt::Runtime& r, rt::Task<T> t, std::chrono::milliseconds limit = 120000ms) {
  auto timed = r.block_on(rt::select_timeout(limit, std::move(t)));
  if (!timed) throw std::runtime_error("task did not finish in time");
  if constexpr (!std::is_void_v<T>) return std::move(*timed);
}

// A JWT-shaped text with the given payload (header and signature are placeholders).
inline std::string fake_jwt(const Json& payload) {
  std::string p = payload.dump();
  return "eyJhbGciOiJub25lIn0." +
         base64url_nopad(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.data()), p.size())) + ".sig";
}

}  // namespace vorna::account::test
