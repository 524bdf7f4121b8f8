#pragma once
// What each file of the sender's catalog means for a destination folder before a folder sync
// asks for anything: new, changed, unchanged, or blocked and why. Only reads the destination;
// hashes files whose size matches, through the hash cache.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/catalog/hashcache.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::sync {

enum class PlanKind : uint8_t { New = 0, Changed = 1, Unchanged = 2, Blocked = 3 };

struct SyncPlanEntry {
  std::string name;    // relPath, or the name when relPath is empty
  std::string reason;  // empty unless Blocked
  uint64_t index = 0;  // position in the catalog
  uint64_t size = 0;   // the catalog's size (a negative one as 0)
  PlanKind kind = PlanKind::New;
  bool operator==(const SyncPlanEntry&) const = default;
};

inline constexpr std::string_view kBlockedName = "its name cannot be used on this system";
inline constexpr std::string_view kBlockedDuplicate =
    "the sender offered two files for this path \u2014 only the first is taken";
inline constexpr std::string_view kBlockedUnexamined = "this path in the destination cannot be examined";
inline constexpr std::string_view kBlockedLink = "a link is at this path in the destination";
inline constexpr std::string_view kBlockedFileForFolder = "a file is where the destination needs a folder";
inline constexpr std::string_view kBlockedFolder = "a folder is at this path in the destination";

// Equal size and modification times closer than this count as unchanged in quick mode.
inline constexpr int64_t kQuickWindowMs = 2000;

struct CompareJob {
  std::filesystem::path destination;
  transfer::ProgressHandle progress;  // compare_done / compare_total; may be null
  bool quick = false;                 // size and modification time only, where they decide
  catalog::HashCacheContext* cache = nullptr;  // null: the process's
  // Called after each read of a destination file with the path and the bytes read of it so
  // far; lets a caller watch the reading.
  using ReadHook = std::function<void(const std::filesystem::path&, uint64_t)>;
  ReadHook on_read;
  // False: the hash cache is not written out at the end; the caller does it (save_compare_cache),
  // for one write with the roots of the files it then saves.
  bool save_cache = true;
};

// Writes the hash cache out when it is kept on disk (null: the process's).
void save_compare_cache(catalog::HashCacheContext* cache);

// One entry per catalog file, in catalog order. Blocks (reads and hashes files): run it on the
// pool for blocking work. Never fails: a file that cannot be read stays Changed.
std::vector<SyncPlanEntry> compare_destination(const CompareJob& job, const core::Catalog& catalog);

// The chunk size the comparison keys a file's hash-cache entry with: the manifest's, clamped
// to 64 KiB ..= 64 MiB, 4 MiB when it gives none.
uint64_t compare_chunk_size(int64_t manifest_chunk_size);

// Stores the roots of files just saved into the destination (each verified against its
// manifest's root) in the hash cache under their size and modification time on disk, so the
// next comparison of the folder need not read them. `started_ms` (ms since 1970) is when the
// transfer began: a file modified shortly before it is not stored, as for a hashed one.
// Blocks (reads file metadata); the cache's own writer saves the entries later.
void remember_saved_roots(const core::Catalog& catalog, const std::vector<uint64_t>& indices,
                          const std::vector<std::string>& paths, int64_t started_ms,
                          catalog::HashCacheContext* cache = nullptr);

// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace vorna::sync
