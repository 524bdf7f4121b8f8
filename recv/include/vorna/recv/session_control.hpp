#pragma once
// The two small pieces beside the receive session loop: the task that turns the control
// stream's receive half into a queue of frames, and the booking of one file of a flight once
// it has settled.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorna/core/manifest.hpp"
#include "vorna/recv/sender_skip.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

// Room of the queue between the control reader and the loop.
inline constexpr size_t kControlQueue = 8;

// Where the control reader leaves the error it stopped on, for the loop that then sees the
// queue close. Thread-safe.
class ControlReadEnd {
 public:
  void set(Error e);
  std::optional<Error> get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> error_;
};
using ControlReadEndPtr = std::shared_ptr<ControlReadEnd>;

// The error of a control queue that has closed: the one its reader left in `end`, or "connection
// lost: the sender closed the control stream" when there is none.
Error control_read_error(const ControlReadEnd* end);

// Reads frames off `stream` and queues them on `out`, waiting while the queue is full; the Skip
// of a file `skips` watches goes there instead. Stops on a read error, which it leaves in `end`
// before the loop sees the queue close, or once the loop has dropped its end. The stream is
// released when it stops.
rt::Task<void> control_reader_task(std::shared_ptr<rt::AsyncRead> stream, rt::Sender<wire::ControlFrame> out,
                                   SenderSkipWatchPtr skips = nullptr, ControlReadEndPtr end = nullptr);

// What is kept of a flight while its files settle.
struct FlightSettleState {
  std::vector<bool> done;
  size_t frontier = 0;                         // the first file not yet settled
  std::vector<std::optional<uint64_t>> index;  // catalog index of each file, if still listed
  uint64_t settled_bytes = 0;
  // The unsettled files the screens asked for again during the flight, and when (process ms).
  std::set<uint64_t> asked_again;
  uint64_t asked_again_ms = 0;
};

// A list from the screens during the flight: when it names files of the flight not settled
// yet, those become the files asked for again, as of now.
void note_asked_again(FlightSettleState& st, const std::vector<uint64_t>& indices, uint64_t now_ms);

// What becomes of a flight paused at `position`, before the held catalog changes apply: the
// later files still listed go back to the front of the queue in flight order, the others and
// the paused file leave the batch, and the paused file is asked for once more when the screens
// asked for it again at or after `pause_ms` (the moment the pause took effect).
struct PausedFlight {
  std::vector<uint64_t> requeue;  // catalog indices, in flight order
  std::vector<size_t> given_up;   // positions in the flight
  std::optional<uint64_t> again;  // the paused file's catalog index
};
PausedFlight book_paused_flight(const FlightSettleState& st, size_t position, uint64_t pause_ms);

struct FlightSettleContext {
  const std::vector<CatalogEntry>* files = nullptr;
  PendingRequests* pending = nullptr;
  std::mutex* state_mu = nullptr;
  FlightSettleState* state = nullptr;
  transfer::TransferProgress* progress = nullptr;
  ReceivedFiles* received = nullptr;
  ReceiveRows* rows = nullptr;
};

// Books file `position` of a flight: its key leaves the pending requests; a saved file drops
// its notices, counts as done in the batch, goes to the screens and marks its receive row; a
// file not saved leaves the batch. Settling the frontier moves it past every settled file and makes the next queued
// index current; settling ahead of it takes its index off the queued selection.
void settle_received_file(FlightSettleContext& ctx, size_t position, const std::optional<std::string>& saved_path);

}  // namespace vorna::recv
