#pragma once
// The whole-file hash of a finished partial file, over any positional reader: the one the
// receiving side checks a file with before it is published. Blocks; run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "vorna/base/result.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/platform/fsdir.hpp"

namespace vorna::core {

// Called with the running count of bytes hashed.
using HashProgress = std::function<void(uint64_t)>;

// Reads up to out.size() bytes at the offset; 0 at the end of the file.
using ReadAt = std::function<Result<size_t>(uint64_t offset, std::span<uint8_t> out)>;

// The buffer a whole-file hash reads with: the file's size clamped to 64 KiB ..= 64 MiB, and
// 64 MiB when the size could not be read.
size_t whole_file_hash_buffer(std::optional<uint64_t> size);

// BLAKE3 of an open partial file (named `partial` in messages) of `size` bytes (none: not
// known), read from the start with one buffer of whole_file_hash_buffer(size), reporting
// progress after each piece. A size other than the manifest's is reported on standard error
// and the file hashed all the same (its hash will not match the root). Any read error, a
// broken pipe included, ends it with that error.
Result<Blake3Hash> hash_partial_file(const std::filesystem::path& partial, const ReadAt& read,
                                     std::optional<uint64_t> size, const FileManifest& manifest,
                                     const HashProgress& progress);

// Files at least this long are hashed through a memory map.
inline constexpr uint64_t kMappedHashMin = 16 * 1024;
// The piece a file not mapped is read in.
inline constexpr size_t kMappedHashPiece = 64 * 1024;

// The same hash without progress: through a memory map of the file as long as it is when the
// call starts, when that is kMappedHashMin or more and the map can be made; otherwise from the
// start kMappedHashPiece at a time to the end, interrupted reads retried. A read error ends it.
Result<Blake3Hash> hash_partial_file_mapped(const platform::FdFile& file);

}  // namespace vorna::core
