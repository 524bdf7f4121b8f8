#pragma once
// The one place the window's activities start: a send, a receive and a folder sync, each from
// the current settings and the session parameters session/ builds, run on the runtime, and
// reporting into records the window reads (phase, security code, status text, route flags),
// each change followed by a repaint request. Security-code prompts of these sessions go into
// the window's prompt queue, and the session waits for the responder's answer.
//
// One per window, built once from its dependencies; its functions are called from the window
// thread. Dropping it stops what runs.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/app/runners/pins.hpp"
#include "vorna/app/runners/session_settings.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/diag/ledger_rows.hpp"
#include "vorna/diag/usage_report.hpp"
#include "vorna/recv/receive_driver.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/establish.hpp"
#include "vorna/session/sas_gate.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/settings/settings_state.hpp"
#include "vorna/sync/driver.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::app {

enum class ActivityKind : uint8_t { Send = 0, Receive = 1, Sync = 2 };

class ReceiverTasks;

inline constexpr std::string_view kNothingToSendText = "nothing selected to send";
inline constexpr std::string_view kNoCodeText = "no transfer code given";
inline constexpr std::string_view kNoDestinationText = "no destination folder given";

// "a send is already running", "a receive ...", "a folder sync ...".
std::string already_running_text(ActivityKind kind);

struct RunnersDeps {
  boost::asio::any_io_executor executor;              // the runtime's; it outlives the Runners
  std::function<settings::SettingsState()> settings;  // the current settings, read at each start
  std::function<bool()> lan_route;  // the next start meets its peer on the local network; none: never
  // What each kind of activity reports into; the window may hand its one session record for
  // all three.
  Shared<SessionShared> send_session = make_shared_record<SessionShared>();
  Shared<SessionShared> receive_session = make_shared_record<SessionShared>();
  Shared<SessionShared> sync_session = make_shared_record<SessionShared>();
  Shared<std::vector<SasRequest>> prompts = make_shared_record<std::vector<SasRequest>>();
  // The running @tag transfer's peer, and the contacts' pins the security-code hook checks
  // (null: none).
  Shared<SessionPending> tag_target = make_shared_record<SessionPending>();
  std::shared_ptr<PinStore> pins;
  std::chrono::milliseconds sas_wait{session::kSasPromptWait};  // an unanswered prompt is refused then
  RepaintHandle repaint;  // null: repaints dropped
  std::shared_ptr<TimeSource> time = std::make_shared<SystemTime>();  // a receive's and a sync's connected_at
  // The establishment; none: session::product_establish_env().
  std::optional<session::EstablishEnv> establish;
  std::chrono::milliseconds send_retry_pause{1000};  // after a send's failed connect
  catalog::HashCacheContext* hash_cache = nullptr;    // a sync's comparison; null: the process's
  // Makes each start's TLS identity; none: a fresh self-signed certificate.
  std::function<Result<transport::SessionCert>()> make_identity;
  // The share switches and benchmark figures the transfers read; null: the process's.
  settings::ProcessSettings* process_settings = nullptr;
};

// What the transfers read of the process settings as it stands: the share switches at each
// connection's usage report, the benchmark's figures when a sync makes its ledger row.
diag::UsageSharing usage_sharing(const settings::ProcessSettings& ps);
std::optional<diag::HwCeilings> ledger_ceilings(const settings::ProcessSettings& ps);

// A running send (one receiver after another under one code, or with fan-out allowed every
// receiver the server assigns at once, each with its own session).
struct SendActivity {
  std::string code;
  catalog::CatalogHandle catalog;
  transfer::ProgressHandle progress;
  Shared<SessionShared> session;
  bool fanout = false;
  bool lan = false;  // it took the LAN route
  std::shared_ptr<ReceiverTasks> receivers;  // every receiver session of a one-to-many send
};

// A running receive: the records the receive page reads, and its asks.
class ReceiveActivity {
 public:
  std::string code;
  std::filesystem::path destination;
  transfer::ProgressHandle progress;
  bool lan = false;  // it took the LAN route
  // Set when the receive session itself ended well (not when it was stopped).
  std::shared_ptr<std::atomic<bool>> succeeded = std::make_shared<std::atomic<bool>>(false);
  // The catalog view, the receive rows, the saved files and the pending requests.
  recv::ReceiveRecords records;
  Shared<SessionShared> session;
  // What the destination folder reports: files saved beside one of the same name among them.
  std::shared_ptr<recv::SinkRecords> sink_records = std::make_shared<recv::SinkRecords>();

  // Asks for these catalog files; fails when the session has ended or too many asks wait.
  Result<void> request_files(std::vector<uint64_t> indices) const;
  // Asks for every file of the catalog shown so far; fails while none is shown and as above.
  Result<void> request_all() const;
  // Pauses the file being received; fails when the session has ended.
  Result<void> pause() const;
  // No more asks: the session says goodbye once the asked files are settled.
  void finish() const;

 private:
  friend class Runners;
  rt::Sender<recv::RequestList> requests_;
  rt::Sender<recv::ScreenSignal> signals_;
};

// The review a sync waits for: the comparison, answered with answer_review.
struct SyncReviewState {
  std::shared_ptr<const std::vector<sync::SyncPlanEntry>> entries;  // null: none waiting
  std::shared_ptr<rt::OneshotSender<bool>> reply;
};

// A running folder sync.
class SyncActivity {
 public:
  std::string code;
  std::filesystem::path destination;
  transfer::ProgressHandle progress;  // reset at each connection
  Shared<SessionShared> session;
  Shared<SyncReviewState> review = make_shared_record<SyncReviewState>();
  Shared<std::optional<sync::SyncSuccess>> result = make_shared_record<std::optional<sync::SyncSuccess>>();
  // What the job reported, in order, for the Sync page to take.
  Shared<std::vector<SyncEvent>> events = make_shared_record<std::vector<SyncEvent>>();
  // The job (its sink and its old versions) once the run has made it.
  Shared<sync::SyncJobHandle> job = make_shared_record<sync::SyncJobHandle>();

  // Answers the waiting review (true: fetch the new and changed files); fails when none waits.
  Result<void> answer_review(bool apply) const;
};

class Runners {
 public:
  explicit Runners(RunnersDeps deps);
  ~Runners();
  Runners(const Runners&) = delete;
  Runners& operator=(const Runners&) = delete;

  // Each refuses while an activity of its kind runs and when the settings do not make a
  // connection (activity_settings). A send refuses a null or empty catalog and takes a fresh
  // code for a blank one; a receive and a sync refuse a blank code or destination, and make the
  // destination folder. With `lan_allowed` false (an @tag offer) the LAN route switch is not
  // followed. A send for one receiver calls `on_delivered` after each of its sessions that
  // ended with work done.
  Result<std::shared_ptr<const SendActivity>> start_send(std::string code, catalog::CatalogHandle catalog,
                                                         bool lan_allowed = true, std::function<void()> on_delivered = {});
  Result<std::shared_ptr<const ReceiveActivity>> start_receive(std::string code, std::filesystem::path destination,
                                                               bool lan_allowed = true);
  Result<std::shared_ptr<const SyncActivity>> start_sync(std::string code, std::filesystem::path destination,
                                                         bool quick = false);

  // Stops the activity: its task and every receiver session a send started (of any lobby) are
  // cancelled, and nothing they do afterwards reaches the session record. The record shows
  // "stopping…" (phase 1) until all of them have ended, then `end_phase` (0: idle; 3 says
  // "disconnected"). Nothing when none runs.
  void stop(ActivityKind kind, uint8_t end_phase = 0);
  bool active(ActivityKind kind) const;
  // A stopped activity's tasks have not all ended yet.
  bool stopping() const { return settling_->load() > 0; }

  // The activity of the kind last started (running or ended), null before the first.
  std::shared_ptr<const SendActivity> send() const { return send_; }
  std::shared_ptr<const ReceiveActivity> receive() const { return receive_; }
  std::shared_ptr<const SyncActivity> sync() const { return sync_; }

 private:
  struct Started {
    std::string code;
    session::SessionParams params;
    ActivitySettings settings;
    std::string identity_error;  // "identity: {error}" when no identity could be made
  };
  // The checks every start makes, then the settings and session parameters of the activity.
  Result<Started> prepare(ActivityKind kind, std::string code, uint8_t role, bool lan_allowed = true) const;
  settings::ProcessSettings& process_settings() const;
  session::EstablishEnv establish_env() const;
  Shared<SessionShared> record_of(ActivityKind kind) const;
  // A fresh flag for the kind's next activity; the record shows it connecting.
  std::shared_ptr<std::atomic<bool>> begin(ActivityKind kind);
  // The kind's task when its identity could not be made: it only shows the failure.
  void fail_identity(ActivityKind kind, const std::string& text, std::shared_ptr<const std::atomic<bool>> live);

  RunnersDeps deps_;
  std::array<std::optional<rt::JoinHandle<void>>, 3> tasks_;
  std::array<std::shared_ptr<std::atomic<bool>>, 3> live_;
  std::shared_ptr<const SendActivity> send_;
  std::shared_ptr<const ReceiveActivity> receive_;
  std::shared_ptr<const SyncActivity> sync_;
  std::shared_ptr<ReceiverTasks> send_receivers_;
  // Raised at every start, so that a stop settling late leaves a newer activity's record alone.
  std::shared_ptr<std::atomic<uint64_t>> generation_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<int>> settling_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vorna::app
