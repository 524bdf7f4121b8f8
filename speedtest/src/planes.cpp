/*
 * Carries the speed test's data streams over TLS and over QUIC. Either kind opens a stream, sends
 * a length-prefixed JSON header and then enters the same exchange: a status byte, followed by a
 * download that counts the bytes read or an upload that counts the bytes the server acknowledges.
 * Waits are bounded by time limits and watch the cancel flag. Counts go to the phase's shared
 * counters under the stream's link index. Once the status is accepted, the exchange reports
 * success even if the data stops early.
 */
#include "vorna/speedtest/planes.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <nlohmann/json.hpp>

#include <boost/asio/this_coro.hpp>

#include "bounded.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/core/json.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/speedtest/info.hpp"
#include "vorna/speedtest/records.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::speedtest {

using detail::bounded;
using detail::Ended;
using detail::race_cancel;
namespace ip = boost::asio::ip;

// The prefix is big-endian and counts the JSON alone: a 23-byte body goes out as 00 00 00 17 and
// then the text, 27 bytes in all.
std::vector<uint8_t> encode_stream_request(std::string_view op, uint64_t secs) {
  core::json::Writer w;
  w.begin_object().key("op").string(op).key("secs").u64(secs).end_object();
  const std::string body = w.take();
  std::vector<uint8_t> out(4 + body.size());
  store_be32(out.data(), uint32_t(body.size()));
  std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

std::string refusal_text(std::string_view body) {
  // Parsing runs with exceptions off, so an empty, cut or non-JSON body ends in the fallback text.
  // {"error":"busy"} gives "server refused: busy".
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return "server refused: " + it->get<std::string>();
  }
  return "server refused: refused";
}

namespace {

Error prefixed(std::string_view prefix, Error e) { return std::move(e).context(prefix); }

rt::Task<Result<ip::tcp::socket>> tcp_connect(ip::tcp::endpoint server, std::optional<transport::BondedInterface> bind) {
  auto s = co_await transport::bind_and_connect_socket(server, std::move(bind));
  if (!s) co_return tl::unexpected(prefixed("connect", std::move(s).error()));
  co_return std::move(*s);
}

// The stream and the bytes are taken by value, so the coroutine's frame owns them while a write is
// suspended. The flush matters because the status byte is awaited next, and the server can't
// answer a header still held in a buffer.
rt::Task<Result<void>> write_header(std::shared_ptr<rt::AsyncWrite> out, std::vector<uint8_t> bytes) {
  if (auto w = co_await rt::write_all(*out, bytes); !w) co_return tl::unexpected(prefixed("header", std::move(w).error()));
  if (auto f = co_await out->flush(); !f) co_return tl::unexpected(prefixed("header", std::move(f).error()));
  co_return Result<void>{};
}

}  // namespace

// Connect, handshake and header each get a fresh deadline, so opening can take up to the sum of
// the three limits. The order is fixed: the handshake takes over the connected socket, and the
// header travels inside the TLS session. The time returned is taken once the header is out.
rt::Task<Result<TlsPlaneStream>> open_tls_stream(ip::tcp::endpoint server, std::string pin, std::string sni,
                                                 std::string op, uint64_t secs,
                                                 std::optional<transport::BondedInterface> bind,
                                                 const std::atomic<bool>& cancel, SpeedtestLimits limits) {
  VORNA_CO_TRY_ASSIGN(ip::tcp::socket sock, co_await bounded(tcp_connect(server, std::move(bind)), cancel,
                                                             rt::deadline_after(limits.connect), "connect: timeout"));
  transport::tune_tcp_socket(sock, false);
  VORNA_CO_TRY_ASSIGN(std::unique_ptr<transport::tls::TlsStream> tls,
                      co_await bounded(transport::tls_connect(std::move(sock), pin, std::string(kTlsPlaneAlpn), sni),
                                       cancel, rt::deadline_after(limits.tls_handshake), "tls: timeout"));
  std::shared_ptr<transport::tls::TlsStream> shared(std::move(tls));
  VORNA_CO_CHECK(co_await bounded(write_header(shared, encode_stream_request(op, secs)), cancel,
                                  rt::deadline_after(limits.header), "header: timeout"));
  co_return TlsPlaneStream{std::move(shared), rt::Clock::now()};
}

// Connections are closed while their endpoints are still held, and then both lists are emptied, so
// a second call does nothing.
void QuicLinks::close_all() {
  for (auto& c : conns) c.conn->close(0, "done");
  conns.clear();
  endpoints.clear();
}

// Dials the links one after another. A link of the wrong address family is skipped; one that can't
// bind, connect or finish its handshake leaves its error in last and the loop moves on. One
// working link is enough for success. config and cancel are references and must outlive the
// coroutine.
rt::Task<Result<QuicLinks>> connect_quic_links(ip::udp::endpoint server, const transport::QuicClientConfig& config,
                                               std::vector<SpeedtestLink> links, const std::atomic<bool>& cancel,
                                               SpeedtestLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  QuicLinks out;
  std::optional<std::string> last;
  for (size_t i = 0; i < links.size(); ++i) {
    if (cancel.load(std::memory_order_relaxed)) {
      out.close_all();
      co_return fail(ErrorKind::Interrupted, std::string(kCancelled));
    }
    const SpeedtestLink& link = links[i];
    if (!link.reaches(server.address())) continue;
    auto ep = transport::quic_endpoint(ex, link.iface);
    if (!ep) {
      last = "udp bind: " + ep.error().text;
      continue;
    }
    auto conn = (*ep)->connect(config, server, kServerName);
    if (!conn) {
      last = "connect: " + conn.error().text;
      continue;
    }
    auto est = co_await race_cancel((*conn)->established(), cancel, rt::deadline_after(limits.quic_handshake));
    // On cancel the caller gets no QuicLinks to close, so this connection and those made earlier
    // are closed here.
    if (est.how == Ended::Cancelled) {
      (*conn)->close(0, "done");
      out.close_all();
      co_return fail(ErrorKind::Interrupted, std::string(kCancelled));
    }
    // The timeout test has to come first, since a race that timed out has no result to look into.
    if (est.how == Ended::TimedOut || !*est.value) {
      last = est.how == Ended::TimedOut ? std::string("connect: timeout") : "connect: " + est.value->error().text;
      (*conn)->close(0, "done");
      continue;
    }
    // i is the position in links, not in conns. If link 1 of three fails, conns holds the indices
    // 0 and 2, which keeps the byte counts with the right link.
    out.conns.push_back({*conn, i});
    out.endpoints.push_back(*ep);
  }
  // last is still empty when no link was tried, either because links is empty or because none fits
  // the server's address family.
  if (out.conns.empty()) co_return fail(last.value_or("no usable interface for this server"));
  co_return std::move(out);
}

namespace {

rt::Task<Result<transport::BiStream>> open_bi_step(std::shared_ptr<transport::QuicConnection> conn) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return tl::unexpected(prefixed("open", std::move(bi).error()));
  co_return std::move(*bi);
}

}  // namespace

// Opens one bidirectional stream on a connection that is already established. The two halves
// become shared pointers so that the tasks of the exchange can each hold the half they use.
rt::Task<Result<QuicPlaneStream>> open_quic_stream(std::shared_ptr<transport::QuicConnection> conn, std::string op,
                                                   uint64_t secs, const std::atomic<bool>& cancel,
                                                   SpeedtestLimits limits) {
  VORNA_CO_TRY_ASSIGN(transport::BiStream bi,
                      co_await bounded(open_bi_step(std::move(conn)), cancel, rt::deadline_after(limits.stream_open),
                                       "open: timeout"));
  QuicPlaneStream s{std::shared_ptr<transport::PeerSend>(std::move(bi.send)),
                    std::shared_ptr<transport::PeerRecv>(std::move(bi.recv))};
  VORNA_CO_CHECK(co_await bounded(write_header(s.send, encode_stream_request(op, secs)), cancel,
                                  rt::deadline_after(limits.header), "header: timeout"));
  co_return std::move(s);
}

// ---------------------------------------------------------------- data streams

rt::Task<void> read_acks(std::shared_ptr<rt::AsyncRead> in, std::shared_ptr<PhaseCounters> counters, size_t link_index,
                         std::chrono::milliseconds limit) {
  uint64_t last = 0;
  uint8_t b[8];
  for (;;) {
    // The limit starts anew for each acknowledgement. A timeout, a read error or the end of the
    // stream ends the loop without an error, and what was counted so far stays.
    auto r = co_await rt::select_timeout(limit, rt::read_exact(*in, b));
    if (!r || !*r) co_return;
    // Each acknowledgement is a running total in 8 big-endian bytes, so just the difference is
    // added: 1000 and then 3000 add 1000 and 2000.
    const uint64_t v = load_be64(b);
    // A smaller total is ignored, because the unsigned v - last would wrap to a huge count.
    if (v > last) {
      counters->add(link_index, v - last);
      last = v;
    }
  }
}

namespace {

rt::Task<Result<uint8_t>> read_status(std::shared_ptr<rt::AsyncRead> in) {
  uint8_t b = 0;
  if (auto r = co_await rt::read_exact(*in, std::span<uint8_t>(&b, 1)); !r)
    co_return tl::unexpected(prefixed("status", std::move(r).error()));
  co_return b;
}

rt::Task<Result<std::string>> read_refusal(std::shared_ptr<rt::AsyncRead> in) {
  // The buffer gets its full size first because the read writes into it, and is then cut to the
  // bytes that arrived.
  std::string body(kRefusalBodyMax, '\0');
  VORNA_CO_TRY_ASSIGN(size_t n, co_await in->read_some(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()), body.size())));
  body.resize(n);
  co_return body;
}

// Reads until the stream ends or fails, counting every byte.
rt::Task<void> count_download(std::shared_ptr<rt::AsyncRead> in, std::shared_ptr<PhaseCounters> counters, size_t link) {
  std::vector<uint8_t> buf(kDownloadBuffer);
  for (;;) {
    auto n = co_await in->read_some(buf);
    if (!n || *n == 0) co_return;
    counters->add(link, *n);
  }
}

// The shared payload in slices until the deadline, the cancel flag or a failed write.
rt::Task<void> send_payload(std::shared_ptr<rt::AsyncWrite> out, rt::Clock::time_point deadline,
                            std::shared_ptr<const std::atomic<bool>> cancel) {
  const auto payload = speedtest_payload();
  for (;;) {
    // The payload repeats until something stops it. The clock and the flag are checked before each
    // slice, so neither interrupts a write from here. A payload of 10 bytes in slices of 4 would
    // go out as 4, 4 and 2.
    for (size_t off = 0; off < payload.size(); off += kUploadSlice) {
      if (rt::Clock::now() >= deadline || cancel->load(std::memory_order_relaxed)) co_return;
      const auto slice = payload.subspan(off, std::min(kUploadSlice, payload.size() - off));
      if (!co_await rt::write_all(*out, slice)) co_return;
    }
  }
}

// The exchange after the header: the status byte, then the download or the upload.
rt::Task<Result<void>> exchange(std::shared_ptr<rt::AsyncRead> in, std::shared_ptr<rt::AsyncWrite> out, StreamJob job) {
  // The reference stays valid because job, which holds the flag, lives in this coroutine's frame.
  const std::atomic<bool>& cancel = *job.cancel;
  VORNA_CO_TRY_ASSIGN(uint8_t status,
                      co_await bounded(read_status(in), cancel, rt::deadline_after(job.limits.status), "status: timeout"));
  // 1 means go ahead; other values are refusals, and a reason may follow. If the reason is late or
  // can't be read, the empty text passed on gives the general refusal message.
  if (status != 1) {
    auto body = co_await race_cancel(read_refusal(in), cancel, rt::deadline_after(job.limits.refusal));
    if (body.how == Ended::Cancelled) co_return fail(ErrorKind::Interrupted, std::string(kCancelled));
    const bool have = body.how == Ended::Done && *body.value;
    co_return fail(ErrorKind::ConnectionRefused, refusal_text(have ? std::string_view(**body.value) : std::string_view()));
  }
  auto ex = co_await boost::asio::this_coro::executor;
  if (!job.upload) {
    // Reading is a task of its own so that it can be cut off at the deadline plus the grace. Its
    // bytes are already in the counters, so the outcome of the race isn't needed.
    auto reader = rt::spawn(ex, count_download(in, job.counters, job.link_index));
    (void)co_await race_cancel(reader.join(), cancel, job.deadline + job.limits.download_grace);
    co_return Result<void>{};  // dropping the reader stops the reading
  }

  // Started before the first write so that acknowledgements are counted while the payload is still
  // going out. The writes themselves aren't counted, since written bytes may still sit in local
  // buffers.
  auto acks = rt::spawn(ex, read_acks(in, job.counters, job.link_index, job.limits.ack));
  // One bound for the whole sending: a write that stalls is given up at the deadline plus the
  // grace, and Stop ends it at once (a bound per slice would cost more than the slice).
  (void)co_await race_cancel(send_payload(out, job.deadline, job.cancel), cancel, job.deadline + job.limits.upload_grace);
  (void)co_await race_cancel(out->shutdown(), cancel, rt::deadline_after(job.limits.ack_drain));
  // With the sending side shut down, the last acknowledgements get a limited time to arrive. A
  // cancelled run doesn't wait for them.
  if (!cancel.load(std::memory_order_relaxed))
    (void)co_await race_cancel(acks.join(), cancel, rt::deadline_after(job.limits.ack_drain));
  co_return Result<void>{};  // a reader still waiting is stopped with its handle
}

}  // namespace

rt::Task<Result<void>> tls_link_stream(ip::tcp::endpoint server, std::string pin, std::string sni,
                                       std::optional<transport::BondedInterface> bind, StreamJob job) {
  // Connect and handshake happen inside the stream's own task, after the phase has set
  // job.deadline, so they use up part of the phase's time.
  VORNA_CO_TRY_ASSIGN(TlsPlaneStream s, co_await open_tls_stream(server, std::move(pin), std::move(sni),
                                                                 job.upload ? "up" : "down", job.secs, std::move(bind),
                                                                 *job.cancel, job.limits));
  // One TLS object both reads and writes, so it is passed as both ends.
  co_return co_await exchange(s.tls, s.tls, std::move(job));
}

rt::Task<Result<void>> quic_link_stream(std::shared_ptr<transport::QuicConnection> conn, StreamJob job) {
  // The connection was dialled before the phase began, so just opening the stream and sending the
  // header take time here.
  VORNA_CO_TRY_ASSIGN(QuicPlaneStream s,
                      co_await open_quic_stream(std::move(conn), job.upload ? "up" : "down", job.secs, *job.cancel,
                                                        job.limits));
  co_return co_await exchange(s.recv, s.send, std::move(job));
}

}  // namespace vorna::speedtest
