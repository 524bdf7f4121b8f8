#pragma once
// The process-wide hash cache: root and chunk hashes of files already hashed, keyed by path,
// size, modification time (ms) and chunk size, kept in memory and, in disk mode with the
// persistence switch on, in "hash-cache.bin" in the active account's profile folder (sealed
// under the profile key when one is held). A background thread saves changes shortly after
// they happen; processes sharing a profile folder merge each other's files on save.
//
// Nothing here reports an error to callers: an unusable file is ignored (with one line on
// standard error) and replaced by the next save, a failed save is dropped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/hashtext.hpp"

namespace vorna::catalog {

using core::Hash32;
// One hash per chunk in chunk order, shared between the cache and the catalog entries.
using ChunkHashes = std::shared_ptr<const std::vector<Hash32>>;

inline constexpr std::string_view kHashCacheFileName = "hash-cache.bin";
inline constexpr std::string_view kHashCacheMagic = "VRNHASH1";
inline constexpr std::string_view kHashCacheThreadName = "vorna-hash-cache";

// File layout sizes.
inline constexpr size_t kHashCacheHeaderSize = 44;   // magic, header key, entry count
inline constexpr size_t kHashCacheTrailerSize = 32;  // keyed BLAKE3 under the header key
inline constexpr size_t kHashCacheMinFileSize = kHashCacheHeaderSize + kHashCacheTrailerSize;  // 76
inline constexpr size_t kHashCacheEntryFixedSize = 72;  // without path and chunk hashes

// Limits.
inline constexpr size_t kHashCacheMaxEntries = 2'000'000;            // in memory
inline constexpr uint64_t kHashCacheMaxHashBytes = 536'870'912;      // chunk hashes in memory
inline constexpr uint64_t kHashCacheRefreshAfterS = 86'400;          // refresh of last used
inline constexpr int64_t kHashCacheSettleMs = 3'000;                 // mtime to hashing start
inline constexpr size_t kHashCacheMaxSavedEntries = 1'000'000;
inline constexpr uint64_t kHashCacheMaxSavedBody = 134'217'728;
inline constexpr uint64_t kHashCacheMaxAgeS = 5'184'000;             // 60 days
inline constexpr size_t kHashCacheMaxPathBytes = 32'768;
inline constexpr uint64_t kHashCacheMaxFileBytes = 268'435'456;      // accepted by the loader

enum class HashCacheMode { Off, Memory, Disk };

// "0", "off", "false" give Off; "mem", "memory" give Memory (ASCII case ignored, nothing
// trimmed); anything else, and none, give Disk.
HashCacheMode parse_hash_cache_mode(std::optional<std::string_view> value);
// VORNA_HASH_CACHE, read once per process.
HashCacheMode hash_cache_mode();

struct HashCacheKey {
  std::string path;  // compared byte for byte
  uint64_t size = 0;
  int64_t mtime_ms = 0;  // milliseconds since 1970, negative before
  uint64_t chunk_size = 0;
  bool operator==(const HashCacheKey&) const = default;
};

struct HashCacheEntry {
  HashCacheKey key;
  Hash32 root{};
  ChunkHashes chunk_hashes;  // null: none
  uint64_t last_used = 0;    // UNIX seconds
};

struct HashCacheLookup {
  bool hit = false;
  Hash32 root{};
  ChunkHashes chunk_hashes;  // may be null on a hit too
};

// ---- what callers use ----

// Misses when mtime_ms is 0 or the mode is Off. A hit on an entry last used a day or more ago
// refreshes it (a change that the writer saves).
HashCacheLookup hash_cache_lookup(std::string_view path, uint64_t size, int64_t mtime_ms,
                                  uint64_t chunk_size);

// Ignored when the file was modified less than 3,000 ms before `hash_started_ms` (both in ms
// since 1970), when mtime_ms is 0, or when the mode is Off.
void hash_cache_insert(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size,
                       int64_t hash_started_ms, const Hash32& root, ChunkHashes chunk_hashes);

// For a caller that has just hashed many files: with persistence on and disk mode, saves now
// on the calling thread when anything is unsaved.
void hash_cache_save_now();

// The persistence switch `hash_cache_persistence`: off at start; the application state turns
// it on. While it is off the cache never reads or writes its file.
void set_hash_cache_persistence(bool on);
bool hash_cache_persistence();

// The profile folder joined with "hash-cache.bin".
Result<std::filesystem::path> hash_cache_path();

// Merges a file written by another process since this one last read or wrote it, then writes
// the cache through the sealed-profile-file writer. Failures are silent.
void save_hash_cache();

// Process-wide counters (since start) and a view of the current state.
struct HashCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t inserts = 0;          // entries stored
  uint64_t skipped_inserts = 0;  // refused by the settle or zero-time rule
  uint64_t files_loaded = 0;     // files whose entries were merged
  uint64_t files_ignored = 0;    // present but unusable (torn, foreign, unreadable)
  uint64_t saves = 0;            // files written
  uint64_t failed_saves = 0;
  size_t entries = 0;
  uint64_t hash_bytes = 0;
  bool loaded = false;  // the file load for the current account was done
  bool dirty = false;   // unsaved changes
};
HashCacheStats hash_cache_stats();

namespace detail {
struct HashCacheState;
}

// One hash cache: the table, its file state, the persistence switch, the writer thread and
// the counters; the free functions above use the process's one, which is never destroyed (its
// writer may still run while the process exits). A test may make its own, which acts as
// another process would on the active account's file; its writer stops when it ends, without
// a last save.
class HashCacheContext {
 public:
  HashCacheContext();
  ~HashCacheContext();
  HashCacheContext(const HashCacheContext&) = delete;
  HashCacheContext& operator=(const HashCacheContext&) = delete;
  static HashCacheContext& process();

  HashCacheLookup lookup(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size);
  void insert(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size, int64_t hash_started_ms,
              const Hash32& root, ChunkHashes chunk_hashes);
  void save_now();
  void save();
  void set_persistence(bool on);
  bool persistence() const;
  std::optional<std::vector<HashCacheEntry>> load_file(const std::filesystem::path& path);
  HashCacheStats stats() const;

 private:
  std::unique_ptr<detail::HashCacheState> c_;
};

// ---- building blocks (the file format and the table; exposed for tests and fuzzing) ----

// Why a file could not be used; empty when it could.
struct HashCacheDecodeError {
  std::string reason;
};

// Parses the content of a cache file (already unsealed). Every failure gives an error and
// nothing of the content is used.
tl::expected<std::vector<HashCacheEntry>, HashCacheDecodeError> decode_hash_cache(
    std::span<const uint8_t> content);

// The file form of the given entries, in the given order: magic, the header key, the count,
// the entries, the trailer. The caller has applied the save caps.
std::vector<uint8_t> encode_hash_cache(std::span<const HashCacheEntry* const> entries,
                                       std::span<const uint8_t, 32> header_key);

// None when the file is absent, larger than 256 MiB, unreadable or unusable; prints a notice
// on standard error for a file that exists but cannot be used.
std::optional<std::vector<HashCacheEntry>> load_hash_cache_file(const std::filesystem::path& path);

struct HashCacheLimits {
  size_t max_entries = kHashCacheMaxEntries;
  uint64_t max_hash_bytes = kHashCacheMaxHashBytes;
};

// The in-memory table with its memory budget. Not synchronised: the process-wide cache holds
// it under its mutex.
class HashCacheTable {
 public:
  HashCacheTable() : HashCacheTable(HashCacheLimits{}) {}
  explicit HashCacheTable(HashCacheLimits limits);

  struct Found {
    Hash32 root{};
    ChunkHashes chunk_hashes;
    bool refreshed = false;  // last used was set to now
  };
  // `now` in UNIX seconds.
  std::optional<Found> lookup(std::string_view path, uint64_t size, int64_t mtime_ms,
                              uint64_t chunk_size, uint64_t now);
  // Stores with last used = now; empties the table first when it is full or the new hashes
  // would lift the hash bytes over the budget.
  void insert(HashCacheKey key, const Hash32& root, ChunkHashes chunk_hashes, uint64_t now);
  // Loaded entries in file order: entries already present are skipped, and the merge stops
  // at the first one that would exceed a limit.
  void merge(std::vector<HashCacheEntry> loaded);
  // The file to save at `now`: entries used less than 60 days ago with UTF-8 paths of at most
  // 32,768 bytes, most recently used first, within the body and count caps.
  std::vector<uint8_t> encode_for_save(uint64_t now, std::span<const uint8_t, 32> header_key) const;

  size_t size() const { return map_.size(); }
  uint64_t hash_bytes() const { return hash_bytes_; }
  void clear();

 private:
  struct KeyView {
    std::string_view path;
    uint64_t size;
    int64_t mtime_ms;
    uint64_t chunk_size;
  };
  struct Hasher {
    using is_transparent = void;
    uint64_t seed = 0;
    size_t operator()(const HashCacheKey& k) const;
    size_t operator()(const KeyView& k) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(const HashCacheKey& a, const HashCacheKey& b) const { return a == b; }
    bool operator()(const KeyView& a, const HashCacheKey& b) const;
    bool operator()(const HashCacheKey& a, const KeyView& b) const { return (*this)(b, a); }
  };
  struct Value {
    Hash32 root{};
    ChunkHashes chunk_hashes;
    uint64_t last_used = 0;
  };
  static uint64_t bytes_of(const ChunkHashes& c) { return c ? 32 * uint64_t(c->size()) : 0; }

  HashCacheLimits limits_;
  std::unordered_map<HashCacheKey, Value, Hasher, Eq> map_;
  uint64_t hash_bytes_ = 0;
};

}  // namespace vorna::catalog
