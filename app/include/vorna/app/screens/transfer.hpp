#pragma once
// What the transfer pages show of the running transfer, worked out once per frame from the
// records its tasks write: the live rate, the finished-file statistics, the lines of the
// progress panel and the receive page's file rows with their asks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorna/app/records.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/transfer/estimate.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::app {

class AppState;
class ReceiveActivity;

// Minutes and two-digit seconds below an hour ("4:05"), else "1:02:05"; negative as 0.
std::string elapsed_clock(double seconds);

// ---------------------------------------------------------------- finished files

struct FileStat {
  std::string key;  // relative path inside the transfer, else the name
  std::string kx;   // key-exchange group's name; empty when unknown
  int64_t size = 0, moved = 0, resumed = 0, time_ms = 0, end_ms = 0;
  double average = 0, peak = 0;
  uint32_t attempts = 0;
  bool verified_by_peer = false, post_quantum = false;
};

inline constexpr size_t kStatsRows = 200;
inline constexpr size_t kStatsKeys = 50'000;

// The finished files of the current transfer.
struct TransferStats {
  uint64_t files = 0;
  int64_t bytes = 0, moved = 0;
  int64_t busy_ms = 0;  // time at least one file was moving
  int64_t latest_end = 0;
  std::deque<FileStat> rows;  // newest last, at most kStatsRows
  std::unordered_map<std::string, FileStat> delivered, received;  // by key; each at most kStatsKeys
  uint64_t seen = 0;  // completion-log records ever appended at the last merge

  // Average over the busy time; 0 when there was none.
  double average() const;
};

// Takes in what the completion log got since the last merge.
void merge_finished(TransferStats& st, const transfer::TransferProgress& progress);
void merge_records(TransferStats& st, const std::vector<transfer::FinishedFile>& records, uint64_t total);

// ---------------------------------------------------------------- live rate

struct LiveRate {
  transfer::RateEstimator estimator;
  bool active = false;
  transfer::RateEstimate latest;
  double rate = 0;  // what the status bar shows
};

// One frame's sample by the session's phase: connected with bytes to move advances the
// estimator; connecting asks it to start its window again; anything else stops it.
void sample_live_rate(LiveRate& lr, uint8_t phase, const transfer::ProgressHandle& progress,
                      std::chrono::steady_clock::time_point now);

// ---------------------------------------------------------------- progress panel

enum class RateLine : uint8_t { None, Verifying, Stalled, Rate };

// One receiver of a one-to-many send in the progress panel.
struct ReceiverLineView {
  std::string label;  // "#3"
  std::string sas;
  bool relayed = false, post_quantum = false;
  std::string pq_tip;
  std::optional<float> fraction;  // none: idle (nothing to move yet)
  std::string rate;
};

// "#" and what follows the sub-room name's last "#"; the whole name when it has none.
std::string receiver_label(const std::string& sub_room);

struct ProgressPanelView {
  bool relay_limited = false;             // the relay throttles this transfer to its byte cap
  std::optional<std::string> pq_warning;  // its hover text, when the warning shows
  std::optional<float> fraction;          // the bar; none: no bar and no lines under it
  std::string bar_text, bytes_line;
  RateLine rate_kind = RateLine::None;
  std::string rate_line;
  std::string reconnects_line, bottleneck_line;
  std::vector<std::pair<std::string, std::string>> links;  // name, rate; links at 1 B/s or more
  bool any_link = false;  // the send has links, shown or not
  std::string failure, failure_tip;
  // A one-to-many send: "Receivers (n)", the waiting line while there are none, and the rows.
  std::optional<std::string> receivers_heading;
  std::string receivers_waiting;
  std::vector<ReceiverLineView> receivers;
};

struct ReceiverFigures {
  int64_t total = 0, done = 0;
};

struct ProgressPanelInputs {
  SessionShared session;
  bool sending = false, fanout = false;
  transfer::ProgressSnapshot snap;
  uint64_t reconnects = 0;
  int64_t bytes_done = 0, bytes_resumed = 0, files_finished = 0;
  transfer::StageValues stages;
  uint64_t peer_write_rate = 0;
  transfer::RateEstimate rate;
  bool pq_required_here = false;
  std::vector<ReceiverFigures> receiver_figures;  // one per row of session.receivers
};
ProgressPanelInputs progress_panel_inputs(const AppState& app);
ProgressPanelView progress_panel_view(const ProgressPanelInputs& in);
// The line while a file's checksum is verified: its percentage once the size to check is known,
// before that the words of the side that shows it.
std::string verifying_text(const transfer::ProgressSnapshot& snap, bool sending);
// The share of the current file done, truncated, 0..100, and "%"; 0 while its size is below 1.
std::string current_file_percent(const transfer::ProgressSnapshot& snap);
// The receiving side's file in flight, whole percent 0..100: the current transfer's figures when
// they cover that file alone; 0 while they span several files (each counts once it is saved).
int received_file_percent(const transfer::ProgressSnapshot& snap, uint64_t file_size);
// A finished file as the statistics lines read it.
FinishedFileRecord stats_record(const FileStat& f, bool sent);

enum class Page : uint8_t;
// A transfer started on the page: its progress record, and a fresh rate and statistics.
void begin_transfer(AppState& app, Page page, transfer::ProgressHandle progress);
// Once per frame: the live rate sampled and a stop's "disconnected" said once its sessions
// have ended.
void transfer_bookkeeping(AppState& app);
// The stop's "disconnected" notice, once no stopped session runs any more.
void say_stop_when_settled(AppState& app);

// The Send page's note on a receiver refused for a post-quantum mismatch: the text for this
// side's policy, with the raw reason as its hover text; none for any other reason.
struct RefusedNote {
  std::string body, reason;
};
std::optional<RefusedNote> refused_receiver_note(const std::string& refused_reason, bool pq_required_here);
// This side's effective post-quantum policy is require.
bool pq_required_here();

// ---------------------------------------------------------------- receive rows

// The receive page's mark of a row.
enum class RowState : uint8_t { None = 0, Queued = 1, Paused = 2 };
// Whether a file of the running receive is asked for: marked so here, or in the session's queue.
bool a_file_marked_requested(const AppState& app);

enum class RowAction : uint8_t { None, Download, Pause, Resume };
struct ReceiveRowView {
  size_t index = 0;
  std::string name, rel_path;
  uint64_t size = 0;
  bool pending = false, saved = false, current = false, queued = false, paused = false;
  int percent = -1;  // the file being received
  RowAction action = RowAction::None;
  // What the status cell says: "hashing…" with the estimate, "✓ saved · …" (green, the full
  // statistics as the tooltip), the file in flight's share or "verifying…", "queued" or, off
  // the connection, "waiting for the connection…", "paused"; a spinner beside the first and
  // the moving ones.
  std::string status, tooltip;
  bool spinner = false, green = false;
};
struct ReceiveListView {
  std::vector<ReceiveRowView> rows;  // the rows of the range asked for
  size_t first = 0;                  // index of rows[0]
  size_t total = 0;                  // rows of the catalog shown so far
  bool can_request = false;  // Download all has something to ask for
  bool oneshot = false;
};

// Which rows of the list to copy out.
struct RowRange {
  size_t first = 0;
  size_t count = SIZE_MAX;
};
// The rows of the catalog shown so far, those of `range` copied (the list is locked only for
// that copy). A queued mark the session no longer holds is cleared unless a request went out in
// the last 3 s.
ReceiveListView receive_list_view(AppState& app, RowRange range = {});
// Asks for row i (Download or Resume); the row shows queued until the session takes it.
bool request_row(AppState& app, size_t i);
// Pauses row i when it is the file being received and the pause reached the session; only
// then is it shown paused.
bool pause_row(AppState& app, size_t i);
// Asks for every row that is not hashing, saved or queued, in catalog order.
bool download_all(AppState& app);

}  // namespace vorna::app
