#pragma once
// One QUIC connection on ngtcp2 with TLS from GnuTLS through ngtcp2's crypto helper: packets in,
// packets out, timers, stream send queues, datagrams and the closing period. The application
// sees it through a Handler; the caller's loop feeds it packets and time.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/quic_peer/options.hpp"
#include "vorna/quic_peer/tls.hpp"
#include "vorna/quic_peer/udp.hpp"

namespace vorna::quic_peer {

// Nanoseconds of the monotonic clock, ngtcp2's time base.
uint64_t now_ns();

inline constexpr size_t kCidLength = 18;

// How a connection ended.
struct Ending {
  enum class Kind {
    PeerApplication,  // the peer closed with an application code
    PeerTransport,    // the peer closed with a transport code
    LocalClose,       // we closed with an application code
    LocalError,       // we closed because of an error on our side (text says which)
    Idle,             // idle timeout
    HandshakeTimeout,
  };
  Kind kind = Kind::LocalError;
  uint64_t code = 0;
  std::string reason;
};

class Connection;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void on_handshake_done(Connection&) {}
  // Stream data in order; `fin` marks the end of the peer's side.
  virtual void on_stream_data(Connection&, int64_t /*id*/, std::span<const uint8_t> /*data*/, bool /*fin*/) {}
  // The peer acknowledged `bytes` more of what we sent on the stream.
  virtual void on_stream_acked(Connection&, int64_t /*id*/, uint64_t /*bytes*/) {}
  virtual void on_stream_reset(Connection&, int64_t /*id*/, uint64_t /*app_code*/) {}
  virtual void on_datagram(Connection&, std::span<const uint8_t>) {}
};

// Transport settings of every connection of the peer.
struct QuicSetup {
  explicit QuicSetup(const Common& c = {}) : cc(c.cc), verbose(c.verbose) {}

  CongestionControl cc = CongestionControl::Cubic;
  bool verbose = false;
  uint64_t idle_timeout_ns = 30'000'000'000;
  uint64_t handshake_timeout_ns = 10'000'000'000;
  uint64_t max_stream_data = 16 << 20;
  uint64_t max_data = 64 << 20;
  uint64_t max_streams_bidi = 128;
  uint64_t max_streams_uni = 128;
};

class Connection {
 public:
  // Called as the connection starts and stops using a connection ID of ours (server demux).
  using CidHook = std::function<void(const ngtcp2_cid&, bool added)>;

  // A client connection on a connected socket; the first flush sends its Initial.
  static Result<std::unique_ptr<Connection>> client(UdpSocket& socket, const Address& remote, const TlsSetup& tls,
                                                    const QuicSetup& quic, Handler& handler);
  // A server connection for a client's first Initial packet (already checked with ngtcp2_accept).
  static Result<std::unique_ptr<Connection>> server(UdpSocket& socket, const Address& remote,
                                                    const ngtcp2_pkt_hd& initial, const TlsSetup& tls,
                                                    const QuicSetup& quic, Handler& handler, CidHook cids);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A datagram that arrived from `from` for this connection.
  void on_packet(const Address& from, std::span<const uint8_t> packet);
  // Handles timers due by now and writes what is ready.
  void on_timer();
  // When on_timer is due next (ngtcp2 timestamps); UINT64_MAX: never.
  uint64_t expiry() const;
  // Writes packets until nothing is ready, the congestion window is full or the pacing quantum is spent.
  void flush();

  // The application side, callable from the Handler too: sends, resets and the close are
  // queued and go out on flush.

  // A new stream of ours; ErrorKind::WouldBlock while the peer allows no more.
  Result<int64_t> open_stream(bool bidi);
  void send(int64_t id, std::span<const uint8_t> data, bool fin = false);
  // Bytes queued on the stream and not yet written into packets.
  uint64_t unsent(int64_t id) const;
  // Lets the peer send `bytes` more on the stream (and on the connection); id -1: on the
  // connection only.
  void extend_read(int64_t id, uint64_t bytes);
  // Ends our side of the stream with RESET_STREAM (on the next flush).
  void reset_stream(int64_t id, uint64_t app_code);
  void send_datagram(std::vector<uint8_t> data);
  // Closes with an application code on the next flush; the connection then stays in its
  // closing period a little while.
  void close(uint64_t app_code, const std::string& reason);

  bool handshake_done() const { return handshake_done_; }
  // The connection is over (closing period included) and may be dropped.
  bool finished() const { return state_ == State::Finished; }
  bool closing() const { return state_ != State::Open || pending_close_.has_value(); }
  const std::optional<Ending>& ending() const { return ending_; }
  gnutls_session_t tls() const { return session_; }
  // The peer's address as the connection began.
  const Address& remote() const { return remote_; }

 private:
  struct SendQueue {
    std::deque<std::vector<uint8_t>> chunks;
    uint64_t base = 0;   // stream offset of chunks.front()[0]
    uint64_t sent = 0;   // stream offset up to which data went into packets
    uint64_t end = 0;    // stream offset after the last queued byte
    size_t cursor = 0;   // index of the chunk holding offset `sent`
    uint64_t cursor_base = 0;  // stream offset of chunks[cursor][0]
    bool fin = false;
    bool fin_sent = false;
    bool ready() const { return sent < end || (fin && !fin_sent); }
    // Points `v` at unsent data from `sent` on; `all` tells whether it reaches the end.
    size_t gather(ngtcp2_vec* v, size_t max, bool& all) const;
    // `n` more bytes went into a packet (with FIN when `fin_flag` and all of it went).
    void advance(uint64_t n, bool fin_flag);
    // The peer acknowledged everything below `upto`: free what ngtcp2 no longer needs.
    void release(uint64_t upto);
    // Nothing more goes out (the stream was reset).
    void drop_unsent();
  };
  struct Datagram {
    std::vector<uint8_t> data;
    int attempts = 0;
  };
  enum class State { Open, Closing, Finished };

  Connection(UdpSocket& socket, const Address& remote, const TlsSetup& tls, Handler& handler, CidHook cids);
  Result<void> init(bool server, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, uint32_t version,
                    const ngtcp2_pkt_hd* initial, const QuicSetup& quic);
  ngtcp2_path path_for(const Address& remote);
  void send_packet(std::span<const uint8_t> packet, const ngtcp2_path& path);
  // Writes one packet (or part of one while coalescing); see flush.
  ngtcp2_ssize write_datagram_frame(ngtcp2_path_storage& ps, uint8_t* buf, size_t cap, bool& progressed);
  void on_acked(int64_t id, uint64_t offset, uint64_t len);
  void apply_pending_credit();
  void fail_with(int liberr, const std::string& where);
  void close_with(const ngtcp2_connection_close_error& ccerr, Ending ending);
  void finish(Ending ending);
  std::string tls_failure_text() const;

  friend struct Callbacks;

  UdpSocket& socket_;
  Address remote_;
  TlsSetup tls_setup_;
  SessionRef ref_;
  Handler& handler_;
  CidHook cids_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  bool handshake_done_ = false;
  State state_ = State::Open;
  std::optional<Ending> ending_;
  std::vector<uint8_t> close_packet_;  // resent while closing
  uint64_t closing_until_ = 0;
  uint64_t next_close_resend_ = UINT64_MAX;  // a lost close would leave the peer waiting for its idle timeout
  uint64_t close_interval_ = 0;
  uint64_t last_close_sent_ = 0;
  std::map<int64_t, SendQueue> streams_;
  std::optional<std::pair<uint64_t, std::string>> pending_close_;
  std::vector<std::pair<int64_t, uint64_t>> pending_resets_;
  std::vector<std::pair<int64_t, uint64_t>> pending_credit_;  // granted while coalescing, applied after
  std::deque<Datagram> datagrams_;
  size_t next_stream_ = 0;  // round robin position in flush
  bool in_write_ = false;   // inside flush's write loop, where no other ngtcp2 call may come
  std::vector<uint8_t> reset_secret_;
};

}  // namespace vorna::quic_peer
