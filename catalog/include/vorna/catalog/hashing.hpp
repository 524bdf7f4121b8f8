#pragma once
// Hashing turns pending catalog entries into hashed ones: the hash cache first, otherwise one
// pass over the file computing the BLAKE3 chaining value of every chunk and the root, with
// checks that the file stayed the same while it was read. A file that cannot be hashed leaves
// the catalog. Everything here blocks; it runs on threads of its own, never on the runtime.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/catalog/catalog.hpp"
#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

struct HashJob {
  uint64_t index = 0;
  std::filesystem::path path;  // native
};

struct NotShared {
  std::string path;  // display text of the job's path
  std::string reason;
};

// A mutex-guarded list of notice texts (the send-list adder's).
struct NoticeList {
  std::mutex mutex;
  std::vector<std::string> items;
};

// English form of the "notices.not_shared" notice.
inline constexpr std::string_view kNotSharedTemplate = "Not shared: {name} \u2014 {reason}";

inline constexpr std::string_view kNoLongerRegular = "no longer a regular file";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kModifiedWhileRead = "the file was being modified while it was read";
inline constexpr std::string_view kFailedToFill = "failed to fill whole buffer";

// How many threads hash_catalog_parallel uses at most: one per processor (4 when the count is
// unknown) unless set.
struct HashOptions {
  unsigned threads = 0;
  HashCacheContext* cache = nullptr;  // null: the process's
  std::string not_shared{kNotSharedTemplate};  // a failed job's notice, with {name} and {reason}
};

// Hashes every job; one notice per failed job. Files are hashed in parallel, one per thread;
// threads without a file of their own help read the chunks of large files being hashed.
void hash_catalog_parallel(const std::vector<HashJob>& jobs, const CatalogHandle& catalog, NoticeList& notices,
                           HashOptions options = {});

// Hashes the pending entry with this index (nothing to do when it is gone or hashed) and puts
// the hashed entry in its place, or removes it and fails with "{path}: {reason}".
Result<void> hash_catalog_file(const CatalogHandle& catalog, uint64_t index, const std::filesystem::path& path);

// The text after the last "/" or "\\".
std::string base_name(std::string_view path);

struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};
// Size and last-write time of a regular file, following links; anything else fails with
// "no longer a regular file".
Result<FileStamp> stat_regular_file(const std::filesystem::path& path);

// The catalogued file at `path` opened for reading the way it was found: the added folder must
// be the one added (a link only where one was chosen), from it each of the last
// `source.below_root` components is opened from the one above it without following a link, and
// the file must have the source's key when that is known. Another added folder, a link on the
// way or at the file, another file in its place, a folder there, or anything but a regular
// file where the key was known fails with "no longer a regular file"; anything else that is not
// a regular file with "not a regular file". A pipe is never waited on.
Result<platform::File> open_catalogued_file(const std::filesystem::path& path, const SourceId& source);

// "{path}: {error text cut at \" (os error\"}", the path shown as text.
std::string path_error_text(const std::filesystem::path& path, const Error& e);
// An I/O error's display text cut where " (os error" begins.
std::string io_error_text(const Error& e);

// The progress of one file being read.
struct HashProgress {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last_announce;
  uint64_t total = 0;
  EtaCell eta;
  SharedCatalog* catalog = nullptr;
};
// Updates the ETA cell from the rate so far and raises the change counter at most every 0.5 s.
void report_hash_progress(HashProgress& p, uint64_t done);

}  // namespace vorna::catalog
