/*
 * Runs a QUIC echo server on one UDP socket. The loop in run() sleeps until a datagram or the
 * nearest connection timer is due, passes datagrams through on_datagram() to the connection that
 * owns their destination ID, then gives each connection its timer and write turn. cids_ maps
 * connection IDs to a number and conns_ maps that number to a connection with its handler, so both
 * have to be cleared when a connection ends. run_server() sets up identity, socket and TLS; the
 * listening line goes to stdout and the other lines to stderr.
 */
#include "vorna/quic_peer/server.hpp"

#include <gnutls/crypto.h>

#include <csignal>
#include <cstdio>
#include <vector>

namespace vorna::quic_peer {

namespace {

constexpr size_t kMaxConnections = 256;
constexpr size_t kReceiveBatch = 256;  // datagrams read before timers and writes get their turn

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

// Keeps a peer's text on one printable line.
std::string printable(const std::string& s) {
  std::string out = s;
  // Bytes from 0x80 up pass unchanged, so UTF-8 text survives. Without the cast, a signed char
  // such as 0xC3 would be negative and count as below 0x20.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Rounds up, so poll does not wake just short of the deadline and spin: 1,200,000 ns left gives 2
// ms. The 1000 ms cap also bounds how long run() sleeps before it looks at its stop flag again.
int poll_timeout_ms(uint64_t next) {
  if (next == UINT64_MAX) return 1000;
  const uint64_t now = now_ns();
  if (next <= now) return 0;
  return int(std::min<uint64_t>((next - now + 999'999) / 1'000'000, 1000));
}

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

}  // namespace

ServerEndpoint::ServerEndpoint(UdpSocket& socket, TlsSetup tls, QuicSetup quic, HandlerFactory make_handler,
                               EndHook ended)
    : socket_(socket), tls_(std::move(tls)), quic_(quic), make_handler_(std::move(make_handler)), ended_(std::move(ended)) {}

void ServerEndpoint::send_version_negotiation(const Address& to, const ngtcp2_version_cid& vc) {
  uint8_t buf[256];
  uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  // The IDs are swapped on purpose: the reply's destination is the client's source ID and the
  // other way round, which lets the client match it to its own packet.
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                              vc.dcidlen, versions, std::size(versions));
  if (n > 0) (void)socket_.send(std::span<const uint8_t>(buf, size_t(n)), to);
}

void ServerEndpoint::accept(const Address& from, std::span<const uint8_t> packet) {
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;  // not a first Initial
  if (conns_.size() >= kMaxConnections) return;
  const uint64_t id = next_id_++;
  auto cid_hook = [this, id](const ngtcp2_cid& cid, bool added) {
    if (added) cids_[cid_key(cid.data, cid.datalen)] = id;
    else cids_.erase(cid_key(cid.data, cid.datalen));
  };
  Entry e;
  // The connection takes the handler by reference, so the handler is made first; it sits behind a
  // pointer and keeps its address when the entry moves into conns_.
  e.handler = make_handler_();
  auto conn = Connection::server(socket_, from, hd, tls_, quic_, *e.handler, cid_hook);
  if (!conn) {
    say("close error " + conn.error().text);
    return;
  }
  e.conn = std::move(*conn);
  Connection& c = *e.conn;
  conns_.emplace(id, std::move(e));
  // ngtcp2_accept() only looked at the header, so the packet is still to be processed, now that
  // the entry can be found through its IDs.
  c.on_packet(from, packet);
}

void ServerEndpoint::on_datagram(const Address& from, std::span<const uint8_t> packet) {
  ngtcp2_version_cid vc{};
  // A short header does not carry the length of its ID, so kCidLength has to equal the length of
  // the IDs this server hands out.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (packet.size() >= 1200) send_version_negotiation(from, vc);  // no amplification for small probes
    return;
  }
  if (rv != 0) return;
  auto it = cids_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != cids_.end()) {
    if (auto c = conns_.find(it->second); c != conns_.end()) c->second.conn->on_packet(from, packet);
    return;
  }
  // Short-header packets decode with version 0 and cannot open a connection, so one with an
  // unknown ID is dropped.
  if (vc.version != 0) accept(from, packet);
}

// Returns how many connections ended; with once set, it returns right after the first. A receive
// error also ends the loop.
size_t ServerEndpoint::run(const std::atomic<bool>& stop, bool once) {
  std::vector<uint8_t> buf(65536);
  size_t ended = 0;
  while (!stop) {
    uint64_t next = UINT64_MAX;
    for (auto& [id, e] : conns_) next = std::min(next, e.conn->expiry());
    socket_.wait_readable(poll_timeout_ms(next));
    for (size_t i = 0; i < kReceiveBatch; ++i) {
      Address from;
      auto n = socket_.receive(buf, from);
      if (!n) {
        say("close error " + n.error().text);
        return ended;
      }
      // An empty optional means the socket is drained. A zero-length datagram is the value 0 and
      // does not stop the batch.
      if (!*n) break;
      on_datagram(from, std::span<const uint8_t>(buf.data(), **n));
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      Connection& c = *it->second.conn;
      c.on_timer();
      c.flush();
      if (!c.finished()) {
        ++it;
        continue;
      }
      // The hook gets references into the entry, so it has to run before the erasures below.
      if (ended_) ended_(c, *it->second.handler);
      ++ended;
      for (auto k = cids_.begin(); k != cids_.end();) k = k->second == it->first ? cids_.erase(k) : std::next(k);
      it = conns_.erase(it);
      if (once) return ended;
    }
  }
  return ended;
}

void EchoHandler::on_handshake_done(Connection& c) {
  say("handshake " + selected_alpn(c.tls()) + " " + group_name(c.tls()) + " " + cipher_name(c.tls()));
}

void EchoHandler::on_stream_data(Connection& c, int64_t id, std::span<const uint8_t> data, bool fin) {
  if (!ngtcp2_is_bidi_stream(id)) {
    uint64_t& n = uni_[id];
    n += data.size();
    // Nothing is echoed on a unidirectional stream, so its credit goes back at once.
    c.extend_read(id, data.size());
    if (fin) {
      say("uni " + std::to_string(id) + " " + std::to_string(n));
      uni_.erase(id);
    }
    return;
  }
  auto [it, fresh] = echoes_.try_emplace(id);
  if (fresh) ++streams_;
  it->second.received += data.size();
  bytes_ += data.size();
  // The echo holds the peer's credit: it comes back as the echo is acknowledged.
  c.send(id, data, fin);
}

void EchoHandler::on_stream_acked(Connection& c, int64_t id, uint64_t bytes) {
  auto it = echoes_.find(id);
  if (it == echoes_.end()) return;
  it->second.credited += bytes;
  c.extend_read(id, bytes);
}

void EchoHandler::on_stream_reset(Connection& c, int64_t id, uint64_t app_code) {
  auto it = echoes_.find(id);
  if (it == echoes_.end()) return;
  c.reset_stream(id, app_code);
  // Returns only what acknowledgements have not given back yet: 5000 bytes received and 3000
  // credited leave 2000.
  c.extend_read(-1, it->second.received - it->second.credited);  // the echo that never goes out
  echoes_.erase(it);
}

void EchoHandler::on_datagram(Connection& c, std::span<const uint8_t> data) {
  ++datagrams_;
  c.send_datagram(std::vector<uint8_t>(data.begin(), data.end()));
}

std::string EchoHandler::summary() const {
  return "echoed " + std::to_string(streams_) + " " + std::to_string(bytes_) + " " + std::to_string(datagrams_);
}

// Code 42 with the reason "interop done" becomes "close app 42 interop done". The two timeouts
// carry neither code nor reason.
std::string ending_line(const Ending& e) {
  auto with_reason = [&](const char* what) {
    std::string s = "close ";
    s.append(what).append(" ").append(std::to_string(e.code));
    if (!e.reason.empty()) s.append(" ").append(printable(e.reason));
    return s;
  };
  switch (e.kind) {
    case Ending::Kind::PeerApplication: return with_reason("app");
    case Ending::Kind::PeerTransport: return with_reason("transport");
    case Ending::Kind::LocalClose: return with_reason("local");
    case Ending::Kind::Idle: return "close idle";
    case Ending::Kind::HandshakeTimeout: return "close handshake-timeout";
    case Ending::Kind::LocalError: break;
  }
  return "close error " + printable(e.reason);
}

// Returns 1 when set-up fails. With once set, a connection that ended gives 0 only if the peer
// closed it with an application code; a stop by signal before that gives 0.
int run_server(const ServerOptions& o) {
  auto id = o.cert_file.empty() ? Identity::generate(o.key_type) : Identity::load(o.cert_file, o.key_file);
  if (!id) {
    say("vorna-quic-peer: " + id.error().text);
    return 1;
  }
  auto socket = UdpSocket::bind(o.listen, o.port);
  if (!socket) {
    say("vorna-quic-peer: " + socket.error().text);
    return 1;
  }
  TlsSetup tls(o);
  tls.server = true;
  tls.pin = o.client_pin;
  // GnuTLS sessions keep this pointer without owning it, so id has to outlive the endpoint.
  tls.credentials = id->credentials();

  // The handlers go in before the listening line is printed, so a parent that waits for that line
  // can send SIGTERM at once and still get an orderly stop.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // Prints the port the kernel bound, which differs from o.port when that is 0. The flush matters
  // when stdout is a pipe, where the line would stay in the buffer.
  std::printf("listening %u %s\n", unsigned(socket->local().port()), id->fingerprint().c_str());
  std::fflush(stdout);

  bool peer_closed = false;
  ServerEndpoint endpoint(
      *socket, tls, QuicSetup(o), [] { return std::make_unique<EchoHandler>(); },
      [&](Connection& c, Handler& h) {
        // The cast holds because the factory above makes nothing but EchoHandler; a change there
        // has to be matched here.
        say(static_cast<EchoHandler&>(h).summary());
        const Ending e = c.ending().value_or(Ending{});
        say(ending_line(e));
        peer_closed = e.kind == Ending::Kind::PeerApplication;
      });
  const size_t ended = endpoint.run(g_stop, o.once);
  if (o.once && ended > 0) return peer_closed ? 0 : 1;
  return 0;
}

}  // namespace vorna::quic_peer
