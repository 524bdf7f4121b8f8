/*
 * Runs one checked exchange with a QUIC echo server: a poll loop drives the connection, while a
 * handler generates the test pattern and compares what comes back. The handler's callbacks check
 * data, return read credit and record results; pump, called on each pass, turns that record into
 * stream opens, queued data and the close. The work is done once the bidirectional streams are
 * echoed, the unidirectional ones acknowledged and the datagram, if configured, is back. The exit
 * status rests on both the first recorded error and how the connection ended.
 */
#include "vorna/quic_peer/client.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "vorna/quic_peer/connection.hpp"
#include "vorna/quic_peer/pattern.hpp"
#include "vorna/quic_peer/server.hpp"
#include "vorna/quic_peer/tls.hpp"
#include "vorna/quic_peer/udp.hpp"

namespace vorna::quic_peer {

namespace {

// pump tests this before each chunk, so a stream holds less than kQueueAhead + kChunk (1.25 MiB)
// unsent, however long the transfer.
constexpr uint64_t kQueueAhead = 1 << 20;   // pattern bytes kept queued but unsent per stream
constexpr size_t kChunk = 256 << 10;
constexpr uint64_t kDatagramRetryNs = 250'000'000;
constexpr uint64_t kFailureCode = 1;        // application close code after a failed check

class EchoCheck : public Handler {
 public:
  explicit EchoCheck(const ClientOptions& o) : o_(o) {
    if (o.datagram) {
      datagram_.resize(o.datagram);
      fill_pattern(kDatagramPatternIndex, 0, datagram_);
    }
  }

  void on_handshake_done(Connection& c) override {
    if (selected_alpn(c.tls()).empty()) fail("the server agreed on no ALPN protocol");
  }

  void on_stream_data(Connection& c, int64_t id, std::span<const uint8_t> data, bool fin) override {
    // Credit goes back before any check, also for streams not in streams_; otherwise dropped data
    // would use up the connection's window.
    c.extend_read(id, data.size());
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // a stream the server opened: read and dropped
    Stream& s = it->second;
    if (s.received + data.size() > o_.bytes) {
      fail("stream " + std::to_string(s.index) + ": the echo is longer than the " + std::to_string(o_.bytes) +
           " bytes sent");
      return;
    }
    expected_.resize(data.size());
    fill_pattern(s.index, s.received, expected_);
    // A FIN can arrive without data, and then there is nothing to compare. After a mismatch the
    // search below needs no bound, because a differing byte exists.
    if (!data.empty() && std::memcmp(expected_.data(), data.data(), data.size()) != 0) {
      size_t at = 0;
      while (expected_[at] == data[at]) ++at;
      fail("stream " + std::to_string(s.index) + ": the echo differs at byte " + std::to_string(s.received + at));
      return;
    }
    s.received += data.size();
    if (!fin) return;
    if (s.received != o_.bytes) {
      fail("stream " + std::to_string(s.index) + ": the echo ended after " + std::to_string(s.received) + " of " +
           std::to_string(o_.bytes) + " bytes");
      return;
    }
    ++finished_;
  }

  // Bidirectional streams finish on their echo, so only unidirectional ones count here. The bytes
  // > 0 test keeps an empty report after the last byte from counting a stream twice.
  void on_stream_acked(Connection&, int64_t id, uint64_t bytes) override {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.uni) return;
    Stream& s = it->second;
    s.received += bytes;  // for a unidirectional stream: what the server acknowledged
    if (s.received == o_.bytes && bytes > 0) ++finished_;
  }

  void on_stream_reset(Connection&, int64_t id, uint64_t code) override {
    auto it = streams_.find(id);
    if (it != streams_.end())
      fail("stream " + std::to_string(it->second.index) + " was reset by the server (code " + std::to_string(code) + ")");
  }

  // Resends can bring several echoes; those after the first good one are ignored.
  void on_datagram(Connection&, std::span<const uint8_t> data) override {
    if (datagram_.empty() || datagram_ok_) return;
    if (data.size() != datagram_.size() || std::memcmp(data.data(), datagram_.data(), data.size()) != 0) {
      fail("the datagram echo differs from the " + std::to_string(datagram_.size()) + " bytes sent");
      return;
    }
    datagram_ok_ = true;
  }

  // Opens streams, queues more of the pattern, resends the datagram, and closes once all is back.
  void pump(Connection& c) {
    if (c.closing()) return;
    // Errors recorded by the callbacks or by run_client become a close here. The server gets at
    // most 200 bytes of the text, while run_client prints it whole.
    if (!error_.empty()) {
      c.close(kFailureCode, error_.substr(0, 200));
      return;
    }
    if (!c.handshake_done()) return;
    // With streams = 2 and uni = 1, indexes 0 and 1 are bidirectional and 2 is unidirectional.
    // opened_ grows only on success, so after WouldBlock a later pass resumes at the same index.
    while (opened_ < o_.streams + o_.uni) {
      const bool uni = opened_ >= o_.streams;
      auto id = c.open_stream(!uni);
      if (!id) {
        if (id.error().kind != ErrorKind::WouldBlock) fail(id.error().text);
        break;  // the server lets us open more later
      }
      Stream& s = streams_[*id];
      s.index = opened_++;
      s.uni = uni;
      if (uni && o_.bytes == 0) ++finished_;  // nothing to acknowledge
    }
    for (auto& [id, s] : streams_) {
      // For bytes = 600000 the chunks are 262144, 262144 and 75712, the last with FIN. For bytes =
      // 0 one empty send still carries the FIN, which is why the loop tests fin_queued.
      while (!s.fin_queued && c.unsent(id) < kQueueAhead) {
        const size_t n = size_t(std::min<uint64_t>(kChunk, o_.bytes - s.queued));
        chunk_.resize(n);
        fill_pattern(s.index, s.queued, chunk_);
        s.queued += n;
        s.fin_queued = s.queued == o_.bytes;
        c.send(id, chunk_, s.fin_queued);
      }
    }
    const uint64_t now = now_ns();
    if (!datagram_.empty() && !datagram_ok_ && now >= next_datagram_) {
      c.send_datagram(datagram_);  // datagrams may be lost: again until the echo is back
      next_datagram_ = now + kDatagramRetryNs;
    }
    if (finished_ == o_.streams + o_.uni && (datagram_.empty() || datagram_ok_)) {
      done_ = true;
      c.close(o_.close_code, o_.close_reason);
    }
  }

  uint64_t next_wakeup() const { return datagram_.empty() || datagram_ok_ ? UINT64_MAX : next_datagram_; }
  // Keeps the first error, so that its consequences don't hide the cause.
  void fail(const std::string& text) {
    if (error_.empty()) error_ = text;
  }
  const std::string& error() const { return error_; }
  bool done() const { return done_; }

 private:
  struct Stream {
    unsigned index = 0;
    uint64_t queued = 0;
    uint64_t received = 0;  // echoed back, or on a unidirectional stream acknowledged
    bool fin_queued = false;
    bool uni = false;
  };
  const ClientOptions& o_;
  std::map<int64_t, Stream> streams_;
  unsigned opened_ = 0, finished_ = 0;
  std::vector<uint8_t> datagram_, expected_, chunk_;
  bool datagram_ok_ = false;
  uint64_t next_datagram_ = 0;
  std::string error_;
  bool done_ = false;
};

int complain(const std::string& text) {
  std::fprintf(stderr, "vorna-quic-peer: %s\n", text.c_str());
  return 1;
}

}  // namespace

int run_client(const ClientOptions& o) {
  auto id = Identity::load(o.client_cert_file, o.client_key_file);
  if (!id) return complain(id.error().text);
  auto socket = UdpSocket::connect(o.host, o.port);
  if (!socket) return complain(socket.error().text);

  TlsSetup tls(o);
  tls.sni = o.sni;
  tls.pin = o.pin;
  tls.credentials = id->credentials();

  // The connection keeps references to the socket and to check, and tls carries the raw
  // credentials pointer of id. All are declared before made, so they are destroyed after it.
  EchoCheck check(o);
  auto made = Connection::client(*socket, socket->peer(), tls, QuicSetup(o), check);
  if (!made) return complain(made.error().text);
  Connection& c = **made;

  const uint64_t deadline = now_ns() + uint64_t(o.timeout_s) * 1'000'000'000u;
  std::vector<uint8_t> buf(65536);
  std::string group, cipher;
  for (;;) {
    c.on_timer();
    // Comes before flush so that whatever it queues, the close included, goes out before the wait.
    check.pump(c);
    c.flush();
    if (c.handshake_done() && group.empty()) {
      group = group_name(c.tls());
      cipher = cipher_name(c.tls());
    }
    if (c.finished()) break;
    const uint64_t now = now_ns();
    if (now >= deadline && !c.closing()) {
      check.fail("timed out after " + std::to_string(o.timeout_s) + " s");
      // Skips the wait so that pump closes at once; closing() then keeps this branch from running
      // again.
      continue;
    }
    const uint64_t next = std::min({c.expiry(), check.next_wakeup(), deadline});
    // Rounds up: 1.5 ms left gives 2, where rounding down would wake before the timer is due.
    const int wait_ms = next <= now ? 0 : int(std::min<uint64_t>((next - now + 999'999) / 1'000'000, 1000));
    socket->wait_readable(wait_ms);
    for (;;) {
      Address from;
      auto n = socket->receive(buf, from);
      if (!n) {
        check.fail(n.error().text);
        break;
      }
      if (!*n) break;
      c.on_packet(from, std::span<const uint8_t>(buf.data(), **n));
    }
  }

  const Ending e = c.ending().value_or(Ending{});
  if (!check.error().empty()) return complain(check.error());
  // A local close alone is no success: done() must also confirm that the checks were complete.
  if (!check.done() || e.kind != Ending::Kind::LocalClose) {
    if (e.kind == Ending::Kind::PeerApplication || e.kind == Ending::Kind::PeerTransport) {
      std::string text = "the server ended the connection: " + ending_line(e);
      // QUIC carries a TLS alert as the crypto error base plus the alert number: 0x128 is alert
      // 40, handshake failure.
      if (e.kind == Ending::Kind::PeerTransport && e.code >= NGTCP2_CRYPTO_ERROR && e.code <= NGTCP2_CRYPTO_ERROR + 0xFF) {
        const unsigned alert = unsigned(e.code - NGTCP2_CRYPTO_ERROR);
        const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
        text += " (TLS alert " + std::to_string(alert) + (name ? std::string(": ") + name : std::string()) + ")";
      }
      return complain(text);
    }
    return complain(e.reason.empty() ? ending_line(e) : e.reason);
  }
  // The total leaves out unidirectional streams: 4 streams of 65536 bytes print 262144, whatever
  // uni is.
  std::printf("ok %llu %s %s\n", static_cast<unsigned long long>(o.bytes * o.streams), group.c_str(), cipher.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace vorna::quic_peer
