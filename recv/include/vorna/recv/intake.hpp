#pragma once
// The objects one file's receive shares with its workers (stream readers, the stall watchdog,
// the datagram receiver): the failure slot, the chaining values as chunks arrive, the chunks
// being committed, the fault-injection count and the signal that wakes the intake loop.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/catalog/resume.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/transfer/chunk_pool.hpp"

namespace vorna::recv {

// A worker's failure, shaped like ProtoError. A reader's failure replaces what the slot holds;
// the watchdog stores only into an empty slot.
class FailureSlot {
 public:
  rt::Task<void> replace(core::ProtoError e);
  // True when the slot was empty and now holds e.
  rt::Task<bool> store_if_empty(core::ProtoError e);
  rt::Task<std::optional<core::ProtoError>> peek();
  rt::Task<std::optional<core::ProtoError>> take();

 private:
  rt::AsyncMutex mu_;
  std::optional<core::ProtoError> value_;
};

// One optional chaining value per chunk, each written once by the worker that committed it.
class ArrivalCvs {
 public:
  explicit ArrivalCvs(size_t chunk_count) : cvs_(chunk_count) {}
  // False (and nothing changes) for an index out of range or already filled.
  bool set(size_t index, const core::Hash32& cv);
  // The value of one chunk, when it was filled.
  std::optional<core::Hash32> get(size_t index) const;
  // Every value, when every entry is filled.
  std::optional<std::vector<core::Hash32>> all() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<core::Hash32>> cvs_;
};

class TakenChunks;

// A claimed chunk; the claim ends when the guard is dropped (the commit has ended).
class ChunkClaim {
 public:
  ChunkClaim() = default;
  ChunkClaim(ChunkClaim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), index_(o.index_) {}
  ChunkClaim& operator=(ChunkClaim&& o) noexcept;
  ChunkClaim(const ChunkClaim&) = delete;
  ChunkClaim& operator=(const ChunkClaim&) = delete;
  ~ChunkClaim() { release(); }
  void release();
  uint64_t index() const { return index_; }

 private:
  friend class TakenChunks;
  ChunkClaim(TakenChunks* owner, uint64_t index) : owner_(owner), index_(index) {}
  TakenChunks* owner_ = nullptr;
  uint64_t index_ = 0;
};

// The chunks some worker has claimed and is still committing. Its lock is taken before the
// journal's own lock, never after.
class TakenChunks {
 public:
  // A claim, or nullopt when the chunk is already in the journal (when one is given) or
  // already claimed.
  std::optional<ChunkClaim> claim(uint64_t index, const catalog::ResumeJournal* journal);
  bool taken(uint64_t index) const;

 private:
  friend class ChunkClaim;
  void release(uint64_t index);
  mutable std::mutex mu_;
  std::set<uint64_t> taken_;
};

// VORNA_TEST_STOP_AFTER_CHUNKS as a count: an unsigned decimal number with an optional
// leading "+"; 0 (off) when unset or not such a number.
uint64_t parse_stop_after_chunks(std::optional<std::string_view> value);

// Wakes the intake loop. Raised without waiting; raising an already raised flag still counts
// as a change for a waiter that saw the earlier value.
class IntakeSignal {
 public:
  void raise() { flag_.modify([](uint64_t& v) { ++v; }); }
  bool raised() const { return flag_.get() != 0; }
  uint64_t seen() const { return flag_.get(); }
  // Completes once the signal was raised after `seen` was read; an error once closed.
  rt::Task<Result<uint64_t>> wait_after(uint64_t seen) const {
    return flag_.wait_for([seen](uint64_t v) { return v != seen; });
  }
  void close() { flag_.close(); }

 private:
  rt::Watch<uint64_t> flag_{0};
};

// What the workers of one file share, created before intake starts.
struct FileIntake {
  // The open partial file (positional writes) and its manifest.
  std::shared_ptr<platform::FdFile> partial;
  core::FileManifest manifest;
  FailureSlot failure;
  // Present when the Hello's cv flag is set or the file has a CV layer.
  std::unique_ptr<ArrivalCvs> arrival_cvs;
  // The chunks copied from an older local copy and read back after the copy, one flag per
  // chunk; empty when nothing was reused.
  std::vector<uint8_t> reused_read_back;
  TakenChunks taken;
  uint64_t stop_after_chunks = 0;
  IntakeSignal signal;
  // Frame payload buffers of the file's readers, reused from chunk to chunk. Their pages are
  // backed only as bytes are read into them.
  std::shared_ptr<transfer::ChunkPool> buffers;
  // Writers of the partial take turns: the file system lets one write into a file at a time
  // anyway, and a writer waiting here sleeps instead of spinning on the file's lock.
  std::mutex write_mu;
};
using FileIntakePtr = std::shared_ptr<FileIntake>;

FileIntakePtr make_file_intake(std::shared_ptr<platform::FdFile> partial, core::FileManifest manifest, bool with_cvs);

}  // namespace vorna::recv
