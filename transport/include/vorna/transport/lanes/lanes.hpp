#pragma once
// The TLS-over-TCP lane transport. Every stream is a lane: one TCP connection with a TLS 1.3
// session of its own, announced to the listening side by the 40-byte lane preamble
// (preamble.hpp). Lane 0 (kind 0, index 0) is the control connection; the dialling side (the
// sender) dials every further lane on demand, directly or through the rendezvous relay, and the
// listening side (the receiver) accepts and sorts them.
//
//   dialling side                          listening side
//   https_connect ----- control lane ----> https_listen / https_listen_via_relay
//   LanePeerConn::open_bi / open_uni ---> LanePeerConn::accept_bi / accept_uni
//
// Both entry points return a SharedLaneConn whose first bidirectional operation (open_bi on
// the dialling side, accept_bi or open_bi on the listening side) yields the control stream.
//
// Time limits come from LaneSettings; the defaults are the transport's real limits and tests
// shorten them.
#include <array>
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

inline constexpr size_t kLiveDataLaneCap = 64;    // accepted data lanes alive at once
inline constexpr size_t kRelayParkingTasks = 16;  // connections parked at the relay

inline constexpr std::string_view kRelayNoPartner =
    "https relay: no partner connection (peer not parked at the relay)";
inline constexpr std::string_view kLaneConnectionClosed = "https: connection closed";
inline constexpr std::string_view kControlNeverArrived = "https: control connection never arrived";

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

// ---------------------------------------------------------------- dialling one lane

using SharedTlsConfig = std::shared_ptr<const tls::Config>;
using TlsLane = std::unique_ptr<tls::TlsStream>;

// One lane through the rendezvous relay, its lane preamble written and flushed: plain connect
// (never bound), tune, relay preamble (role 0), TLS handshake end to end with the listener, lane
// preamble (kind, lane_index, token), flush; all within settings.relay_deadline. Errors:
// "https relay connect {relay}: {}", "https relay preamble: {}", "https relay tls: {}",
// "https relay stream preamble: {}", "https relay stream flush: {}", and kRelayNoPartner when the
// deadline passes. Every socket opened is closed on failure or when the call is dropped.
rt::Task<Result<TlsLane>> dial_relay_lane(boost::asio::ip::tcp::endpoint relay, SharedTlsConfig cfg,
                                          std::string server_name, wire::SessionToken token, uint8_t kind,
                                          uint16_t lane_index, LaneSettings settings = {});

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
class LanePeerConn final : public PeerConn {
 public:
  struct State;  // defined with the sources
  explicit LanePeerConn(std::unique_ptr<State> st);
  ~LanePeerConn() override;
  LanePeerConn(const LanePeerConn&) = delete;
  LanePeerConn& operator=(const LanePeerConn&) = delete;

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
  bool is_closed() const override;
  // Listening side, direct path: the control connection's remote address (when the OS told it).
  std::optional<boost::asio::ip::tcp::endpoint> peer_address() const;
  // Dialling side: lanes waiting in the prewarm pool now.
  size_t pooled_lanes() const;

 private:
  std::unique_ptr<State> st_;
};

using SharedLaneConn = std::shared_ptr<LanePeerConn>;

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

// The listening side on a socket from bind_dual_stack: peer_tls_config(cert, peer_fingerprint)
// (its error unchanged; the socket closed), then the accept loop as a task and a wait (without
// a limit) for the control connection; kControlNeverArrived when the loop ends first. Every
// accepted connection has settings.accept_deadline for its TLS handshake and lane preamble,
// and the counter is up meanwhile; a lane that belongs nowhere is dropped with a line on
// stderr. No time limit of its own; dropping the call aborts the listener. cert is read
// before the call returns.
rt::Task<Result<SharedLaneConn>> https_listen(boost::asio::ip::tcp::acceptor acceptor, const SessionCert& cert,
                                              std::string peer_fingerprint, InProgressCounter counter,
                                              wire::SessionToken token, LaneSettings settings = {});

// ---------------------------------------------------------------- listening through the relay

// The listening side through the relay: peer_tls_config (its error unchanged, no task started),
// kRelayParkingTasks connections parked at the relay (each parks again at once after handing
// over a lane, or settings.repark_pause after a failure), then the wait for the control
// connection, without a peer address. No time limit of its own; dropping the call or the
// connection aborts the parking tasks.
rt::Task<Result<SharedLaneConn>> https_listen_via_relay(boost::asio::ip::tcp::endpoint relay, const SessionCert& cert,
                                                        std::string peer_fingerprint, InProgressCounter counter,
                                                        wire::SessionToken token, LaneSettings settings = {});

}  // namespace vorna::transport
