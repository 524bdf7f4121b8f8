#pragma once
// One file sent over send lanes: Hello, the receiver's ResumeState, the missing chunks striped
// over parallel data streams (one lane task per stream), the receiver's acknowledgements and
// its verdict.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorna/catalog/serve.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/send/fec_send.hpp"
#include "vorna/send/file_sender.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/chunk_pool.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/transfer/level.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/linkstats.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::send {

// One row per subflow: delivery rate measured from acknowledgements, chunks in flight, lanes.
struct SubflowRow {
  std::optional<std::chrono::steady_clock::time_point> window_start;
  int64_t in_flight = 0;
  double rate = 0;
  double window_bytes = 0;
  uint32_t lanes = 0;
  bool rescuing = false;
};
// The rows, indexed by subflow number; row() grows the list with empty rows.
struct SubflowStats : transport::Guarded<std::vector<SubflowRow>> {
  static SubflowRow& row(std::vector<SubflowRow>& rows, size_t i) {
    if (rows.size() <= i) rows.resize(i + 1);
    return rows[i];
  }
};
// A row as the link-statistics logger prints it: rate, chunks in flight, rescuing.
inline transport::LinkRecord link_record(const SubflowRow& r) { return {r.rate, r.in_flight, r.rescuing}; }

struct InFlightChunk {
  std::chrono::steady_clock::time_point sent_at;
  size_t subflow = 0;
  bool resent = false;
  // A lane has begun writing the chunk's frame. Acks carry no file, so one for a chunk of this
  // file that is only reserved or read ahead is a late one for an earlier file: not credited.
  bool on_wire = false;
};

using StripeQueue = transport::Guarded<std::deque<uint64_t>>;
using InFlightMap = transport::Guarded<std::map<uint64_t, InFlightChunk>>;

struct AckGap {
  std::chrono::steady_clock::time_point last;
  bool present = false;
  double average = 0;
};

// How a lane ended, as it tells the file's loop: bit 0 set means its subflow failed.
enum LaneEnd : uint8_t { kLaneEndedNormally = 0, kLaneSubflowFailed = 1 };

// What every lane of one file shares.
struct LaneContext {
  transport::SharedPeerConn conn;
  std::optional<std::array<uint8_t, 16>> tag;
  std::shared_ptr<core::ChunkSource> source;
  core::FileManifest manifest;
  transfer::ProgressHandle progress;
  uint8_t codec = 0;
  bool cv = false;
  std::shared_ptr<SubflowStats> stats;
  // Shared apart from the context, so that the link-statistics logger holds only these.
  std::shared_ptr<StripeQueue> stripe_queue = std::make_shared<StripeQueue>();
  std::shared_ptr<std::atomic<int64_t>> chunks_left = std::make_shared<std::atomic<int64_t>>(0);
  rt::Watch<bool> all_acked{false};  // raised when chunks_left reaches 0
  std::shared_ptr<InFlightMap> in_flight = std::make_shared<InFlightMap>();
  std::mutex gap_mu;
  AckGap ack_gap;
  std::mutex clock_mu;
  std::chrono::steady_clock::time_point lane_clock;
  std::atomic<uint64_t> ack_healthy_until_ms{0};
  // Process-clock milliseconds of the last heartbeat whose byte count (`rx`) grew (0 = none):
  // the receiver is still taking in data, though maybe no chunk has completed.
  std::atomic<uint64_t> rx_grew_ms{0};
  std::atomic<uint64_t> chunks_sent{0};
  int64_t kill_after = 0;
  std::atomic<bool> lane_flag{false};
  std::shared_ptr<transfer::CompressGate> gate = std::make_shared<transfer::CompressGate>();
  std::shared_ptr<transfer::ChunkPool> pool;  // the chunk buffers of the file's reads; none: one each
  std::shared_ptr<transfer::LevelShared> level = std::make_shared<transfer::LevelShared>();
  rt::Sender<LaneEnd> events;
  std::chrono::milliseconds idle_poll{50};
  ChunkReadFailure read_failure;

  LaneContext(rt::Sender<LaneEnd> ev) : events(std::move(ev)) {}
  uint64_t chunk_len(uint64_t i) const;
};


// ⌊256 MiB / (2 × chunk)⌋ within 1..32.
uint64_t stream_cap_for(uint64_t chunk_size);
bool resume_bitmap_valid(std::span<const uint8_t> bitmap, int64_t chunk_count);
// The lanes' admission and slot rules, for link c.
bool lane_should_take(size_t c, LaneContext& ctx);
bool reserve_link_slot(uint64_t chunk, size_t c, LaneContext& ctx);
void give_back_chunk(uint64_t chunk, LaneContext& ctx);
// Marks a chunk in flight as being written (see InFlightChunk::on_wire).
void mark_on_wire(uint64_t chunk, LaneContext& ctx);
// At the file's end, once its lanes are gone: the chunks it still counts in flight (a Done can
// come without the last chunks' Acks; a paused or failed file leaves some unacknowledged) leave
// their links' counts, which outlive the file, so the next file finds those links' slots free.
void release_file_flight(LaneContext& ctx);

// A chunk stuck on a slow link, to be written again on the fastest other link.
struct RescuePick {
  uint64_t chunk = 0;
  size_t holder = 0, target = 0;
  bool holder_over_limit = false;
};
// Chooses the overdue chunk with the earliest send and its target link, re-stamps it and marks
// the target as rescuing; nothing when no overdue chunk has a target.
std::optional<RescuePick> pick_rescue(LaneContext& ctx, std::chrono::steady_clock::time_point now);

// Writes the picked chunk again on a stream of its own on the target link, then clears the
// target's rescuing flag (also when the write fails or the task is aborted).
rt::Task<void> rescue_chunk(boost::asio::any_io_executor ex, std::shared_ptr<LaneContext> ctx, RescuePick pick);

// The lane task: opens its stream, writes chunk frames, reports its end on ctx.events.
rt::Task<void> run_send_lane(std::shared_ptr<LaneContext> ctx);
// A new runtime task running run_send_lane on its own handle of the context.
rt::JoinHandle<void> spawn_send_lane(const boost::asio::any_io_executor& ex, std::shared_ptr<LaneContext> ctx);


struct MultilaneInput {
  transport::SharedPeerConn conn;
  std::string transfer_id;
  uint64_t index = 0;
  catalog::ServedFile file;
  uint64_t stream_setting = 8;
  uint8_t codec = 0;
  int level_setting = 1;
  bool redial = false, cv = false, skip = false;
  bool cv_layer = false;  // the receiver takes the file's chunk values up front
  bool fec = false;       // FEC negotiated; used when the connection carries large enough datagrams
  transfer::ProgressHandle progress;
  std::shared_ptr<SubflowStats> stats;
  // The selection's shared small-file stream: a file of one chunk up to 1 MiB is announced
  // with a lane Hello and its frame goes there.
  std::shared_ptr<LaneHelloStream> lane;
};

rt::Task<FileOutcome> send_file_multilane(ControlChannel& ch, MultilaneInput in);

// A per-file sender for the selection queue that sends over lanes.
FileSender multilane_file_sender(transport::SharedPeerConn conn, transfer::ProgressHandle progress, int level_setting);

}  // namespace vorna::send
