#pragma once
// A coturn TURN/STUN server for a test, on 127.0.0.1: a free port, a relay port range, a
// shared secret with REST-style time-limited user names, loopback peers allowed, no TLS,
// its pid, log and user database in a folder of its own; stopped when the object goes.
// Needs libcrypto (HMAC-SHA1 for the passwords).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorna/base/text.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::testsupport {

struct TurnCredentials {
  std::string username;
  std::string password;
};

struct CoturnOptions {
  std::string secret = "vorna-test-secret";
  std::string realm = "vorna.test";
};

class Coturn {
 public:
  using Options = CoturnOptions;

  // Whether the turnserver program is installed.
  static bool available() { return run_command("command -v turnserver >/dev/null 2>&1").ok(); }

  explicit Coturn(Options o = {}) : opts_(std::move(o)) {
    // Ports picked free may be taken before turnserver binds them (a parallel test): it then
    // does not answer, and starts again on other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start()) return;
    }
    throw std::runtime_error("turnserver did not answer on port " + std::to_string(port_) + ":\n" + log() +
                             child_->transcript());
  }
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;
  ~Coturn() { stop(); }

  const char* address() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }
  uint16_t min_relay_port() const { return min_relay_; }
  uint16_t max_relay_port() const { return max_relay_; }

  // A user name valid for ttl from now and its password, as a TURN REST service hands out.
  TurnCredentials credentials(const std::string& user = "vorna",
                              std::chrono::seconds ttl = std::chrono::hours(1)) const {
    const long long expiry = static_cast<long long>(std::time(nullptr)) + ttl.count();
    TurnCredentials c;
    c.username = std::to_string(expiry) + ":" + user;
    std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned len = 0;
    HMAC(EVP_sha1(), opts_.secret.data(), static_cast<int>(opts_.secret.size()),
         reinterpret_cast<const uint8_t*>(c.username.data()), c.username.size(), mac.data(), &len);
    c.password = base64_encode(std::span<const uint8_t>(mac.data(), len));
    return c;
  }

  std::string log() const { return read_text(dir_.path() / "turn.log"); }
  // How often text occurs in the log.
  size_t log_count(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
    return n;
  }
  // Waits until text occurs at least n times in the log; false only when the bound passed first.
  bool wait_log(const std::string& text, size_t n = 1, std::chrono::milliseconds bound = kHangBound) const {
    return eventually([&] { return log_count(text) >= n; }, bound);
  }

  void stop() {
    if (!child_) return;
    child_->terminate();
    child_->wait_exit(std::chrono::seconds(10));
    child_.reset();
  }

 private:
  bool start() {
    stop();
    port_ = free_port();
    std::mt19937 rng(std::random_device{}());
    min_relay_ = static_cast<uint16_t>(10000 + rng() % 20000);
    max_relay_ = static_cast<uint16_t>(min_relay_ + 199);
    const std::string d = dir_.path().string();
    std::vector<std::string> argv = {
        "turnserver", "-n",
        "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
        "--listening-port=" + std::to_string(port_),
        "--min-port=" + std::to_string(min_relay_), "--max-port=" + std::to_string(max_relay_),
        "--use-auth-secret", "--static-auth-secret=" + opts_.secret, "--realm=" + opts_.realm,
        "--fingerprint", "--allow-loopback-peers", "--no-multicast-peers",
        "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--no-software-attribute",
        "--pidfile=" + d + "/turnserver.pid", "--userdb=" + d + "/turndb",
        "--log-file=" + d + "/turn.log", "--simple-log", "--no-stdout-log", "--verbose"};
    child_ = std::make_unique<ChildProcess>(argv, output_files(dir_.path(), "turnserver"));
    return wait_answering();
  }

  // A port free for both UDP and TCP on 127.0.0.1 right now.
  static uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(u);
        continue;
      }
      const int t = ::socket(AF_INET, SOCK_STREAM, 0);
      const bool tcp_free = ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(t);
      ::close(u);
      if (tcp_free) return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free port for turnserver");
  }

  // Sends STUN binding requests until one is answered.
  bool wait_answering() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    // Binding request: type 0x0001, length 0, the magic cookie, a transaction id.
    const uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 'v', 'o', 'r', 'n', 'a', 't', 'e', 's', 't', 'i', 'n', 'g'};
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < until) {
      if (child_->wait_exit(std::chrono::milliseconds(0)) != ChildProcess::kRunning) break;
      (void)::sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        uint8_t resp[512];
        const ssize_t n = ::recv(s, resp, sizeof resp, 0);
        ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01;
      }
    }
    ::close(s);
    return ok;
  }

  Options opts_;
  TempDir dir_{"vorna-coturn"};
  uint16_t port_ = 0;
  uint16_t min_relay_ = 0;
  uint16_t max_relay_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace vorna::testsupport
