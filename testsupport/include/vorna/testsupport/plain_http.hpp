#pragma once
// A small blocking HTTP/1.1 client for tests that talk to a test server's plain-HTTP routes on
// loopback: one request per connection ("Connection: close"), the body read to the end (chunked
// or not), with one time limit for the whole exchange.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::testsupport {

struct HttpResponse {
  int status = 0;
  std::string headers;  // the header lines as sent, lower-cased names not applied
  std::string body;
};

namespace detail {

inline std::string lower(std::string s) {
  for (auto& c : s) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// The body of a chunked message; nullopt when the framing is broken.
inline std::optional<std::string> unchunk(std::string_view raw) {
  std::string out;
  for (;;) {
    const size_t eol = raw.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    const size_t n = std::strtoull(std::string(raw.substr(0, eol)).c_str(), nullptr, 16);
    raw.remove_prefix(eol + 2);
    if (n == 0) return out;
    if (raw.size() < n + 2) return std::nullopt;
    out.append(raw.substr(0, n));
    raw.remove_prefix(n + 2);
  }
}

}  // namespace detail

// method and path as given ("GET", "/_test/stats?code=x"); nullopt when the server could not be
// reached, the reply did not parse or the time ran out.
inline std::optional<HttpResponse> http_request(const std::string& host, uint16_t port, const std::string& method,
                                                const std::string& path, const std::string& body = {},
                                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool connected = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!connected) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const std::string host_header = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_header + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t sent = 0; sent < req.size();) {
    const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += size_t(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    raw.append(buf, size_t(n));
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos || raw.size() < 12) return std::nullopt;
  HttpResponse r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  r.headers = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  if (detail::lower(r.headers).find("transfer-encoding: chunked") != std::string::npos) {
    auto b = detail::unchunk(r.body);
    if (!b) return std::nullopt;
    r.body = std::move(*b);
  }
  return r;
}

inline std::optional<HttpResponse> http_get(const std::string& host, uint16_t port, const std::string& path,
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return http_request(host, port, "GET", path, {}, limit);
}

}  // namespace vorna::testsupport
