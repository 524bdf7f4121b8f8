/*
 * Drives one QUIC connection on ngtcp2 with GnuTLS, as client or server, over a UDP socket.
 * Packets that arrive go through on_packet into ngtcp2, which calls back through Callbacks into
 * the handler and the send queues. Outgoing data, datagrams, resets and closes are merely queued
 * until flush turns them into packets, so flush has to run after reading or queueing, and on_timer
 * once expiry has passed. state_ goes from Open to Closing to Finished, or straight to Finished,
 * and does not go back. While Closing, one stored close packet is repeated until a deadline.
 */
#include "vorna/quic_peer/connection.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vorna::quic_peer {

// Nanoseconds on the monotonic clock, the unit ngtcp2 takes for its timestamps. Deadlines here are
// compared with this value, so they must not come from the wall clock, which can jump. 2 s and 5
// ns give 2000000005.
uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

namespace {

constexpr size_t kMaxPacket = 65536;
constexpr int kDatagramAttempts = 3;

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLength;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, cid.datalen);
  return cid;
}

// ngtcp2 passes its log messages without a line end, so one is added here.
void log_line(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// There is no default label: Cubic, and a value outside the enumerators, fall through to the
// return below.
ngtcp2_cc_algo algo_of(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Reno: return NGTCP2_CC_ALGO_RENO;
    case CongestionControl::Bbr: return NGTCP2_CC_ALGO_BBR;
    case CongestionControl::Bbr2: return NGTCP2_CC_ALGO_BBR2;
    case CongestionControl::Cubic: break;
  }
  return NGTCP2_CC_ALGO_CUBIC;
}

// Size of a DATAGRAM frame with a length field.
size_t datagram_frame_size(size_t n) {
  // One type byte, the length as a QUIC variable-length integer, then the payload. 63 bytes need 1
  // + 1 + 63 = 65, while 64 bytes need 1 + 2 + 64 = 67, since the one-byte form ends at 63.
  const size_t len_field = n < 64 ? 1 : n < 16384 ? 2 : 4;
  return 1 + len_field + n;
}

}  // namespace

// The ngtcp2 callbacks that reach into a Connection.
struct Callbacks {
  // user_data is the this pointer that init gives to ngtcp2_conn_server_new or
  // ngtcp2_conn_client_new.
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
    Connection& c = self(user_data);
    // The ID must be filled in before the token is made, because the token is derived from
    // reset_secret_ and the ID. The hook hears of the ID last, once nothing can fail any more.
    cid->datalen = cidlen;
    if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c.reset_secret_.data(), c.reset_secret_.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    if (c.cids_) c.cids_(*cid, true);
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection& c = self(user_data);
    if (c.cids_) c.cids_(*cid, false);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Connection& c = self(user_data);
    c.handshake_done_ = true;
    c.handler_.on_handshake_done(c);
    return 0;
  }

  // Nothing is set up for a stream the peer opens; its send queue appears with the first send on
  // it.
  static int stream_open(ngtcp2_conn*, int64_t, void*) { return 0; }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* user_data, void*) {
    Connection& c = self(user_data);
    // No flow control credit is returned here. The peer's window reopens when extend_read is
    // called for the bytes, so a handler that never does so stalls the peer in the end.
    c.handler_.on_stream_data(c, id, std::span<const uint8_t>(data, len), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }

  static int acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user_data, void*) {
    self(user_data).on_acked(id, offset, len);
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user_data, void*) {
    Connection& c = self(user_data);
    // Chunks still queued are freed with the entry. A stream the peer opened also gives it back
    // one slot of the stream limit; without that it could open no more streams after the initial
    // maximum.
    c.streams_.erase(id);
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id)) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t app_code, void* user_data, void*) {
    Connection& c = self(user_data);
    c.handler_.on_stream_reset(c, id, app_code);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user_data) {
    Connection& c = self(user_data);
    c.handler_.on_datagram(c, std::span<const uint8_t>(data, len));
    return 0;
  }

  // Lets the ngtcp2 crypto helpers find the ngtcp2 connection from the TLS session.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->conn_;
  }
};

Connection::Connection(UdpSocket& socket, const Address& remote, const TlsSetup& tls, Handler& handler, CidHook cids)
    : socket_(socket), remote_(remote), tls_setup_(tls), handler_(handler), cids_(std::move(cids)), reset_secret_(32) {
  gnutls_rnd(GNUTLS_RND_RANDOM, reset_secret_.data(), reset_secret_.size());
  // ref_ holds pointers to this object and to its own tls_setup_, so a Connection must stay at one
  // address for life. The factories hand it out in a unique_ptr for that reason.
  ref_.conn_ref.get_conn = Callbacks::get_conn;
  ref_.conn_ref.user_data = this;
  ref_.setup = &tls_setup_;
}

Connection::~Connection() {
  // Either handle may be null when init stopped half way. The ngtcp2 connection goes first because
  // it holds the session as its native handle.
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

Result<std::unique_ptr<Connection>> Connection::client(UdpSocket& socket, const Address& remote, const TlsSetup& tls,
                                                       const QuicSetup& quic, Handler& handler) {
  std::unique_ptr<Connection> c(new Connection(socket, remote, tls, handler, nullptr));
  // The server's ID is not known yet, so the first packets go to a random destination ID. The null
  // hook means that ID changes on the client side are not reported.
  VORNA_TRY(c->init(false, random_cid(), random_cid(), NGTCP2_PROTO_VER_V1, nullptr, quic));
  return c;
}

Result<std::unique_ptr<Connection>> Connection::server(UdpSocket& socket, const Address& remote,
                                                       const ngtcp2_pkt_hd& initial, const TlsSetup& tls,
                                                       const QuicSetup& quic, Handler& handler, CidHook cids) {
  std::unique_ptr<Connection> c(new Connection(socket, remote, tls, handler, std::move(cids)));
  const ngtcp2_cid scid = random_cid();
  // The client's source ID becomes our destination ID. The hook is called after init has
  // succeeded, so a failed start leaves no IDs registered.
  VORNA_TRY(c->init(true, initial.scid, scid, initial.version, &initial, quic));
  if (c->cids_) {
    c->cids_(scid, true);
    c->cids_(initial.dcid, true);  // the client keeps using it until it learns ours
  }
  return c;
}

// The path holds pointers and not copies of the addresses, so the remote passed in must outlive
// it. The casts are there because ngtcp2 declares the address pointers non-const.
ngtcp2_path Connection::path_for(const Address& remote) {
  ngtcp2_path p{};
  p.local.addr = const_cast<sockaddr*>(socket_.local().sa());
  p.local.addrlen = socket_.local().len;
  p.remote.addr = const_cast<sockaddr*>(remote.sa());
  p.remote.addrlen = remote.len;
  return p;
}

// Builds the TLS session first, then the ngtcp2 connection, and joins the two at the end. initial
// is read for a server alone and must not be null there.
Result<void> Connection::init(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint32_t version,
                              const ngtcp2_pkt_hd* initial, const QuicSetup& quic) {
  tls_setup_.server = server;
  session_ = VORNA_TRY(make_session(&ref_));

  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::rand;
  cb.get_new_connection_id = Callbacks::new_cid;
  cb.remove_connection_id = Callbacks::remove_cid;
  cb.handshake_completed = Callbacks::handshake_completed;
  cb.stream_open = Callbacks::stream_open;
  cb.recv_stream_data = Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = Callbacks::acked;
  cb.stream_close = Callbacks::stream_close;
  cb.stream_reset = Callbacks::stream_reset;
  cb.recv_datagram = Callbacks::recv_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the times passed to later ngtcp2 calls.
  settings.initial_ts = now_ns();
  settings.cc_algo = algo_of(quic.cc);
  settings.handshake_timeout = quic.handshake_timeout_ns;
  if (quic.verbose) settings.log_printf = log_line;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // These limits bind what the peer may send to us; our own sending is bound by the peer's
  // parameters.
  params.initial_max_stream_data_bidi_local = quic.max_stream_data;
  params.initial_max_stream_data_bidi_remote = quic.max_stream_data;
  params.initial_max_stream_data_uni = quic.max_stream_data;
  params.initial_max_data = quic.max_data;
  params.initial_max_streams_bidi = quic.max_streams_bidi;
  params.initial_max_streams_uni = quic.max_streams_uni;
  params.max_idle_timeout = quic.idle_timeout_ns;
  // A value above zero tells the peer that DATAGRAM frames are accepted.
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 8;
  if (server) {
    // The client compares this with the destination ID of its first packet and gives up the
    // handshake if they differ. The reset token belongs to our first ID; new_cid makes those of
    // later IDs from the same secret.
    params.original_dcid = initial->dcid;
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret_.data(),
                                                     reset_secret_.size(), &scid) != 0)
      return fail(ErrorKind::Other, "stateless reset token");
  }

  const ngtcp2_path path = path_for(remote_);
  const int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, this)
                        : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return fail(ErrorKind::Other, std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

void Connection::send_packet(std::span<const uint8_t> packet, const ngtcp2_path& path) {
  Address to;
  to.len = path.remote.addrlen;
  // The copy is cut to the size of the storage, whatever length the path states.
  std::memcpy(&to.storage, path.remote.addr, std::min<size_t>(to.len, sizeof to.storage));
  auto sent = socket_.send(packet, to);
  // A failed send ends the connection, but only from Open. close_with sets Closing before it
  // sends, so a second failure while sending the close packet does not come back in here.
  if (!sent && state_ == State::Open) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_transport_error(&cc, NGTCP2_INTERNAL_ERROR, nullptr, 0);
    close_with(cc, {Ending::Kind::LocalError, cc.error_code, sent.error().text});
  }
}

std::string Connection::tls_failure_text() const {
  // A reason recorded by certificate verification says more than the alert, so it comes first. The
  // alert name can be null for an unknown number, and a string must not be built from that.
  if (!ref_.verify_error.empty()) return "TLS handshake refused: " + ref_.verify_error;
  const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  const char* name = gnutls_alert_get_name(gnutls_alert_description_t(alert));
  return "TLS handshake failed (alert " + std::to_string(alert) + (name ? std::string(" ") + name : std::string()) + ")";
}

// Feeds one received packet to ngtcp2 and turns its result into a state change. On success nothing
// is sent from here: acknowledgements and replies wait for flush.
void Connection::on_packet(const Address& from, std::span<const uint8_t> packet) {
  if (state_ == State::Finished) return;
  if (state_ == State::Closing) {
    // Answer what the peer still sends with our close again, a few times per round trip at most.
    const uint64_t now = now_ns();
    // With a close_interval_ of 100 ms, answers go out at least 25 ms apart. on_timer updates
    // last_close_sent_ too, so a timed resend also holds back the next answer.
    if (now - last_close_sent_ >= close_interval_ / 4) {
      last_close_sent_ = now;
      send_packet(close_packet_, path_for(from));
    }
    return;
  }
  const ngtcp2_path path = path_for(from);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), now_ns());
  if (rv == 0) return;
  // The peer has closed, and a draining endpoint sends nothing more, so this goes to Finished
  // without a close packet. The reason text is copied because cc merely points to it.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error cc{};
    ngtcp2_conn_get_connection_close_error(conn_, &cc);
    Ending e;
    e.kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? Ending::Kind::PeerApplication
                                                                              : Ending::Kind::PeerTransport;
    e.code = cc.error_code;
    if (cc.reason) e.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    finish(std::move(e));
    return;
  }
  // Here the connection ends without telling the peer.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    finish({Ending::Kind::LocalError, 0, std::string("connection dropped: ") + ngtcp2_strerror(rv)});
    return;
  }
  // One unusable packet is ignored and the connection goes on.
  if (rv == NGTCP2_ERR_DISCARD_PKT) return;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error cc{};
    // QUIC carries a TLS alert as error code 0x100 plus the alert number, so alert 40 ends up as
    // 0x128, or 296, in the ending.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    close_with(cc, {Ending::Kind::LocalError, cc.error_code, tls_failure_text()});
    return;
  }
  fail_with(rv, "read packet");
}

void Connection::fail_with(int liberr, const std::string& where) {
  if (state_ != State::Open) return;
  ngtcp2_connection_close_error cc{};
  ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  close_with(cc, {Ending::Kind::LocalError, cc.error_code, where + ": " + ngtcp2_strerror(liberr)});
}

void Connection::close(uint64_t app_code, const std::string& reason) {
  // The first close wins and later ones are ignored. It is only noted here, so a handler may ask
  // for it inside an ngtcp2 callback; the next flush sends it ahead of queued stream data, which
  // then stays unsent.
  if (state_ == State::Open && !pending_close_) pending_close_.emplace(app_code, reason);
}

// Moves to Closing, records why, and builds the close packet once, so that each repeat sends the
// same bytes. Callers make sure the state is Open.
void Connection::close_with(const ngtcp2_connection_close_error& ccerr, Ending ending) {
  state_ = State::Closing;
  ending_ = std::move(ending);
  std::vector<uint8_t> buf(kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                            ngtcp2_conn_get_max_tx_udp_payload_size(conn_), &ccerr, now_ns());
  if (n <= 0) {  // nothing can be sent in this state
    state_ = State::Finished;
    return;
  }
  buf.resize(size_t(n));
  close_packet_ = std::move(buf);
  send_packet(close_packet_, path_for(remote_));
  close_interval_ = ngtcp2_conn_get_pto(conn_);
  const uint64_t now = now_ns();
  last_close_sent_ = now;
  // All times hang on the probe timeout. At 100 ms, on_timer repeats the packet at about 100 and
  // 200 ms and finishes at 300 ms, because it tests the end before the resend.
  closing_until_ = now + 3 * close_interval_;
  next_close_resend_ = now + close_interval_;
}

void Connection::finish(Ending ending) {
  // An ending already recorded is kept, so the first cause is the one reported.
  if (!ending_) ending_ = std::move(ending);
  state_ = State::Finished;
}

// The time at which on_timer is next due, on the clock of now_ns. UINT64_MAX means no timer is
// needed.
uint64_t Connection::expiry() const {
  switch (state_) {
    case State::Open: return ngtcp2_conn_get_expiry(conn_);
    case State::Closing: return std::min(closing_until_, next_close_resend_);
    case State::Finished: break;
  }
  return UINT64_MAX;
}

void Connection::on_timer() {
  const uint64_t now = now_ns();
  if (state_ == State::Closing) {
    if (now >= closing_until_) {
      state_ = State::Finished;
    } else if (now >= next_close_resend_) {
      send_packet(close_packet_, path_for(remote_));
      last_close_sent_ = now;
      next_close_resend_ = now + close_interval_;
    }
    return;
  }
  // An early call does nothing, so waking too soon does no harm.
  if (state_ != State::Open || ngtcp2_conn_get_expiry(conn_) > now) return;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  // Idle and handshake timeouts finish at once with no close packet. A result of 0 means ngtcp2
  // may have probes, lost data or acknowledgements to send, hence the flush.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    finish({Ending::Kind::Idle, 0, "idle timeout"});
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish({Ending::Kind::HandshakeTimeout, 0, "handshake timed out"});
  } else if (rv != 0) {
    fail_with(rv, "timer");
  } else {
    flush();
  }
}

Result<int64_t> Connection::open_stream(bool bidi) {
  int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  // Reaching the peer's stream limit is reported as WouldBlock, so a caller can tell it from a
  // real failure and try again later.
  if (rv != 0)
    return fail(rv == NGTCP2_ERR_STREAM_ID_BLOCKED ? ErrorKind::WouldBlock : ErrorKind::Other,
                std::string("open stream: ") + ngtcp2_strerror(rv));
  streams_[id];
  return id;
}

void Connection::send(int64_t id, std::span<const uint8_t> data, bool fin) {
  // Copies the data into a queue, making the queue if there is none, as for a stream the peer
  // opened. Empty data with fin queues a bare FIN. Empty chunks are not stored, so gather does not
  // meet one.
  SendQueue& q = streams_[id];
  if (q.fin) return;  // nothing goes after FIN
  if (!data.empty()) {
    q.chunks.emplace_back(data.begin(), data.end());
    q.end += data.size();
  }
  q.fin = fin;
}

// Bytes queued but not yet put into a packet; those sent and not yet acknowledged do not count.
// After queueing 65536 bytes and writing 20000 it returns 45536.
uint64_t Connection::unsent(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.end - it->second.sent;
}

void Connection::extend_read(int64_t id, uint64_t bytes) {
  if (state_ != State::Open || bytes == 0) return;
  // ngtcp2 may be in the middle of a packet that flush is still filling, and other calls on the
  // connection have to wait until it is complete. The credit is kept for apply_pending_credit.
  if (in_write_) {
    pending_credit_.emplace_back(id, bytes);
    return;
  }
  if (id >= 0) ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);  // a closed stream needs none
  ngtcp2_conn_extend_max_offset(conn_, bytes);
}

void Connection::reset_stream(int64_t id, uint64_t app_code) { pending_resets_.emplace_back(id, app_code); }

void Connection::send_datagram(std::vector<uint8_t> data) { datagrams_.push_back({std::move(data), 0}); }

void Connection::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  // offset + len is the stream offset up to which all is acknowledged. Memory is released before
  // the handler is told, and the handler is told even if the queue is gone.
  if (auto it = streams_.find(id); it != streams_.end()) it->second.release(offset + len);
  handler_.on_stream_acked(*this, id, len);
}

// Points v at the unsent bytes without copying and sets all when the last chunk is covered. With
// chunks of 1000 and 500 bytes and sent at 1200, cursor is 1 and cursor_base 1000, so the one
// entry starts 200 bytes into the second chunk and has 300 bytes.
size_t Connection::SendQueue::gather(ngtcp2_vec* v, size_t max, bool& all) const {
  size_t n = 0;
  size_t at = size_t(sent - cursor_base);
  size_t i = cursor;
  for (; i < chunks.size() && n < max; ++i, at = 0)
    v[n++] = {const_cast<uint8_t*>(chunks[i].data()) + at, chunks[i].size() - at};
  all = i == chunks.size();
  return n;
}

void Connection::SendQueue::advance(uint64_t n, bool fin_flag) {
  sent += n;
  // Sent chunks stay in the queue because ngtcp2 may need them again for retransmission; only the
  // cursor moves on.
  while (cursor < chunks.size() && cursor_base + chunks[cursor].size() <= sent) {
    cursor_base += chunks[cursor].size();
    ++cursor;
  }
  // The FIN flag may have been passed while the packet took just part of the data, so FIN counts
  // as sent only when nothing is left.
  if (fin_flag && sent == end) fin_sent = true;
}

void Connection::SendQueue::release(uint64_t upto) {
  // Frees chunks from the front once wholly acknowledged; with chunks of 1000 and 500, an upto of
  // 1200 frees the first alone. cursor counts from the front, so it drops with each one removed,
  // and the test on it keeps chunks not yet fully sent.
  while (cursor > 0 && base + chunks.front().size() <= upto) {
    base += chunks.front().size();
    chunks.pop_front();
    --cursor;
  }
}

void Connection::SendQueue::drop_unsent() {
  // Makes the stream look fully written: unsent returns 0 and the set fin makes later send calls
  // do nothing.
  sent = end;
  fin = fin_sent = true;
}

// Tries to add the oldest datagram to the packet being built and returns the ngtcp2 result.
// progressed tells flush that the queue moved on, by acceptance or by giving up.
ngtcp2_ssize Connection::write_datagram_frame(ngtcp2_path_storage& ps, uint8_t* buf, size_t cap, bool& progressed) {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  while (!datagrams_.empty()) {
    Datagram& d = datagrams_.front();
    if (!remote || datagram_frame_size(d.data.size()) > remote->max_datagram_frame_size) {
      datagrams_.pop_front();  // the peer takes none this large
      continue;
    }
    int accepted = 0;
    ngtcp2_vec v{d.data.data(), d.data.size()};
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, cap, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now_ns());
    // Only a refusal raises attempts. The third one drops the datagram, so one that does not fit
    // cannot hold up those behind it.
    if (accepted || ++d.attempts >= kDatagramAttempts) {
      datagrams_.pop_front();
      progressed = true;
    }
    return n;
  }
  return NGTCP2_ERR_WRITE_MORE;  // nothing to add: go on with stream data
}

void Connection::apply_pending_credit() {
  for (auto [id, bytes] : pending_credit_) {
    if (id >= 0) ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
  }
  pending_credit_.clear();
}

// Sends what is queued: a close first and alone, otherwise resets, then datagrams and stream data.
// It stops at the send quantum, when congestion control allows no more, or when nothing is left.
void Connection::flush() {
  if (state_ != State::Open) return;
  if (pending_close_) {
    // reason is moved into a local because cc points at its bytes until close_with has written the
    // packet.
    auto [code, reason] = std::move(*pending_close_);
    pending_close_.reset();
    ngtcp2_connection_close_error cc{};
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_with(cc, {Ending::Kind::LocalClose, code, reason});
    return;
  }
  for (auto [id, code] : pending_resets_) {
    ngtcp2_conn_shutdown_stream_write(conn_, id, code);
    if (auto it = streams_.find(id); it != streams_.end()) it->second.drop_unsent();
  }
  pending_resets_.clear();

  std::vector<uint8_t> buf(kMaxPacket);
  const size_t cap = std::min(kMaxPacket, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const size_t path_max = std::max<size_t>(1, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  // Limits one burst. A quantum of 14400 bytes and a path size of 1200 allow 12 packets. Both
  // maxima of 1 matter: one prevents division by zero, the other lets at least one packet out.
  const size_t max_packets = std::max<size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / path_max);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);

  // Streams with something to write in this round, rotated for fairness; a blocked one leaves it.
  std::vector<int64_t> ready;
  for (auto& [id, q] : streams_)
    if (q.ready()) ready.push_back(id);
  // With three ready streams and next_stream_ at 4, the round starts at index 1.
  if (!ready.empty()) std::rotate(ready.begin(), ready.begin() + long(next_stream_ % ready.size()), ready.end());
  ++next_stream_;
  size_t pick = 0;
  bool try_datagrams = handshake_done_ && !datagrams_.empty();

  in_write_ = true;
  // packets counts finished packets only. A pass that ends in NGTCP2_ERR_WRITE_MORE has added a
  // frame to buf, and the next pass must go on with the same buffer.
  for (size_t packets = 0; packets < max_packets;) {
    ngtcp2_ssize n = NGTCP2_ERR_WRITE_MORE;
    if (try_datagrams) {
      bool progressed = false;
      n = write_datagram_frame(ps, buf.data(), cap, progressed);
      if (datagrams_.empty() || !progressed) try_datagrams = false;
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      int64_t id = -1;
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      // Finds the next stream that still has something to write and removes the others. If none is
      // left, id stays -1 and the call below completes the packet with what it holds, or returns
      // 0.
      while (!ready.empty()) {
        pick %= ready.size();
        auto it = streams_.find(ready[pick]);
        if (it != streams_.end() && it->second.ready()) {
          id = it->first;
          bool all = false;
          nvec = it->second.gather(vec, std::size(vec), all);
          // vec takes 16 chunks at most. With more than that waiting, all is false and FIN must
          // hold off, or the stream would end before its remaining data.
          if (all && it->second.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          break;
        }
        ready.erase(ready.begin() + long(pick));
      }
      ngtcp2_ssize written = -1;
      ngtcp2_pkt_info pi{};
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), cap, &written, flags, id, vec, nvec, now_ns());
      auto it = id >= 0 ? streams_.find(id) : streams_.end();
      if (it != streams_.end() && written >= 0) {
        it->second.advance(uint64_t(written), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        ++pick;  // round robin: the next packet serves the next stream
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // A blocked stream keeps its data and just sits out this round. One that is shut or
        // unknown can never send the rest, so that is dropped.
        if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED && it != streams_.end()) it->second.drop_unsent();
        if (!ready.empty()) ready.erase(ready.begin() + long(pick % ready.size()));
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
    }
    if (n < 0) {
      in_write_ = false;
      pending_credit_.clear();
      // The connection is about to close, so waiting credit has no further use.
      fail_with(int(n), "write packet");
      return;
    }
    if (n == 0) break;  // congestion limited, or nothing left
    send_packet(std::span<const uint8_t>(buf.data(), size_t(n)), ps.path);
    ++packets;
    if (state_ != State::Open) break;
    // Between two packets nothing is half built, so credit collected meanwhile can be applied
    // here.
    in_write_ = false;
    apply_pending_credit();
    in_write_ = true;
    try_datagrams = handshake_done_ && !datagrams_.empty();
  }
  in_write_ = false;
  if (state_ != State::Open) return;
  apply_pending_credit();
  // Tells ngtcp2 when the burst went out, so that pacing sets the time of the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, now_ns());
}

}  // namespace vorna::quic_peer
