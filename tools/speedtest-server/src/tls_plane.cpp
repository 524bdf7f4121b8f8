// The TLS-over-TCP plane on GnuTLS: one thread per connection, TLS 1.3 only, the ALPN
// "vorna-st/1" required, then the stream protocol.
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>
#include <thread>

#include "net.hpp"
#include "planes.hpp"

namespace vorna::speedtest_server {

namespace {

using Clock = std::chrono::steady_clock;
// An upload is acknowledged when its total crosses a multiple of this, or when data arrives and
// kAckInterval has passed since the last acknowledgement.
constexpr size_t kAckEvery = 256 * 1024;
constexpr auto kAckInterval = std::chrono::milliseconds(100);

// One TLS session over a blocking socket. Received bytes go through a buffer of our own, so that
// reading a record costs no system call of its own (GnuTLS asks for a record's header and body
// separately): the socket is read 256 KiB at a time.
class Session {
 public:
  // Takes over fd, which the destructor closes. The callbacks get the address of this object, so a
  // Session must not be copied or moved.
  Session(int fd, const quic_peer::Identity& id) : fd_(fd), in_(256 * 1024) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gnutls_init(&s_, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
    // Read from left to right: all versions are removed first, then TLS 1.3 alone is put back.
    gnutls_priority_set_direct(s_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, id.credentials());
    static const char kAlpn[] = "vorna-st/1";
    // The length leaves out the terminating zero, so ten bytes are offered.
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), sizeof kAlpn - 1};
    gnutls_alpn_set_protocols(s_, &proto, 1, GNUTLS_ALPN_MANDATORY);
    gnutls_transport_set_int(s_, fd);  // pushes go to the socket directly
    // Replaces the descriptor as the argument of pull, pull_timeout and push, which cast it back
    // to Session.
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_pull_function(s_, pull);
    // The handshake timeout below needs this once the pull function is our own, because GnuTLS
    // can't tell by itself whether in_ still holds bytes.
    gnutls_transport_set_pull_timeout_function(s_, pull_timeout);
    gnutls_transport_set_push_function(s_, push);
    gnutls_handshake_set_timeout(s_, 10000);
  }
  ~Session() {
    gnutls_deinit(s_);
    ::close(fd_);
  }

  // The handshake's error text, or empty. A client that offered no ALPN at all passes
  // GnuTLS's check: it is refused here.
  std::string handshake() {
    int rc;
    // Non-fatal results, such as an interrupted call, mean that the handshake is to be called
    // again.
    do rc = gnutls_handshake(s_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) return gnutls_strerror(rc);
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(s_, &selected) != 0) {
      gnutls_alert_send(s_, GNUTLS_AL_FATAL, GNUTLS_A_NO_APPLICATION_PROTOCOL);
      return "no application protocol";
    }
    return "";
  }
  std::string sni() {
    char name[256];
    size_t len = sizeof name;
    unsigned type = 0;
    // A client that sent no name, or one too long for the buffer, is logged with an empty sni.
    if (gnutls_server_name_get(s_, name, &len, &type, 0) != 0) return "";
    return std::string(name, len);
  }
  // Bytes read (0: close_notify or the end), -1: error or nothing within ms.
  ssize_t recv(char* buf, size_t n, int ms) {
    // Data may already wait in two places, decrypted inside GnuTLS or raw in in_. Polling the
    // socket alone would then wait for bytes that have been received already.
    if (gnutls_record_check_pending(s_) == 0 && head_ == tail_ && !wait_readable(fd_, ms)) return -1;
    ssize_t r;
    do r = gnutls_record_recv(s_, buf, n);
    while (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED);
    return r < 0 ? -1 : r;
  }
  // A record send may take only part of the data, so the loop moves on by what was accepted. After
  // AGAIN or INTERRUPTED it repeats with the same pointer and length, as GnuTLS requires.
  bool send(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = gnutls_record_send(s_, p, n);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  bool send(const std::string& s) { return send(s.data(), s.size()); }
  // Ends our direction only: close_notify goes out without waiting for the client's, then the
  // socket is half-closed. The descriptor stays open for wait_peer_gone until the destructor runs.
  void bye() {
    gnutls_bye(s_, GNUTLS_SHUT_WR);
    ::shutdown(fd_, SHUT_WR);
  }
  int fd() const { return fd_; }

 private:
  // Refills in_ only when it is empty, so unread bytes are never overwritten. If the socket gave
  // 1000 bytes, a request for 5 moves head_ to 5, one for 900 moves it to 905, and the next gets
  // at most the remaining 95.
  static ssize_t pull(gnutls_transport_ptr_t p, void* out, size_t n) {
    auto* self = static_cast<Session*>(p);
    if (self->head_ == self->tail_) {
      ssize_t got;
      do got = ::recv(self->fd_, self->in_.data(), self->in_.size(), 0);
      while (got < 0 && errno == EINTR);
      // End of stream and errors go to GnuTLS as they are, with errno from recv; head_ and tail_
      // stay equal.
      if (got <= 0) return got;
      self->head_ = 0;
      self->tail_ = size_t(got);
    }
    const size_t k = std::min(n, self->tail_ - self->head_);
    std::memcpy(out, self->in_.data() + self->head_, k);
    self->head_ += k;
    return ssize_t(k);
  }
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned ms) {
    auto* self = static_cast<Session*>(p);
    // Buffered bytes count as readable even when the socket has nothing new.
    if (self->head_ != self->tail_) return 1;
    return wait_readable(self->fd_, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : int(ms)) ? 1 : 0;
  }
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, size_t n) {
    return ::send(static_cast<Session*>(p)->fd_, data, n, MSG_NOSIGNAL);
  }

  int fd_;
  gnutls_session_t s_ = nullptr;
  std::vector<char> in_;
  // The unread bytes are in_[head_, tail_); equal values mean empty.
  size_t head_ = 0, tail_ = 0;
};

// The clock is read between slices, so a slice under way at the deadline is still finished.
// bytes_out counts what was handed to the session, not what the client has read.
void serve_download(ServerState& st, Session& s, const StreamRequest& req, size_t rec) {
  const std::string& block = download_block();
  const auto until = Clock::now() + std::chrono::seconds(req.secs);
  const size_t slice = 256 * 1024;
  uint64_t out = 0;
  while (st.fault("down-endless") || Clock::now() < until) {
    if (!s.send(block.data(), slice)) break;
    out += slice;
    st.log.update(rec, [&](StreamRecord& r) { r.bytes_out = out; });
    // Ends after the first slice, 262144 bytes, however many seconds were asked for.
    if (st.fault("down-short")) break;
  }
  st.log.update(rec, [](StreamRecord& r) { r.note = "download ended"; });
  s.bye();
  // Gives the client up to 5 s to take what is still on its way before the Session closes the
  // socket.
  wait_peer_gone(s.fd(), 5000);
}

// Bytes that came in the same read as the header arrive here as early and start the total, or the
// acknowledgements would fall short of what the client sent.
void serve_upload(ServerState& st, Session& s, size_t rec, std::string early) {
  if (st.fault("no-read")) {
    wait_peer_gone(s.fd(), 60000);
    return;
  }
  std::vector<char> buf(256 * 1024);
  uint64_t in = early.size(), last_sent = 0, acks = 0;
  auto last_ack_at = Clock::now();
  // Sends the running total, bent by the faults. It returns false only when sending fails; a
  // suppressed acknowledgement returns true, so the upload goes on being read.
  auto ack = [&](bool) {
    if (st.fault("up-no-acks") || (st.fault("up-acks-stop") && in > (1 << 20))) return true;
    uint64_t v = in;
    // Every second acknowledgement goes back to half of the one before: after 262144 the client
    // sees 131072. The log keeps the highest value sent, through max below.
    if (st.fault("up-acks-back") && ++acks % 2 == 0) v = last_sent / 2;
    last_sent = v;
    last_ack_at = Clock::now();
    st.log.update(rec, [&](StreamRecord& r) { r.acked = std::max(r.acked, v); });
    return s.send(ack_bytes(v));
  };
  for (;;) {
    const ssize_t n = s.recv(buf.data(), buf.size(), 15000);
    if (n == 0) {  // the client's close_notify: the last acknowledgement, then our end
      ack(true);
      st.log.update(rec, [&](StreamRecord& r) { r.note = "upload ended by the client"; });
      s.bye();
      return;
    }
    if (n < 0) {
      st.log.update(rec, [](StreamRecord& r) { r.note = "upload read failed"; });
      return;
    }
    const uint64_t before = in;
    in += uint64_t(n);
    st.log.update(rec, [&](StreamRecord& r) { r.bytes_in = in; });
    // Comparing quotients finds a crossing even when a read steps over the multiple: from 250000
    // to 266384 the quotient goes from 0 to 1. The time test runs only after data has arrived, so
    // an idle upload gets no acknowledgements.
    if (in / kAckEvery != before / kAckEvery || Clock::now() - last_ack_at >= kAckInterval)
      if (!ack(false)) return;
  }
}

// Carries one connection from handshake to close. The Session owns fd, so each return closes it,
// and a log record is opened on every path, including a failed handshake and a client that sends
// no header.
void serve_connection(ServerState& st, int fd, const quic_peer::Identity& id, std::string endpoint) {
  Session s(fd, id);
  StreamRecord base{"tls", endpoint, peer_text(fd), "", "", 0, 0, 0, 0, ""};
  if (auto e = s.handshake(); !e.empty()) {
    base.note = "handshake failed: " + e;
    st.log.open(base);
    return;
  }
  base.sni = s.sni();
  // The header, within 10 s; a connection that ends first only proved the endpoint.
  std::string buf;
  StreamRequest req;
  size_t used = 0;
  HeaderParse h = HeaderParse::NeedMore;
  char tmp[4096];
  while ((h = parse_header(buf, req, used)) == HeaderParse::NeedMore) {
    const ssize_t n = s.recv(tmp, sizeof tmp, 10000);
    if (n <= 0) {
      base.note = buf.empty() ? "probe" : "header cut short";
      st.log.open(base);
      return;
    }
    buf.append(tmp, size_t(n));
  }
  base.op = req.op;
  base.secs = req.secs;
  // From here the record is changed through its index, under the log's lock, so that the stats
  // show a stream while it runs.
  const size_t rec = st.log.open(base);
  if (h == HeaderParse::Bad) {
    s.send(std::string("\0{\"error\":\"bad request\"}", 24));
    st.log.update(rec, [](StreamRecord& r) { r.note = "bad request"; });
    s.bye();
    return;
  }
  const Answer a = answer_for(st, req);
  switch (a) {
    case Answer::Serve: break;
    case Answer::CloseEarly:
      st.log.update(rec, [](StreamRecord& r) { r.note = "closed before the status"; });
      s.bye();
      return;
    case Answer::Silent:
      st.log.update(rec, [](StreamRecord& r) { r.note = "silent"; });
      wait_peer_gone(fd, 60000);
      return;
    case Answer::RefuseSilent:
      s.send(refusal_bytes(a));
      st.log.update(rec, [](StreamRecord& r) { r.note = "refused, then silent"; });
      wait_peer_gone(fd, 60000);
      return;
    default:
      s.send(refusal_bytes(a));
      st.log.update(rec, [](StreamRecord& r) { r.note = "refused"; });
      s.bye();
      wait_peer_gone(fd, 5000);
      return;
  }
  // Status byte 1 accepts the request; refusals start with 0.
  if (!s.send(std::string("\1", 1))) return;
  if (req.op == "ping") {
    wait_peer_gone(fd, 30000);
  } else if (req.op == "down") {
    serve_download(st, s, req, rec);
  } else {
    serve_upload(st, s, rec, buf.substr(used));
  }
}

}  // namespace

void run_tls_plane(ServerState& st, int listener, const quic_peer::Identity& id, std::string endpoint) {
  while (!st.stop) {
    // The wait is cut to 200 ms so that the stop flag is looked at even when no client connects.
    if (!wait_readable(listener, 200)) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([&st, fd, &id, endpoint] { serve_connection(st, fd, id, endpoint); }).detach();
  }
}

}  // namespace vorna::speedtest_server
