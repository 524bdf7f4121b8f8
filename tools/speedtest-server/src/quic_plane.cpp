// The QUIC plane on ngtcp2 and GnuTLS (vorna_quic_peer's endpoint): server name "vorna-cloud"
// is not checked, ALPN "vorna-cloud/1" is required, one stream per request.
#include <algorithm>
#include <map>
#include <optional>

#include "planes.hpp"
#include "vorna/quic_peer/server.hpp"

namespace vorna::speedtest_server {

namespace {

using quic_peer::Connection;
constexpr size_t kAckEvery = 256 * 1024;
// Checked before each block is queued, so the queue may pass this by up to one block.
constexpr uint64_t kQueued = 4 << 20;  // download bytes kept queued
constexpr uint64_t kTrickle = 2 << 20;  // bytes per second of an endless download past its seconds

// Runs the streams of one connection: the first bytes are gathered until the header parses, start
// chooses the answer, then uploads advance with incoming data and downloads with the client's
// acknowledgements. Stream ids are unique only within a connection, so a handler must not be
// shared between two.
class SpeedtestHandler final : public quic_peer::Handler {
 public:
  SpeedtestHandler(ServerState& st, std::string endpoint) : st_(st), endpoint_(std::move(endpoint)) {}

  void on_stream_data(Connection& c, int64_t id, std::span<const uint8_t> data, bool fin) override {
    Stream& s = streams_[id];
    // Extending the read window lets the client send more. Under no-read that stops once the
    // header is done, so the window runs out and the client's writes stall. The chunk that
    // completes the header is still credited, as header_done changes further down.
    if (!st_.fault("no-read") || !s.header_done) c.extend_read(id, data.size());
    if (!s.header_done) {
      s.buf.append(reinterpret_cast<const char*>(data.data()), data.size());
      size_t used = 0;
      const HeaderParse h = parse_header(s.buf, s.req, used);
      if (h == HeaderParse::NeedMore) {
        if (fin) c.send(id, {}, true);
        return;
      }
      // Set before the Bad check, so that later data on a rejected stream is not parsed again.
      s.header_done = true;
      s.rec = st_.log.open({"quic", endpoint_, c.remote().text(), "", s.req.op, s.req.secs, 0, 0, 0, ""});
      if (h == HeaderParse::Bad) {
        // The length is explicit because the text starts with a zero byte, the status: 1 + 23
        // bytes of JSON.
        const std::string r("\0{\"error\":\"bad request\"}", 24);
        c.send(id, bytes(r), true);
        note(s, "bad request");
        return;
      }
      start(c, id, s);
      // Bytes past the header all came with this chunk, since the header was incomplete before it.
      // With 100 bytes in buf and 90 used, the last 10 of data are payload. An empty rest with fin
      // goes on, so an empty upload still gets its final acknowledgement.
      const size_t extra = s.buf.size() - used;
      if (extra == 0 && !fin) return;
      data = data.subspan(data.size() - extra);
    }
    if (s.req.op != "up" || !s.serving) return;
    const uint64_t before = s.in;
    s.in += data.size();
    st_.log.update(s.rec, [&](StreamRecord& r) { r.bytes_in = s.in; });
    if (fin) {
      ack(c, id, s, true);
      c.send(id, {}, true);
      // Acknowledges when the total crosses a multiple of 256 KiB: from 200 to 300 KiB the
      // quotient goes from 0 to 1. A chunk that crosses several multiples gets one
      // acknowledgement.
      note(s, "upload ended by the client");
    } else if (s.in / kAckEvery != before / kAckEvery) {
      ack(c, id, s, false);
    }
  }

  // Keeps a download going: fill stops at a full queue, and each acknowledgement from the client
  // lets it top the queue up.
  void on_stream_acked(Connection& c, int64_t id, uint64_t) override {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.req.op == "down" && it->second.serving) fill(c, id, it->second);
  }

  void on_stream_reset(Connection& c, int64_t id, uint64_t code) override {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // Clearing serving keeps late data and acknowledgements from sending on a stream that has been
    // reset.
    it->second.serving = false;
    c.reset_stream(id, code);
    note(it->second, "reset by the client");
  }

 private:
  struct Stream {
    std::string buf;
    bool header_done = false;
    bool serving = false;
    bool fin_sent = false;
    StreamRequest req;
    size_t rec = 0;
    uint64_t in = 0, out = 0, last_ack = 0, acks = 0;
    uint64_t until_ns = 0;
    std::optional<uint64_t> out_at_end;  // an endless download's bytes at its seconds' end
  };

  static std::span<const uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  void note(Stream& s, const char* text) {
    st_.log.update(s.rec, [&](StreamRecord& r) { r.note = text; });
  }

  // Every answer but Serve returns with serving still false, so the client's further bytes are
  // ignored. The silent answers send no fin and leave the stream open.
  void start(Connection& c, int64_t id, Stream& s) {
    const Answer a = answer_for(st_, s.req);
    switch (a) {
      case Answer::Serve: break;
      case Answer::CloseEarly: c.send(id, {}, true); return note(s, "closed before the status");
      case Answer::Silent: return note(s, "silent");
      case Answer::RefuseSilent: c.send(id, bytes(refusal_bytes(a))); return note(s, "refused, then silent");
      default: c.send(id, bytes(refusal_bytes(a)), true); return note(s, "refused");
    }
    s.serving = true;
    // Status 1 accepts the request. A ping is complete with that byte, so its stream ends here.
    c.send(id, bytes(std::string("\1", 1)), s.req.op == "ping");
    if (s.req.op == "down") {
      s.until_ns = quic_peer::now_ns() + s.req.secs * 1'000'000'000ull;
      fill(c, id, s);
    }
  }

  void fill(Connection& c, int64_t id, Stream& s) {
    // Acknowledgements keep arriving after the end was queued; nothing may follow the fin.
    if (s.fin_sent) return;
    const std::string& block = download_block();
    const bool endless = st_.fault("down-endless");
    const uint64_t now = quic_peer::now_ns();
    // Past its seconds an endless download trickles (kTrickle per second): at full rate the
    // connection would keep this endpoint's one thread busy long after the client let go, and
    // handshakes of the client's next connections would wait behind it.
    if (endless && now >= s.until_ns) {
      if (!s.out_at_end) s.out_at_end = s.out;
      // One second past the end the budget is 1000 ms * 2097 + 209715 = 2306715 bytes beyond
      // out_at_end. The last term is a tenth of a second's worth, so that something can be sent at
      // once.
      const uint64_t budget = *s.out_at_end + (now - s.until_ns) / 1'000'000 * (kTrickle / 1000) + kTrickle / 10;
      // Waiting for an empty queue and sending at most 64 KiB per call keeps the trickle from
      // piling up.
      if (s.out < budget && c.unsent(id) == 0) {
        const size_t n = size_t(std::min<uint64_t>(budget - s.out, 64 * 1024));
        c.send(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), n));
        s.out += n;
        st_.log.update(s.rec, [&](StreamRecord& r) { r.bytes_out = s.out; });
      }
      return;
    }
    // The clock is read in each round, as queueing itself takes time. Leaving because the queue is
    // full does not end the download; the next acknowledgement resumes it.
    while (c.unsent(id) < kQueued && (endless || quic_peer::now_ns() < s.until_ns)) {
      // The short size is read from the same block, so download_block must hold at least 256 KiB.
      const size_t n = st_.fault("down-short") ? 256 * 1024 : block.size();
      c.send(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block.data()), n));
      s.out += n;
      if (st_.fault("down-short")) break;
    }
    st_.log.update(s.rec, [&](StreamRecord& r) { r.bytes_out = s.out; });
    if (st_.fault("down-short") || (!endless && quic_peer::now_ns() >= s.until_ns)) {
      c.send(id, {}, true);
      s.fin_sent = true;
      note(s, "download ended");
    }
  }

  void ack(Connection& c, int64_t id, Stream& s, bool) {
    // The comparison is strict, so a total of exactly 1 MiB is still acknowledged.
    if (st_.fault("up-no-acks") || (st_.fault("up-acks-stop") && s.in > (1 << 20))) return;
    uint64_t v = s.in;
    // Every second value is half the one sent before. Totals of 256, 512, 768 and 1024 KiB are
    // acknowledged as 256, 128, 768 and 384 KiB.
    if (st_.fault("up-acks-back") && ++s.acks % 2 == 0) v = s.last_ack / 2;
    s.last_ack = v;
    // The record keeps the highest value sent, so a step back does not lower it.
    st_.log.update(s.rec, [&](StreamRecord& r) { r.acked = std::max(r.acked, v); });
    c.send(id, bytes(ack_bytes(v)));
  }

  ServerState& st_;
  std::string endpoint_;
  std::map<int64_t, Stream> streams_;
};

}  // namespace

void run_quic_plane(ServerState& st, quic_peer::UdpSocket& socket, const quic_peer::Identity& id,
                    std::string endpoint, bool refuse) {
  quic_peer::TlsSetup tls;
  tls.server = true;
  tls.alpn = {refuse ? "vorna-refused/0" : "vorna-cloud/1"};
  tls.credentials = id.credentials();
  quic_peer::QuicSetup quic;
  quic.idle_timeout_ns = 30'000'000'000;
  // Each handler gets its own copy of endpoint but shares st, which must outlive the endpoint's
  // run.
  quic_peer::ServerEndpoint ep(
      socket, tls, quic, [&st, endpoint] { return std::make_unique<SpeedtestHandler>(st, endpoint); },
      [&st, endpoint](Connection& c, quic_peer::Handler&) {
        // A connection that fails its handshake has no stream to record it, so it gets an entry of
        // its own with an empty operation and the reason.
        if (!c.handshake_done()) {
          const auto e = c.ending().value_or(quic_peer::Ending{});
          st.log.open({"quic", endpoint, c.remote().text(), "", "", 0, 0, 0, 0, "handshake failed: " + e.reason});
        }
      });
  ep.run(st.stop, false);
}

}  // namespace vorna::speedtest_server
