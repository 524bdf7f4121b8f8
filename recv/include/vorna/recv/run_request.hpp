#pragma once
// One interactive file request (run_file_request) or one folder-sync selection (receive_run):
// the files, in order, each opened by the sender's Hello and handed to per-file receive, or
// passed over with a Skip; an interactive request may also be closed early with SelectEnd.
// With the small-file lane on (interactive road), small files of a Hello and the members of
// announced runs ride the lane and its file saver, whose outcomes are settled in hand-over
// order while the walk goes on; with the lane off a run announcement is refused.
//
// States: waiting for the frame of the file due -> receiving it (per-file receive) -> the next
// file, or the end: Complete, Paused, ClosedBySender, or a failure.
#include <chrono>
#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/run_receive.hpp"
#include "vorna/recv/sender_skip.hpp"
#include "vorna/recv/session_control.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

inline constexpr std::chrono::seconds kSilentSender{50};

// What per-file receive is handed for one accepted Hello.
struct FileReceiveArgs {
  core::Hello hello;
  uint64_t catalog_index = 0;
  int64_t mtime_ms = 0;  // the sender's modification time, 0 when unknown
  std::optional<int64_t> skip_index;
  std::optional<std::string> web_seed;
  HelloPlan plan;
  std::optional<std::vector<core::Hash32>> cv_layer;
};
// The saved path, or nothing when the file was skipped on this side (the sender was told).
// The error text kPausedText is a pause.
using ReceiveFileFn = std::function<rt::Task<Result<std::optional<std::string>>>(FileReceiveArgs)>;
// Checks the cv layer frame that follows a Hello with cvLayer set (answering the sender on a
// refusal) and gives its values.
using ReadCvLayerFn =
    std::function<rt::Task<Result<std::vector<core::Hash32>>>(wire::ControlFrame, const core::FileManifest&)>;
// Whether a web-seed URL may be used.
using VetWebSeedFn = std::function<rt::Task<bool>(std::string)>;

enum class SettleKind { Saved, NotSaved, SkippedBySender };
// `text`: the saved path; for a file not saved, why when the saver refused it (its notice is
// still to be given), empty when that was done already.
using SettleFn = std::function<void(size_t position, SettleKind kind, const std::string& text)>;

struct FileRequestContext {
  const std::vector<RequestedFile>* files = nullptr;
  rt::Receiver<wire::ControlFrame>* frames = nullptr;
  rt::Receiver<std::monostate>* pause = nullptr;  // one message: pause; may be absent
  ControlSend* control = nullptr;
  transfer::TransferProgress* progress = nullptr;
  SettleFn settle;
  ReceiveFileFn receive_file;
  ReadCvLayerFn read_cv_layer;
  VetWebSeedFn vet_web_seed;                               // absent: no URL is used
  std::function<void(const core::FileNonce&)> release_tag;  // present with a stream router
  bool quic = false;
  bool early_close = false;
  std::optional<signal::PlanLimit> plan;
  bool* paused = nullptr;  // set when per-file receive stopped for a pause
  std::chrono::milliseconds silence = kSilentSender;
  // The small-file lane: on when `pipe` is set, a stream router is present (release_tag) and
  // the slots are given. The lane is made with make_lane into *lane on the first lane file
  // (the slot is empty at the call's start); afterwards the caller drains and drops it.
  bool pipe = false;
  bool runs = false;  // runs accepted (needs the lane)
  std::function<std::unique_ptr<LaneContext>()> make_lane;
  std::unique_ptr<LaneContext>* lane = nullptr;
  // Request positions handed to the lane, in hand-over order; outcomes pop it. What is left
  // when the call returns the caller settles from its drain, in this order.
  std::deque<size_t>* settle_order = nullptr;
};

// Books one settled lane file of a request: the position at the head of `order` must be the
// file the outcome names ("internal: the file saver settled a file out of turn" otherwise). A
// saved outcome goes to `settle`; a failed one with a text is the returned failure; a failed
// one without a text is passed over.
Result<void> settle_lane_outcome(const SettledFile& s, const std::vector<RequestedFile>& files,
                                 std::deque<size_t>& order, const SettleFn& settle);

struct RequestEnd {
  enum class Kind { Complete, Paused, ClosedBySender } kind = Kind::Complete;
  size_t position = 0;
  bool operator==(const RequestEnd&) const = default;
};

rt::Task<Result<RequestEnd>> run_file_request(FileRequestContext& ctx);

// The folder-sync road: frames come straight from the control stream's reader, without a
// silence limit or pauses; results go into the outcome map and the saved lists.
struct SyncRunContext {
  const std::vector<uint64_t>* selection = nullptr;  // catalog indices, in order
  const core::Catalog* catalog = nullptr;
  // The control frames, queued by control_reader_task, and where it leaves the error it
  // stopped on.
  rt::Receiver<wire::ControlFrame>* frames = nullptr;
  ControlReadEndPtr read_end;
  ControlSend* control = nullptr;
  transfer::TransferProgress* progress = nullptr;
  ReceiveFileFn receive_file;
  ReadCvLayerFn read_cv_layer;
  VetWebSeedFn vet_web_seed;                               // absent: no URL is used
  std::function<void(const core::FileNonce&)> release_tag;  // present with a stream router
  bool quic = false;
  bool skip_agreed = false;
  // catalog index -> saved path, or nothing for a file not saved
  std::map<uint64_t, std::optional<std::string>>* outcomes = nullptr;
  // The files the sender passed over (it could not send them as offered); may be null. With
  // it, the watch where the control reader keeps the sender's Skip of the file in flight.
  std::set<uint64_t>* passed_over = nullptr;
  SenderSkipWatchPtr sender_skip;
  std::vector<std::string>* saved = nullptr;
  std::vector<uint64_t>* saved_indices = nullptr;
  std::atomic<uint64_t>* largest_chunk = nullptr;  // only raised
  std::atomic<uint64_t>* lanes = nullptr;          // of the latest Hello
  // The small-file lane: on when `pipe` is set, a stream router is present (release_tag) and
  // make_lane and lane are given; runs are accepted with `runs` on top. The lane is made into
  // *lane on the first lane file; outcomes already settled are booked as the walk goes on, and
  // what is still in the saver when the call returns the caller drains and books.
  bool pipe = false;
  bool runs = false;
  std::function<std::unique_ptr<LaneContext>()> make_lane;
  std::unique_ptr<LaneContext>* lane = nullptr;
};

// Books one settled lane file of a folder-sync selection into the outcome map and the saved
// lists (a saved file also loses its notice; one the saver skipped gets its reason as notice
// and leaves the totals); a failed outcome with a text is the returned failure, one without a
// text is passed over.
Result<void> book_sync_lane_outcome(SyncRunContext& ctx, const SettledFile& s);

rt::Task<Result<void>> receive_run(SyncRunContext& ctx);

}  // namespace vorna::recv
