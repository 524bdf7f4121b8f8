#pragma once
// Pipelined runs of small files: the stretch is cut into runs, each run prepared one ahead,
// admitted into a window of unconfirmed files, announced in a LaneFiles frame and written on
// one tagged data stream, while an answer reader takes the receiver's LaneDone, Skip and Ack
// frames off the control stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/core/control.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/encode.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

// The bounds of a pipelined send; the defaults are the protocol's, tests shorten them.
struct RunLimits {
  size_t run_files = 64;
  uint64_t run_bytes = 2u * 1024 * 1024;
  size_t window_files = 1024;  // announced-or-batched and unconfirmed
  uint64_t window_bytes = 8u * 1024 * 1024;
  int reopens = 2;  // data-stream reopenings per call
  std::chrono::milliseconds stop_grace{15'000};
};

// Files a run may hold: hashed, at most one chunk, at most 1 MiB.
inline constexpr uint64_t kRunFileMax = 1'048'576;

// Runs as [start, end) ranges over the sizes, in order.
std::vector<std::pair<size_t, size_t>> group_runs(const std::vector<uint64_t>& sizes, const RunLimits& limits = {});
// Whether a file of `size` may join n outstanding files of b bytes.
bool run_admits(size_t n, uint64_t b, uint64_t size, const RunLimits& limits = {});
// VORNA_STALL_TIMEOUT_SECS: 60 s by default, nothing when "0".
std::optional<std::chrono::seconds> stall_timeout_from_env();
// "connection lost: the receiver has been silent for {whole seconds}s".
std::string receiver_silent_text(std::chrono::milliseconds stall);
// VORNA_PACKED (unless the server disabled "zctl"): only exactly "0" once trimmed turns it off.
bool packed_mode_from_env();

struct InFlightFile {
  std::string name;
  uint32_t index = 0;
  uint64_t size = 0;
  uint64_t chunk_count = 0;
  core::Hash32 root{};
  std::optional<transfer::DataFrame> data;
  // The file's timer, from its announcement to the receiver's answer.
  std::shared_ptr<transfer::LiveFileGuard> row;
};

// A prepared file of a run, or why it could not be prepared.
struct PreparedRunFile {
  std::optional<InFlightFile> file;
  transfer::FileError error;
};

class RunWindow {
 public:
  void append_batch(std::vector<InFlightFile>& batch, uint64_t bytes);
  std::optional<InFlightFile> pop_in_flight();
  struct Front {
    bool empty = true;
    uint32_t index = 0;
    bool has_data = false;
  };
  Front peek_front() const;
  struct PlannerView {
    bool stop = false, resend = false;
    size_t files = 0;
    uint64_t bytes = 0;
  };
  // stop, the taken resend request and the outstanding figures, in one locked step.
  PlannerView planner_view();
  void request_resend();
  void mark_sending_finished();
  void request_stop();
  bool sending_finished() const;
  std::vector<transfer::DataFrame> collect_data() const;
  size_t size() const;
  uint64_t bytes() const;

  rt::Notify planner_signal, reader_signal;

 private:
  mutable std::mutex mu_;
  std::deque<InFlightFile> in_flight_;
  uint64_t in_flight_bytes_ = 0;
  bool resend_ = false, finished_ = false, stop_ = false;
};

// The one data stream of a call: opened lazily with the tag first, marked failed on an error.
class RunStream {
 public:
  RunStream(transport::SharedPeerConn peer, transfer::ProgressHandle progress, std::array<uint8_t, 16> tag)
      : peer_(std::move(peer)), progress_(std::move(progress)), tag_(tag) {}
  rt::Task<void> write_frames(const std::vector<transfer::DataFrame>& frames);
  // Drops the stream, opens a fresh one and writes every frame again.
  rt::Task<void> resend(const std::vector<transfer::DataFrame>& frames);
  rt::Task<void> finish();
  bool failed() const { return failed_; }
  bool open() const { return static_cast<bool>(stream_.send); }
  const std::array<uint8_t, 16>& tag() const { return tag_; }
  // Writes made on data streams so far (a gathered group counts once).
  size_t writes() const { return writes_; }

 private:
  rt::Task<bool> open_stream();
  rt::Task<void> write_one(std::span<const uint8_t> bytes, uint64_t payload);
  void finish_write(uint64_t ns, uint64_t payload, bool ok);
  transport::SharedPeerConn peer_;
  transfer::ProgressHandle progress_;
  std::array<uint8_t, 16> tag_;
  transport::BiStream stream_;
  bool failed_ = false;
  size_t writes_ = 0;
  std::vector<uint8_t> gather_;
};

// The frames of small files announced one by one with a lane Hello within one selection go,
// under their catalog indices, on one data stream they share. A stream (with a tag of its own)
// is begun when none is open, when a run used the receiver's lane since, or when an index does
// not rise above the last one on the stream.
class LaneHelloStream {
 public:
  LaneHelloStream(transport::SharedPeerConn peer, transfer::ProgressHandle progress)
      : peer_(std::move(peer)), progress_(std::move(progress)) {}
  // The tag the frame of the file at catalog index `index` goes under.
  std::array<uint8_t, 16> tag_for(uint64_t index);
  // Writes the frame on the stream of the last tag given; once more on a fresh stream of that
  // tag when the write fails. False when both failed.
  rt::Task<bool> write(transfer::DataFrame frame);
  // A run used the receiver's lane: the next file begins a stream of its own.
  void retire() { retired_ = true; }
  rt::Task<void> finish();

 private:
  transport::SharedPeerConn peer_;
  transfer::ProgressHandle progress_;
  std::optional<RunStream> stream_;
  std::optional<uint64_t> last_;
  bool retired_ = false;
};

struct RunOutcome {
  enum class Kind { Delivered, Refused, NotSent } kind = Kind::Delivered;
  core::Skip skip;      // refused
  std::string message;  // not sent
};
using RunSettled = std::function<void(uint64_t index, const RunOutcome&)>;

// Prepares one run (its catalog indices, in order): one record per file.
using RunPreparer = std::function<rt::Task<std::vector<PreparedRunFile>>(std::vector<uint64_t>)>;
// Resolves each file in the live catalog and reads and encodes it on the blocking pool.
RunPreparer catalog_run_preparer(catalog::CatalogHandle catalog, std::vector<core::FileManifest> entries,
                                 uint8_t codec, int level, transfer::ProgressHandle progress,
                                 std::chrono::milliseconds serve_wait = std::chrono::seconds(30));

struct RunInput {
  std::string transfer_id;
  std::vector<uint64_t> requested;
  std::vector<uint64_t> sizes;  // catalog sizes, one per requested file
  uint8_t codec = 0;
  RunPreparer prepare;
  transfer::ProgressHandle progress;
  transport::SharedPeerConn peer;
  RunSettled settled;
  RunLimits limits;
  // How long the receiver may be silent while a file is out; nothing: no limit.
  std::optional<std::chrono::milliseconds> stall = std::chrono::seconds(60);
};

// Sends the stretch; an error text, or the pause marker when the receiver paused.
rt::Task<Result<void>> drive_send(ControlChannel& ch, RunInput in);

}  // namespace vorna::send
