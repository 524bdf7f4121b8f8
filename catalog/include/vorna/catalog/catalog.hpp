#pragma once
// The sender's shared catalog: the offered files in index order, each pending (walked, not
// hashed yet) or hashed (manifest, source path, chunk chaining values), the empty folders that
// were added, the file-index counter and a change counter that screens, sessions and the
// catalog watcher wait on.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/catalog/file_key.hpp"
#include "vorna/catalog/hashcache.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::catalog {

struct WalkedFile;

// At most this many entries in one catalog.
inline constexpr uint64_t kMaxCatalogEntries = 1'000'000;
// Walked sizes are capped at the largest signed 64-bit value.
inline constexpr uint64_t kMaxWalkedSize = 9'223'372'036'854'775'807ull;

// Estimated milliseconds until hashing ends; -1 while unknown. Shared by a pending entry and
// the thread that hashes its file.
using EtaCell = std::shared_ptr<std::atomic<int64_t>>;

// Where a catalogued file was found: how many last components of its path lie below the
// folder that was added (each opened from the one above it, never through a link; 0 for a file
// added on its own, opened as it was given), which file it was, once known, and the added
// folder it was found in.
struct SourceId {
  uint32_t below_root = 0;
  std::optional<FileKey> key;
  std::optional<AddedRoot> root;
  bool operator==(const SourceId&) const = default;
};

// The added folder of a file `below_root` components below it: the path without those.
std::filesystem::path added_root_of(const std::filesystem::path& path, uint32_t below_root);

struct PendingEntry {
  std::string name;      // last component of the source path
  std::string rel_path;  // root folder name first, "/" between components; empty for a lone file
  EtaCell eta_ms;
  uint64_t index = 0;
  uint64_t size = 0;  // as walked, capped at kMaxWalkedSize
  SourceId source;
};

struct HashedEntry {
  core::FileManifest manifest;  // hashEtaMs 0, pending false
  std::filesystem::path path;   // the source file, native bytes
  uint64_t index = 0;
  ChunkHashes chunk_cvs;  // null for files of fewer than two chunks
  uint64_t hashed_size = 0;
  int64_t mtime_ms = 0;  // last-write time when hashed, ms since 1970 (negative before)
  SourceId source;
};

using CatalogEntry = std::variant<PendingEntry, HashedEntry>;

uint64_t entry_index(const CatalogEntry& e);
bool entry_pending(const CatalogEntry& e);
// Walked size of a pending entry, manifest size of a hashed one.
uint64_t entry_size(const CatalogEntry& e);
// mtime_ms of a hashed entry, 0 for a pending one.
int64_t entry_mtime_ms(const CatalogEntry& e);

// Position of the entry with this index: a binary search, then a scan when that misses.
std::optional<size_t> catalog_position_of(const std::vector<CatalogEntry>& entries, uint64_t index);

// The entries in ascending index order and the empty folders in the order added, without
// duplicates. The class keeps both orders: an index is taken under the entries lock by the
// append that uses it, and no change moves an entry.
//
// Locking: one lock guards the entries and the index counter, another the folders; the two
// are never held together, and neither is held while changed() runs.
class SharedCatalog {
 public:
  SharedCatalog() = default;
  SharedCatalog(const SharedCatalog&) = delete;
  SharedCatalog& operator=(const SharedCatalog&) = delete;

  // --- the change counter ---

  // A receiver that reports every later change.
  rt::WatchReceiver<uint64_t> subscribe() const { return changes_.subscribe(); }
  // Adds 1 to the counter and wakes every receiver.
  void changed();
  uint64_t change_count() const { return changes_.get(); }

  // --- entries ---

  // Appends the entry under the next index (its own `index` is replaced) and gives that index.
  uint64_t add_pending(PendingEntry entry);
  size_t size() const;
  // Copies; none when there is no entry at that position or with that index.
  std::optional<CatalogEntry> at(size_t position) const;
  std::optional<CatalogEntry> find(uint64_t index) const;
  // Calls f(const std::vector<CatalogEntry>&) under the entries lock and gives its result; f
  // must not call into this catalog.
  template <class F>
  decltype(auto) visit(F&& f) const {
    std::lock_guard lk(entries_mutex_);
    return std::forward<F>(f)(static_cast<const std::vector<CatalogEntry>&>(entries_));
  }

  // Each of these announces itself with changed() when it changed anything.

  // Puts the hashed entry in place of the pending entry with the same index; false when that
  // entry is gone or already hashed.
  bool replace_pending(HashedEntry hashed);
  // Removes the pending entry with this index; false when there is none.
  bool remove_pending(uint64_t index);
  // Puts the hashed entry with this index back to pending (name, folder path and source kept,
  // the walked size given); false when it is gone or pending.
  bool make_pending(uint64_t index, uint64_t walked_size);
  // Removes every entry larger than `limit` and gives their (name, size) in entry order.
  std::vector<std::pair<std::string, uint64_t>> drop_oversized(uint64_t limit);
  // Removes the entry with this index, pending or hashed, keeping the order of the rest; false
  // when there is none.
  bool remove(uint64_t index);
  // Removes every entry and every empty folder (the index counter keeps counting); announces
  // once when anything went.
  void clear();

  // --- empty folders (no change announced) ---

  // Appends each folder path not already listed.
  void add_empty_dirs(const std::vector<std::string>& rel_paths);
  // Takes the folder out of the list; false when it was not listed.
  bool remove_empty_dir(std::string_view rel_path);
  std::vector<std::string> empty_dirs() const;

 private:
  rt::Watch<uint64_t> changes_{0};

  mutable std::mutex entries_mutex_;
  std::vector<CatalogEntry> entries_;  // ascending index
  uint64_t next_index_ = 0;

  mutable std::mutex dirs_mutex_;
  std::vector<std::string> empty_dirs_;
};

using CatalogHandle = std::shared_ptr<SharedCatalog>;

// One row for the screens.
struct CatalogRow {
  std::string name;
  std::string rel_path;
  uint64_t index = 0;
  uint64_t size = 0;
  uint64_t eta_ms = 0;  // pending: the ETA cell, negative read as 0; hashed: 0
  bool pending = false;
  bool operator==(const CatalogRow&) const = default;
};

// What the receiver was told about one entry; the watcher compares these.
struct EntryStamp {
  uint64_t index = 0;
  core::Hash32 root{};  // all zero while pending
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // 0 while pending
  bool pending = false;
  bool operator==(const EntryStamp&) const = default;
};

// Files of size up to 16 TiB use 4 MiB chunks, up to 32 TiB 8 MiB, above that 16 MiB.
uint64_t chunk_size_for(uint64_t size);

CatalogHandle catalog_new();
// A receiver of the change counter that reports every later change.
rt::WatchReceiver<uint64_t> catalog_subscribe(const SharedCatalog& c);
// Adds 1 to the change counter and wakes every receiver.
void catalog_changed(SharedCatalog& c);

// Appends a pending entry for the file and returns its new index. `source` gives the name
// (its last component, shown with U+FFFD where it is not UTF-8); the caller queues the
// hashing job with the native path. The entry's source has a component below the added folder
// for each "/" of `rel_path`, and the key of the file at `source` when a regular file is there.
uint64_t catalog_add_pending(SharedCatalog& c, const std::filesystem::path& source, std::string rel_path,
                             uint64_t walked_size);
// As catalog_add_pending, with the source the walk found rather than what the path leads to
// now: the file's key as walked and the added folder the walk read (`WalkOutput::root`). A
// file without a key (not found by a walk) is added as catalog_add_pending adds it.
uint64_t catalog_add_walked(SharedCatalog& c, const WalkedFile& file, const std::optional<AddedRoot>& root);
// Appends each folder path not already listed.
void catalog_add_empty_dirs(SharedCatalog& c, const std::vector<std::string>& rel_paths);

std::vector<CatalogRow> catalog_snapshot(SharedCatalog& c);
// The rows of the entries [first, first + count), fewer at the end of the list.
std::vector<CatalogRow> catalog_snapshot(SharedCatalog& c, size_t first, size_t count);

struct CatalogManifests {
  std::vector<core::FileManifest> manifests;
  std::vector<int64_t> mtimes;  // hashed: mtime_ms; pending: 0
  std::vector<EntryStamp> stamps;
};
// The three lists under one hold of the entries lock, one element per entry.
CatalogManifests catalog_file_manifests(SharedCatalog& c);
std::vector<core::FileManifest> catalog_file_manifests_at(SharedCatalog& c);
std::vector<std::string> catalog_empty_dirs(SharedCatalog& c);

// Removes every entry larger than `limit` and gives their (name, size) in entry order; one
// change when anything was removed.
std::vector<std::pair<std::string, uint64_t>> catalog_drop_oversized(SharedCatalog& c, uint64_t limit);

core::FileManifest entry_manifest(const CatalogEntry& e);
EntryStamp entry_stamp(const CatalogEntry& e);

// Records one change at `position` in a delta being built: a run of changes at consecutive
// positions becomes one op.
void catalog_op_push(std::vector<core::CatalogOp>& ops, uint64_t position, bool removed, const CatalogEntry* entry);

// --- entry state changes (each announces itself with catalog_changed) ---

// Puts the hashed entry in place of the pending entry with the same index; false (nothing
// changed) when that entry is gone or already hashed.
bool catalog_replace_pending(SharedCatalog& c, HashedEntry hashed);
// Removes the pending entry with this index; false when there is none.
bool catalog_remove_pending(SharedCatalog& c, uint64_t index);

}  // namespace vorna::catalog
