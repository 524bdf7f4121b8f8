#pragma once
// One QUIC connection on ngtcp2: the library's connection object, our TLS engine, the stream
// and datagram buffers, and the driver task that writes packets and keeps the timers.
// conn_driver.cpp holds the construction, the library's callbacks, the TLS glue and the
// connection's own operations; conn_packets.cpp the packets in and out, the closing states
// and the driver task; conn_streams.cpp and conn_datagrams.cpp the streams and datagrams.
//
// Everything below, the ngtcp2 object included, is guarded by one mutex. Three kinds of callers
// take it: the endpoint's receiving task (incoming packets), the driver (timers and outgoing
// packets) and the application's tasks (streams, datagrams, close). ngtcp2 calls back into this
// object only from inside calls made under the mutex. Lock order: a connection's mutex, then
// its endpoint's; the endpoint never calls into a connection while holding its own.
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "quic/datagram_pacer.hpp"

#include "vorna/base/diag.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/wait_list.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/datagram_socket.hpp"
#include "vorna/transport/tls/quic.hpp"

namespace vorna::transport::quic_detail {

class EndpointCore;

inline constexpr size_t kCidLength = 16;
// Bytes a stream takes from its writer ahead of the packets that carry them: enough to keep
// the driver busy, few enough that they are still in the cache when the driver copies them.
inline constexpr uint64_t kMaxUnsent = 1 << 20;
// The same over all streams of a connection: with many streams the buffered bytes stay near
// what is in flight, not one backlog per stream.
inline constexpr uint64_t kMaxConnUnsent = 4 << 20;
// Each stream that wants to send may hold an equal share of the connection's unsent bytes (at
// most kMaxUnsent, at least this), so streams that keep refilling cannot lock the others out.
inline constexpr uint64_t kMinUnsentShare = 64 * 1024;
// Spent buffer blocks a connection keeps for reuse.
inline constexpr size_t kKeptBufferBytes = 4 << 20;

using udp = boost::asio::ip::udp;
using rt::WaitGuard;
using rt::WaitList;

// The current time as ngtcp2 counts it: nanoseconds of the steady clock.
ngtcp2_tstamp now_ts();

// VORNA_QUIC_TRACE=1: one stderr line per stream event (open, accept, write, packet, arrival,
// read, close), each naming its connection, to follow where a stream's bytes stop; and once a
// second per connection its congestion state and packet counts. VORNA_QUIC_TRACE=conn: only the
// latter.
bool stream_trace_on();
bool conn_trace_on();
#define VORNA_QUIC_TRACE(...) \
  do {                        \
    if (::vorna::transport::quic_detail::stream_trace_on()) ::vorna::diag::linef(__VA_ARGS__); \
  } while (0)

// Fixed-size blocks for the stream buffers of one connection. Spent blocks are kept for
// reuse up to a limit, so a busy connection allocates nothing per write or packet and its
// buffers hold what is in them plus at most that limit. Used under the connection's mutex.
class BlockPool {
 public:
  static constexpr size_t kBlockSize = 64 * 1024;
  explicit BlockPool(size_t keep_bytes) : keep_(keep_bytes / kBlockSize) {}
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  uint8_t* get();
  void put(uint8_t* block);
  size_t kept() const { return free_.size(); }

 private:
  const size_t keep_;
  std::vector<uint8_t*> free_;
};

// Bytes in order, kept in blocks that never move once written (ngtcp2 keeps pointers into sent
// data until it is acknowledged), with a read position in the first block. Spent blocks go
// back to the pool; a queue destroyed outside the connection's mutex frees its own.
class ChunkQueue {
 public:
  explicit ChunkQueue(BlockPool& pool) : pool_(&pool) {}
  ~ChunkQueue();
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Appends; fills the last block first.
  void append(std::span<const uint8_t> data);
  // Copies up to out.size() bytes from the front and removes them.
  size_t take(std::span<uint8_t> out);
  // Removes n bytes from the front.
  void drop(size_t n);
  // The bytes from offset `from` (counted from the front), as at most max_vecs pieces.
  size_t view(size_t from, ngtcp2_vec* vecs, size_t max_vecs) const;
  void clear();

 private:
  struct Block {
    uint8_t* data;
    size_t len;  // bytes written into it
  };
  void retire_front();

  BlockPool* pool_;
  std::deque<Block> blocks_;
  size_t head_ = 0;  // consumed bytes of blocks_.front()
  size_t size_ = 0;
};

struct StreamState {
  StreamState(int64_t id, bool local, BlockPool& pool);

  int64_t id;
  bool local;
  bool bidi;
  bool ng_open = false;    // the library has the stream
  bool ng_closed = false;  // the library closed it (both directions done)

  // Sending: sendbuf holds the bytes from offset `acked` on, `sent` of them handed to the library.
  ChunkQueue sendbuf;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t written = 0;
  bool fin_wanted = false;
  bool fin_sent = false;
  bool reset_local = false;
  bool send_stopped = false;  // the peer's STOP_SENDING made the library reset the stream
  bool queued = false;                      // in the send queue
  bool flow_blocked = false;                // waiting for the peer's MAX_STREAM_DATA
  bool backlog_full = false;                // the writer waits for the driver to catch up
  uint64_t unsent_cap = kMaxUnsent;         // ... until its unsent bytes fall to half of this
  bool conn_refused = false;                // the writer waits for room in the connection's backlog
  WaitList writers;

  // Receiving.
  ChunkQueue recvbuf;
  bool fin_received = false;
  std::optional<uint64_t> reset_by_peer;
  bool stop_local = false;  // the receive half went away before the end
  WaitList readers;
  bool wake_readers = false;  // in the connection's list of streams to wake after a batch

  bool send_half = false;  // a handed-out half is alive
  bool recv_half = false;

  bool can_send() const { return local || bidi; }
  bool can_recv() const { return !local || bidi; }
  bool has_pending() const { return written > sent || (fin_wanted && !fin_sent); }
};

using StreamPtr = std::shared_ptr<StreamState>;

// Runs one connection behind its QuicConnection handle, as described at the top of this file.
class ConnDriver : public std::enable_shared_from_this<ConnDriver> {
 public:
  // Not for direct use: make_client / make_server.
  ConnDriver(std::shared_ptr<EndpointCore> core, QuicTransportConfig cfg, bool server, udp::endpoint local,
             udp::endpoint remote);
  ~ConnDriver();
  ConnDriver(const ConnDriver&) = delete;
  ConnDriver& operator=(const ConnDriver&) = delete;

  static Result<std::shared_ptr<ConnDriver>> make_client(std::shared_ptr<EndpointCore> core,
                                                         const QuicClientConfig& cfg, udp::endpoint local,
                                                         udp::endpoint remote, std::string_view server_name);
  static Result<std::shared_ptr<ConnDriver>> make_server(std::shared_ptr<EndpointCore> core,
                                                         const QuicServerConfig& cfg, udp::endpoint local,
                                                         udp::endpoint remote, const ngtcp2_pkt_hd& hd);

  // Starts the driver task.
  void start();
  // Datagrams that arrived for this connection from one source (endpoint's receiving task),
  // which then calls answer.
  void on_datagrams(const udp::endpoint& from, std::span<const std::span<const uint8_t>> datagrams);
  // Writes at once, from the caller's buffers, what a batch of datagrams calls for (ACKs, data
  // the batch let out) and leaves timers and long runs of packets to the driver; so too the
  // whole pass while the driver is still handing over packets written before.
  rt::Task<void> answer(std::vector<uint8_t>& buf, std::vector<Transmit>& out);

  // ---- application operations (QuicConnection, QuicSend, QuicRecv)
  rt::Task<Result<void>> established();
  rt::Task<Result<StreamPtr>> open_stream(bool bidi);
  rt::Task<Result<StreamPtr>> accept_stream(bool bidi);
  rt::Task<void> closed();
  void close(uint64_t code, std::span<const uint8_t> reason);
  bool is_closed() const;
  std::optional<Error> error() const;
  std::optional<QuicCloseInfo> close_info() const;
  std::optional<tls::SessionInfo> session_info() const;
  Result<std::vector<uint8_t>> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                      size_t length) const;
  rt::Task<Result<void>> send_datagram(std::span<const uint8_t> data, bool urgent);
  rt::Task<Result<std::vector<uint8_t>>> recv_datagram();
  std::optional<size_t> max_datagram_size() const;
  QuicConnStats stats() const;
  udp::endpoint remote_address() const;
  bool is_server() const { return server_; }

  rt::Task<Result<size_t>> write(StreamPtr s, std::span<const uint8_t> data);
  Result<void> finish(StreamPtr s, bool already_done_is_ok);
  void reset(StreamPtr s, uint64_t code);
  rt::Task<Result<size_t>> read(StreamPtr s, std::span<uint8_t> out);
  void stop(StreamPtr s, uint64_t code);
  void release_half(StreamPtr s, bool send_half);

 private:
  enum class Phase : uint8_t { Handshake, Open, Closing, Draining, Done };

  struct PassResult {
    bool finished = false;  // the driver ends
    bool more = false;      // more to write at once
    ngtcp2_tstamp deadline = UINT64_MAX;
  };

  // ngtcp2 callbacks.
  static ngtcp2_callbacks callbacks(bool server);
  static int cb_client_initial(ngtcp2_conn* conn, void* ud);
  static int cb_recv_client_initial(ngtcp2_conn* conn, const ngtcp2_cid* dcid, void* ud);
  static int cb_recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                                 size_t datalen, void* ud);
  static int cb_handshake_completed(ngtcp2_conn* conn, void* ud);
  static int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t datalen, void* ud, void* sud);
  static int cb_acked_stream_data_offset(ngtcp2_conn* conn, int64_t id, uint64_t offset, uint64_t datalen, void* ud,
                                         void* sud);
  static int cb_stream_open(ngtcp2_conn* conn, int64_t id, void* ud);
  static int cb_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud);
  static int cb_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t final_size, uint64_t code, void* ud, void* sud);
  static int cb_recv_stateless_reset(ngtcp2_conn* conn, const ngtcp2_pkt_stateless_reset* sr, void* ud);
  static int cb_recv_retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* ud);
  static int cb_extend_max_local_streams_bidi(ngtcp2_conn* conn, uint64_t max_streams, void* ud);
  static int cb_extend_max_local_streams_uni(ngtcp2_conn* conn, uint64_t max_streams, void* ud);
  static void cb_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* rand_ctx);
  static int cb_get_new_connection_id(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int cb_remove_connection_id(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* ud);
  static int cb_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret,
                           ngtcp2_crypto_aead_ctx* rx_aead_ctx, uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                           uint8_t* tx_iv, const uint8_t* current_rx_secret, const uint8_t* current_tx_secret,
                           size_t secretlen, void* ud);
  static int cb_extend_max_stream_data(ngtcp2_conn* conn, int64_t id, uint64_t max_data, void* ud, void* sud);
  static int cb_recv_datagram(ngtcp2_conn* conn, uint32_t flags, const uint8_t* data, size_t datalen, void* ud);
  static int cb_lost_datagram(ngtcp2_conn* conn, uint64_t dgram_id, void* ud);
  static int cb_ack_datagram(ngtcp2_conn* conn, uint64_t dgram_id, void* ud);
  static int cb_get_path_challenge_data(ngtcp2_conn* conn, uint8_t* data, void* ud);
  static int cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid* client_dcid, void* ud);

  // Under the mutex.
  Result<void> setup(const tls::Config& crypto, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                     const ngtcp2_pkt_hd* client_hd, uint32_t version);
  int feed_tls(tls::Level level, std::span<const uint8_t> data);
  int drain_tls_events();
  int take_remote_parameters();
  void on_read_error(int rv);
  // Closes with the transport error of a library error; the text names the TLS failure if any.
  void fail_locally(int liberr);
  void set_closed(Error error, std::optional<QuicCloseInfo> info, Phase phase);
  void record_peer_close();
  StreamPtr find_stream(int64_t id) const;
  StreamPtr add_stream(int64_t id, bool local);
  void enqueue(const StreamPtr& s);
  // Frees what the library will no longer send or acknowledge.
  void discard_send(StreamState& s);
  // Bytes of a stream handed to the library, or given up: they leave the connection's backlog.
  void taken_unsent(uint64_t n);
  void release_unsent(StreamState& s);
  // The unsent bytes stream s may hold now: the connection's limit shared by the streams that
  // want to send (s among them).
  uint64_t unsent_share(const StreamState& s) const;
  void stop_locked(StreamState& s, uint64_t code);
  void forget_stream_if_done(const StreamPtr& s);
  std::optional<Error> send_error(const StreamState& s) const;
  std::optional<size_t> max_datagram_size_locked() const;
  PassResult pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out);
  // pass with the bookkeeping every caller does.
  PassResult counted_pass(std::vector<uint8_t>& buf, std::vector<Transmit>& out);
  void write_packets(ngtcp2_tstamp now, std::vector<uint8_t>& buf, std::vector<Transmit>& out, PassResult& r);
  ngtcp2_ssize write_one(uint8_t* dest, size_t destlen, ngtcp2_path* path, ngtcp2_pkt_info* pi, ngtcp2_tstamp ts);
  // VORNA_QUIC_TRACE: at most once a second, the congestion state and packet counts.
  void trace_conn(ngtcp2_tstamp now);
  // Sets the keep-alive to the datagram probe or back to the configured interval.
  void arm_datagram_probe(const ngtcp2_conn_stat& st);
  // Whether one more datagram packet leaves room for the probe, now and after a cut.
  bool datagram_room(const ngtcp2_conn_stat& st) const;
  ngtcp2_tstamp closing_period_end(ngtcp2_tstamp now) const;
  void wake_all_waiters();
  // Wakes the readers and writers that a batch of incoming packets made ready, once per batch.
  void flush_wakes();

  // Ends a hand-over of packets to the socket begun by a pass; whether a pass was left for
  // the driver meanwhile.
  bool end_transmit();

  // Wakes the driver; safe from any thread and under the mutex.
  void wake_driver();
  static rt::Task<void> drive(std::shared_ptr<ConnDriver> self);

  // Set at construction.
  std::shared_ptr<EndpointCore> core_;
  const QuicTransportConfig cfg_;
  const bool server_;
  udp::endpoint local_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;

  mutable std::mutex m_;
  BlockPool pool_{kKeptBufferBytes};  // before every member that holds a stream
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<tls::QuicTls> tls_;
  std::optional<Error> tls_error_;
  uint16_t suite_ = 0;
  bool remote_params_set_ = false;
  bool tls_done_ = false;
  udp::endpoint remote_;
  std::vector<std::vector<uint8_t>> cids_;  // registered with the endpoint

  Phase phase_ = Phase::Handshake;
  bool closed_ = false;
  std::optional<Error> error_;
  std::optional<QuicCloseInfo> close_info_;
  ngtcp2_connection_close_error ccerr_{};
  std::vector<uint8_t> ccerr_reason_;
  bool close_pending_ = false;  // CONNECTION_CLOSE to write
  bool close_sent_ = false;     // ... and handed to the socket (or there was none to write)
  std::vector<uint8_t> close_packet_;
  bool resend_close_ = false;
  ngtcp2_tstamp linger_until_ = UINT64_MAX;  // end of the closing or draining period
  bool stateless_reset_ = false;
  bool finished_ = false;  // the driver ended

  WaitList established_waiters_;
  WaitList closed_waiters_;

  std::unordered_map<int64_t, StreamPtr> streams_;
  std::deque<StreamPtr> send_queue_;
  std::vector<StreamPtr> conn_blocked_;  // blocked by the connection's flow control
  std::vector<std::pair<int64_t, bool>> deferred_shutdowns_;  // (id, read side only), for the next pass
  uint64_t send_buffered_ = 0;           // unacknowledged bytes over all streams
  WaitList window_waiters_;
  uint64_t send_unsent_ = 0;             // bytes written and not yet handed to the library
  bool conn_backlog_full_ = false;       // writers wait in backlog_waiters_ for send_unsent_ to fall
  uint64_t conn_wake_at_ = 0;            // ... to this
  WaitList backlog_waiters_;
  bool wake_window_ = false;             // acknowledgements freed send window during a batch
  std::vector<StreamPtr> readable_;      // streams with new data during a batch
  std::deque<StreamPtr> accept_queue_[2];  // [bidi]
  uint64_t remote_created_[2] = {0, 0};    // peer streams known per kind, in id order
  WaitList acceptors_[2];
  WaitList openers_[2];

  std::deque<std::vector<uint8_t>> dgram_out_;  // the urgent ones first
  size_t dgram_out_bytes_ = 0;
  size_t dgram_urgent_ = 0;  // at the front of dgram_out_
  size_t dgram_urgent_bytes_ = 0;
  WaitList dgram_senders_;
  std::deque<std::vector<uint8_t>> dgram_in_;
  size_t dgram_in_bytes_ = 0;
  WaitList dgram_receivers_;
  uint64_t next_dgram_id_ = 0;
  DatagramPacer dgram_pacer_;
  uint64_t dgram_rtt_ = 0;  // the smoothed round trip when last looked at
  // Neither a DATAGRAM nor a PING frame arms this library's probe timer, and a full window lets
  // out nothing but acknowledgements: a window of datagram-only packets that is lost whole (or
  // whose acknowledgements are) would never be declared lost. So while such packets are in
  // flight with no timer of the library's, the keep-alive is the probe: a PING a probe timeout
  // after the last packet, backing off while nothing is acknowledged. Datagrams leave room for
  // it in the window, also after the cut a loss may bring.
  uint64_t keep_alive_timeout_ = 0;  // as last set on the library
  uint64_t probe_in_flight_ = 0;     // bytes in flight when last looked at
  uint32_t probes_ = 0;              // probes sent since something in flight was acknowledged or lost
  ngtcp2_tstamp last_write_ts_ = 0;  // when the last packet was written

  QuicConnStats stats_{};
  ngtcp2_tstamp next_trace_ts_ = 0;
  uint64_t packets_since_key_update_ = 0;

  uint64_t credit_since_pass_ = 0;  // flow credit given back by reads since the last pass

  // Packets reach the socket in the order they were written: while the driver or the receiving
  // task hands over the packets of its pass, the other writes none and leaves its pass to the
  // driver, which makes it once the hand-over ends.
  bool transmitting_ = false;
  bool pass_deferred_ = false;

  std::atomic<bool> wake_pending_{false};
  ngtcp2_tstamp armed_deadline_ = 0;  // what the driver's timer waits for; under the mutex
  boost::asio::steady_timer* timer_ = nullptr;  // the driver's; used on strand_ only
};

// The text of a connection that ended by the peer's CONNECTION_CLOSE.
std::string peer_close_text(bool application, uint64_t code, std::string_view reason);

}  // namespace vorna::transport::quic_detail
