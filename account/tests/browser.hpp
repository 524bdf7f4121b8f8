#pragma once
// The test's side of a browser sign-in: the URL the sign-in asked to open, the provider's
// redirect for it, and raw connections to the loopback listener.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "vorna/http/text.hpp"

namespace vorna::account::test {

// Catches the URL that the sign-in hands to the browser.
class UrlCatcher {
 public:
  std::function<void(const std::string&)> opener() {
    return [this](const std::string& url) {
      std::lock_guard lk(m_);
      url_ = url;
      ++opened_;
      cv_.notify_all();
    };
  }
  std::string wait(std::chrono::milliseconds limit = 60000ms) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return url_.has_value(); })) throw std::runtime_error("no browser was opened");
    return *url_;
  }
  int opened() const {
    std::lock_guard lk(m_);
    return opened_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> url_;
  int opened_ = 0;
};

inline std::string query_value(const std::string& url, const std::string& name) {
  auto p = http::parse_url(url);
  if (!p) return {};
  for (const auto& [k, v] : http::form_decode(p->query.value_or("")))
    if (k == name) return v;
  return {};
}

inline uint16_t redirect_port(const std::string& authorize_url) {
  auto p = http::parse_url(query_value(authorize_url, "redirect_uri"));
  return p && p->port ? static_cast<uint16_t>(std::stoi(*p->port)) : 0;
}

// A blocking loopback connection: sends the pieces one by one (Nagle off, so that each goes as a
// segment of its own where the stack allows) and reads until the peer closes.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~RawConnection() { close(); }
  void send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the peer closes (a receive time limit only a hang reaches).
  std::string read_all() {
    timeval tv{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The provider's answer to the authorization request: the Location it redirects to.
inline std::string provider_redirect(const std::string& authorize_url) {
  auto p = http::parse_url(authorize_url);
  if (!p || !p->port) throw std::runtime_error("bad authorization URL " + authorize_url);
  RawConnection c(static_cast<uint16_t>(std::stoi(*p->port)));
  c.send("GET " + p->path + "?" + p->query.value_or("") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::string reply = c.read_all();
  auto at = reply.find("\r\nLocation: ");
  if (at == std::string::npos) at = reply.find("\r\nlocation: ");
  if (at == std::string::npos) throw std::runtime_error("no redirect: " + reply);
  auto end = reply.find("\r\n", at + 2);
  return reply.substr(at + 12, end - at - 12);
}

// The path and query of a URL, as a browser puts it in its request line.
inline std::string request_target(const std::string& url) {
  auto p = http::parse_url(url);
  return p->path + (p->query ? "?" + *p->query : "");
}

inline std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
}

}  // namespace vorna::account::test
