#pragma once
// The one shared progress record of a running transfer. Every section sits behind its own
// short-held mutex; the per-chunk counters are lock-free atomics. The only nested locking is
// batch, then current file. The screens read it through snapshot() and copying accessors.
// Every operation on a section is noexcept: one that fails while it holds a section's lock ends
// the process instead of leaving the section half changed for the next holder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/transfer/ratelimit.hpp"

namespace vorna::transfer {

// Whole milliseconds of a monotonic clock whose zero is fixed at its first use in the
// process, at least 1 (0 stands for never).
uint64_t process_now_ms();

// Busy time (ns) and volume (bytes) per pipeline stage; 0..7 are the sender's, 8..10 the
// receiver's.
struct StageCounters {
  std::atomic<uint64_t> read_ns{0}, read_bytes{0}, cpu_ns{0}, hash_ns{0}, compress_ns{0}, cpu_bytes{0}, net_ns{0},
      net_bytes{0}, verify_ns{0}, write_ns{0}, write_bytes{0};
};
// A plain copy of the stage counters, in the same order.
struct StageValues {
  uint64_t read_ns = 0, read_bytes = 0, cpu_ns = 0, hash_ns = 0, compress_ns = 0, cpu_bytes = 0, net_ns = 0,
           net_bytes = 0, verify_ns = 0, write_ns = 0, write_bytes = 0;
  bool operator==(const StageValues&) const = default;
};

struct BatchFigures {
  int64_t files = 0, bytes = 0, done_files = 0, done_bytes = 0;
  bool active = false;
  bool operator==(const BatchFigures&) const = default;
};

struct Notice {
  std::string name, text;
  uint8_t severe = 0;
  bool operator==(const Notice&) const = default;
};

struct PartialFileRow {
  std::string name, detail, key;
  uint64_t size = 0, present = 0;
};

struct LiveFile {
  uint64_t start_bytes = 0;
  int64_t elapsed_ms = 0;
  double peak_rate = 0;
  uint32_t holders = 0;
  std::optional<uint16_t> kex_group;
};

struct FinishedFile {
  std::string name, note, kex_name;
  uint64_t size = 0, transferred = 0, resumed = 0, elapsed_ms = 0;
  double rate = 0, peak = 0;
  uint64_t note_value = 0;
  int64_t finished_at = 0;  // Unix ms
  uint32_t holders = 0;
  uint8_t sent = 0;
  bool post_quantum = false;
};

struct ProgressSnapshot {
  bool idle_known = false;
  uint64_t idle_ms = 0;
  int64_t total_bytes = 0, done_bytes = 0;
  int64_t batch_files = 0, batch_done_files = 0;
  int64_t sel_bytes_total = 0, sel_bytes_done = 0;
  int64_t bytes_sent = 0;
  int64_t aux_done = 0, aux_total = 0;
  bool has_total = false, batch_active = false, waiting = false;
};

inline constexpr size_t kMaxNotices = 10'000;
inline constexpr size_t kMaxFinishedFiles = 20'000;

// The hasher of the live-file map: SipHash-1-3 under a key drawn for each record, so that
// names a peer chooses cannot be made to collide.
struct LiveFileHash {
  uint64_t k0 = 0, k1 = 0;
  size_t operator()(const std::string& name) const;
  static LiveFileHash random();
};

class TransferProgress;
using ProgressHandle = std::shared_ptr<TransferProgress>;

// The receive session's files requested and not yet settled, as the progress record reads them:
// in request order, each file's relative path, or its name when that is empty. Thread-safe.
class PendingNames {
 public:
  virtual ~PendingNames() = default;
  virtual std::vector<std::string> names() const = 0;
};

// One timer of a file in flight; finishes once, through TransferProgress::file_update or when
// it is dropped.
class LiveFileGuard {
 public:
  LiveFileGuard(LiveFileGuard&& o) noexcept;
  LiveFileGuard& operator=(LiveFileGuard&&) = delete;
  ~LiveFileGuard();
  const std::string& name() const { return name_; }

 private:
  friend class TransferProgress;
  LiveFileGuard(std::string name, std::chrono::steady_clock::time_point start, ProgressHandle p)
      : name_(std::move(name)), start_(start), progress_(std::move(p)) {}
  std::optional<LiveFile> finish() noexcept;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
  ProgressHandle progress_;
  bool finished_ = false;
};

class TransferProgress : public std::enable_shared_from_this<TransferProgress> {
 public:
  static ProgressHandle create();

  // --- counters (lock-free) ---
  std::atomic<int64_t> chunks_total{0}, chunks_done{0}, bytes_total{0}, bytes_done{0};
  StageCounters stage;
  StageCounters stage_folded;  // what the resets of the file figures took out of `stage`
  std::atomic<uint64_t> peer_write_rate{0};
  std::atomic<uint64_t> receive_mark_ms{0};
  std::atomic<int64_t> bytes_resumed{0};
  std::atomic<int64_t> bytes_moved{0};
  std::atomic<int64_t> setup_ns{0};
  std::atomic<int64_t> files_finished{0};
  std::atomic<int64_t> file_bytes{0};
  std::atomic<int64_t> bytes_sent{0};
  std::atomic<int64_t> reset_count{0};
  std::atomic<uint64_t> last_progress_ms{0};
  std::atomic<int64_t> aux_done{0}, aux_total{0};
  std::atomic<int64_t> live_rate{0};
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> receive_activity_ms{0};
  std::atomic<uint64_t> send_window{0};
  std::atomic<uint64_t> window_halved_ms{0};
  std::atomic<uint64_t> finished_trimmed{0};
  std::atomic<uint64_t> notices_dropped{0};
  std::atomic<uint64_t> compare_done{0}, compare_total{0};
  std::atomic<int64_t> speedtest_rate{0};
  // In-session speed tests: the number of the last one started on this side, and the number of
  // the last one that left its rate in speedtest_rate (so that a watcher tells a new result
  // from an earlier test's, even when both rates are equal).
  std::atomic<uint64_t> speedtest_started{0}, speedtest_finished{0};
  std::atomic<uint64_t> all_delivered{0};
  std::atomic<int64_t> run_files_announced{0};  // files announced in pipelined runs
  std::atomic<uint64_t> run_resends{0};         // rewrites of a run's data asked for by the receiver's silence
  std::atomic<uint8_t> batch_hidden{0}, speedtest_request{0}, speedtest_stop{0}, invite_accepted{0}, comparing{0},
      waiting{0};

  // --- whole record ---
  ProgressSnapshot snapshot() const noexcept;
  void reset_file_stats() noexcept;
  void reset() noexcept;
  void uncount(int64_t chunks, int64_t bytes) noexcept;
  void note_bytes_sent(int64_t n);
  // Adds n (at least 0) to the session's moved bytes.
  void note_bytes_moved(int64_t n);
  void touch_receive_activity();
  uint64_t halve_send_window(uint64_t window);
  // Raises live_rate to at least rate (a compare-and-swap maximum).
  void raise_live_rate(int64_t rate);
  // The destination's write rate (bytes per second) for a report: only once the receiver has
  // written more than 8 MiB in more than 50 ms, at most every 300 ms, and to one caller of
  // several at once.
  std::optional<int64_t> due_write_rate();
  StageValues stage_values() const;
  // stage_values() plus what every reset of the file figures folded away: the record's totals.
  StageValues stage_totals() const;

  // --- texts and notices ---
  void add_names(const std::vector<std::string>& texts) noexcept;
  std::vector<std::string> take_events() noexcept;
  void add_notices(const std::vector<Notice>& notices) noexcept;
  void remove_notice(const std::string& name) noexcept;
  std::pair<std::vector<Notice>, uint64_t> notices() const noexcept;
  void log_line(const std::string& name, const std::string& reason, int64_t chunks, int64_t bytes) noexcept;
  void set_public_ip(std::optional<std::string> ip) noexcept;
  std::optional<std::string> public_ip() const noexcept;
  void set_peer_ip(std::optional<std::string> ip) noexcept;
  std::optional<std::string> peer_ip() const noexcept;
  void set_current_file(std::string name) noexcept;
  std::string current_file() const noexcept;
  // The receive session's pending requests; pending_names() reads them (empty while none is
  // attached).
  void attach_pending_requests(std::shared_ptr<const PendingNames> pending) noexcept;
  std::vector<std::string> pending_names() const noexcept;

  // --- partial files ---
  std::vector<PartialFileRow> file_rows() const noexcept;
  void clear_file_rows() noexcept;
  // Replaces every row with the row's key by row.
  void book_file_row(PartialFileRow row) noexcept;
  void forget_file(const std::string& key) noexcept;

  // --- batch ---
  void batch_start(const std::optional<core::BatchInfo>& info, int64_t files, int64_t bytes) noexcept;
  void batch_extend(int64_t files, int64_t bytes) noexcept;
  void batch_remove_file(int64_t bytes) noexcept;
  void batch_file_done() noexcept;
  void batch_add_bytes(int64_t n) noexcept;
  void batch_settle(int64_t n) noexcept;
  void batch_end() noexcept;
  // Clears the file figures and, when the batch is active, marks all of it done and ends it.
  void batch_complete() noexcept;
  std::optional<core::BatchInfo> batch_info() const noexcept;
  BatchFigures batch_figures() const noexcept;

  // --- selection ---
  void set_selection(std::optional<uint64_t> awaited, const std::vector<uint64_t>& indices) noexcept;
  std::optional<uint64_t> awaited_index() const noexcept;
  std::vector<uint64_t> selection_indices() const noexcept;
  // The front of the queue becomes the awaited file (none when the queue is empty).
  void selection_advance() noexcept;
  // Drops `index` from the queue; false when it was not queued.
  bool selection_remove(uint64_t index) noexcept;
  void mark_selected(std::vector<uint8_t>& flags) const noexcept;

  // --- file timers ---
  LiveFileGuard file_entry(const std::string& name, uint64_t start_bytes, std::optional<uint16_t> kex_group) noexcept;
  void file_update(LiveFileGuard guard, const std::string& name, uint64_t size, bool sent, std::string note,
                   int64_t note_value) noexcept;
  uint64_t finished_count() const noexcept;
  // True once at least one file was delivered (counted finished or given a finished record).
  bool delivered_any() const { return files_finished.load() != 0 || finished_count() != 0; }
  std::vector<FinishedFile> finished_files() const noexcept;
  // The records appended after the first `seen` ever appended (those already trimmed off are
  // skipped), and how many were ever appended.
  std::pair<std::vector<FinishedFile>, uint64_t> finished_since(uint64_t seen) const noexcept;
  // The newest record of a received file saved at `from` shows `to` instead; false when none
  // does.
  bool repoint_received(const std::string& from, const std::string& to) noexcept;

  // --- old versions kept by the destination ---
  void note_old_version(const std::string& path) noexcept;
  std::pair<uint64_t, std::optional<std::string>> old_versions() const noexcept;

  // --- rate limit ---
  void set_rate_limit(uint64_t bytes_per_second) { rate_limit_.set_rate(bytes_per_second); }
  bool rate_limit_active() const { return rate_limit_.active(); }
  rt::Task<void> rate_limit_acquire(uint64_t n) { return rate_limit_.acquire(n); }
  rt::Task<void> rate_limit_take(uint64_t n) { return rate_limit_.acquire(n); }
  RateLimiter& rate_limiter() { return rate_limit_; }

 private:
  TransferProgress() = default;
  friend class LiveFileGuard;
  void reset_file_stats_locked_batch() noexcept;

  mutable std::mutex lines_mu_;
  std::vector<std::string> lines_;
  mutable std::mutex public_ip_mu_;
  std::optional<std::string> public_ip_;
  mutable std::mutex peer_ip_mu_;
  std::optional<std::string> peer_ip_;
  mutable std::mutex current_file_mu_;
  std::string current_file_;
  mutable std::mutex partial_mu_;
  std::vector<PartialFileRow> partial_files_;
  mutable std::mutex notices_mu_;
  std::vector<Notice> notices_;
  mutable std::mutex pending_mu_;
  std::shared_ptr<const PendingNames> pending_;
  mutable std::mutex batch_mu_;
  BatchFigures batch_;
  mutable std::mutex finished_mu_;
  std::deque<FinishedFile> finished_;
  mutable std::mutex live_mu_;
  std::unordered_map<std::string, LiveFile, LiveFileHash> live_{0, LiveFileHash::random()};
  mutable std::mutex selection_mu_;
  std::optional<uint64_t> awaited_;
  std::deque<uint64_t> queued_;
  mutable std::mutex old_mu_;
  uint64_t old_count_ = 0;
  std::optional<std::string> old_first_;
  RateLimiter rate_limit_;
};

}  // namespace vorna::transfer
