#pragma once
// Test support: the Node test signaling server as a child process, its loopback control
// routes, a test CA with a server certificate, and small helpers to run tasks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <vorna/rt/rt.hpp>
#include <vorna/signal/tls_trust.hpp>
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::signal::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The Node signaling server, started with port 0 and the given options; stopped (SIGTERM)
// when the object goes.
class NodeServer {
 public:
  explicit NodeServer(std::vector<std::string> options = {}, bool tls = false) : tls_(tls) {
    std::string script = std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs";
    std::vector<std::string> args = {"node", script, "0"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testsupport::ChildEnvironment env;
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start node");
    if (pid_ == 0) {
      // The server goes with the test process, also when that one dies abruptly.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execvpe("node", argv.data(), env.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    std::string line;
    auto end = std::chrono::steady_clock::now() + 15s;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the signaling server did not start");
      char buf[256];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the signaling server exited");
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("listening ", 0) != 0) throw std::runtime_error("unexpected first line: " + line);
    port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
  }
  ~NodeServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) close(out_);
  }
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/ws";
  }

  Json get(const std::string& path) const { return request("GET", path, ""); }
  Json post(const std::string& path, const Json& body) const { return request("POST", path, body.dump()); }

  // Record entries after `since` that match the query (kind, conn, type ...).
  std::vector<Json> log(const std::string& query = "") const {
    Json r = get("/_test/log" + (query.empty() ? "" : "?" + query));
    return r["entries"].get<std::vector<Json>>();
  }
  // Waits until the log holds at least n entries matching the query and pred, or a limit
  // that only a hang reaches has passed.
  std::vector<Json> wait_log(const std::string& query, std::size_t n,
                             std::function<bool(const Json&)> pred = {},
                             std::chrono::milliseconds limit = 60000ms) const {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Json> got;
      for (auto& e : log(query))
        if (!pred || pred(e)) got.push_back(e);
      if (got.size() >= n || std::chrono::steady_clock::now() > end) return got;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The open connections the server knows.
  std::vector<Json> connections() const { return get("/_test/state")["connections"].get<std::vector<Json>>(); }
  // Sends a message as it is to the connections the selector picks.
  Json send(Json selector_and_message) const { return post("/_test/send", selector_and_message); }
  void settings(const Json& patch) const { post("/_test/settings", patch); }

 private:
  Json request(const std::string& method, const std::string& path, const std::string& body) const {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    http::request<http::string_body> req(method == "GET" ? http::verb::get : http::verb::post, path, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "close");
    if (method != "GET") {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (tls_) {
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      ctx.set_verify_mode(asio::ssl::verify_none);
      asio::ssl::stream<asio::ip::tcp::socket&> s(sock, ctx);
      s.handshake(asio::ssl::stream_base::client);
      http::write(s, req);
      http::read(s, buf, res);
    } else {
      http::write(sock, req);
      http::read(sock, buf, res);
    }
    if (res.result_int() != 200)
      throw std::runtime_error("control " + path + ": " + std::to_string(res.result_int()) + " " + res.body());
    return Json::parse(res.body());
  }

  bool tls_ = false;
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
};

using testsupport::TempDir;

// Standard base64 with padding.
inline std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline void run_or_throw(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// A test CA and a server certificate it signed for localhost, 127.0.0.1 and ::ffff:127.0.0.1,
// made with the openssl tool.
struct TestPki {
  TempDir dir;
  std::string ca, cert, key;
  TestPki() {
    auto p = [&](const char* n) { return (dir.path() / n).string(); };
    ca = p("ca.pem");
    cert = p("server.pem");
    key = p("server.key");
    run_or_throw("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + p("ca.key") +
                 " -out " + ca + " -days 2 -subj /CN=vorna-signal-test-ca -addext basicConstraints=critical,CA:TRUE" +
                 " -addext keyUsage=critical,keyCertSign,cRLSign");
    run_or_throw("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " +
                 p("server.csr") + " -subj /CN=localhost");
    {
      FILE* f = std::fopen(p("ext.cnf").c_str(), "w");
      std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::ffff:127.0.0.1\n"
                 "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n", f);
      std::fclose(f);
    }
    run_or_throw("openssl x509 -req -in " + p("server.csr") + " -CA " + ca + " -CAkey " + p("ca.key") +
                 " -CAcreateserial -out " + cert + " -days 2 -extfile " + p("ext.cnf"));
  }
};

// Sets an environment variable for the life of the object, then restores it.
using testsupport::ScopedEnv;

// Trusts the roots of one PEM file instead of the built-in list while it lives.
struct ScopedRoots {
  explicit ScopedRoots(const std::string& pem_file) { set_test_trust_anchors(pem_file); }
  ~ScopedRoots() { set_test_trust_anchors(std::nullopt); }
  ScopedRoots(const ScopedRoots&) = delete;
  ScopedRoots& operator=(const ScopedRoots&) = delete;
};

// Runs a task on the runtime and waits for it, failing after the limit.
template <class T>
T run(rt::Runtime& r, rt::Task<T> t, std::chrono::milliseconds limit = 60000ms) {
  auto timed = r.block_on(rt::select_timeout(limit, std::move(t)));
  if constexpr (std::is_void_v<T>) {
    if (!timed) throw std::runtime_error("task did not finish in time");
  } else {
    if (!timed) throw std::runtime_error("task did not finish in time");
    return std::move(*timed);
  }
}

}  // namespace vorna::signal::test
