#pragma once
// The sending side of one peer session once the connection exists: the security-code gate,
// the catalog in pages, the catalog watcher, and the control loop that answers the
// receiver's control frames one at a time until it closes the control stream.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/watcher.hpp"
#include "vorna/core/control.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/send/offered_view.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

// Data streams per file from VORNA_STREAMS: 1..32, else 8.
size_t streams_from_env();
// 32 lowercase hex digits of a fresh random 128-bit number.
std::string make_transfer_id();

// What the session's control loop waits for: a frame off the control stream (an error once
// the stream ended or a read failed), or a poller result.
struct ControlEvent {
  enum class Kind { Frame, Invite, PeerInfo } kind = Kind::Frame;
  Result<wire::ControlFrame> frame = wire::ControlFrame{};
  std::string public_ip;
};

// Reads frames off the control stream into `tx` until the stream ends (that end is sent too)
// or nobody takes them. The session itself reads through a stricter door: it takes the
// receiver's PeerInfo in on the spot and drops what it would not answer (see run_send_session).
rt::Task<void> read_control(std::unique_ptr<transport::PeerRecv> recv, rt::Sender<ControlEvent> tx);

// The control stream while a selection is served: the send half, and the frames the
// session's reader takes off the receive half. The poller rests meanwhile.
class ControlChannel {
 public:
  ControlChannel(transport::PeerSend& send, rt::Receiver<ControlEvent>& events, std::string transfer_id = {},
                 std::shared_ptr<const OfferedView> offered = nullptr)
      : send_(send), events_(events), transfer_id_(std::move(transfer_id)), offered_(std::move(offered)) {}
  transport::PeerSend& send() { return send_; }
  const std::string& transfer_id() const { return transfer_id_; }
  // The receiver's copy of the catalog, when the session keeps one.
  const OfferedView* offered() const { return offered_.get(); }
  // The next frame; an error once the stream ended ("control stream closed") or a read failed.
  rt::Task<Result<wire::ControlFrame>> next_frame();
  // The same without waiting: none while nothing is queued.
  std::optional<Result<wire::ControlFrame>> try_frame();

 private:
  transport::PeerSend& send_;
  rt::Receiver<ControlEvent>& events_;
  std::string transfer_id_;
  std::shared_ptr<const OfferedView> offered_;
};

// Serves one Select; an error ends the session with its text, success returns to idle.
using SelectHandler =
    std::function<rt::Task<Result<void>>(ControlChannel&, const core::Select&, rt::Watch<uint8_t>& delta_permission)>;

struct SendSessionOptions {
  bool role_receive = false;  // the connection's role flag (for the abort text)
  // The security-code gate; success when confirmed. Without one the gate fails closed.
  std::function<rt::Task<Result<void>>()> confirm_sas;
  bool sas_handler_registered = false;
  // Called once the code is confirmed, before anything is offered.
  std::function<void()> on_confirmed;
  // Offered files above this size are left out, with a line for the user; without one, the
  // plan limit the signaling server last gave.
  std::optional<uint64_t> plan_max_file_size;
  std::string plan_name;
  std::string pricing_address = "https://vorna.app/pricing";
  SelectHandler on_select;
  catalog::WatcherTimings watcher_timings{};
  std::chrono::milliseconds poll_period{200};
  // This session's web seeds (catalog pages and deltas take their URLs from it); none: the
  // process-wide mirror.
  catalog::SessionSeedMirrorPtr web_seed_mirror;
  // The clock the receiver's speed-test budget grows by; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Frames the receiver floods its control stream with cost little and queue nothing: every
// PeerInfo is taken in where the stream is read (the newest one wins); a CatalogMore beyond the
// pages left and a speed test beyond the budget (SpeedTestBudget) are dropped there, and so,
// while no selection is served, are pauses and the frames only a selection reads. Once the
// connection has closed, nothing more is answered or served; what the receiver sent before and
// is queued already is read only for a refusal (ProtoError), and the session ends when the
// stream does or, with nothing queued, as the connection closes.
rt::Task<Result<void>> run_send_session(transport::SharedPeerConn conn, catalog::CatalogHandle catalog,
                                        transfer::ProgressHandle progress, SendSessionOptions options);

// "1.5 GB", "12.0 MB", "3.0 KB", "512 B" (binary units, one decimal).
std::string plan_size_text(uint64_t bytes);

}  // namespace vorna::send
