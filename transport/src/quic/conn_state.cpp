/*
 * Runs one QUIC connection on top of ngtcp2. Received datagrams enter through on_datagrams, where
 * library callbacks turn them into stream buffers, TLS input and pending wakes; a driver coroutine
 * then builds packets in passes and sleeps until the library's next deadline. Application calls
 * such as read and write work on the same state under the mutex m_, park in waiter lists when they
 * cannot go on, and call wake_driver when there is something to send. Packets are built under the
 * mutex and sent after it is released. A connection is made by make_client or make_server and
 * moves once start has launched its driver.
 */
#include "quic/conn_state.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/endpoint_core.hpp"
#include "quic/protection.hpp"
#include "quic/wait_until.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::transport::quic_detail {
namespace {

namespace asio = boost::asio;

// Bounds the time one pass holds the mutex. A pass that reaches its packet limit reports more, and
// the driver then gives other work on the strand a turn before the next pass.
constexpr size_t kMaxPacketsPerPass = 64;
// Pieces of a send buffer offered to the library in one call. Bytes beyond them wait for a later
// call, so write_one has to check that its view reaches the end of the data before it sets FIN.
constexpr size_t kMaxStreamVecs = 16;
// close cuts a longer reason down to this many bytes.
constexpr size_t kMaxCloseReason = 1024;
constexpr uint64_t kLocalDatagramFrameLimit = 65535;
// Smallest capacity asked for a new chunk, and also the largest spare chunk that an emptied queue
// keeps.
constexpr size_t kChunkSize = 64 * 1024;
// Bytes a stream takes from its writer ahead of the packets that carry them: enough to keep
// the driver busy, few enough that they are still in the cache when the driver copies them.
constexpr uint64_t kMaxUnsent = 1 << 20;

// setup passes the ConnState itself as the library's user data. It is a raw pointer, which holds
// because the destructor deletes conn_ while the object still exists.
ConnState* self_of(void* ud) { return static_cast<ConnState*>(ud); }

ngtcp2_crypto_level ng_level(tls::Level l) {
  switch (l) {
    case tls::Level::Initial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls::Level::Handshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls::Level::Application: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

// Levels without a counterpart here, such as early data, give nullopt, which cb_recv_crypto_data
// reports as a protocol error.
std::optional<tls::Level> tls_level(ngtcp2_crypto_level l) {
  switch (l) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL: return tls::Level::Initial;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: return tls::Level::Handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: return tls::Level::Application;
    default: return std::nullopt;
  }
}

ngtcp2_cc_algo cc_algo(CcKind k) {
  switch (k) {
    case CcKind::Cubic: return NGTCP2_CC_ALGO_CUBIC;
    case CcKind::Bbr: return NGTCP2_CC_ALGO_BBR;
    // The library takes no controller of ours; its BBR2 stands in (cc_choice_from_env says so).
    case CcKind::Bbr3: return NGTCP2_CC_ALGO_BBR2;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// Negative durations become 0; a plain cast would turn -1 into a time-out of several centuries.
uint64_t ns(std::chrono::nanoseconds d) { return d.count() > 0 ? uint64_t(d.count()) : 0; }

// Library timestamps are steady-clock nanoseconds (see now_ts), so they convert to timer expiries
// without an offset. UINT64_MAX, the library's way to say that no deadline is set, would become -1
// as a signed count and fire at once; values that large map to the furthest time point instead.
asio::steady_timer::time_point time_of(ngtcp2_tstamp ts) {
  if (ts >= uint64_t(std::numeric_limits<int64_t>::max())) return asio::steady_timer::time_point::max();
  return asio::steady_timer::time_point(std::chrono::nanoseconds(int64_t(ts)));
}

// Gives the client a provisional destination ID for its first packets, until the server answers
// with an ID of its own.
ngtcp2_cid random_cid() {
  std::array<uint8_t, kCidLength> b;
  crypto::random_bytes(b);
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, b.data(), b.size());
  return c;
}

// Copies the address out of the library's path, whose storage in write_packets lasts for one loop
// turn while the Transmit built from it lives on. The length is cut to the endpoint's capacity so
// that the copy cannot overrun it.
udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  udp::endpoint ep;
  const size_t n = std::min<size_t>(a.addrlen, ep.capacity());
  std::memcpy(ep.data(), a.addr, n);
  ep.resize(n);
  return ep;
}

// The table is indexed by the code, so the order of its entries matters: 0x0a gives
// PROTOCOL_VIOLATION.
std::string transport_error_name(uint64_t code) {
  static constexpr const char* kNames[] = {"NO_ERROR",
                                           "INTERNAL_ERROR",
                                           "CONNECTION_REFUSED",
                                           "FLOW_CONTROL_ERROR",
                                           "STREAM_LIMIT_ERROR",
                                           "STREAM_STATE_ERROR",
                                           "FINAL_SIZE_ERROR",
                                           "FRAME_ENCODING_ERROR",
                                           "TRANSPORT_PARAMETER_ERROR",
                                           "CONNECTION_ID_LIMIT_ERROR",
                                           "PROTOCOL_VIOLATION",
                                           "INVALID_TOKEN",
                                           "APPLICATION_ERROR",
                                           "CRYPTO_BUFFER_EXCEEDED",
                                           "KEY_UPDATE_ERROR",
                                           "AEAD_LIMIT_REACHED",
                                           "NO_VIABLE_PATH"};
  if (code < std::size(kNames)) return kNames[code];
  // Codes in this range carry a TLS alert in their low byte: 0x128 is alert 40, handshake_failure.
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff)
    return "TLS alert " + tls::alert_name(uint8_t(code - NGTCP2_CRYPTO_ERROR));
  char buf[32];
  std::snprintf(buf, sizeof buf, "error 0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

void log_line(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  diag::vlinef(format, ap);
  va_end(ap);
}

// VORNA_QUIC_LOG=1 writes the library's connection log to stderr.
bool library_log_on() {
  // The environment is read once, when the first connection is set up; later changes to the
  // variable have no effect.
  static const bool on = env_switch_on("VORNA_QUIC_LOG", false);
  return on;
}

Error closed_stream() { return Error(ErrorKind::Other, std::string(kClosedStream)); }

}  // namespace

// Must stay on the clock of asio::steady_timer, because time_of turns the library's deadlines
// straight back into timer expiries.
ngtcp2_tstamp now_ts() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// An application close with code 7 and reason "bye" reads "connection closed by peer (code 7):
// bye"; a transport close with code 0x0a reads "connection aborted by peer: PROTOCOL_VIOLATION".
std::string peer_close_text(bool application, uint64_t code, std::string_view reason) {
  std::string t;
  if (application) {
    t = "connection closed by peer (code " + std::to_string(code) + ")";
  } else if (code == NGTCP2_NO_ERROR) {
    t = "connection closed by peer";
  } else {
    t = "connection aborted by peer: " + transport_error_name(code);
  }
  if (!reason.empty()) t += ": " + std::string(reason);
  return t;
}

// ---------------------------------------------------------------- ChunkQueue

std::vector<uint8_t> ChunkQueue::fresh_chunk(size_t n) {
  // The capacity follows what is left to append, between 64 KiB and 1 MiB: 10 bytes ask for 64
  // KiB, 200 KiB for just that, and 5 MiB is spread over chunks of 1 MiB.
  const size_t want = std::max(kChunkSize, std::min(n, size_t(1) << 20));
  std::vector<uint8_t> c;
  if (spare_.capacity() >= want) c.swap(spare_);
  else c.reserve(want);
  return c;
}

// Needs a front chunk. The larger of the drained chunk and the present spare is kept for
// fresh_chunk, which saves an allocation in a steady stream. head_ counts consumed bytes of the
// front chunk alone, so it restarts at 0.
void ChunkQueue::retire_front() {
  auto& front = chunks_.front();
  if (front.capacity() > spare_.capacity()) {
    front.clear();
    spare_.swap(front);
  }
  chunks_.pop_front();
  head_ = 0;
  // A large spare is worth keeping only while the stream is busy.
  if (chunks_.empty() && spare_.capacity() > kChunkSize) spare_ = {};
}

// Fills the last chunk up to its capacity and then opens another: with 60 KiB of a 64 KiB chunk
// used, 10 KiB more are split 4 and 6. A chunk must never grow past its capacity, since
// reallocation would move bytes that the library still points to until they are acknowledged.
void ChunkQueue::append(std::span<const uint8_t> data) {
  size_ += data.size();
  while (!data.empty()) {
    if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity())
      chunks_.push_back(fresh_chunk(data.size()));
    auto& last = chunks_.back();
    const size_t n = std::min(data.size(), last.capacity() - last.size());
    last.insert(last.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
    data = data.subspan(n);
  }
}

// Copies out and consumes up to out.size() bytes, across chunk borders if need be. The result is
// smaller when the queue runs dry, and 0 when it is empty.
size_t ChunkQueue::take(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !chunks_.empty()) {
    auto& front = chunks_.front();
    const size_t n = std::min(out.size() - done, front.size() - head_);
    std::memcpy(out.data() + done, front.data() + head_, n);
    done += n;
    head_ += n;
    if (head_ == front.size()) retire_front();
  }
  size_ -= done;
  return done;
}

// Consumes bytes without copying them, for data the peer has acknowledged. The count is cut to
// size_, which keeps the loop from running past the last chunk.
void ChunkQueue::drop(size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  while (n > 0) {
    auto& front = chunks_.front();
    const size_t k = std::min(n, front.size() - head_);
    head_ += k;
    n -= k;
    // A chunk still being filled stays, even when everything in it so far is consumed.
    if (head_ == front.size() && (front.size() == front.capacity() || chunks_.size() > 1 || size_ == 0))
      retire_front();
  }
}

// Describes the bytes from offset from onwards without consuming them, and returns the number of
// pieces filled in. The offset counts from the first unconsumed byte, hence the added head_: with
// head_ at 100, from at 70000 and a first chunk of 65536 bytes, the view starts 4564 bytes into
// the second chunk.
size_t ChunkQueue::view(size_t from, ngtcp2_vec* vecs, size_t max_vecs) const {
  size_t n = 0;
  size_t skip = from + head_;
  for (const auto& c : chunks_) {
    if (n == max_vecs) break;
    if (skip >= c.size()) {
      skip -= c.size();
      continue;
    }
    // The library's vector type has a non-const base, although stream data is only read through
    // it.
    vecs[n].base = const_cast<uint8_t*>(c.data() + skip);
    vecs[n].len = c.size() - skip;
    skip = 0;
    ++n;
  }
  return n;
}

void ChunkQueue::clear() {
  chunks_.clear();
  spare_ = {};
  head_ = 0;
  size_ = 0;
}

// The direction is encoded in the ID. Whether the stream is local is not: the ID tells client from
// server, and this type does not know which of the two it belongs to.
StreamState::StreamState(int64_t id_, bool local_) : id(id_), local(local_), bidi(ngtcp2_is_bidi_stream(id_) != 0) {}

// ---------------------------------------------------------------- construction

ConnState::ConnState(std::shared_ptr<EndpointCore> core, QuicTransportConfig cfg, bool server, udp::endpoint local,
                     udp::endpoint remote)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      server_(server),
      local_(local),
      strand_(asio::make_strand(core_->executor())),
      remote_(remote) {
  ngtcp2_connection_close_error_default(&ccerr_);
}

// Deleting the connection calls back to free its cipher contexts. A driver that ran to its end has
// already emptied cids_, so the loop serves connections whose setup failed or whose driver never
// ran.
ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  for (const auto& c : cids_) core_->remove_cid(c);
}

// The source ID is registered with the endpoint before setup, so replies can be routed from the
// first packet on. If setup fails, the last reference goes with the return and the destructor
// takes the ID out again; the lock is declared after st and is therefore released before that.
Result<std::shared_ptr<ConnState>> ConnState::make_client(std::shared_ptr<EndpointCore> core,
                                                          const QuicClientConfig& cfg, udp::endpoint local,
                                                          udp::endpoint remote, std::string_view server_name) {
  auto st = std::make_shared<ConnState>(core, cfg.transport, false, local, remote);
  std::lock_guard lk(st->m_);
  st->cids_.push_back(core->new_cid(st));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, st->cids_.back().data(), st->cids_.back().size());
  tls::Config crypto = cfg.crypto;
  crypto.server_name = std::string(server_name);
  VORNA_TRY(st->setup(crypto, random_cid(), scid, nullptr, NGTCP2_PROTO_VER_V1));
  return st;
}

// Built from the header of the client's first packet. Two IDs lead to the connection at first: the
// one issued here, and the one the client made up.
Result<std::shared_ptr<ConnState>> ConnState::make_server(std::shared_ptr<EndpointCore> core,
                                                          const QuicServerConfig& cfg, udp::endpoint local,
                                                          udp::endpoint remote, const ngtcp2_pkt_hd& hd) {
  auto st = std::make_shared<ConnState>(core, cfg.transport, true, local, remote);
  std::lock_guard lk(st->m_);
  st->cids_.push_back(core->new_cid(st));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, st->cids_.back().data(), st->cids_.back().size());
  // The client's first Destination Connection ID routes its Initial packets until it switches.
  st->cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  core->add_cid(st->cids_.back(), st);
  // The client's source ID is the address for packets to it, while the fresh ID becomes our own
  // source. The header goes along because the transport parameters must repeat the destination ID
  // that the client chose.
  VORNA_TRY(st->setup(cfg.crypto, hd.scid, scid, &hd, hd.version));
  return st;
}

// Creates the library connection first and the TLS session second, because TLS carries the
// transport parameters that the connection encodes. No handshake data is produced yet: the
// client's TLS starts in cb_client_initial, the server's when the first CRYPTO data arrives.
Result<void> ConnState::setup(const tls::Config& crypto_in, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                              const ngtcp2_pkt_hd* client_hd, uint32_t version) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.cc_algo = cc_algo(cfg_.congestion.kind);
  settings.initial_ts = now_ts();
  settings.initial_rtt = ns(cfg_.initial_rtt);
  // With discovery the configured ceiling bounds the probes; without it the packet size is fixed.
  // Either value is raised to at least 1200, the smallest datagram size a QUIC path must carry, so
  // a setting of 900 becomes 1200.
  if (cfg_.mtu_discovery) {
    settings.max_tx_udp_payload_size = std::clamp<size_t>(cfg_.mtu_ceiling, 1200, kLibraryMtuCeiling);
  } else {
    settings.max_tx_udp_payload_size = std::clamp<size_t>(cfg_.initial_packet_size, 1200, kLibraryMtuCeiling);
    settings.no_pmtud = 1;
  }
  // A threshold of 0 is raised to 1, which acknowledges after each ack-eliciting packet.
  settings.ack_thresh = std::max<size_t>(1, cfg_.ack_eliciting_threshold);
  // No time limit of its own on the handshake: the idle time-out covers a silent peer.
  settings.handshake_timeout = UINT64_MAX;
  if (library_log_on()) settings.log_printf = log_line;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // These windows limit what the peer may send ahead of the application. Credit goes back as data
  // leaves a receive buffer, in read, stop_locked and cb_stream_reset, and for data that is
  // dropped on arrival.
  params.initial_max_stream_data_bidi_local = cfg_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = cfg_.stream_receive_window;
  params.initial_max_stream_data_uni = cfg_.stream_receive_window;
  params.initial_max_data = cfg_.receive_window;
  params.initial_max_streams_bidi = cfg_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = cfg_.max_concurrent_uni_streams;
  // Zero, which is also what a negative setting turns into, means that this side sets no idle
  // limit.
  params.max_idle_timeout = ns(cfg_.idle_timeout);
  params.max_udp_payload_size = core_->config().max_udp_payload_size;
  params.active_connection_id_limit = 8;
  if (cfg_.max_ack_delay) params.max_ack_delay = ns(*cfg_.max_ack_delay);
  params.max_datagram_frame_size = kLocalDatagramFrameLimit;
  params.disable_active_migration = 1;
  // This library leaves the server's initial_source_connection_id out unless it is given here.
  params.initial_scid = scid;
  // Only a server may send these. The original destination ID lets the client verify that its
  // first packet reached the server unchanged.
  if (client_hd) {
    params.original_dcid = client_hd->dcid;
    crypto::random_bytes(params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
  }

  ngtcp2_path path{{local_.data(), ngtcp2_socklen(local_.size())},
                   {remote_.data(), ngtcp2_socklen(remote_.size())},
                   nullptr};
  const ngtcp2_callbacks cb = callbacks(server_);
  const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                                  nullptr, this)
                         : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                                  nullptr, this);
  if (rv != 0) {
    // Null keeps the destructor from deleting a connection that was never made, and the checks for
    // !conn_ rely on it too.
    conn_ = nullptr;
    return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  // Only clients receive Retry packets, whose integrity tag needs this AEAD.
  if (!server_ && install_retry_aead(conn_) != 0) return fail("quic: retry protection unavailable");
  if (cfg_.keep_alive_interval.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, ns(cfg_.keep_alive_interval));

  std::vector<uint8_t> tp(1024);
  // Encoded from the finished connection, so that TLS announces exactly what the library will hold
  // the peer to. Parameters that do not fit into the buffer make setup fail.
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, tp.data(), tp.size());
  if (n < 0) return fail(std::string("quic: ") + ngtcp2_strerror(int(n)));
  tp.resize(size_t(n));
  tls::Config crypto = crypto_in;
  crypto.role = server_ ? tls::Role::Server : tls::Role::Client;
  crypto.quic = true;
  crypto.quic_transport_parameters = std::move(tp);
  tls_ = VORNA_TRY(tls::QuicTls::create(std::move(crypto)));
  return {};
}

// Must be called on an object owned by a shared_ptr, after setup has succeeded. The driver holds a
// reference of its own, so the connection lives on through its closing period even if the
// application drops it.
void ConnState::start() {
  // Balanced by connection_finished at the end of drive.
  core_->connection_started();
  // On a strand of its own, known here so that wake_driver can reach the driver's timer.
  asio::co_spawn(strand_, drive(shared_from_this()), [](std::exception_ptr e) {
    if (e) rt::detail::report_detached_failure(e);
  });
}

// ---------------------------------------------------------------- ngtcp2 callbacks

ngtcp2_callbacks ConnState::callbacks(bool server) {
  // Value initialisation leaves the callbacks not named below null, which the library takes as not
  // wanted.
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = cb_recv_client_initial;
  } else {
    cb.client_initial = cb_client_initial;
    cb.recv_retry = cb_recv_retry;
  }
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = encrypt_packet;
  cb.decrypt = decrypt_packet;
  cb.hp_mask = header_protection_mask;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.extend_max_local_streams_uni = cb_extend_max_local_streams_uni;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.remove_connection_id = cb_remove_connection_id;
  cb.update_key = cb_update_key;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = delete_aead_context;
  cb.delete_crypto_cipher_ctx = delete_cipher_context;
  cb.recv_datagram = cb_recv_datagram;
  cb.get_path_challenge_data = cb_get_path_challenge_data;
  cb.version_negotiation = cb_version_negotiation;
  return cb;
}

// Runs when the client writes its first packet. The Initial keys, derived from the destination ID,
// must be in place before the ClientHello that TLS produces is submitted. A TLS error is kept in
// tls_error_, so that fail_locally can name it instead of a bare callback failure.
int ConnState::cb_client_initial(ngtcp2_conn* conn, void* ud) {
  ConnState* s = self_of(ud);
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
  if (install_initial_keys(conn, {dcid->data, dcid->datalen}, false) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (auto r = s->tls_->start(); !r) {
    s->tls_error_ = r.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return s->drain_tls_events() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Both sides derive the Initial keys from the ID that the client chose; the last argument selects
// the server's view of them.
int ConnState::cb_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  return install_initial_keys(conn, {dcid->data, dcid->datalen}, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnState::cb_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  // The server's new connection ID keys the Initial packets from here on.
  return install_initial_keys(conn, {hd->scid.data, hd->scid.datalen}, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Initial keys depend on the version as well as on the ID, so agreeing on another version calls
// for a new set.
int ConnState::cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid, void* ud) {
  return install_initial_keys(conn, {client_dcid->data, client_dcid->datalen}, self_of(ud)->server_, version) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The library reassembles CRYPTO frames and delivers them in order, so the offset can be ignored.
int ConnState::cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                                   size_t datalen, void* ud) {
  const auto l = tls_level(level);
  if (!l) return NGTCP2_ERR_PROTO;
  return self_of(ud)->feed_tls(*l, {data, datalen});
}

// The phase is checked first so that a connection already closing is not turned back to Open.
// Callers of open_stream and send_datagram that came too early also sit in established_waiters_.
int ConnState::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnState* s = self_of(ud);
  if (s->phase_ == Phase::Handshake) s->phase_ = Phase::Open;
  s->established_waiters_.wake_all();
  s->openers_[0].wake_all();
  s->openers_[1].wake_all();
  s->dgram_senders_.wake_all();
  return 0;
}

int ConnState::cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                   size_t datalen, void* ud, void*) {
  ConnState* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st || st->stop_local || st->reset_by_peer) {
    // Nobody will read it: give the connection's credit back at once.
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // The data is copied because the pointer is valid only during the callback.
  if (datalen) st->recvbuf.append({data, datalen});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  s->stats_.bytes_received += datalen;
  // The flag marks a stream already listed in readable_. Readers are woken by flush_wakes after
  // the whole batch, so ten packets for one stream cause one wake instead of ten.
  if (!st->wake_readers) {
    st->wake_readers = true;
    s->readable_.push_back(std::move(st));
  }
  return 0;
}

// Frees the bytes up to the new acknowledged offset: with acked at 1000, a report of 500 bytes at
// offset 1000 drops 500 from the front. After discard_send acked equals written, so a late report
// finds nothing to drop.
int ConnState::cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud,
                                           void*) {
  ConnState* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  const uint64_t end = offset + datalen;
  if (end > st->acked) {
    const uint64_t n = std::min<uint64_t>(end - st->acked, st->sendbuf.size());
    st->sendbuf.drop(size_t(n));
    st->acked = end;
    s->send_buffered_ -= std::min(s->send_buffered_, n);
    // Waiters for the send window are likewise woken once per batch, by flush_wakes.
    s->wake_window_ = true;
  }
  return 0;
}

// remote_created_ holds the next sequence number for each direction. If the client's first
// bidirectional frame is for stream 8, seq is 2 and the loop creates streams 0, 4 and 8; the low
// two bits carry the kind and are copied from the ID.
int ConnState::cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  ConnState* s = self_of(ud);
  const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
  // Peer streams are handed out in id order: a later id opens the earlier ones of its kind too.
  const uint64_t seq = uint64_t(id) >> 2;
  uint64_t& created = s->remote_created_[bidi];
  while (created <= seq) {
    const int64_t sid = int64_t(created << 2) | (id & 3);
    s->accept_queue_[bidi].push_back(s->add_stream(sid, false));
    s->acceptors_[bidi].wake_one();
    ++created;
  }
  StreamPtr st = s->find_stream(id);
  if (!st) {
    // No state is held for this stream, so the next pass shuts it down. The flag in the pair
    // chooses what is shut: true for the read side alone, false for both.
    s->deferred_shutdowns_.emplace_back(id, false);
    return 0;
  }
  // Before this point write grants no credit on the stream and write_one throws its queue entry
  // away. A finish requested early would therefore be lost if the stream were not queued again
  // below.
  st->ng_open = true;
  // What was done to the halves before the stream's first frame arrived applies now.
  if (st->stop_local) s->deferred_shutdowns_.emplace_back(id, true);
  if (st->has_pending()) s->enqueue(st);
  st->writers.wake_all();
  return 0;
}

int ConnState::cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnState* s = self_of(ud);
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // Keep the peer's number of concurrent streams where it was.
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  st->ng_closed = true;
  // A receive side that ends with neither FIN nor reset counts as reset, with code 0 if the peer
  // gave none. Without this a reader would wait for data that can no longer come.
  if (st->can_recv() && !st->fin_received && !st->reset_by_peer && !st->stop_local)
    st->reset_by_peer = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->discard_send(*st);
  st->readers.wake_all();
  st->writers.wake_all();
  // Erases the stream if the application has already let go of both halves; otherwise the last
  // release_half does it.
  s->forget_stream_if_done(st);
  return 0;
}

// Unread data is thrown away, so its connection credit is returned here because no read will do
// it. Stream credit needs no such care, as the peer sends nothing more on this stream.
int ConnState::cb_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnState* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  st->reset_by_peer = code;
  ngtcp2_conn_extend_max_offset(conn, st->recvbuf.size());
  st->recvbuf.clear();
  st->readers.wake_all();
  return 0;
}

// Only leaves a mark. The library then reports the connection as draining, and record_peer_close
// uses the mark to tell a reset from an ordinary close.
int ConnState::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self_of(ud)->stateless_reset_ = true;
  return 0;
}

// openers_ is indexed by direction: 1 for bidirectional, 0 for unidirectional.
int ConnState::cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->openers_[1].wake_all();
  return 0;
}

int ConnState::cb_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->openers_[0].wake_all();
  return 0;
}

void ConnState::cb_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  crypto::random_bytes({dest, destlen});
}

int ConnState::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnState* s = self_of(ud);
  if (cidlen != kCidLength) return NGTCP2_ERR_CALLBACK_FAILURE;
  // The ID is registered with the endpoint before the library can announce it, so that the peer's
  // first packet to it finds this connection.
  s->cids_.push_back(s->core_->new_cid(s->weak_from_this()));
  ngtcp2_cid_init(cid, s->cids_.back().data(), s->cids_.back().size());
  crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

// The ID has to leave both places: the endpoint's table stops routing it, and cids_ no longer
// offers it for removal when the connection ends.
int ConnState::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnState* s = self_of(ud);
  const std::vector<uint8_t> id(cid->data, cid->data + cid->datalen);
  s->core_->remove_cid(id);
  s->cids_.erase(std::remove(s->cids_.begin(), s->cids_.end(), id), s->cids_.end());
  return 0;
}

int ConnState::cb_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                             ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                             uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                             size_t secretlen, void* ud) {
  // Uses the cipher suite that drain_tls_events recorded with the last secret.
  return update_traffic_keys(self_of(ud)->suite_, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                             current_rx_secret, current_tx_secret, secretlen);
}

// The peer raised the stream's limit. A stream parked by write_one goes back into the send queue,
// and writers that had no credit try again.
int ConnState::cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnState* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  if (st->flow_blocked) {
    st->flow_blocked = false;
    s->enqueue(st);
  }
  st->writers.wake_all();
  return 0;
}

int ConnState::cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* ud) {
  ConnState* s = self_of(ud);
  s->dgram_in_.emplace_back(data, data + datalen);
  s->dgram_in_bytes_ += datalen;
  // Over budget the oldest datagrams go first, but the newest stays even if it exceeds the budget
  // alone. With a buffer of 1000 bytes holding 600 and 300, an arriving 400 makes 1300; the 600 is
  // dropped and 700 remain.
  while (s->dgram_in_bytes_ > s->cfg_.datagram_receive_buffer && s->dgram_in_.size() > 1) {
    s->dgram_in_bytes_ -= s->dgram_in_.front().size();
    s->dgram_in_.pop_front();
  }
  s->dgram_receivers_.wake_one();
  return 0;
}

int ConnState::cb_get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
  crypto::random_bytes({data, NGTCP2_PATH_CHALLENGE_DATALEN});
  return 0;
}

// ---------------------------------------------------------------- TLS

int ConnState::feed_tls(tls::Level level, std::span<const uint8_t> data) {
  // On failure the alert is stored in the library, where on_read_error picks it up for the
  // CONNECTION_CLOSE. On success TLS may have produced keys or replies, which have to be drained
  // before the library goes on.
  if (auto r = tls_->provide_data(level, data); !r) {
    tls_error_ = r.error();
    if (auto a = tls_->alert()) ngtcp2_conn_set_tls_alert(conn_, *a);
    return NGTCP2_ERR_CRYPTO;
  }
  return drain_tls_events();
}

// Secrets for reading and for writing both lead here, so the flag makes the second call do
// nothing. A peer that sent no parameters fails the handshake, since QUIC requires the extension.
int ConnState::take_remote_parameters() {
  if (remote_params_set_) return 0;
  const auto& p = tls_->peer_transport_parameters();
  if (p.empty()) return NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM;
  const int rv = ngtcp2_conn_decode_remote_transport_params(conn_, p.data(), p.size());
  if (rv == 0) remote_params_set_ = true;
  return rv;
}

// Handles the events in the order TLS produced them, so that secrets and handshake data reach the
// library in step. The first failure ends the loop, and its code travels back through the calling
// callback.
int ConnState::drain_tls_events() {
  for (auto& e : tls_->take_events()) {
    int rv = 0;
    switch (e.kind) {
      case tls::HandshakeEvent::Kind::Data:
        rv = ngtcp2_conn_submit_crypto_data(conn_, ng_level(e.level), e.data.data(), e.data.size());
        break;
      case tls::HandshakeEvent::Kind::ReadSecret:
      case tls::HandshakeEvent::Kind::WriteSecret: {
        const bool receive = e.kind == tls::HandshakeEvent::Kind::ReadSecret;
        suite_ = e.cipher_suite;
        // The server has the client's parameters with the ClientHello, the client with the
        // EncryptedExtensions; the library wants them before the keys of those levels.
        if ((server_ && e.level == tls::Level::Handshake) || (!server_ && e.level == tls::Level::Application))
          rv = take_remote_parameters();
        if (rv == 0) rv = install_traffic_keys(conn_, e.level, receive, e.cipher_suite, e.secret);
        break;
      }
      case tls::HandshakeEvent::Kind::Done:
        tls_done_ = true;
        // Tells the library that TLS is done. phase_ does not change here but in
        // cb_handshake_completed.
        ngtcp2_conn_handshake_completed(conn_);
        break;
    }
    if (rv != 0) return rv;
  }
  return 0;
}

// ---------------------------------------------------------------- incoming packets

void ConnState::on_datagrams(const udp::endpoint& from, std::span<const std::span<const uint8_t>> datagrams) {
  {
    std::lock_guard lk(m_);
    if (finished_ || !conn_) return;
    stats_.packets_received += datagrams.size();
    // While closing, packets are not read any more; they merely ask for the CONNECTION_CLOSE to be
    // repeated. In the Draining phase they have no effect beyond the packet count.
    if (phase_ == Phase::Closing) {
      resend_close_ = true;
    } else if (phase_ == Phase::Handshake || phase_ == Phase::Open) {
      // The library's path takes non-const addresses, hence the local copy of from.
      udp::endpoint remote = from;
      ngtcp2_path path{{local_.data(), ngtcp2_socklen(local_.size())},
                       {remote.data(), ngtcp2_socklen(remote.size())},
                       nullptr};
      const ngtcp2_tstamp now = now_ts();
      for (const auto& d : datagrams) {
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, d.data(), d.size(), now);
        if (rv != 0) {
          on_read_error(rv);
          break;
        }
      }
      // Delivers the wakes that the callbacks gathered over the batch.
      flush_wakes();
    }
  }
}

rt::Task<void> ConnState::answer(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  // The library may have frames to answer with (ACKs, flow credit, handshake messages) that no
  // timer shows: every batch of datagrams gets a pass.
  bool wake = true;
  out.clear();
  {
    std::lock_guard lk(m_);
    if (!finished_ && conn_ && (phase_ == Phase::Handshake || phase_ == Phase::Open)) {
      const PassResult r = counted_pass(buf, out);
      // The driver is disturbed only if its timer would fire too late. If it is armed for 100 ms
      // and this pass asks for 40 ms, it is woken; for 150 ms it is left alone and merely makes
      // one early pass at 100 ms. armed_deadline_ is 0 while the driver is due for another pass
      // anyway.
      wake = r.finished || r.more || r.deadline < armed_deadline_;
    }
  }
  const std::shared_ptr<DatagramSocket>& socket = core_->socket();
  // Sent without the mutex, so that a slow socket does not block application calls. The transmits
  // point into buf, which must stay unchanged until the loop ends.
  for (const Transmit& t : out) (void)co_await socket->send(t);
  out.clear();
  if (wake) wake_driver();
}

// Maps a failed read to the way the connection ends. Errors that the peer should hear about lead
// to Closing with close_pending_ set, a close by the peer leads to Draining, and phase Done ends
// the connection without sending anything.
void ConnState::on_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      record_peer_close();
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      set_closed(Error(ErrorKind::ConnectionAborted, "connection aborted: dropped by the library"),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, NGTCP2_PROTOCOL_VIOLATION, {}}, Phase::Done);
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      set_closed(Error(ErrorKind::ConnectionRefused, "quic: the peer speaks no QUIC version of this side"),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, 0, {}}, Phase::Done);
      return;
    // The alert becomes the transport error code sent to the peer, so alert 40 goes out as 0x128.
    // The text keeps the TLS reason for the local application.
    case NGTCP2_ERR_CRYPTO: {
      const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, alert, nullptr, 0);
      close_pending_ = true;
      std::string text = "quic handshake failed";
      if (tls_error_) text += ": " + tls_error_->text;
      set_closed(Error(ErrorKind::Other, std::move(text)),
                 QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, NGTCP2_CRYPTO_ERROR + alert, {}},
                 Phase::Closing);
      return;
    }
    default:
      fail_locally(rv);
  }
}

// The library translates its own error into a transport error code. ccerr_ has to be filled before
// set_closed, because the close info takes its code from there.
void ConnState::fail_locally(int liberr) {
  std::string text = tls_error_ ? "quic handshake failed: " + tls_error_->text
                                : std::string("connection aborted: ") + ngtcp2_strerror(liberr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, liberr, nullptr, 0);
  close_pending_ = true;
  set_closed(Error(ErrorKind::ConnectionAborted, std::move(text)),
             QuicCloseInfo{QuicCloseInfo::Origin::Failure, false, ccerr_.error_code, {}}, Phase::Closing);
}

// Draining means that nothing more is sent, not even a CONNECTION_CLOSE of our own.
void ConnState::record_peer_close() {
  if (stateless_reset_) {
    set_closed(Error(ErrorKind::ConnectionReset, "connection reset by peer (stateless reset)"),
               QuicCloseInfo{QuicCloseInfo::Origin::Peer, false, 0, {}}, Phase::Draining);
    return;
  }
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  const bool app = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
  std::string text = peer_close_text(app, cc.error_code, reason);
  set_closed(Error(ErrorKind::ConnectionAborted, std::move(text)),
             QuicCloseInfo{QuicCloseInfo::Origin::Peer, app, cc.error_code, std::move(reason)}, Phase::Draining);
}

// The first caller decides the error and close info that the application sees; later calls can
// still move the phase on. All waiters are woken because their conditions test closed_, and a list
// left out here would leave its coroutines suspended.
void ConnState::set_closed(Error error, std::optional<QuicCloseInfo> info, Phase phase) {
  // Compares enumerator values, so the order in which Phase declares them matters: a phase never
  // goes back.
  if (static_cast<int>(phase) > static_cast<int>(phase_)) phase_ = phase;
  if (closed_) return;
  closed_ = true;
  error_ = std::move(error);
  close_info_ = std::move(info);
  wake_all_waiters();
}

// Clearing the flag lets the stream be listed again with the next batch.
void ConnState::flush_wakes() {
  for (auto& st : readable_) {
    st->wake_readers = false;
    st->readers.wake_all();
  }
  readable_.clear();
  if (wake_window_) {
    wake_window_ = false;
    window_waiters_.wake_all();
  }
}

void ConnState::wake_all_waiters() {
  flush_wakes();
  established_waiters_.wake_all();
  closed_waiters_.wake_all();
  window_waiters_.wake_all();
  for (auto& w : acceptors_) w.wake_all();
  for (auto& w : openers_) w.wake_all();
  dgram_senders_.wake_all();
  dgram_receivers_.wake_all();
  for (auto& [id, s] : streams_) {
    s->readers.wake_all();
    s->writers.wake_all();
  }
}

// ---------------------------------------------------------------- streams (under the mutex)

StreamPtr ConnState::find_stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamPtr ConnState::add_stream(int64_t id, bool local) {
  auto s = std::make_shared<StreamState>(id, local);
  streams_[id] = s;
  return s;
}

// The flag keeps a stream in send_queue_ at most once, however many writes arrive before the next
// pass.
void ConnState::enqueue(const StreamPtr& s) {
  if (s->queued) return;
  s->queued = true;
  send_queue_.push_back(s);
}

// Gives up the bytes not yet acknowledged and returns them to the send window. Afterwards acked
// may lie above sent, which would break the offset computed in write_one. The stream must
// therefore be marked reset_local, send_stopped or ng_closed, and the callers do so first.
void ConnState::discard_send(StreamState& s) {
  const uint64_t unacked = s.sendbuf.size();
  s.sendbuf.clear();
  s.acked = s.written;
  send_buffered_ -= std::min(send_buffered_, unacked);
  if (unacked) window_waiters_.wake_all();
}

// Callbacks look streams up by ID, so an entry stays until the application has released both
// halves and either the library has closed the stream or the connection is closed.
void ConnState::forget_stream_if_done(const StreamPtr& s) {
  if (s->send_half || s->recv_half) return;
  if (s->ng_closed || closed_) streams_.erase(s->id);
}

// The connection's own error comes first, since it explains more than the state of a single
// stream.
std::optional<Error> ConnState::send_error(const StreamState& s) const {
  if (closed_) return error_;
  if (s.fin_wanted || s.reset_local || s.ng_closed) return closed_stream();
  if (s.send_stopped) return Error(ErrorKind::ConnectionReset, "stream stopped by peer");
  return std::nullopt;
}

// nullopt means that the peer takes no datagrams or that its parameters are not known yet. For a
// 1200-byte path with an 8-byte ID and a 16-byte tag the overhead is 1 + 8 + 4 + 16 + 3 = 32,
// which leaves 1168. The peer's limit covers the frame header too, so 65535 allows 65532 bytes.
std::optional<size_t> ConnState::max_datagram_size_locked() const {
  if (!remote_params_set_) return std::nullopt;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  // Short header (flags, connection ID, 4-byte packet number), AEAD tag, frame type and length.
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + kAeadTagLength + 3;
  const size_t by_path = path > overhead ? path - overhead : 0;
  const size_t by_peer = rp->max_datagram_frame_size > 3 ? size_t(rp->max_datagram_frame_size - 3) : 0;
  return std::min(by_path, by_peer);
}

// ---------------------------------------------------------------- the driver

void ConnState::wake_driver() {
  // Many calls shrink to one post until the driver clears the flag at the top of its loop. The
  // cancel is posted because the timer may be touched only on the strand, and the weak reference
  // keeps a queued wake from prolonging the connection's life.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [w = weak_from_this()] {
    if (auto s = w.lock())
      if (s->timer_) s->timer_->cancel();
  });
}

// Three probe time-outs, the span QUIC prescribes for closing and draining, so that late packets
// still meet a connection that knows them.
ngtcp2_tstamp ConnState::closing_period_end(ngtcp2_tstamp now) const { return now + 3 * ngtcp2_conn_get_pto(conn_); }

// The timer lives in this coroutine's frame and timer_ points to it, so the pointer is cleared
// before the frame ends. The parameter self keeps the connection alive for as long as the loop
// runs.
rt::Task<void> ConnState::drive(std::shared_ptr<ConnState> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  self->timer_ = &timer;
  std::vector<uint8_t> buf;
  std::vector<Transmit> out;
  const std::shared_ptr<DatagramSocket> socket = self->core_->socket();
  for (;;) {
    // Cleared before the pass, not after it: work added once the pass has looked sets the flag
    // again and is not missed.
    self->wake_pending_.store(false, std::memory_order_release);
    PassResult r;
    {
      std::lock_guard lk(self->m_);
      r = self->counted_pass(buf, out);
      self->armed_deadline_ = r.more ? 0 : r.deadline;
    }
    // A datagram the socket cannot send is lost like any other; recovery resends its frames.
    for (const Transmit& t : out) (void)co_await socket->send(t);
    if (r.finished) break;
    if (r.more) {
      // Lets other work on the strand run between the passes of a long burst.
      co_await asio::post(asio::use_awaitable);
      continue;
    }
    // A cancel that ran while packets were being sent found no wait to end, so the flag is tested
    // again here. From this test to the wait the strand is not given up, so a cancel posted later
    // meets a pending wait.
    if (self->wake_pending_.load(std::memory_order_acquire)) continue;
    timer.expires_at(time_of(r.deadline));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  self->timer_ = nullptr;
  std::vector<std::vector<uint8_t>> cids;
  {
    std::lock_guard lk(self->m_);
    // From here on on_datagrams and answer leave the connection alone.
    self->finished_ = true;
    self->phase_ = Phase::Done;
    // Taken out under the lock and removed from the endpoint after it, so that the destructor
    // finds none left.
    cids.swap(self->cids_);
    self->wake_all_waiters();
  }
  for (const auto& c : cids) self->core_->remove_cid(c);
  self->core_->connection_finished();
}

// Needs the mutex. The credit count restarts because the pass has given the library its chance to
// announce new credit.
ConnState::PassResult ConnState::counted_pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  PassResult r = pass(buf, out);
  stats_.transmits += out.size();
  credit_since_pass_ = 0;
  return r;
}

// Needs the mutex and a live conn_. The result says whether the connection is finished, whether
// another pass should follow at once, and otherwise when the next one is due. Work put off by
// callbacks comes before the timers, and the timers before the packets, so that whatever they
// queue goes out in the same pass.
ConnState::PassResult ConnState::pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out) {
  PassResult r;
  out.clear();
  const ngtcp2_tstamp now = now_ts();
  switch (phase_) {
    case Phase::Done:
      r.finished = true;
      return r;
    case Phase::Draining:
      // UINT64_MAX marks the period as not started; the first draining pass fixes its end, and
      // later passes must not extend it.
      if (linger_until_ == UINT64_MAX) linger_until_ = closing_period_end(now);
      if (now >= linger_until_) r.finished = true;
      r.deadline = linger_until_;
      return r;
    case Phase::Closing:
      // The CONNECTION_CLOSE is written once and kept in close_packet_, where the transmit points
      // and from where it is repeated. The linger time starts even if the library had nothing to
      // write.
      if (close_pending_) {
        close_pending_ = false;
        buf.resize(std::max<size_t>(NGTCP2_MAX_UDP_PAYLOAD_SIZE, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)));
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr_, now);
        if (n > 0) {
          close_packet_.assign(buf.begin(), buf.begin() + n);
          out.push_back(Transmit{endpoint_of(ps.path.remote), close_packet_, 0});
        }
        linger_until_ = closing_period_end(now);
      } else if (resend_close_ && !close_packet_.empty()) {
        out.push_back(Transmit{remote_, close_packet_, 0});
      }
      resend_close_ = false;
      if (now >= linger_until_) r.finished = true;
      r.deadline = linger_until_;
      return r;
    case Phase::Handshake:
    case Phase::Open:
      break;
  }

  // Done before write_packets so that the resulting frames leave with this pass.
  for (const auto& [id, read_only] : deferred_shutdowns_)
    read_only ? ngtcp2_conn_shutdown_stream_read(conn_, id, 0) : ngtcp2_conn_shutdown_stream(conn_, id, 0);
  deferred_shutdowns_.clear();
  // No callback reports new connection-level credit, so streams that ran out of it are put back in
  // the queue here.
  if (!conn_blocked_.empty() && ngtcp2_conn_get_max_data_left(conn_) > 0) {
    for (auto& s : conn_blocked_) enqueue(s);
    conn_blocked_.clear();
  }

  if (ngtcp2_conn_get_expiry(conn_) <= now) {
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      // An idle connection ends without a CONNECTION_CLOSE and without a linger period.
      set_closed(Error(ErrorKind::TimedOut, "connection timed out (idle)"),
                 QuicCloseInfo{QuicCloseInfo::Origin::IdleTimeout, false, 0, {}}, Phase::Done);
      r.finished = true;
      return r;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      set_closed(Error(ErrorKind::TimedOut, "quic handshake timed out"),
                 QuicCloseInfo{QuicCloseInfo::Origin::IdleTimeout, false, 0, {}}, Phase::Done);
      r.finished = true;
      return r;
    }
    if (rv != 0) {
      fail_locally(rv);
      // The phase is now Closing, and the immediate next pass writes the CONNECTION_CLOSE.
      r.more = true;
      return r;
    }
  }
  // An interval of 0 turns this off. If the library refuses, for instance because the previous
  // update is not confirmed yet, the count stays and the next pass tries again.
  if (cfg_.key_update_interval && phase_ == Phase::Open && packets_since_key_update_ >= cfg_.key_update_interval &&
      ngtcp2_conn_initiate_key_update(conn_, now) == 0) {
    packets_since_key_update_ = 0;
    ++stats_.key_updates;
  }
  write_packets(now, buf, out, r);
  if (phase_ == Phase::Closing) {
    r.more = true;  // a write failed: the CONNECTION_CLOSE goes out next
    return r;
  }
  // Read after writing, because sent packets move the loss and pacing timers.
  r.deadline = ngtcp2_conn_get_expiry(conn_);
  return r;
}

// Packets are laid back to back in buf, and runs of equal size to one destination become a single
// Transmit, which the socket can hand over with segmentation offload.
void ConnState::write_packets(ngtcp2_tstamp now, std::vector<uint8_t>& buf, std::vector<Transmit>& out,
                              PassResult& r) {
  const size_t path_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // Room for a path-MTU probe, which is larger than the path's packets so far.
  const size_t max_payload = std::max(path_payload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const size_t seg_cap = cfg_.segmentation_offload ? std::max<size_t>(1, core_->socket()->max_transmit_segments()) : 1;
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // A send quantum of 15000 bytes on a 1200-byte path allows 12 packets. At least one is always
  // tried, so a small quantum cannot stall the connection.
  const size_t max_pkts = std::clamp<size_t>(quantum / path_payload, 1, kMaxPacketsPerPass);
  // Sized for the worst case before the loop. The transmits point into buf, so it must not be
  // resized while packets are being added.
  buf.resize(max_pkts * max_payload);

  size_t pos = 0, start = 0, count = 0, seg = 0, written = 0;
  udp::endpoint dest;
  auto flush = [&] {
    // A single packet gets segment size 0, meaning that there is nothing to split.
    if (count) out.push_back(Transmit{dest, std::span<const uint8_t>(buf.data() + start, pos - start), count > 1 ? seg : 0});
    count = 0;
    start = pos;
  };
  while (written < max_pkts) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = write_one(buf.data() + pos, max_payload, &ps.path, &pi, now);
    if (n < 0) {
      // Packets finished before the failure still go out through the flush after the loop.
      fail_locally(int(n));
      break;
    }
    if (n == 0) break;
    const udp::endpoint to = endpoint_of(ps.path.remote);
    // One batch: one destination, equal sizes (the last may be shorter), within the limits.
    if (count && (to != dest || size_t(n) > seg || count == seg_cap || pos + size_t(n) - start > kMaxTransmitBytes))
      flush();
    if (count == 0) {
      dest = to;
      seg = size_t(n);
    }
    pos += size_t(n);
    ++count;
    ++written;
    // Only the last segment of a batch may be short. Packets of 1200, 1200 and 700 bytes leave as
    // one transmit with segment size 1200, and the next packet starts a new one.
    if (size_t(n) < seg) flush();
  }
  flush();
  if (written) {
    // Tells the library's pacer about the burst, once for the whole pass.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
    stats_.packets_sent += written;
    stats_.bytes_sent += pos;
    packets_since_key_update_ += written;
  }
  // Reaching the limit suggests that more is waiting. Stopping earlier means the library has
  // nothing to send for now, and its expiry says when to look again.
  r.more = written == max_pkts;
}

// Builds one packet: datagrams go first, then streams in turn, then whatever the library itself
// has to send. Returns the packet's size, 0 if nothing can be sent now, or a negative error that
// ends the connection.
ngtcp2_ssize ConnState::write_one(uint8_t* dest, size_t destlen, ngtcp2_path* path, ngtcp2_pkt_info* pi,
                                  ngtcp2_tstamp ts) {
  while (!dgram_out_.empty()) {
    auto& d = dgram_out_.front();
    ngtcp2_vec v{d.data(), d.size()};
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, path, pi, dest, destlen, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, next_dgram_id_++, &v, 1, ts);
    const bool refused = n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE;
    // A datagram leaves the queue when it is in a packet, or when the library refuses it outright
    // and the next one is tried. One that merely did not fit now stays in front for a later
    // packet.
    if (accepted || refused) {
      dgram_out_bytes_ -= d.size();
      dgram_out_.pop_front();
      dgram_senders_.wake_all();
    }
    if (refused) continue;
    return n;
  }

  // Limited to the queue's length at the start, since streams with data left are put back at the
  // end and could otherwise keep the loop going.
  for (size_t attempts = send_queue_.size(); attempts > 0 && !send_queue_.empty(); --attempts) {
    StreamPtr s = std::move(send_queue_.front());
    send_queue_.pop_front();
    s->queued = false;
    // Entries that became unsendable are dropped here. cb_stream_open and
    // cb_extend_max_stream_data queue the stream again once their obstacle is gone.
    if (!s->ng_open || s->ng_closed || s->reset_local || s->send_stopped || s->flow_blocked || !s->has_pending())
      continue;
    std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
    // sendbuf begins at acked, so the first unsent byte lies sent - acked into it: with acked
    // 1000, sent 1500 and written 4000, the view starts at 500 and covers up to 2500 bytes.
    const size_t nv = s->sendbuf.view(size_t(s->sent - s->acked), vecs.data(), vecs.size());
    uint64_t viewed = 0;
    for (size_t i = 0; i < nv; ++i) viewed += vecs[i].len;
    // FIN may be set only if the view reaches the last written byte. With more chunks than vecs it
    // does not, and a FIN would cut the stream short.
    const bool fin = s->fin_wanted && s->sent + viewed == s->written;
    // MORE asks the library to leave a packet with room open, so that several streams can share
    // it.
    const uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, &ndatalen, flags, s->id, vecs.data(), nv, ts);
    // Stays -1 if no stream frame was written; 0 can be a frame that carries nothing but FIN.
    if (ndatalen >= 0) {
      s->sent += uint64_t(ndatalen);
      if (fin && s->sent == s->written) s->fin_sent = true;
      // Writers stopped by a backlog of 1 MiB are woken when it has fallen to 512 KiB, so they
      // refill in large steps instead of after each packet.
      if (s->backlog_full && s->written - s->sent <= kMaxUnsent / 2) {
        s->backlog_full = false;
        s->writers.wake_all();
      }
    }
    // The packet still has room. The stream goes to the back of the queue and the next one
    // continues the same packet.
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (s->has_pending()) enqueue(s);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // No stream credit left means waiting for cb_extend_max_stream_data. Otherwise the
      // connection's limit is the cause, and pass queues the stream again when that limit rises.
      if (ngtcp2_conn_get_max_stream_data_left(conn_, s->id) == 0)
        s->flow_blocked = true;
      else
        conn_blocked_.push_back(s);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The peer asked us to stop: the library reset the stream.
      s->send_stopped = true;
      discard_send(*s);
      s->writers.wake_all();
      continue;
    }
    if (n < 0) return n;
    if (s->has_pending()) enqueue(s);
    return n;
  }
  // Stream -1 carries no data. The call completes a packet left open by the MORE flag, and
  // otherwise writes pending ACKs, retransmissions or probes. Without it, frames already placed in
  // an open packet would not go out.
  return ngtcp2_conn_writev_stream(conn_, path, pi, dest, destlen, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                   nullptr, 0, ts);
}

// ---------------------------------------------------------------- application operations

rt::Task<Result<void>> ConnState::established() {
  // The condition is tested and the waiter added under the same mutex, so a wake cannot slip in
  // between. Returning nullopt means wait and test again, a pattern the other waiting calls share.
  co_return co_await wait_until<Result<void>>(m_, [this](WaitGuard& g) -> std::optional<Result<void>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ != Phase::Handshake) return Result<void>{};
    g = WaitGuard(established_waiters_.add());
    return std::nullopt;
  });
}

// Waits first for the handshake and then, if the peer's stream limit is used up, for the callback
// that raises it.
rt::Task<Result<StreamPtr>> ConnState::open_stream(bool bidi) {
  co_return co_await wait_until<Result<StreamPtr>>(m_, [this, bidi](WaitGuard& g) -> std::optional<Result<StreamPtr>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ == Phase::Handshake) {
      g = WaitGuard(established_waiters_.add());
      return std::nullopt;
    }
    int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
      g = WaitGuard(openers_[bidi].add());
      return std::nullopt;
    }
    if (rv != 0) return fail(ErrorKind::Other, std::string("quic: cannot open a stream: ") + ngtcp2_strerror(rv));
    // The library knows a local stream from the start, so ng_open is set at once. The two half
    // flags record what the application holds and are cleared by release_half.
    StreamPtr s = add_stream(id, true);
    s->ng_open = true;
    s->send_half = true;
    s->recv_half = s->bidi;
    return s;
  });
}

rt::Task<Result<StreamPtr>> ConnState::accept_stream(bool bidi) {
  co_return co_await wait_until<Result<StreamPtr>>(m_, [this, bidi](WaitGuard& g) -> std::optional<Result<StreamPtr>> {
    // Streams still queued when the connection closes are not handed out.
    if (closed_) return tl::unexpected<Error>(*error_);
    auto& q = accept_queue_[bidi];
    if (q.empty()) {
      g = WaitGuard(acceptors_[bidi].add());
      return std::nullopt;
    }
    StreamPtr s = std::move(q.front());
    q.pop_front();
    s->send_half = s->can_send();
    s->recv_half = s->can_recv();
    return s;
  });
}

// Returns once the close is recorded; the driver may still be in its linger period.
rt::Task<void> ConnState::closed() {
  co_await wait_until<bool>(m_, [this](WaitGuard& g) -> std::optional<bool> {
    if (closed_) return true;
    g = WaitGuard(closed_waiters_.add());
    return std::nullopt;
  });
}

void ConnState::close(uint64_t code, std::span<const uint8_t> reason) {
  {
    std::lock_guard lk(m_);
    if (closed_ || finished_ || !conn_) return;
    const size_t n = std::min(reason.size(), kMaxCloseReason);
    // ccerr_ keeps a pointer to the reason, not a copy. The packet is written later by the driver,
    // so the bytes have to live in a member.
    ccerr_reason_.assign(reason.begin(), reason.begin() + std::ptrdiff_t(n));
    ngtcp2_connection_close_error_set_application_error(&ccerr_, std::min<uint64_t>(code, NGTCP2_MAX_VARINT),
                                                        ccerr_reason_.data(), ccerr_reason_.size());
    close_pending_ = true;
    set_closed(Error(ErrorKind::ConnectionAborted, "connection closed locally"),
               QuicCloseInfo{QuicCloseInfo::Origin::Local, true, code,
                             std::string(ccerr_reason_.begin(), ccerr_reason_.end())},
               Phase::Closing);
  }
  wake_driver();
}

bool ConnState::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::optional<Error> ConnState::error() const {
  std::lock_guard lk(m_);
  return error_;
}

std::optional<QuicCloseInfo> ConnState::close_info() const {
  std::lock_guard lk(m_);
  return close_info_;
}

std::optional<tls::SessionInfo> ConnState::session_info() const {
  std::lock_guard lk(m_);
  // Nothing is given out before TLS has reported the handshake as done.
  if (!tls_ || !tls_done_) return std::nullopt;
  return tls_->info();
}

Result<std::vector<uint8_t>> ConnState::export_keying_material(std::string_view label,
                                                               std::span<const uint8_t> context, size_t length) const {
  std::lock_guard lk(m_);
  if (!tls_) return fail("exporter: no TLS session");
  return tls_->export_keying_material(label, context, length);
}

// Success means that the datagram was copied into the queue, not that it was sent. The caller's
// bytes must stay valid until the call completes, since it may wait first.
rt::Task<Result<void>> ConnState::send_datagram(std::span<const uint8_t> data) {
  co_return co_await wait_until<Result<void>>(m_, [this, data](WaitGuard& g) -> std::optional<Result<void>> {
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ == Phase::Handshake) {
      g = WaitGuard(established_waiters_.add());
      return std::nullopt;
    }
    const auto max = max_datagram_size_locked();
    if (!max) return fail(ErrorKind::Unsupported, "quic: the peer takes no datagrams");
    if (data.size() > *max)
      return fail(ErrorKind::InvalidInput,
                  "quic: datagram of " + std::to_string(data.size()) + " bytes is larger than " + std::to_string(*max));
    // An empty queue accepts a datagram larger than the whole buffer; it would otherwise wait for
    // room that never comes.
    if (!dgram_out_.empty() && dgram_out_bytes_ + data.size() > cfg_.datagram_send_buffer) {
      g = WaitGuard(dgram_senders_.add());
      return std::nullopt;
    }
    dgram_out_.emplace_back(data.begin(), data.end());
    dgram_out_bytes_ += data.size();
    wake_driver();
    return Result<void>{};
  });
}

rt::Task<Result<std::vector<uint8_t>>> ConnState::recv_datagram() {
  using R = Result<std::vector<uint8_t>>;
  co_return co_await wait_until<R>(m_, [this](WaitGuard& g) -> std::optional<R> {
    // Datagrams that arrived before the close are still delivered; the error follows when the
    // queue is empty.
    if (!dgram_in_.empty()) {
      std::vector<uint8_t> d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      dgram_in_bytes_ -= d.size();
      return d;
    }
    if (closed_) return tl::unexpected<Error>(*error_);
    g = WaitGuard(dgram_receivers_.add());
    return std::nullopt;
  });
}

std::optional<size_t> ConnState::max_datagram_size() const {
  std::lock_guard lk(m_);
  return max_datagram_size_locked();
}

QuicConnStats ConnState::stats() const {
  std::lock_guard lk(m_);
  QuicConnStats s = stats_;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  s.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  // UINT64_MAX stands for no sample yet and is reported as 0.
  s.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  s.congestion_window = cs.cwnd;
  s.bytes_in_flight = cs.bytes_in_flight;
  s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return s;
}

udp::endpoint ConnState::remote_address() const {
  std::lock_guard lk(m_);
  return remote_;
}

// Accepts as much as the limits allow and returns that count, so the caller repeats the call for
// the rest. With 200000 bytes to write, ample credit and window, and 1000000 bytes unsent, the
// backlog limit leaves room for 1048576 - 1000000 = 48576.
rt::Task<Result<size_t>> ConnState::write(StreamPtr s, std::span<const uint8_t> data) {
  if (data.empty()) co_return size_t{0};
  co_return co_await wait_until<Result<size_t>>(m_, [this, &s, data](WaitGuard& g) -> std::optional<Result<size_t>> {
    if (auto e = send_error(*s)) return tl::unexpected<Error>(std::move(*e));
    uint64_t credit = 0;
    if (s->ng_open) {
      // The library counts credit from what it was given, not from what was accepted here. With
      // 10000 left and 5000 sent, the peer allows offsets up to 15000; with 12000 already written,
      // 3000 remain.
      const uint64_t peer_max = ngtcp2_conn_get_max_stream_data_left(conn_, s->id) + s->sent;
      credit = peer_max > s->written ? peer_max - s->written : 0;
    }
    const uint64_t window = cfg_.send_window > send_buffered_ ? cfg_.send_window - send_buffered_ : 0;
    const uint64_t backlog = s->written - s->sent;
    const uint64_t room = backlog < kMaxUnsent ? kMaxUnsent - backlog : 0;
    const size_t n = size_t(std::min<uint64_t>({data.size(), credit, window, room}));
    if (n == 0) {
      // write_one wakes writers for lack of backlog room only when this flag is set.
      if (room == 0) s->backlog_full = true;
      // The list must match the obstacle: stream credit and backlog are signalled through the
      // stream's writers, the shared send window through window_waiters_.
      g = WaitGuard(credit == 0 || room == 0 ? s->writers.add() : window_waiters_.add());
      return std::nullopt;
    }
    s->sendbuf.append(data.first(n));
    s->written += n;
    send_buffered_ += n;
    enqueue(s);
    wake_driver();
    return n;
  });
}

// A finish without data still queues the stream, because FIN has to travel in a frame. With
// already_done_is_ok a repeated finish succeeds, but one after a reset alone does not.
Result<void> ConnState::finish(StreamPtr s, bool already_done_is_ok) {
  {
    std::lock_guard lk(m_);
    if (s->fin_wanted || s->reset_local || s->send_stopped) {
      if (already_done_is_ok && s->fin_wanted) return {};
      return tl::unexpected<Error>(closed_stream());
    }
    if (closed_) return tl::unexpected<Error>(*error_);
    s->fin_wanted = true;
    enqueue(s);
  }
  wake_driver();
  return {};
}

void ConnState::reset(StreamPtr s, uint64_t code) {
  {
    std::lock_guard lk(m_);
    // Once FIN has gone out with all the data, a reset is ignored, as it is after an earlier reset
    // or a close.
    if (s->reset_local || s->fin_sent || closed_) return;
    s->reset_local = true;
    if (s->ng_open && !s->ng_closed) ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    discard_send(*s);
  }
  wake_driver();
}

// Buffered data comes before the end or an error, so bytes that arrived ahead of a connection
// close can still be read. For a non-empty out, 0 means the end of the stream.
rt::Task<Result<size_t>> ConnState::read(StreamPtr s, std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  co_return co_await wait_until<Result<size_t>>(m_, [this, &s, out](WaitGuard& g) -> std::optional<Result<size_t>> {
    if (!s->recvbuf.empty()) {
      const size_t n = s->recvbuf.take(out);
      // Reading returns credit at two levels. Stream credit matters only while the library has the
      // stream open; connection credit is returned even after the stream has closed.
      if (s->ng_open && !s->ng_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
      ngtcp2_conn_extend_max_offset(conn_, n);
      // The library announces new credit when a good part of a window was read; a pass per
      // quarter window lets it do so in time.
      credit_since_pass_ += n;
      // With a stream window of 1 MiB and a connection window of 4 MiB, the driver is woken after
      // 256 KiB read.
      if (credit_since_pass_ >= std::min(cfg_.stream_receive_window, cfg_.receive_window) / 4) wake_driver();
      return n;
    }
    if (s->fin_received) return size_t{0};
    if (s->reset_by_peer)
      return fail(ErrorKind::ConnectionReset, "stream reset by peer (code " + std::to_string(*s->reset_by_peer) + ")");
    if (s->stop_local) return tl::unexpected<Error>(closed_stream());
    if (closed_) return tl::unexpected<Error>(*error_);
    g = WaitGuard(s->readers.add());
    return std::nullopt;
  });
}

// Needs the mutex. Does nothing if the stream is already stopped, reset, or read to its end.
// Unread bytes go back as connection credit here, and later arrivals do so in cb_recv_stream_data.
// If the library has not opened the stream yet, cb_stream_open applies the stop.
void ConnState::stop_locked(StreamState& s, uint64_t code) {
  if (s.stop_local || (s.fin_received && s.recvbuf.empty()) || s.reset_by_peer) return;
  s.stop_local = true;
  if (s.ng_open && !s.ng_closed && !closed_) ngtcp2_conn_shutdown_stream_read(conn_, s.id, code);
  if (!closed_) ngtcp2_conn_extend_max_offset(conn_, s.recvbuf.size());
  s.recvbuf.clear();
  s.readers.wake_all();
}

void ConnState::stop(StreamPtr s, uint64_t code) {
  {
    std::lock_guard lk(m_);
    stop_locked(*s, code);
  }
  wake_driver();
}

// Called when the application gives up one half. A send half ends with FIN, so data already
// written is still delivered; a receive half is stopped with code 0. The flag is cleared before
// forget_stream_if_done, which erases the stream only when both halves are gone.
void ConnState::release_half(StreamPtr s, bool send_half) {
  bool wake = false;
  {
    std::lock_guard lk(m_);
    if (send_half) {
      s->send_half = false;
      // An unfinished send half finishes when it goes.
      if (!closed_ && !s->fin_wanted && !s->reset_local && !s->send_stopped && !s->ng_closed) {
        s->fin_wanted = true;
        enqueue(s);
        wake = true;
      }
    } else {
      s->recv_half = false;
      if (!closed_ && !s->ng_closed) {
        stop_locked(*s, 0);
        wake = true;
      }
    }
    forget_stream_if_done(s);
  }
  if (wake) wake_driver();
}

}  // namespace vorna::transport::quic_detail
