// The plain-HTTP face: the information document, the public-address echo and the stream
// record, one request per connection.
#include <unistd.h>

#include <string>
#include <thread>

#include "net.hpp"
#include "planes.hpp"

namespace vorna::speedtest_server {

namespace {

void reply(int fd, int status, const std::string& body, const char* type) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 502 ? "Bad Gateway" : "Error";
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The echo service at "/" and its faulty forms at "/echo/NAME".
bool echo(int fd, const std::string& path, const std::string& peer) {
  if (path == "/") return reply(fd, 200, peer + "\n", "text/plain"), true;
  if (path == "/echo/bad-gateway") return reply(fd, 502, "Bad Gateway", "text/plain"), true;
  if (path == "/echo/empty") return reply(fd, 200, "", "text/plain"), true;
  if (path == "/echo/long") return reply(fd, 200, std::string(64, '1'), "text/plain"), true;
  if (path == "/echo/padded") return reply(fd, 200, "  " + peer + "\r\n", "text/plain"), true;
  if (path == "/echo/formula") return reply(fd, 200, "=1+2", "text/plain"), true;
  if (path == "/echo/error-with-address") return reply(fd, 500, peer, "text/plain"), true;
  return false;
}

void serve_http(ServerState& st, int fd) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    if (!wait_readable(fd, 10000)) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  const std::string peer = peer_text(fd);
  constexpr std::string_view kInfo = "/storage/speedtest-info";
  if (req.rfind("GET ", 0) != 0) {
    reply(fd, 404, "", "text/plain");
  } else if (path.size() >= kInfo.size() && path.ends_with(kInfo)) {
    auto [status, body] = info_document(st, std::string_view(path).substr(0, path.size() - kInfo.size()), peer);
    reply(fd, status, body, "application/json");
  } else if (path == "/_test/stats") {
    reply(fd, 200, st.log.dump().dump(), "application/json");
  } else if (!echo(fd, path, peer)) {
    reply(fd, 404, "", "text/plain");
  }
  ::shutdown(fd, SHUT_WR);
  wait_peer_gone(fd, 1000);
  ::close(fd);
}

}  // namespace

void run_http(ServerState& st, int listener) {
  while (!st.stop) {
    if (!wait_readable(listener, 200)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&st, fd] { serve_http(st, fd); }).detach();
  }
}

}  // namespace vorna::speedtest_server
