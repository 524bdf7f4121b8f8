#pragma once
// The receiving side of one transfer from the first connection attempt to the end: connects
// to the sender through the reconnecting establishment, passes the security-code gate once,
// runs the receive session on the connection and, when it breaks, reconnects to the same
// sender (its certificate fingerprint pinned after the first connection) under a back-off
// policy. The request lists of the screens wait in a queue that survives reconnects.
#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/base/result.hpp"
#include "vorna/diag/usage_report.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/establish.hpp"
#include "vorna/session/retry.hpp"
#include "vorna/signal/message.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::transport {
class QuicConnection;
}

namespace vorna::recv {

class FolderSink;
class PendingRequests;
struct CatalogView;
struct ReceiveRows;
struct ReceivedFiles;

// A list of catalog indices the screens ask for.
using RequestList = std::vector<uint64_t>;
// A bare signal of the screens (no payload).
using ScreenSignal = std::monostate;

// Status events for the screens.
struct StatusReconnecting {
  uint32_t attempt = 0;  // from 1
};
struct StatusReconnectWait {
  std::string reason;
  std::chrono::milliseconds delay{0};
  uint32_t attempt = 0;
};
struct StatusConnected {
  std::string sas;
  std::string route;  // the route label (see route_label)
  std::shared_ptr<transport::QuicConnection> quic;  // null on TLS-over-TCP lanes
  std::shared_ptr<const std::atomic<uint64_t>> relay_limited;  // set while the relay throttles
  std::optional<uint16_t> key_exchange;
  bool relayed = false;
  bool reconnected = false;
  uint8_t transport = session::kLinkQuic;
  bool ipv6 = false;
};
using SessionStatus = std::variant<StatusReconnecting, StatusReconnectWait, StatusConnected>;
using SessionStatusHook = std::function<void(const SessionStatus&)>;

// How the receive session on one connection ended: ended (the control stream closed, a later
// request could not be written, or the screens ended it) or failed with a text.
struct ConnectionOutcome {
  bool ended = true;
  std::string error;
  static ConnectionOutcome finished() { return {}; }
  static ConnectionOutcome failed(std::string text) { return {false, std::move(text)}; }
};

// "quic-direct", "https-direct" ("-v6" appended on native IPv6), "quic-turn", "ws-relay",
// "https-relay".
std::string route_label(const session::SessionLink& link);
// The same from the link's facts; ipv6: reached over native IPv6.
std::string route_label(bool relayed, uint8_t transport, bool turn, bool ipv6);

// The usage report of one connected link, by its route label, reading the bytes moved over the
// network and the in-session speed test; none while usage is not shared.
std::optional<diag::UsageReportHandle> link_usage_handle(const boost::asio::any_io_executor& ex,
                                                         std::string signal_url, signal::SignalRole role,
                                                         const session::SessionLink& link,
                                                         const transfer::ProgressHandle& progress,
                                                         diag::UsageSharing sharing, diag::UsageTiming timing = {});
// The same, held until the connection is torn down (dropping it sends the last figures). Null
// while usage is not shared.
std::shared_ptr<void> link_usage_report(const boost::asio::any_io_executor& ex, std::string signal_url,
                                        signal::SignalRole role, const session::SessionLink& link,
                                        const transfer::ProgressHandle& progress, diag::UsageSharing sharing);

// "connection lost: the sender went away with {n} download(s) unfinished"
std::string sender_went_away_text(size_t unfinished);
inline constexpr std::string_view kConnectionDiedText = "connection lost: the session's connection died";

// The receive session on one connection, with the records that outlive it. The driver keeps
// one of these for the whole transfer.
class ReceiveSessionRunner {
 public:
  virtual ~ReceiveSessionRunner() = default;
  // Runs the session on the link until it ends; requests and signals come from the driver.
  virtual rt::Task<ConnectionOutcome> run(session::SessionLink& link, rt::Receiver<RequestList> requests,
                                          rt::Receiver<ScreenSignal> signals) = 0;
  // How many requested files are still unfinished.
  virtual size_t pending_count() const = 0;
  // The catalog indices of the unfinished requested files, in the order they were requested.
  virtual std::vector<uint64_t> pending_indices() const = 0;
};

// What the driver calls outside itself; the product's pieces by default (see
// product_receive_hooks), replaced in tests.
struct ReceiveDriverHooks {
  // One establishment: the peer wait, the pinned fingerprint, the path hint.
  std::function<rt::Task<Result<session::SessionLink>>(std::optional<std::chrono::milliseconds>,
                                                       std::optional<std::string>,
                                                       std::optional<session::LastPathHint>)>
      connect;
  // The security-code gate of the first connection: true when confirmed.
  std::function<rt::Task<bool>(const session::SessionLink&)> confirm_sas;
  bool sas_handler_registered = true;
  // The usage report of one connection, held until that connection is torn down; may be null.
  std::function<std::shared_ptr<void>(const boost::asio::any_io_executor&, const session::SessionLink&,
                                      const std::string& route_label, const transfer::ProgressHandle&)>
      usage_report;
  // The clock of the back-off and its sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
  std::function<uint64_t()> random;
  // Takes and releases the post-quantum hold of the transfer.
  std::function<uint8_t()> pq_acquire;
  std::function<void(uint8_t)> pq_release;
};

struct ReceiveDriverInputs {
  session::ReconnectPolicy policy = session::kDefaultReconnectPolicy;
  // How long establishment waits for the sender in the room; none: 30 s.
  std::optional<std::chrono::milliseconds> peer_wait;
  SessionStatusHook status;  // may be empty
  transfer::ProgressHandle progress;
  std::shared_ptr<ReceiveSessionRunner> session;
  rt::Receiver<RequestList> requests;
  rt::Receiver<ScreenSignal> signals;
};

// The driver with its outside pieces given.
rt::Task<Result<void>> drive_receive_session(ReceiveDriverInputs in, ReceiveDriverHooks hooks);

// The product's hooks: reconnect_session with env and params (the peer wait replaced on every
// attempt), the process's security-code gate for this room, the usage report over the
// signaling server of params, the steady clock, the thread's random generator and the
// process's post-quantum policy.
// `sharing` gives the share switches at each connection; empty: both on.
ReceiveDriverHooks product_receive_hooks(session::EstablishEnv env, session::SessionParams params,
                                         std::function<diag::UsageSharing()> sharing = {});

// The records the screens read, shared with the session on every connection; null ones are
// made by run_receive_session.
struct ReceiveRecords {
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<CatalogView> catalog_view;
  std::shared_ptr<ReceiveRows> receive_rows;
  std::shared_ptr<ReceivedFiles> received_files;
};
// Makes each record that is null.
void make_missing_records(ReceiveRecords& records);

// The whole transfer with the product's pieces: the receive session loop writing into the
// destination, and the hooks above.
struct ReceiveSessionSetup {
  session::EstablishEnv env;
  session::SessionParams params;  // role receiver
  session::ReconnectPolicy policy = session::kDefaultReconnectPolicy;
  SessionStatusHook status;
  std::shared_ptr<FolderSink> destination;
  transfer::ProgressHandle progress;
  rt::Receiver<RequestList> requests;
  rt::Receiver<ScreenSignal> signals;
  ReceiveRecords records;
  // How long establishment waits for the sender in the room; none: 30 s.
  std::optional<std::chrono::milliseconds> peer_wait;
  // The share switches as they stand at each connection; empty: both on.
  std::function<diag::UsageSharing()> sharing;
};
rt::Task<Result<void>> run_receive_session(ReceiveSessionSetup setup);

// The receive session loop on each connection over the records (made when null).
std::shared_ptr<ReceiveSessionRunner> loop_session_runner(std::shared_ptr<FolderSink> destination,
                                                          transfer::ProgressHandle progress, ReceiveRecords& records);

}  // namespace vorna::recv
