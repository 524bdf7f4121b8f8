#pragma once
// One file's missing chunks sent as RaptorQ-coded QUIC datagrams: encode workers behind a
// window of three unacknowledged chunks, repairs for the receiver's FecNack, the receiver's
// verdict. Also the one-batch datagram send the workers and repairs share.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorna/core/integrity.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/fec/chunk.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::send {

// Test hook deciding, per datagram of a batch, whether it is discarded instead of sent:
// (chunk, repair batch, 1-based position in the batch) -> discard.
using FecDropFilter = std::function<bool(uint64_t chunk, bool repair, uint64_t position)>;

// Sends one chunk's batch: builds every datagram, waits once on the rate limiter for all of
// them, then sends them in order (each send waits for room, none is dropped for lack of it).
// With drop_every n > 0 every n-th datagram of the batch is discarded (VORNA_TEST_FEC_DROP_EVERY);
// a filter, when given, discards what it names as well. The first failed send ends the batch
// with "fec send: {error}". With still_wanted given, the batch stops, successfully, at the
// first datagram for which it returns false (the receiver has the chunk).
rt::Task<Result<void>> fec_send_datagrams(const std::vector<fec::ChunkSymbol>& symbols, transport::QuicConnection& conn,
                                          transfer::RateLimiter& limiter, const fec::StreamTag& tag, uint64_t chunk,
                                          uint64_t drop_every, const FecDropFilter* filter = nullptr,
                                          bool repair = false, std::function<bool()> still_wanted = {});

struct FecSettings {
  uint32_t overhead_percent = 2;  // VORNA_FEC_OVERHEAD
  uint64_t drop_every = 0;        // VORNA_TEST_FEC_DROP_EVERY
};
// VORNA_FEC_OVERHEAD trimmed, an unsigned decimal; 2 when unset or unreadable.
uint32_t fec_overhead_from_env();
// VORNA_TEST_FEC_DROP_EVERY trimmed, an unsigned decimal; 0 when unset or unreadable.
uint64_t fec_drop_every_from_env();
FecSettings fec_settings_from_env();
// Repair symbols sent up front for each chunk: max(2, p * S / 100) with S the chunk size in
// symbols, in 32-bit arithmetic.
uint32_t fec_repair_count(uint32_t overhead_percent, uint64_t chunk_size);

// The next repair offset of each chunk that was sent and not yet acknowledged.
class FecRepairOffsets {
 public:
  void sent(uint64_t chunk, uint32_t next_offset);
  void acknowledged(uint64_t chunk);
  // Sent and not yet acknowledged.
  bool outstanding(uint64_t chunk);
  struct Span {
    uint32_t start = 0;  // the first repair offset
    uint32_t count = 0;  // symbols, ceil(count / Z) in each block
  };
  // Takes the offsets for `want` symbols of the chunk: none when the chunk is not outstanding
  // or its repair offsets are used up (ESI K_b + offset stays within 24 bits in every block);
  // fewer when only that many fit. A chunk is served for as long as the receiver asks: the
  // receiver bounds what it takes by what arrives, not by what was sent.
  std::optional<Span> reserve(uint64_t chunk, uint32_t want, const fec::ChunkParams& params);

 private:
  std::mutex mu_;
  std::map<uint64_t, uint32_t> next_;
};

// The chunks still to send, shared with the per-file send: ascending indices, and the count
// still to send.
struct FecChunkQueue {
  std::mutex mu;
  std::deque<uint64_t> chunks;
  std::atomic<int64_t> left{0};
};

// The first chunk this side could not read ("chunk {i}: {error}"), for example past the end of
// a file that is shorter than its manifest; set from any thread.
class ChunkReadFailure {
 public:
  void note(uint64_t chunk, const std::string& text) {
    std::lock_guard lk(mu_);
    if (!first_) first_ = "chunk " + std::to_string(chunk) + ": " + text;
  }
  std::optional<std::string> first() const {
    std::lock_guard lk(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

struct FecSendInput {
  fec::StreamTag tag{};
  uint64_t workers = 1;  // at least one runs
  std::shared_ptr<transport::QuicConnection> conn;
  std::shared_ptr<FecChunkQueue> queue;
  std::shared_ptr<core::ChunkSource> source;
  core::FileManifest manifest;
  transfer::ProgressHandle progress;
  std::optional<FecSettings> settings;  // read from the environment when absent
  FecDropFilter drop_filter;            // test hook
  // Given the chunk that could not be read when the send stops on one.
  std::shared_ptr<ChunkReadFailure> read_failure;
  // How long the receiver may be silent, from the start of the file; nothing: no limit.
  std::optional<std::chrono::milliseconds> stall = std::chrono::seconds(60);
};

// Success when the receiver reports the file done with the manifest's root; otherwise the
// failure text ("__vorna_paused__" for a pause). Control frames are read while repairs go
// out: a FecNack only records what it asks for (per chunk the largest ask not yet taken, the
// entries of one frame added up), a task of its own sends the repairs, and an Ack drops its
// chunk's asks and ends a batch of its datagrams still going out.
rt::Task<Result<void>> fec_send_file(ControlChannel& control, FecSendInput in);

}  // namespace vorna::send
