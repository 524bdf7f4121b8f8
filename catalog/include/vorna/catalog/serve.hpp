#pragma once
// Serving one offered file to the sending code: the entry at a catalog position, hashed, still
// the file that was hashed, and open for chunk reads; otherwise one of three not-ready texts.
// A file that changed on disk goes back to pending and is hashed again on a thread of its own.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/catalog/catalog.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::catalog {

inline constexpr std::string_view kStillPreparing = "the file is still being prepared on the sending side";
inline constexpr std::string_view kNoLongerOffered = "the file is no longer offered";
inline constexpr std::string_view kChangedOnSender =
    "the file changed on the sending side \u2014 it is being prepared again; ask for it once more when it is ready";

struct ServedFile {
  core::FileManifest manifest;
  std::shared_ptr<core::ChunkSource> source;
  ChunkHashes chunk_hashes;  // null for files of fewer than two chunks
};

struct NotReady {
  std::string text;
  bool operator==(const NotReady&) const = default;
};

// Where the file to serve sits among the entries, looked up under the entries lock; none
// when it is gone.
using EntryLocator = std::function<std::optional<size_t>(const std::vector<CatalogEntry>&)>;

// The entry at a fixed position.
EntryLocator at_position(uint64_t position);

// Waits at most `budget` (from the start) while the entry is pending; runs the file check on
// the runtime's blocking pool. The entry is located afresh on every look, so one that moves
// down while it is served (an entry before it taken out) is still found.
rt::Task<tl::expected<ServedFile, NotReady>> serve_offered_file(CatalogHandle catalog, EntryLocator locate,
                                                                std::chrono::milliseconds budget);
// Served through at_position.
rt::Task<tl::expected<ServedFile, NotReady>> serve_offered_file(CatalogHandle catalog, uint64_t position,
                                                                std::chrono::milliseconds budget);

// Each entry served as by serve_offered_file, in order: the hashed ones checked in one trip to
// the blocking pool, a pending one waited for as serve_offered_file waits.
rt::Task<std::vector<tl::expected<ServedFile, NotReady>>> serve_offered_files(CatalogHandle catalog,
                                                                             std::vector<EntryLocator> locates,
                                                                             std::chrono::milliseconds budget);

// An offered file that changed while it was being sent (it no longer held the bytes it was
// hashed with): its entry goes back to pending and is hashed again, as when the change is seen
// before serving. Nothing when the entry is gone or not hashed.
void offered_file_changed(const CatalogHandle& catalog, const EntryLocator& locate);

// The file opened for chunk reads (as open_catalogued_file opens it) when it is still the
// catalogued regular file, of the recorded size and modification time; nothing when it changed;
// the error when it cannot be examined or opened, "no longer a regular file" when it is not
// that file any more.
Result<std::optional<core::ChunkSource>> check_and_open_offered_file(const std::filesystem::path& path,
                                                                     const SourceId& source, uint64_t size,
                                                                     int64_t mtime_ms,
                                                                     const core::FileManifest& manifest);

}  // namespace vorna::catalog
