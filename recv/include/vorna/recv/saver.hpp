#pragma once
// Saving runs of small files: the road of one file from its received frame to a published file,
// the file saver that saves batches serially, on parallel "vorna-save" workers or pipelined
// with a "vorna-fill" writer, and the ordered control writer that answers the sender in file
// order (with LaneDone records for pipelined runs).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/recv/sink.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// An unbounded queue for threads; pop waits, close lets poppers drain and then end.
template <class T>
class BlockingQueue {
 public:
  bool push(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // As push, but an item the closed queue refuses stays with the caller.
  bool offer(T& v) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Pushes every item under one lock with one wake-up.
  bool push_all(std::vector<T>& items) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      for (auto& v : items) q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    return take(lk);
  }
  // nullopt when nothing is there; `closed` tells whether nothing will come any more.
  std::optional<T> try_pop(bool* closed = nullptr) {
    std::unique_lock lk(mu_);
    if (closed) *closed = q_.empty() && closed_;
    return take(lk);
  }
  enum class Wait { Item, Timeout, Closed };
  Wait pop_for(std::chrono::steady_clock::duration d, std::optional<T>& out) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; })) return Wait::Timeout;
    out = take(lk);
    return out ? Wait::Item : Wait::Closed;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// One chunk frame as a lane read it. compressed: 0 codec byte 0, 1 codec byte set, 2 no codec byte.
struct LaneFrame {
  int64_t index = 0;
  Hash32 hash{};
  std::vector<uint8_t> payload;
  uint8_t compressed = 2;
};

// One small file handed to the saver.
struct SaveRequest {
  core::FileManifest manifest;
  std::string display_name;
  Components components;
  uint64_t seq = 0;
  uint32_t catalog_index = 0;
  std::optional<LaneFrame> frame;  // none for a file without chunks
  uint8_t codec = 0;               // 1 zstd, 2 LZ4
  int64_t mtime_ms = 0;
  bool lane_done = false;  // answered inside a LaneDone record
  std::unique_ptr<PreparedFile> prepared;
  bool written = false;
  // Where the file is counted once it is saved (none: nowhere), that record's generation when
  // the lane read the file, and the file's timer, started as the lane began reading it.
  transfer::ProgressHandle progress;
  int64_t generation = 0;
  std::unique_ptr<transfer::LiveFileGuard> row;
};

struct SaveOutcome {
  bool saved = false;
  std::filesystem::path path;  // saved
  Hash32 root{};               // saved: the root read back
  std::string text;            // failed: for the local side
  std::string code;            // failed: the ProtoError code
  std::string peer_message;    // failed: empty when the failure stops the run
  uint64_t chunk_count = 0;
  uint64_t size = 0;
};

// Why a file after one that stopped the saver was not saved.
inline constexpr std::string_view kSaverStoppedText = "the transfer was stopped";

struct SettledFile {
  enum class Kind { Saved, Failed } kind = Kind::Saved;
  std::optional<std::string> text;  // saved: the path; failed: why; none: skipped, sender told
  uint32_t catalog_index = 0;
  uint64_t size = 0;
  std::string skip_reason;  // skipped: why, for the notice
};

// The answer for one file: a LaneDone entry or frames written as they are.
struct LaneReply {
  uint64_t seq = 0;
  std::optional<std::pair<uint32_t, Hash32>> root;
  std::optional<uint64_t> dw_bps;
  std::vector<std::vector<uint8_t>> frames;
};

struct ControlCommand {
  enum class Kind { Frame, Replies, Flush, SetPacked } kind = Kind::Frame;
  uint64_t seq = 0;
  std::vector<uint8_t> frame;
  std::vector<LaneReply> replies;
  std::function<void()> done;  // Flush
  bool packed = false;         // SetPacked
};

// An encoded control frame: type byte, 32-bit big-endian length, payload.
std::vector<uint8_t> encode_control(uint8_t type, std::string_view json);

// The control writer's ordering: nothing about file n is written before the answers of every
// earlier file; LaneDone entries gather until a frame must pass them or 4,096 are held.
class ControlWriterState {
 public:
  static constexpr size_t kMaxLaneDone = 4096;
  void handle(ControlCommand c);
  void write_lane_done();
  std::vector<uint8_t> take_output() { return std::exchange(out_, {}); }
  std::vector<std::function<void()>> take_waiters() { return std::exchange(waiters_, {}); }

 private:
  void append(const std::vector<uint8_t>& f) { out_.insert(out_.end(), f.begin(), f.end()); }
  uint64_t next_expected_ = 0;
  std::deque<ControlCommand> parked_;
  std::vector<uint32_t> pending_files_;
  std::vector<Hash32> pending_roots_;
  std::optional<uint64_t> pending_dwbps_;
  std::vector<uint8_t> out_;
  std::vector<std::function<void()>> waiters_;
  bool packed_ = false;
};

// Starts a thread of this name running fn; throws std::system_error when none can be made.
using ThreadStarter = std::function<std::thread(const char* name, std::function<void()> fn)>;
std::thread start_named_thread(const char* name, std::function<void()> fn);

struct SaverOptions {
  // When set, replaces the measured per-file cost, so a test can choose the mode.
  std::optional<uint64_t> fixed_cost_ns;
  // False: several files are never saved at once (as for a sink that cannot take it).
  bool parallel_allowed = true;
  // How long the saver waits for work before it lets go of the sink's open folders.
  std::chrono::milliseconds idle_release{250};
  // When set, replaces the choice the measured flush times make: whether a batch's files are
  // flushed together (VORNA_FSYNC still decides whether they are flushed at all).
  std::optional<bool> batch_flush;
  // How the saver's threads are started; empty: start_named_thread.
  ThreadStarter start_thread;
};

// The file saver of one run. Requests come in on requests(); answers go to the control
// writer's queue and one SettledFile per answered request to outcomes().
class FileSaver {
 public:
  // Above this moving average of one file's saving time, batches are saved on several threads.
  // Saving a small file is mostly the kernel's work on its folder, which several threads do
  // side by side, so a cost far below a millisecond already pays for the hand-offs: with 0.4 ms
  // here bench_recv saves 4 KiB files at 0.36 times the rate on a disk and 0.89 on tmpfs.
  static constexpr uint64_t kParallelCostNs = 10'000;
  static constexpr size_t kMaxThreads = 8;
  // A batch takes this many files, or for parallel saving half of what waits, at least this
  // many and at most kMaxParallelBatch, taken from a backlog of at most kMaxBacklog (as many as
  // a lane keeps in flight). Half these sizes cost bench_recv a quarter of its rate on a disk.
  static constexpr size_t kMinBatch = 32;
  static constexpr size_t kMaxParallelBatch = 512;
  static constexpr size_t kMaxBacklog = 1024;
  // Above this moving average of one file's flush, the files of a batch are written, flushed
  // with one call for the whole file system, and only then published: a disk's flush costs
  // about as much for many files as for one.
  static constexpr uint64_t kBatchFlushCostNs = 50'000;
  // How long the saver polls for a next request before it sleeps: it catches the next file of
  // a fast run without a blocking wait.
  static constexpr std::chrono::microseconds kIdlePoll{150};

  FileSaver(std::shared_ptr<FolderSink> sink, std::function<void(ControlCommand)> control,
            std::shared_ptr<std::atomic<bool>> cancel, SaverOptions options = {});
  ~FileSaver();
  FileSaver(const FileSaver&) = delete;
  FileSaver& operator=(const FileSaver&) = delete;

  // Where the settled files go instead of outcomes(): called on the saver's thread with each
  // group in order, and once with none when the saver ends. Set before start().
  using OutcomeSink = std::function<void(std::vector<SettledFile>*)>;
  void set_outcome_sink(OutcomeSink sink) { outcome_sink_ = std::move(sink); }

  // Starts the saver's thread; requests pushed before wait for it. When no thread can be made
  // the saver ends at once: requests are refused and outcomes() closes.
  void start();
  BlockingQueue<SaveRequest>& requests() { return requests_; }
  BlockingQueue<SettledFile>& outcomes() { return outcomes_; }
  // Sends c to the control writer behind the answers of every file whose outcome has been
  // handed out: a command sent on seeing an outcome never passes that file's answer.
  void send_control(ControlCommand c);
  // Waits for the saver to end (after requests() was closed and drained).
  void join();

  // Batches saved in each mode so far.
  struct Counts {
    std::atomic<uint64_t> serial{0}, parallel{0}, pipelined{0};
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  BlockingQueue<SaveRequest> requests_;
  BlockingQueue<SettledFile> outcomes_;
  OutcomeSink outcome_sink_;
  Counts counts_;
  std::thread thread_;
};

// The 64-bit key under which two relative paths may reach the same file on a file system that
// folds case, normalises and trims trailing dots and spaces.
uint64_t clash_key(std::span<const std::string> components);
// A component holding "~" and a digit: a short-name alias may stand for another name.
bool has_short_alias_pattern(std::span<const std::string> components);

// The parallel work list: ranges [begin, end) of batch positions, grouped by parent folder,
// cut into pieces of ceil(n / workers), listed round-robin over the groups.
std::vector<std::pair<size_t, size_t>> parallel_ranges(std::span<const Components> paths, size_t workers);

}  // namespace vorna::recv
