/*
 * Runs one QUIC connection by joining ngtcp2 to the TLS engine and to the application's waiting
 * tasks. make_client or make_server builds the driver and its library connection, and start then
 * spawns the coroutine that drives it. ngtcp2 reports back through the cb_ functions: handshake
 * bytes go to TLS, whose answers and keys drain_tls_events returns to the library, while stream
 * data and datagrams go into buffers and wake their waiters. The application's calls take m_
 * themselves; the callbacks take no lock, so whoever calls into the library must hold it.
 */
#include "quic/conn_driver.hpp"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>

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

constexpr size_t kMaxCloseReason = 1024;
constexpr uint64_t kLocalDatagramFrameLimit = 65535;

// setup hands the driver to ngtcp2 as user data, which comes back here as ud.
ConnDriver* self_of(void* ud) { return static_cast<ConnDriver*>(ud); }

ngtcp2_crypto_level ng_level(tls::Level l) {
  switch (l) {
    case tls::Level::Initial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls::Level::Handshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls::Level::Application: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

// Early data has no counterpart here and gives no value; cb_recv_crypto_data answers that with a
// protocol error.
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

// Negative durations become 0, since the library's times are unsigned.
uint64_t ns(std::chrono::nanoseconds d) { return d.count() > 0 ? uint64_t(d.count()) : 0; }
ngtcp2_cid random_cid() {
  std::array<uint8_t, kCidLength> b;
  crypto::random_bytes(b);
  ngtcp2_cid c;
  ngtcp2_cid_init(&c, b.data(), b.size());
  return c;
}

std::string transport_error_name(uint64_t code) {
  // The index is the QUIC transport error code, so the order of the names is fixed: code 0xa must
  // find PROTOCOL_VIOLATION.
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
  // A TLS alert travels in the low byte of this range: NGTCP2_CRYPTO_ERROR + 40 is alert 40.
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
  static const bool on = env_switch_on("VORNA_QUIC_LOG", false);
  return on;
}

}  // namespace

bool stream_trace_on() {
  // The value "conn" asks for the connection trace alone, so it is excluded here but not in
  // conn_trace_on. Both read the environment at their first call and keep the answer.
  static const bool on = env_switch_on("VORNA_QUIC_TRACE", false) && env_get("VORNA_QUIC_TRACE") != "conn";
  return on;
}

bool conn_trace_on() {
  static const bool on = env_switch_on("VORNA_QUIC_TRACE", false);
  return on;
}

// Nanoseconds on the steady clock. The connection's initial_ts and the datagram pacer both use it,
// so times handed to the library must come from here to be comparable.
ngtcp2_tstamp now_ts() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// An application close with code 7 and reason "bye" reads "connection closed by peer (code 7):
// bye". Transport code 0 is an orderly end and shows no code.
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

// ---------------------------------------------------------------- construction

ConnDriver::ConnDriver(std::shared_ptr<EndpointCore> core, QuicTransportConfig cfg, bool server, udp::endpoint local,
                       udp::endpoint remote)
    : core_(std::move(core)),
      cfg_(std::move(cfg)),
      server_(server),
      local_(local),
      strand_(asio::make_strand(core_->executor())),
      remote_(remote) {
  ngtcp2_connection_close_error_default(&ccerr_);
}

ConnDriver::~ConnDriver() {
  // conn_ is null when the library could not create the connection. The IDs, including a client's
  // first one, are taken out of the core so that no packets are routed to a dead driver.
  if (conn_) ngtcp2_conn_del(conn_);
  for (const auto& c : cids_) core_->remove_cid(c);
}

Result<std::shared_ptr<ConnDriver>> ConnDriver::make_client(std::shared_ptr<EndpointCore> core,
                                                            const QuicClientConfig& cfg, udp::endpoint local,
                                                            udp::endpoint remote, std::string_view server_name) {
  auto st = std::make_shared<ConnDriver>(core, cfg.transport, false, local, remote);
  // Declared after st, so that an early return from a failed setup releases the mutex before the
  // driver holding it is destroyed.
  std::lock_guard lk(st->m_);
  st->cids_.push_back(core->new_cid(st));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, st->cids_.back().data(), st->cids_.back().size());
  tls::Config crypto = cfg.crypto;
  crypto.server_name = std::string(server_name);
  // The client does not know the server's ID yet, so it addresses its first packets to a random
  // one. The Initial keys are derived from that same ID.
  VORNA_TRY(st->setup(crypto, random_cid(), scid, nullptr, NGTCP2_PROTO_VER_V1));
  return st;
}

Result<std::shared_ptr<ConnDriver>> ConnDriver::make_server(std::shared_ptr<EndpointCore> core,
                                                            const QuicServerConfig& cfg, udp::endpoint local,
                                                            udp::endpoint remote, const ngtcp2_pkt_hd& hd) {
  auto st = std::make_shared<ConnDriver>(core, cfg.transport, true, local, remote);
  std::lock_guard lk(st->m_);
  st->cids_.push_back(core->new_cid(st));
  // Taken before the next ID is added, because growing cids_ may move its elements.
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, st->cids_.back().data(), st->cids_.back().size());
  // The client's first Destination Connection ID routes its Initial packets until it switches.
  st->cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  core->add_cid(st->cids_.back(), st);
  // The source ID of the client's packet is the destination for ours, hence hd.scid in the place
  // of dcid.
  VORNA_TRY(st->setup(cfg.crypto, hd.scid, scid, &hd, hd.version));
  return st;
}

// Prepares the library connection first and TLS last, because the TLS handshake carries the
// transport parameters that the connection encodes. After a failure the destructor releases
// whatever was built.
Result<void> ConnDriver::setup(const tls::Config& crypto_in, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                               const ngtcp2_pkt_hd* client_hd, uint32_t version) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.cc_algo = cc_algo(cfg_.congestion.kind);
  settings.initial_ts = now_ts();
  settings.initial_rtt = ns(cfg_.initial_rtt);
  if (cfg_.mtu_discovery) {
    // With discovery on, this is the upper limit to probe towards; without it, the fixed size of
    // the packets. 1200 is the smallest datagram size that QUIC requires a path to carry.
    settings.max_tx_udp_payload_size = std::clamp<size_t>(cfg_.mtu_ceiling, 1200, kLibraryMtuCeiling);
  } else {
    settings.max_tx_udp_payload_size = std::clamp<size_t>(cfg_.initial_packet_size, 1200, kLibraryMtuCeiling);
    settings.no_pmtud = 1;
  }
  // At least 1, even when the configuration says 0.
  settings.ack_thresh = std::max<size_t>(1, cfg_.ack_eliciting_threshold);
  // No time limit of its own on the handshake: the idle time-out covers a silent peer.
  settings.handshake_timeout = UINT64_MAX;
  if (library_log_on()) settings.log_printf = log_line;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = cfg_.stream_receive_window;
  params.initial_max_stream_data_uni = cfg_.stream_receive_window;
  params.initial_max_data = cfg_.receive_window;
  params.initial_max_streams_bidi = cfg_.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = cfg_.max_concurrent_uni_streams;
  params.max_idle_timeout = ns(cfg_.idle_timeout);
  params.max_udp_payload_size = core_->config().max_udp_payload_size;
  params.active_connection_id_limit = 8;
  // Left out when the configuration has no value, which keeps the default filled in above.
  if (cfg_.max_ack_delay) params.max_ack_delay = ns(*cfg_.max_ack_delay);
  // Announces that we accept datagrams. What we may send depends on the peer's value, read in
  // max_datagram_size_locked.
  params.max_datagram_frame_size = kLocalDatagramFrameLimit;
  params.disable_active_migration = 1;
  // This library leaves the server's initial_source_connection_id out unless it is given here.
  params.initial_scid = scid;
  if (client_hd) {
    // The client compares this with the ID it first sent to and fails the handshake on a mismatch.
    // It and the reset token are parameters that only a server may send.
    params.original_dcid = client_hd->dcid;
    crypto::random_bytes(params.stateless_reset_token);
    params.stateless_reset_token_present = 1;
  }

  ngtcp2_path path{{local_.data(), ngtcp2_socklen(local_.size())},
                   {remote_.data(), ngtcp2_socklen(remote_.size())},
                   nullptr};
  const ngtcp2_callbacks cb = callbacks(server_);
  // this becomes the user data of the callbacks, so the driver must stay at its address while
  // conn_ exists. It does, as the destructor deletes conn_.
  const int rv = server_ ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                                  nullptr, this)
                         : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params,
                                                  nullptr, this);
  if (rv != 0) {
    // Keeps the destructor from deleting a connection that was not created.
    conn_ = nullptr;
    return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  // Only clients receive Retry packets, and they need this key to check the packet's integrity
  // tag.
  if (!server_ && install_retry_aead(conn_) != 0) return fail("quic: retry protection unavailable");
  keep_alive_timeout_ = ns(cfg_.keep_alive_interval);
  // With an interval of 0 the library's keep-alive stays off.
  if (keep_alive_timeout_ > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive_timeout_);

  std::vector<uint8_t> tp(1024);
  const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, tp.data(), tp.size());
  if (n < 0) return fail(std::string("quic: ") + ngtcp2_strerror(int(n)));
  tp.resize(size_t(n));
  // Works on a copy, since role and transport parameters belong to this one connection.
  tls::Config crypto = crypto_in;
  crypto.role = server_ ? tls::Role::Server : tls::Role::Client;
  crypto.quic = true;
  crypto.quic_transport_parameters = std::move(tp);
  tls_ = VORNA_TRY(tls::QuicTls::create(std::move(crypto)));
  return {};
}

void ConnDriver::start() {
  core_->connection_started();
  // On a strand of its own, known here so that wake_driver can reach the driver's timer.
  asio::co_spawn(strand_, drive(shared_from_this()), [](std::exception_ptr e) {
    if (e) rt::detail::report_detached_failure(e);
  });
}

// ---------------------------------------------------------------- ngtcp2 callbacks

ngtcp2_callbacks ConnDriver::callbacks(bool server) {
  // Starts zeroed, so a callback not set below stays null.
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
  cb.lost_datagram = cb_lost_datagram;
  cb.ack_datagram = cb_ack_datagram;
  cb.get_path_challenge_data = cb_get_path_challenge_data;
  cb.version_negotiation = cb_version_negotiation;
  return cb;
}

int ConnDriver::cb_client_initial(ngtcp2_conn* conn, void* ud) {
  ConnDriver* s = self_of(ud);
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn);
  // The keys go in before TLS starts, because the ClientHello that drain_tls_events then submits
  // leaves in Initial packets.
  if (install_initial_keys(conn, {dcid->data, dcid->datalen}, false) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (auto r = s->tls_->start(); !r) {
    // The library carries only an error code back, so the TLS error itself is kept in the driver.
    s->tls_error_ = r.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return s->drain_tls_events() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnDriver::cb_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void*) {
  // Both sides derive the Initial keys from the destination ID that the client chose; the last
  // argument selects the server's direction.
  return install_initial_keys(conn, {dcid->data, dcid->datalen}, true) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnDriver::cb_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void*) {
  // The server's new connection ID keys the Initial packets from here on.
  return install_initial_keys(conn, {hd->scid.data, hd->scid.datalen}, false) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnDriver::cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid, void* ud) {
  // Initial keys depend on the QUIC version as well as on the ID, so a change of version needs a
  // new set.
  return install_initial_keys(conn, {client_dcid->data, client_dcid->datalen}, self_of(ud)->server_, version) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

int ConnDriver::cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data,
                                    size_t datalen, void* ud) {
  const auto l = tls_level(level);
  if (!l) return NGTCP2_ERR_PROTO;
  return self_of(ud)->feed_tls(*l, {data, datalen});
}

int ConnDriver::cb_handshake_completed(ngtcp2_conn*, void* ud) {
  ConnDriver* s = self_of(ud);
  // Moves on from Handshake only, so a connection that is already closing does not become open
  // again.
  if (s->phase_ == Phase::Handshake) s->phase_ = Phase::Open;
  // Wakes the tasks that waited for the handshake: established, datagram senders and stream
  // openers. In openers_, index 1 is for bidirectional and 0 for unidirectional streams.
  s->established_waiters_.wake_all();
  s->openers_[0].wake_all();
  s->openers_[1].wake_all();
  s->dgram_senders_.wake_all();
  return 0;
}

int ConnDriver::cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t datalen, void* ud, void*) {
  ConnDriver* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  VORNA_QUIC_TRACE("[quic-trace] %p s%lld arrives %zu fin=%d%s", static_cast<void*>(s), static_cast<long long>(id),
                   datalen, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) ? 1 : 0,
                   !st ? " (unknown)" : st->stop_local ? " (stopped)" : st->reset_by_peer ? " (reset)" : "");
  if (!st || st->stop_local || st->reset_by_peer) {
    // Nobody will read it: give the connection's credit back at once.
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // Kept bytes get no connection credit here, unlike the discarded ones above; the credit is held
  // while they wait in recvbuf.
  if (datalen) st->recvbuf.append({data, datalen});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  s->stats_.bytes_received += datalen;
  // The flag keeps a stream from entering readable_ twice when several frames arrive before its
  // readers are woken.
  if (!st->wake_readers) {
    st->wake_readers = true;
    s->readable_.push_back(std::move(st));
  }
  return 0;
}

int ConnDriver::cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud,
                                            void*) {
  ConnDriver* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  const uint64_t end = offset + datalen;
  // Bytes below acked have left sendbuf already, so only the new part is dropped: with acked at
  // 1000, an ack for 1000 to 1500 drops 500 bytes. The minimum covers a buffer that holds less
  // than that.
  if (end > st->acked) {
    const uint64_t n = std::min<uint64_t>(end - st->acked, st->sendbuf.size());
    st->sendbuf.drop(size_t(n));
    st->acked = end;
    s->send_buffered_ -= std::min(s->send_buffered_, n);
    // Notes that buffer space came free; the waiting writers are not woken here.
    s->wake_window_ = true;
  }
  return 0;
}

int ConnDriver::cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  ConnDriver* s = self_of(ud);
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
  // The ID was handed out before, but the stream is no longer in the table, so its shutdown is
  // queued instead.
  if (!st) {
    s->deferred_shutdowns_.emplace_back(id, false);
    return 0;
  }
  // Earlier IDs created in the loop keep this unset until their own open callback comes.
  st->ng_open = true;
  // What was done to the halves before the stream's first frame arrived applies now.
  if (st->stop_local) s->deferred_shutdowns_.emplace_back(id, true);
  if (st->has_pending()) s->enqueue(st);
  st->writers.wake_all();
  return 0;
}

int ConnDriver::cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  ConnDriver* s = self_of(ud);
  // Only the peer's streams count against the limit we granted; those we opened count against the
  // peer's.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // Keep the peer's number of concurrent streams where it was.
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  StreamPtr st = s->find_stream(id);
  VORNA_QUIC_TRACE("[quic-trace] %p s%lld closed", static_cast<void*>(s), static_cast<long long>(id));
  if (!st) return 0;
  st->ng_closed = true;
  // The receiving half closed without a FIN or an earlier reset, so the stream is marked as reset
  // by the peer, with the library's code if it has one and 0 otherwise.
  if (st->can_recv() && !st->fin_received && !st->reset_by_peer && !st->stop_local)
    st->reset_by_peer = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  s->discard_send(*st);
  // Readers and writers are woken before the stream may be forgotten, so they see the final state.
  // The local st keeps the object alive through these steps.
  st->readers.wake_all();
  st->writers.wake_all();
  s->forget_stream_if_done(st);
  return 0;
}

int ConnDriver::cb_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  ConnDriver* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  st->reset_by_peer = code;
  // The buffered bytes will not be read any more, so their connection credit goes back before the
  // buffer is cleared. Otherwise one reset stream would hold down the window that the other
  // streams share.
  ngtcp2_conn_extend_max_offset(conn, st->recvbuf.size());
  st->recvbuf.clear();
  st->readers.wake_all();
  return 0;
}

int ConnDriver::cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  // Only sets a flag; nothing is closed from inside the callback.
  self_of(ud)->stateless_reset_ = true;
  return 0;
}

int ConnDriver::cb_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->openers_[1].wake_all();
  return 0;
}

int ConnDriver::cb_extend_max_local_streams_uni(ngtcp2_conn*, uint64_t, void* ud) {
  self_of(ud)->openers_[0].wake_all();
  return 0;
}

void ConnDriver::cb_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  crypto::random_bytes({dest, destlen});
}

int ConnDriver::cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  ConnDriver* s = self_of(ud);
  if (cidlen != kCidLength) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Registers the new ID with the core before the peer hears of it, so that packets sent to it
  // find this driver. The core gets a weak pointer, which does not keep the driver alive.
  s->cids_.push_back(s->core_->new_cid(s->weak_from_this()));
  ngtcp2_cid_init(cid, s->cids_.back().data(), s->cids_.back().size());
  crypto::random_bytes({token, NGTCP2_STATELESS_RESET_TOKENLEN});
  return 0;
}

int ConnDriver::cb_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ConnDriver* s = self_of(ud);
  const std::vector<uint8_t> id(cid->data, cid->data + cid->datalen);
  // The core forgets the ID first, then the driver drops its own copy, so that the destructor does
  // not remove it again.
  s->core_->remove_cid(id);
  s->cids_.erase(std::remove(s->cids_.begin(), s->cids_.end(), id), s->cids_.end());
  return 0;
}

int ConnDriver::cb_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret,
                              ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                              uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                              size_t secretlen, void* ud) {
  // Uses the suite that drain_tls_events stored with the last secret, because the new keys must
  // fit the negotiated cipher.
  return update_traffic_keys(self_of(ud)->suite_, rx_secret, tx_secret, rx_aead_ctx, rx_iv, tx_aead_ctx, tx_iv,
                             current_rx_secret, current_tx_secret, secretlen);
}

int ConnDriver::cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  ConnDriver* s = self_of(ud);
  StreamPtr st = s->find_stream(id);
  if (!st) return 0;
  // A stream that ran out of flow control credit goes back in the send queue now that the peer has
  // granted more.
  if (st->flow_blocked) {
    st->flow_blocked = false;
    s->enqueue(st);
  }
  st->writers.wake_all();
  return 0;
}

int ConnDriver::cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* ud) {
  ConnDriver* s = self_of(ud);
  s->dgram_in_.emplace_back(data, data + datalen);
  s->dgram_in_bytes_ += datalen;
  ++s->stats_.datagrams_received;
  // When the buffer overflows, the oldest datagrams go: with a limit of 3000, a third datagram of
  // 1200 bytes pushes out the first and leaves 2400. The newest one stays even if it alone exceeds
  // the limit. Dropped datagrams remain counted as received.
  while (s->dgram_in_bytes_ > s->cfg_.datagram_receive_buffer && s->dgram_in_.size() > 1) {
    s->dgram_in_bytes_ -= s->dgram_in_.front().size();
    s->dgram_in_.pop_front();
    ++s->stats_.datagrams_dropped;
  }
  s->dgram_receivers_.wake_one();
  return 0;
}

int ConnDriver::cb_lost_datagram(ngtcp2_conn*, uint64_t, void* ud) {
  ConnDriver* s = self_of(ud);
  ++s->stats_.datagrams_lost;
  // Losses and acks of datagrams both feed the pacer, with the time from now_ts and the RTT kept
  // for datagrams.
  s->dgram_pacer_.on_lost(now_ts(), s->dgram_rtt_);
  return 0;
}

int ConnDriver::cb_ack_datagram(ngtcp2_conn*, uint64_t, void* ud) {
  ConnDriver* s = self_of(ud);
  s->dgram_pacer_.on_acked(now_ts(), s->dgram_rtt_);
  return 0;
}

int ConnDriver::cb_get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void*) {
  crypto::random_bytes({data, NGTCP2_PATH_CHALLENGE_DATALEN});
  return 0;
}

// ---------------------------------------------------------------- TLS

int ConnDriver::feed_tls(tls::Level level, std::span<const uint8_t> data) {
  if (auto r = tls_->provide_data(level, data); !r) {
    tls_error_ = r.error();
    // Gives the alert to the library, so that the CONNECTION_CLOSE it writes can tell the peer why
    // the handshake failed.
    if (auto a = tls_->alert()) ngtcp2_conn_set_tls_alert(conn_, *a);
    return NGTCP2_ERR_CRYPTO;
  }
  return drain_tls_events();
}

int ConnDriver::take_remote_parameters() {
  // Both the read and the write secret of a level lead here, so the second call has nothing left
  // to do.
  if (remote_params_set_) return 0;
  const auto& p = tls_->peer_transport_parameters();
  // QUIC makes the transport parameters mandatory in the handshake, so a peer that sends none is
  // refused.
  if (p.empty()) return NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM;
  const int rv = ngtcp2_conn_decode_remote_transport_params(conn_, p.data(), p.size());
  if (rv == 0) remote_params_set_ = true;
  return rv;
}

// Passes on what TLS has produced, in its order: handshake bytes to send, then keys as they become
// available. The first error stops the loop and is returned as a library error code.
int ConnDriver::drain_tls_events() {
  for (auto& e : tls_->take_events()) {
    int rv = 0;
    switch (e.kind) {
      case tls::HandshakeEvent::Kind::Data:
        rv = ngtcp2_conn_submit_crypto_data(conn_, ng_level(e.level), e.data.data(), e.data.size());
        break;
      case tls::HandshakeEvent::Kind::ReadSecret:
      case tls::HandshakeEvent::Kind::WriteSecret: {
        const bool receive = e.kind == tls::HandshakeEvent::Kind::ReadSecret;
        // Kept for cb_update_key, which is not told the suite.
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
        // Tells the library that TLS is done. The driver's phase changes elsewhere, in
        // cb_handshake_completed, when the library itself reports completion.
        ngtcp2_conn_handshake_completed(conn_);
        break;
    }
    if (rv != 0) return rv;
  }
  return 0;
}

// ---------------------------------------------------------------- application operations: the connection

rt::Task<Result<void>> ConnDriver::established() {
  co_return co_await wait_until<Result<void>>(m_, [this](WaitGuard& g) -> std::optional<Result<void>> {
    // Relies on error_ being set whenever closed_ is, as do the datagram calls. A connection that
    // fails during the handshake gives its error here.
    if (closed_) return tl::unexpected<Error>(*error_);
    if (phase_ != Phase::Handshake) return Result<void>{};
    g = WaitGuard(established_waiters_.add());
    return std::nullopt;
  });
}

rt::Task<void> ConnDriver::closed() {
  co_await wait_until<bool>(m_, [this](WaitGuard& g) -> std::optional<bool> {
    // A closing side counts as closed once its CONNECTION_CLOSE is out: a caller that ends the
    // process next must not take the peer's notice with it.
    if (closed_ && (finished_ || phase_ != Phase::Closing || close_sent_)) return true;
    g = WaitGuard(closed_waiters_.add());
    return std::nullopt;
  });
}

void ConnDriver::close(uint64_t code, std::span<const uint8_t> reason) {
  {
    std::lock_guard lk(m_);
    // The first close wins: later calls change neither the code nor the reason.
    if (closed_ || finished_ || !conn_) return;
    const size_t n = std::min(reason.size(), kMaxCloseReason);
    // ccerr_ keeps a pointer to the reason, not a copy, so the bytes live in a member and must
    // stay unchanged until the close has been written. Reasons longer than 1024 bytes are cut.
    ccerr_reason_.assign(reason.begin(), reason.begin() + std::ptrdiff_t(n));
    // QUIC error codes are variable-length integers, so larger values are lowered to the greatest
    // that can be encoded.
    ngtcp2_connection_close_error_set_application_error(&ccerr_, std::min<uint64_t>(code, NGTCP2_MAX_VARINT),
                                                        ccerr_reason_.data(), ccerr_reason_.size());
    close_pending_ = true;
    // The state changes at once, so waiting and later calls see the error before the close packet
    // is out. closed() goes on waiting until that packet has been sent.
    set_closed(Error(ErrorKind::ConnectionAborted, "connection closed locally"),
               QuicCloseInfo{QuicCloseInfo::Origin::Local, true, code,
                             std::string(ccerr_reason_.begin(), ccerr_reason_.end())},
               Phase::Closing);
  }
  wake_driver();
}

bool ConnDriver::is_closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::optional<Error> ConnDriver::error() const {
  std::lock_guard lk(m_);
  return error_;
}

std::optional<QuicCloseInfo> ConnDriver::close_info() const {
  std::lock_guard lk(m_);
  return close_info_;
}

std::optional<tls::SessionInfo> ConnDriver::session_info() const {
  std::lock_guard lk(m_);
  // Empty until TLS reports Done, as the details are not final before that.
  if (!tls_ || !tls_done_) return std::nullopt;
  return tls_->info();
}

Result<std::vector<uint8_t>> ConnDriver::export_keying_material(std::string_view label,
                                                                std::span<const uint8_t> context, size_t length) const {
  std::lock_guard lk(m_);
  if (!tls_) return fail("exporter: no TLS session");
  return tls_->export_keying_material(label, context, length);
}

QuicConnStats ConnDriver::stats() const {
  std::lock_guard lk(m_);
  // Combines the driver's own counters with the library's current figures, taken under one lock so
  // that they belong to the same moment.
  QuicConnStats s = stats_;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  s.smoothed_rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
  // UINT64_MAX is the library's mark for no RTT sample yet and is reported as 0.
  s.min_rtt = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  s.congestion_window = cs.cwnd;
  s.bytes_in_flight = cs.bytes_in_flight;
  s.max_udp_payload = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  s.send_buffered = send_buffered_;
  s.send_unsent = send_unsent_;
  return s;
}

udp::endpoint ConnDriver::remote_address() const {
  std::lock_guard lk(m_);
  return remote_;
}

}  // namespace vorna::transport::quic_detail
