#pragma once
// The TLS-over-TCP lane transport. Every stream is a lane: one TCP connection with a TLS 1.3
// session of its own, announced to the listening side by the 40-byte lane preamble
// (preamble.hpp). Lane 0 (kind 0, index 0) is the control connection; the dialling side (the
// sender) dials every further lane on demand, directly or through the rendezvous relay, and the
// listening side (the receiver) accepts and sorts them.
//
//   dialling side                          listening side
//   https_connect ----- control lane ----> https_listen / https_listen_via_relay
//   HttpsLaneConn::open_bi / open_uni ---> HttpsLaneConn::accept_bi / accept_uni
//
// Both entry points return a SharedLaneConn whose first bidirectional operation (open_bi on
// the dialling side, accept_bi or open_bi on the listening side) yields the control stream.
//
// Time limits come from LaneSettings; the defaults are the transport's real limits and tests
// shorten them.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/wire/preamble.hpp"
#include "vorna/transport/trust/sasdh.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::transport {

// ---------------------------------------------------------------- constants and texts

inline constexpr std::string_view kLaneServerName = "vorna";   // SNI of every peer lane
inline constexpr size_t kMaxPooledLanes = 32;
inline constexpr size_t kLiveDataLaneCap = 64;
inline constexpr size_t kHandshakePermits = 128;
inline constexpr size_t kLaneChannelCapacity = 64;
inline constexpr size_t kRelayParkingTasks = 16;
inline constexpr uint32_t kMaxFailedAccepts = 64;
inline constexpr uint8_t kMaxLane0Boost = 8;

inline constexpr std::string_view kRelayNoPartner =
    "https relay: no partner connection (peer not parked at the relay)";
inline constexpr std::string_view kLaneConnectionClosed = "https: connection closed";
inline constexpr std::string_view kControlNeverArrived = "https: control connection never arrived";

// The listener's lines on stderr (each printed with a line feed).
inline constexpr std::string_view kLineClosedBeforePreamble =
    "[https] accepted connection closed before its preamble; dropping";
inline constexpr std::string_view kLineControlExportFailed =
    "[https] control connection: keying-material export failed; dropping";
inline constexpr std::string_view kLineLateControl =
    "[https] a control connection arrived after its pairing phase ended; dropping";
inline constexpr std::string_view kLineLateDataLane =
    "[https] a data connection arrived after its session ended; dropping";
inline constexpr std::string_view kLineWaitingLaneEnded =
    "[https] a waiting data connection was ended by its peer before it was taken; dropping";
inline constexpr std::string_view kLineWaitingLaneExpired =
    "[https] a data connection waited too long for its control connection; dropping";
// "[https] dropping an accepted connection: {reason} (stale dial from an earlier pairing attempt?)"
std::string stale_dial_line(std::string_view reason);
// "[https] at the live data-connection cap (64); dropping"
std::string data_lane_cap_line(size_t cap = kLiveDataLaneCap);

// ---------------------------------------------------------------- settings

struct LaneSettings {
  // dial_relay_lane and https_connect in relay mode: connect, relay preamble, handshake, lane
  // preamble and flush all within this time.
  std::chrono::milliseconds relay_deadline{30'000};
  // An accepted (or relay-paired) connection: TLS handshake and preamble handling within this
  // time, counted from the accept (or the partner's arrival at the relay). Also how long a lane
  // queued before any control connection waits for one.
  std::chrono::milliseconds accept_deadline{20'000};
  // A pooled lane is used while its age is at most this (exactly this age still counts).
  std::chrono::nanoseconds pool_max_age{std::chrono::seconds(10)};
  // A relay parking task's pause after a failure.
  std::chrono::milliseconds repark_pause{500};
  // The listener's pause after a failed accept.
  std::chrono::milliseconds accept_retry_pause{50};
  // close(): how long each lane's close_notify may take before the lane is left to its holder.
  std::chrono::milliseconds close_grace{5'000};
  // The lane-0 boost b (values above 8 count as 8); nullopt: VORNA_LANE0_BOOST (read once per
  // process).
  std::optional<uint8_t> lane0_boost;
  // The clock of the pool's age rule; empty: the steady clock.
  std::function<rt::Clock::time_point()> clock;

  rt::Clock::time_point now() const { return clock ? clock() : rt::Clock::now(); }
};

// ---------------------------------------------------------------- lane-0 boost and slot choice

// VORNA_LANE0_BOOST: an unsigned decimal number with an optional leading "+", 0 to 8; anything
// else (unset, empty, negative, a word, a number above 8) gives 0.
uint8_t parse_lane0_boost(std::optional<std::string_view> value);
// The variable as above, read once per process.
uint8_t lane0_boost();

// The weighted round robin over n >= 1 interfaces with boost b: r = counter mod (n + b);
// slot r - b when r >= b, else 0. Slot 0 wins b + 1 of every n + b picks.
size_t pick_slot(uint64_t counter, size_t n, uint8_t b);

// Lane indices of the dialling side, lock-free. Bidirectional indices start at 1 and skip 0
// when they wrap (…, 65535, 1, 2, …); send-only indices start at 0 and use every value.
class LaneIndexAllocator {
 public:
  explicit LaneIndexAllocator(uint16_t next_bidi = 1, uint16_t next_send_only = 0)
      : bidi_(next_bidi), send_only_(next_send_only) {}
  uint16_t next_bidi();
  uint16_t next_send_only();

 private:
  std::atomic<uint16_t> bidi_;
  std::atomic<uint16_t> send_only_;
};

// ---------------------------------------------------------------- dialling one lane

using SharedTlsConfig = std::shared_ptr<const tls::Config>;
using TlsLane = std::unique_ptr<tls::TlsStream>;

// One direct lane, no preamble yet: bind_and_connect_socket (bound and pinned to iface when
// given), tune_tcp_socket, TLS client handshake with cfg and server_name.
// Errors: "https connect {peer}: {os error}", "https tls: {tls error}".
rt::Task<Result<TlsLane>> dial_tls_lane(boost::asio::ip::tcp::endpoint peer, SharedTlsConfig cfg,
                                        std::string server_name, std::optional<BondedInterface> iface,
                                        bool small_send_buffer);

// One lane through the rendezvous relay, its lane preamble written and flushed: plain connect
// (never bound), tune, relay preamble (role 0), TLS handshake end to end with the listener, lane
// preamble (kind, lane_index, token), flush; all within settings.relay_deadline. Errors:
// "https relay connect {relay}: {}", "https relay preamble: {}", "https relay tls: {}",
// "https relay stream preamble: {}", "https relay stream flush: {}", and kRelayNoPartner when the
// deadline passes. Every socket opened is closed on failure or when the call is dropped.
rt::Task<Result<TlsLane>> dial_relay_lane(boost::asio::ip::tcp::endpoint relay, SharedTlsConfig cfg,
                                          std::string server_name, wire::SessionToken token, uint8_t kind,
                                          uint16_t lane_index, LaneSettings settings = {});

// The speed test's pinned TLS handshake over a connected socket: speedtest_tls_config(fingerprint,
// alpn) (its error unchanged), server_name as a DNS name or IP address ("bad SNI label '{}'"),
// handshake ("tls: {}").
rt::Task<Result<TlsLane>> tls_connect(boost::asio::ip::tcp::socket socket, std::string fingerprint,
                                      std::string alpn, std::string server_name);

// A TLS server name as the speed test accepts it: an IP address, or a DNS name of 1 to 253
// characters (one trailing dot allowed) whose labels are 1 to 63 letters, digits, '-' or '_',
// not starting or ending with '-'.
bool is_valid_server_name(std::string_view name);

// ---------------------------------------------------------------- the lane connection

// The PeerConn of the TLS-over-TCP transport (both sides). Built only by https_connect,
// https_listen and https_listen_via_relay.
//
// Dialling side: open_bi / open_bi_indexed / open_bi_on / open_uni dial new lanes (spread over
// the bonded interfaces by weighted round robin, or through the relay in relay mode); accepting
// fails with "https: accept_bi is not supported on the dialer (sender) side" (accept_uni alike).
// Listening side: accept_bi / accept_uni hand out the lanes the listener sorted; opening fails
// with "https: open_bi is not supported on the listener (receiver) side" (open_uni, open_bi_on
// alike). On either side the first bidirectional operation takes the control stream (slot 0).
//
// close(code, reason) sends close_notify on the pending control stream, on every lane this
// connection handed out that is still alive, and on the pooled lanes, then shuts their sending
// direction: the peer's reads end cleanly. It wakes every closed() waiter, also one that starts
// later. Lanes keep working for reading until their holders drop them.
class HttpsLaneConn final : public PeerConn {
 public:
  struct State;  // defined with the sources
  explicit HttpsLaneConn(std::unique_ptr<State> st);
  ~HttpsLaneConn() override;
  HttpsLaneConn(const HttpsLaneConn&) = delete;
  HttpsLaneConn& operator=(const HttpsLaneConn&) = delete;

  rt::Task<Result<BiStream>> open_bi() override;
  rt::Task<Result<BiStream>> accept_bi() override;
  rt::Task<Result<std::unique_ptr<PeerSend>>> open_uni() override;
  rt::Task<Result<std::unique_ptr<PeerRecv>>> accept_uni() override;
  rt::Task<void> closed() override;
  void close(uint32_t code, std::string_view reason) override;
  std::optional<std::string> peer_fingerprint() const override;
  Result<std::array<uint8_t, kSasKeyingMaterialSize>> sas_keying_material() const override;
  std::optional<uint16_t> kx_group() const override;
  std::vector<LinkStat> link_stats() const override;
  size_t lane_count() const override;
  void prewarm_lanes(size_t n) override;
  rt::Task<Result<IndexedBiStream>> open_bi_indexed() override;
  rt::Task<Result<IndexedBiStream>> open_bi_on(size_t slot) override;

  ConnSide side() const;
  bool relay_mode() const;
  bool is_closed() const;
  // Listening side, direct path: the control connection's remote address (when the OS told it).
  std::optional<boost::asio::ip::tcp::endpoint> peer_address() const;
  // Dialling side: lanes waiting in the prewarm pool now.
  size_t pooled_lanes() const;

 private:
  std::unique_ptr<State> st_;
};

using SharedLaneConn = std::shared_ptr<HttpsLaneConn>;

// ---------------------------------------------------------------- dialling side

// The control connection and the dialling side's connection. Builds peer_tls_client_config
// (cert, peer_fingerprint) (its error unchanged, nothing dialled); direct mode: connects to
// target bound to the first interface, handshakes, writes the control preamble (kind 0, index
// 0) and flushes ("https connect {}: {}", "https tls: {}", "https preamble: {}",
// "https flush: {}"); relay mode: as dial_relay_lane (kind 0, index 0) to the relay at target.
// Then exports the SAS keying material ("export keying material failed") and reads the group.
// Link counters: one per distinct interface label, in list order. Dropping the call closes its
// socket. cert is read before the call returns.
rt::Task<Result<SharedLaneConn>> https_connect(std::vector<BondedInterface> interfaces,
                                               boost::asio::ip::tcp::endpoint target, const SessionCert& cert,
                                               std::string peer_fingerprint, wire::SessionToken token, bool relay,
                                               LaneSettings settings = {});

// ---------------------------------------------------------------- listening side

// Accepted connections whose handshake and preamble are still being handled (or, through the
// relay, paired connections still being handled). Owned by session establishment.
using InProgressCounter = std::shared_ptr<rt::Watch<uint64_t>>;
inline InProgressCounter make_in_progress_counter() { return std::make_shared<rt::Watch<uint64_t>>(0); }

// Completes as soon as the counter is non-zero (at once if it already is), or when the counter
// is closed or gone.
rt::Task<void> await_https_listener(rt::WatchReceiver<uint64_t> counter);
inline rt::Task<void> await_https_listener(const InProgressCounter& counter) {
  return await_https_listener(counter->subscribe());
}

// The control channel's item.
struct AcceptedControl {
  std::optional<boost::asio::ip::tcp::endpoint> peer_address;
  BiStream stream;
  std::array<uint8_t, kSasKeyingMaterialSize> sas_keying_material{};
  std::optional<uint16_t> kx_group;
  std::weak_ptr<tls::TlsStream> lane;  // for close()
};

// A lane handed over by the listener: its halves (a send-only lane: the receive half alone),
// a weak reference to the lane, for close(), and claim, which takes the lane out of its queue:
// false when the lane was dropped while it waited there (empty: nothing to check).
struct AcceptedLane {
  BiStream stream;
  std::weak_ptr<tls::TlsStream> lane;
  std::function<bool()> claim;
};
struct AcceptedSendOnly {
  std::unique_ptr<PeerRecv> recv;
  std::weak_ptr<tls::TlsStream> lane;
  std::function<bool()> claim;
};

// What the listener (or the relay parking tasks) fill.
struct LaneSenders {
  rt::Sender<AcceptedControl> control;      // capacity 1
  rt::Sender<AcceptedLane> bidi;            // capacity 64
  rt::Sender<AcceptedSendOnly> send_only;   // capacity 64
  // The live data-lane cap: one permit per accepted data lane, held by both its halves.
  std::shared_ptr<rt::Semaphore> cap;
  // Set when a control connection's preamble has been read; until then a queued lane has a
  // time limit.
  std::shared_ptr<std::atomic<bool>> control_arrived;
};
// What the listening connection drains.
struct LaneReceivers {
  rt::Receiver<AcceptedControl> control;
  rt::Receiver<AcceptedLane> bidi;
  rt::Receiver<AcceptedSendOnly> send_only;
};
struct LaneChannels {
  LaneSenders senders;
  LaneReceivers receivers;
};
LaneChannels make_lane_channels();

// Reads the 40-byte preamble of an accepted, handshaken lane and hands it over: the control
// connection (with its SAS keying material, group and remote address) to the control channel,
// a data lane (holding a cap permit, taken without waiting) to the bidirectional channel, any
// other kind to the send-only channel; or prints its line on stderr and drops it (with a clean
// TLS close after a bad preamble or at the cap). remote: the TCP peer address, if known.
//
// A data or send-only lane is watched while it waits in its channel: when its peer ends it
// (close_notify, FIN, reset) before sending anything, and, for a lane queued before any control
// connection, when none has come settings.accept_deadline after it was queued (its control
// connection, accepted before it, has had its own deadline by then), the lane is closed, its
// cap permit returns and claim() fails, so that it never reaches a session. A data lane dropped
// so prints kLineWaitingLaneEnded or kLineWaitingLaneExpired (the latter with a clean TLS close);
// a send-only lane goes silently.
rt::Task<void> handle_lane_preamble(TlsLane lane, LaneSenders senders, wire::SessionToken token,
                                    std::optional<boost::asio::ip::tcp::endpoint> remote,
                                    LaneSettings settings = {});

// One accepted connection, under settings.accept_deadline: TLS server handshake with cfg, then
// handle_lane_preamble. Whatever happens, the counter goes down by one (never below 0) and the
// permit goes back when it ends. The caller has raised the counter.
rt::Task<void> handle_accepted_connection(boost::asio::ip::tcp::socket socket, rt::Permit permit, SharedTlsConfig cfg,
                                          LaneSenders senders, InProgressCounter counter, wire::SessionToken token,
                                          LaneSettings settings = {});

// The accept loop: 128 handshake permits taken without waiting (a connection that finds none is
// closed at once), one handle_accepted_connection task per connection, 50 ms pause after a
// failed accept, ended by the 64th failed accept in a row. Nothing is printed.
rt::Task<void> run_listener(boost::asio::ip::tcp::acceptor acceptor, SharedTlsConfig cfg, LaneSenders senders,
                            InProgressCounter counter, wire::SessionToken token, LaneSettings settings = {});

// Waits (without a limit) for the control connection and builds the listening connection over
// the receivers, owning the background tasks; record_peer_address keeps the control
// connection's address. When the control channel closes first: aborts the tasks and fails with
// kControlNeverArrived.
rt::Task<Result<SharedLaneConn>> await_control_connection(LaneReceivers receivers,
                                                          std::vector<rt::JoinHandle<void>> tasks,
                                                          std::string peer_fingerprint, bool record_peer_address,
                                                          LaneSettings settings = {});

// The listening side on a socket from bind_dual_stack: peer_tls_config(cert, peer_fingerprint)
// (its error unchanged; the socket closed), run_listener as a task, then
// await_control_connection. No time limit of its own; dropping the call aborts the listener.
// cert is read before the call returns.
rt::Task<Result<SharedLaneConn>> https_listen(boost::asio::ip::tcp::acceptor acceptor, const SessionCert& cert,
                                              std::string peer_fingerprint, InProgressCounter counter,
                                              wire::SessionToken token, LaneSettings settings = {});

// ---------------------------------------------------------------- listening through the relay

// One parking task, until aborted: connect to the relay, tune, write the relay preamble (role
// 1), wait (peek) for a partner; then, within settings.accept_deadline from the partner's
// arrival, TLS server handshake and handle_lane_preamble, with the counter up meanwhile; park
// again at once after a hand-over, or after settings.repark_pause following any failure.
rt::Task<void> park_at_relay(boost::asio::ip::tcp::endpoint relay, wire::SessionToken token, SharedTlsConfig cfg,
                             LaneSenders senders, InProgressCounter counter, LaneSettings settings = {});

// The listening side through the relay: peer_tls_config (its error unchanged, no task started),
// 16 park_at_relay tasks, then await_control_connection without a peer address. No time limit
// of its own; dropping the call or the connection aborts the parking tasks.
rt::Task<Result<SharedLaneConn>> https_listen_via_relay(boost::asio::ip::tcp::endpoint relay, const SessionCert& cert,
                                                        std::string peer_fingerprint, InProgressCounter counter,
                                                        wire::SessionToken token, LaneSettings settings = {});

}  // namespace vorna::transport
