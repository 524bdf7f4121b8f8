#pragma once
// The listening side's inner pieces: the channels from the accepting tasks (the accept loop or
// the relay parking tasks) to the listening connection, the handling of one accepted lane, the
// loops themselves, and the lines the listener prints.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/rt/channel.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/transport/tls/stream.hpp"
#include "vorna/wire/preamble.hpp"

namespace vorna::transport {

// ---------------------------------------------------------------- constants and texts

inline constexpr size_t kHandshakePermits = 128;
inline constexpr size_t kLaneChannelCapacity = 64;
inline constexpr uint32_t kMaxFailedAccepts = 64;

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

// ---------------------------------------------------------------- the channels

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

// ---------------------------------------------------------------- the accept loop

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

// ---------------------------------------------------------------- through the relay

// One parking task, until aborted: connect to the relay, tune, write the relay preamble (role
// 1), wait (peek) for a partner; then, within settings.accept_deadline from the partner's
// arrival, TLS server handshake and handle_lane_preamble, with the counter up meanwhile; park
// again at once after a hand-over, or after settings.repark_pause following any failure.
rt::Task<void> park_at_relay(boost::asio::ip::tcp::endpoint relay, wire::SessionToken token, SharedTlsConfig cfg,
                             LaneSenders senders, InProgressCounter counter, LaneSettings settings = {});

}  // namespace vorna::transport
