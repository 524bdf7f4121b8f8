#pragma once
// The catalog watcher: one task per sending session that keeps the receiver's copy of the
// catalog in step. On every catalog change it sends the difference from what the receiver was
// last told as `CatalogDelta` messages on one unidirectional stream, or, when the receiver
// takes no deltas, the whole catalog again (every page) on a stream of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/seed_mirror.hpp"
#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::catalog {

// Values of `delta_support`.
inline constexpr uint8_t kDeltaNo = 0;
inline constexpr uint8_t kDeltaYes = 1;
inline constexpr uint8_t kDeltaUndecided = 2;

inline constexpr size_t kDeltaRowsPerMessage = 4096;
inline constexpr size_t kDeltaOpsPerMessage = 16384;
inline constexpr size_t kDeltaDirsPerMessage = 4096;

struct WatcherTimings {
  // Longest wait for the receiver's answer on deltas before a pass goes ahead in full mode.
  std::chrono::milliseconds decide_wait{5000};
  // Pause before a delta pass, folding a burst of changes into one.
  std::chrono::milliseconds debounce{40};
};

// What the watcher knows of the receiver's copy.
struct DeltaState {
  std::vector<EntryStamp> known_stamps;
  std::vector<std::string> known_dirs;
  uint64_t seq = 0;  // of the last delta written
  // The session's web-seed mirror; none: the process-wide one.
  SessionSeedMirrorPtr session_mirror;
};

// Compares the known stamps with the current entries and builds the ops that turn the one
// list into the other; `stamps` receives the stamps of the current entries.
std::vector<core::CatalogOp> diff_catalog_entries(const std::vector<EntryStamp>& known,
                                                  const std::vector<CatalogEntry>& entries,
                                                  std::vector<EntryStamp>& stamps);

// Cuts ops (in ascending position) and folders into messages: at most 4,096 file rows,
// 16,384 ops and 4,096 folders each, and within the byte budgets of a page. `running_total`
// is the receiver's count before the first message; seq values follow `seq`, which is left
// at the last one. `dirs_reset` goes on the first message. Always at least one message.
std::vector<core::CatalogDelta> cut_delta_messages(std::vector<core::CatalogOp> ops, uint64_t running_total,
                                                   const std::vector<std::string>& dirs, bool dirs_reset,
                                                   uint64_t& seq);

// One delta pass over the catalog: the messages to write (none when nothing changed); the
// state is left as the receiver will have it once they arrive.
std::vector<core::CatalogDelta> catalog_delta_pass(DeltaState& state, SharedCatalog& catalog);

// The compact JSON of a delta: seq, ops (when there are any), total, dirsReset (when set),
// emptyDirs (when there are any).
std::string write_catalog_delta_json(const core::CatalogDelta& d);

// The watcher task; see the top of this header. Ends when the connection closes, the change
// channel closes, a stream cannot be opened or a delta cannot be written.
rt::Task<void> watch_catalog(std::string transfer_id, std::vector<EntryStamp> stamps,
                             std::vector<std::string> empty_dirs, std::shared_ptr<CatalogConn> conn,
                             CatalogHandle catalog, rt::WatchReceiver<uint64_t> changes,
                             rt::WatchReceiver<uint8_t> delta_support, WatcherTimings timings = {},
                             SessionSeedMirrorPtr session_mirror = nullptr);

}  // namespace vorna::catalog
