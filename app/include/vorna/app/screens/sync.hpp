#pragma once
// The Sync page: the setup form, a running folder sync followed through its phases (connecting,
// comparing, review, transferring), the result screens, and the ".vorna-old" folder of previous
// versions measured and deleted on threads of their own. The page reads what the sync job
// reports (its events, its progress record) and answers the job's review.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/sync/compare.hpp"
#include "vorna/transfer/estimate.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::app {

class AppState;
class SyncActivity;
struct SyncActivityEvent;

inline constexpr size_t kSyncMinCodeBytes = 26;
inline constexpr size_t kLeftOutRows = 200;

using SyncPlanEntries = std::vector<sync::SyncPlanEntry>;
using SharedPlan = std::shared_ptr<const SyncPlanEntries>;

// ---------------------------------------------------------------- old versions

struct OldVersionsState {
  enum class Kind : uint8_t { None, Measured, Kept, Deleting, Deleted, Failed };
  Kind kind = Kind::None;
  uint64_t files = 0, bytes = 0;  // Measured and Deleted
  std::string error;              // Failed
  bool operator==(const OldVersionsState&) const = default;
};
using OldVersionsSlot = Shared<OldVersionsState>;

// The measuring thread's body: the slot becomes Measured when ".vorna-old" holds files.
void measure_sync_old_folder(const std::filesystem::path& destination, const OldVersionsSlot& slot,
                             const RepaintHandle& repaint);
// The deleting thread's body: ".vorna-old" removed without following any link at any level;
// the slot becomes Deleted (count and size measured first) or Failed. `before_open` is handed
// to the removal (a test's window into its walk).
void delete_sync_old_folder(const std::filesystem::path& destination, const OldVersionsSlot& slot,
                            const RepaintHandle& repaint, const platform::BeforeFolderOpen& before_open = {});
// "{dir} in {destination} is not a plain folder — not deleted".
std::string not_plain_folder_text(const std::filesystem::path& destination);

// ---------------------------------------------------------------- records

enum class SyncPhase : uint8_t { Connecting = 0, Comparing = 1, Review = 2, Transferring = 3 };

struct LeftOutNotice {
  std::string name, reason;
  bool by_receiver = false;
  bool operator==(const LeftOutNotice&) const = default;
};

struct SyncSummary {
  std::string folder;
  std::vector<LeftOutNotice> left_out;
  std::optional<std::string> old_versions_dir;
  uint64_t new_files = 0, changed_files = 0, unchanged_files = 0, updated_files = 0;
  uint64_t transferred_bytes = 0, kept_bytes = 0;
  double average_rate = 0;
  uint64_t replaced_files = 0, left_out_more = 0;
  bool applied = false, stopped = false;
};

// How a job ended, as the page's messages carry it.
struct SyncFinish {
  bool applied = false;
  uint64_t updated_files = 0, replaced_files = 0;
  std::optional<std::string> old_versions_dir;
  SharedPlan plan;
};

// What a job reports to the page.
struct SyncConnectingEvent {
  uint32_t attempt = 1;
};
struct SyncConnectedEvent {
  std::string sas;
  bool relayed = false, ipv6 = false;
  uint8_t transport = 0;
  std::optional<uint16_t> key_exchange;
  bool reconnected = false;  // an earlier connection of this run succeeded
};
struct SyncReconnectingEvent {
  std::string reason;
  std::chrono::milliseconds delay{0};  // before the next attempt
  uint32_t attempt = 0;                // the attempt that failed
};
struct SyncReviewEvent {
  SharedPlan plan;
};
struct SyncFinishedEvent {
  std::variant<SyncFinish, std::string> result;  // the end, or the error text
};
using SyncEvent =
    std::variant<SyncConnectingEvent, SyncConnectedEvent, SyncReconnectingEvent, SyncReviewEvent, SyncFinishedEvent>;
struct SyncMessage {
  uint64_t job_id = 0;
  SyncEvent event;
};

// The page's view of the running job.
struct SyncRun {
  uint64_t job_id = 0;
  SyncPhase phase = SyncPhase::Connecting;
  std::filesystem::path destination;
  std::optional<SyncConnectedEvent> route;
  std::optional<std::string> reconnect_reason;
  SharedPlan plan;
  bool decision_pending = false;  // the review waits for Apply or Cancel
  transfer::ProgressHandle progress;
  transfer::RateEstimator rate_state;
  transfer::RateEstimate rate;
  std::shared_ptr<const SyncActivity> activity;  // null in tests without a job
};

struct SyncOutcomeSetup {};
struct SyncOutcomeDone {
  SyncSummary summary;
};
struct SyncOutcomeFailed {
  std::string error;
};
using SyncOutcomeView = std::variant<SyncOutcomeSetup, SyncOutcomeDone, SyncOutcomeFailed>;

// The page's state; the window thread's alone.
struct SyncTab {
  std::optional<SyncRun> run;
  std::string code, folder;
  SyncOutcomeView outcome = SyncOutcomeSetup{};
  OldVersionsSlot old_versions = make_shared_record<OldVersionsState>();
  uint64_t next_job_id = 1;
  bool quick = false, consent = false, show_unchanged = false;
  std::optional<std::string> start_error;  // a start the runners refused
  bool shows_run = false;                  // the rail and status bar show this page's job
  // Where the measuring and deleting bodies run; empty: a detached thread of their own.
  std::function<bool(std::function<void()>)> spawn;
};

// ---------------------------------------------------------------- form

// After an edit of the code field: every white-space character removed.
void typed_sync_code(SyncTab& tab);
// The clipboard's text, trimmed, as the code.
void paste_sync_code(SyncTab& tab, std::string_view clipboard);
// The first failing rule's message, none when Compare may be pressed.
std::optional<std::string> sync_form_message(const SyncTab& tab);
// With no run and an empty folder field, the Receive page's folder.
void default_sync_folder(SyncTab& tab, const std::string& receive_folder);

// Starts the job through the window's runners; a refusal is kept as start_error.
void start_folder_sync(AppState& app);

// ---------------------------------------------------------------- events

// Applies one message of the running job (others are dropped).
void apply_sync_message(SyncTab& tab, SyncMessage msg, const RepaintHandle& repaint);
// The summary of a job that ended, from its end, the run and its progress.
SyncSummary finished_summary(const SyncRun& run, const SyncFinish& finish);
// The page's message of one job event.
SyncMessage sync_message_of(uint64_t job_id, const SyncActivityEvent& e);

// Every frame: the job's events applied, the rate sampled while transferring, the rail's view,
// a repaint in 150 ms while a job runs.
void poll_sync_run(AppState& app);

// ---------------------------------------------------------------- review

struct PlanCounts {
  uint64_t new_files = 0, changed = 0, unchanged = 0, blocked = 0;
  uint64_t new_bytes = 0, changed_bytes = 0;
  bool operator==(const PlanCounts&) const = default;
};
PlanCounts plan_counts(const SyncPlanEntries& plan);

enum class ReviewTitle : uint8_t { Nothing, Ready, Blocked };
ReviewTitle review_title(const PlanCounts& c);
// The sender's top folder T when every entry is new and inside T and the destination's last
// component is T (ASCII case aside): the user likely chose the folder itself.
std::optional<std::string> wrong_folder_hint(const SyncPlanEntries& plan, std::string_view destination);
// The list rows: all entries, or those that are not unchanged.
std::vector<size_t> review_rows(const SyncPlanEntries& plan, bool show_unchanged);

// Apply (true) or Cancel (false) of the review; nothing without a pending decision.
void decide_sync_review(SyncTab& tab, bool apply);
// Cancel before the review and Stop during the transfer: the job is stopped at once.
void stop_folder_sync(AppState& app);
// The stopped summary of a run in its transfer.
SyncSummary stopped_summary(const SyncRun& run);

// ---------------------------------------------------------------- transfer and result

struct SyncTransferView {
  int64_t done = 0, total = 0;
  uint64_t files = 0, files_done = 0;
  float fraction = 0;
  std::string current_file;
  int64_t kept = 0;
};
SyncTransferView sync_transfer_view(const SyncRun& run);

enum class ResultTitle : uint8_t { Stopped, Partial, Done, Nothing };
ResultTitle result_title(const SyncSummary& s);
bool has_left_out(const SyncSummary& s);

// Old-versions buttons and panel.
void keep_old_versions(SyncTab& tab);
void delete_old_versions(SyncTab& tab, const RepaintHandle& repaint);
// The panel shows for an applied, unstopped run whose slot is not None.
bool old_versions_panel_shows(const SyncSummary& s, const OldVersionsState& st);
// The "Previous versions" button: a folder given and the slot neither Deleting nor Deleted.
bool open_old_shows(const SyncSummary& s, const OldVersionsState& st);

// Back, New sync: the form again with the code, folder and quick setting kept.
void back_to_sync_setup(SyncTab& tab);
// Opens a folder in the desktop's file manager; a failure changes nothing.
void open_sync_folder(AppState& app, const std::string& folder);

}  // namespace vorna::app
