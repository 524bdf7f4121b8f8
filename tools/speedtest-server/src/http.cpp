// The HTTP face, plain or over TLS: the information document, the public-address echo and the
// stream record, one request per connection.
#include <gnutls/gnutls.h>
#include <unistd.h>

#include <functional>

#include <string>
#include <thread>

#include "net.hpp"
#include "planes.hpp"

namespace vorna::speedtest_server {

namespace {

// One connection's bytes: plain on the socket, or through a TLS session.
struct Conn {
  // fd belongs to serve_http, which closes it. A null tls means plain HTTP, and both directions
  // branch on it.
  int fd = -1;
  gnutls_session_t tls = nullptr;

  // Bytes read; 0 or less: the end, an error or nothing within ms.
  ssize_t recv(char* buf, size_t n, int ms) {
    // Bytes already decrypted inside the session do not make the socket readable, so polling first
    // could time out with data at hand. A 6000-byte record read into a 4096-byte buffer leaves
    // 1904 bytes that only this check finds.
    if (tls && gnutls_record_check_pending(tls) > 0) return gnutls_record_recv(tls, buf, n);
    if (!wait_readable(fd, ms)) return -1;
    if (!tls) return ::recv(fd, buf, n, 0);
    ssize_t r;
    do r = gnutls_record_recv(tls, buf, n);
    while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
    return r;
  }
  void send(const std::string& bytes) {
    if (!tls) {
      send_all(fd, bytes);
      return;
    }
    // One call sends at most one TLS record, so a long body takes several rounds. After a retry
    // code off is unchanged, which repeats the call with the same data as GnuTLS requires.
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t r = gnutls_record_send(tls, bytes.data() + off, bytes.size() - off);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return;
      off += size_t(r);
    }
  }
};

// Content-Length counts the bytes of body, so an empty body is announced as 0. A status without a
// phrase of its own, such as the 500 of "/echo/error-with-address", is sent as "Error".
void reply(Conn& fd, int status, const std::string& body, const char* type) {
  const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 502 ? "Bad Gateway" : "Error";
  fd.send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The echo service at "/" and its faulty forms at "/echo/NAME".
bool echo(Conn& fd, const std::string& path, const std::string& peer) {
  // The comma runs reply first and then yields true, telling serve_request that the path is
  // answered. False leaves the 404 to the caller.
  if (path == "/") return reply(fd, 200, peer + "\n", "text/plain"), true;
  if (path == "/echo/bad-gateway") return reply(fd, 502, "Bad Gateway", "text/plain"), true;
  if (path == "/echo/empty") return reply(fd, 200, "", "text/plain"), true;
  if (path == "/echo/long") return reply(fd, 200, std::string(64, '1'), "text/plain"), true;
  if (path == "/echo/padded") return reply(fd, 200, "  " + peer + "\r\n", "text/plain"), true;
  if (path == "/echo/formula") return reply(fd, 200, "=1+2", "text/plain"), true;
  if (path == "/echo/error-with-address") return reply(fd, 500, peer, "text/plain"), true;
  return false;
}

void serve_request(ServerState& st, Conn& fd) {
  std::string req;
  char buf[4096];
  // The size is tested before each read, so req can grow to 16383 + 4096 = 20479 bytes. A break
  // keeps what has arrived: a request line with both its spaces is still answered without the
  // blank line.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
    const ssize_t n = fd.recv(buf, sizeof buf, 10000);
    if (n <= 0) break;
    req.append(buf, size_t(n));
  }
  const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // "GET /a?x=1 HTTP/1.1" has its spaces at 3 and 10, which gives "/a?x=1", and cutting at the '?'
  // leaves "/a".
  std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);
  const std::string peer = peer_text(fd.fd);
  constexpr std::string_view kInfo = "/storage/speedtest-info";
  if (req.rfind("GET ", 0) != 0) {
    reply(fd, 404, "", "text/plain");
  } else if (path.size() >= kInfo.size() && path.ends_with(kInfo)) {
    // Whatever stands before the suffix goes to info_document: "/x/storage/speedtest-info" passes
    // "/x", the bare path passes an empty prefix.
    auto [status, body] = info_document(st, std::string_view(path).substr(0, path.size() - kInfo.size()), peer);
    reply(fd, status, body, "application/json");
  } else if (path == "/_test/stats") {
    reply(fd, 200, st.log.dump().dump(), "application/json");
  } else if (!echo(fd, path, peer)) {
    reply(fd, 404, "", "text/plain");
  }
}

// Owns fd and closes it on every path, also after a failed handshake, when no request is read.
void serve_http(ServerState& st, int fd, gnutls_certificate_credentials_t cred) {
  Conn c{fd, nullptr};
  bool ready = true;
  if (cred) {
    gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(c.tls);
    gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(c.tls, fd);
    gnutls_handshake_set_timeout(c.tls, 10000);
    int rc;
    // Warnings and interruptions are not fatal and the handshake goes on. The 10-second limit set
    // above ends it for a client that stays silent.
    do rc = gnutls_handshake(c.tls);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    ready = rc >= 0;
  }
  if (ready) serve_request(st, c);
  if (c.tls) {
    // SHUT_WR sends the closing alert without waiting for the client's. It needs a finished
    // handshake.
    if (ready) gnutls_bye(c.tls, GNUTLS_SHUT_WR);
    gnutls_deinit(c.tls);
  }
  ::shutdown(fd, SHUT_WR);
  // Closing a socket with unread input makes TCP send a reset, which can destroy a reply still on
  // its way. So the sending side is shut first and the client gets up to a second to close.
  wait_peer_gone(fd, 1000);
  ::close(fd);
}

}  // namespace

// The 200 ms wait bounds how late a set stop flag is noticed. Connection threads are detached and
// keep using st and tls, so both must outlive them.
void run_http(ServerState& st, int listener, gnutls_certificate_credentials_t tls) {
  while (!st.stop) {
    if (!wait_readable(listener, 200)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&st, fd, tls] { serve_http(st, fd, tls); }).detach();
  }
}

}  // namespace vorna::speedtest_server
