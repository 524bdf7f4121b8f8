#pragma once
// Chunk roots and file verification: the chunk values of a chunked file, the positional chunk
// reader the sending side reads chunks with, and the whole-file hashes of a finished partial
// file on the receiving side. Everything here blocks; run it on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/core/reserved_destination.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::core {

using crypto::Blake3Hash;
using crypto::chunk_cv;
using crypto::chunk_hash;
using crypto::root_from_cvs;

// ceil(size / chunk_size); 0 for an empty file (and for a chunk size of 0).
constexpr uint64_t chunk_count_of(uint64_t size, uint64_t chunk_size) {
  return chunk_size == 0 ? 0 : size / chunk_size + (size % chunk_size != 0);
}

// A file opened for positional chunk reads, with the geometry it was described with. Keeps no
// read position, so chunks may be read in any order and from several threads.
class ChunkSource {
 public:
  ChunkSource(ChunkSource&& o) noexcept = default;
  ChunkSource& operator=(ChunkSource&& o) noexcept = default;

  uint64_t size() const { return size_; }
  uint64_t chunk_size() const { return chunk_size_; }
  uint64_t chunk_count() const { return chunk_count_; }
  const platform::File& file() const { return file_; }

 private:
  friend Result<ChunkSource> open_file_shared(platform::File, uint64_t, uint64_t, uint64_t);
  ChunkSource(platform::File file, uint64_t size, uint64_t chunk_size, uint64_t chunk_count)
      : file_(std::move(file)), size_(size), chunk_size_(chunk_size), chunk_count_(chunk_count) {}
  platform::File file_;
  uint64_t size_ = 0, chunk_size_ = 0, chunk_count_ = 0;
};

// Opens the file for reading while others may go on reading, writing, renaming and deleting
// it; fails with the operating system's error.
Result<ChunkSource> open_file_shared(const std::filesystem::path& path, uint64_t size, uint64_t chunk_size,
                                     uint64_t chunk_count);
// The same with the manifest's geometry; a negative size, chunk size or count fails with
// InvalidInput "negative file geometry in manifest".
Result<ChunkSource> open_file_shared(const std::filesystem::path& path, const FileManifest& manifest);
// The same over a file that is open already.
Result<ChunkSource> open_file_shared(platform::File file, uint64_t size, uint64_t chunk_size, uint64_t chunk_count);
Result<ChunkSource> open_file_shared(platform::File file, const FileManifest& manifest);

// The bytes of chunk `index` (the last chunk shorter). An index below 0 or not below the chunk
// count gives an empty buffer. A read error is passed up; a file that ends before the chunk is
// complete fails with UnexpectedEof "short chunk read".
Result<std::vector<uint8_t>> read_chunk_at(const ChunkSource& src, int64_t index);

}  // namespace vorna::core
