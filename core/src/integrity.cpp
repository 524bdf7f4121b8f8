/*
 * Reads single chunks out of a file and computes BLAKE3 hashes of whole files. The open functions
 * all end in one ChunkSource that pairs an open file with its size, chunk size and chunk count,
 * which read_chunk_at turns into offsets. The hash functions read front to back until a read
 * returns zero bytes, or map the file when it is large enough.
 */
#include "vorna/core/integrity.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "vorna/base/diag.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/core/partial_hash.hpp"
#include "vorna/core/paths_guard.hpp"

namespace vorna::core {

namespace {

constexpr size_t kMinHashBuffer = 64 * 1024;
constexpr size_t kMaxHashBuffer = 64 * 1024 * 1024;


using platform::File;

Result<File> open_read_shared(const std::filesystem::path& path, bool no_follow) {
  return File::open_read(path, no_follow ? platform::FollowLinks::No : platform::FollowLinks::Yes);
}

// Has to run before the casts to uint64_t below, where a size of -1 would become
// 18446744073709551615.
Result<void> check_geometry(const FileManifest& m) {
  if (m.size < 0 || m.chunk_size < 0 || m.chunk_count < 0)
    return fail(ErrorKind::InvalidInput, "negative file geometry in manifest");
  return {};
}

}  // namespace

Result<ChunkSource> open_file_shared(File file, uint64_t size, uint64_t chunk_size, uint64_t chunk_count) {
  return ChunkSource(std::move(file), size, chunk_size, chunk_count);
}

Result<ChunkSource> open_file_shared(const std::filesystem::path& path, uint64_t size, uint64_t chunk_size,
                                     uint64_t chunk_count) {
  auto file = VORNA_TRY(open_read_shared(path, false));
  return open_file_shared(std::move(file), size, chunk_size, chunk_count);
}

Result<ChunkSource> open_file_shared(const std::filesystem::path& path, const FileManifest& m) {
  VORNA_TRY(check_geometry(m));
  return open_file_shared(path, static_cast<uint64_t>(m.size), static_cast<uint64_t>(m.chunk_size),
                          static_cast<uint64_t>(m.chunk_count));
}

Result<ChunkSource> open_file_shared(File file, const FileManifest& m) {
  VORNA_TRY(check_geometry(m));
  return open_file_shared(std::move(file), static_cast<uint64_t>(m.size), static_cast<uint64_t>(m.chunk_size),
                          static_cast<uint64_t>(m.chunk_count));
}

// An index with nothing to read gives an empty vector, not an error. With size 10, chunk size 4
// and count 3, index 2 gives offset 8 and length 2, and index 3 is out of range.
Result<std::vector<uint8_t>> read_chunk_at(const ChunkSource& src, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= src.chunk_count()) return std::vector<uint8_t>{};
  uint64_t i = static_cast<uint64_t>(index);
  uint64_t c = src.chunk_size();
  // A geometry that puts the chunk at or past the end (or past 2^64) has nothing to read.
  if (c != 0 && i > (UINT64_MAX / c)) return std::vector<uint8_t>{};
  uint64_t offset = i * c;
  if (offset >= src.size()) return std::vector<uint8_t>{};
  uint64_t len = std::min(c, src.size() - offset);
  if (len == 0) return std::vector<uint8_t>{};

  std::vector<uint8_t> buf(len);
  size_t got = VORNA_TRY(src.file().read_at(offset, buf));
  // The file on disk is shorter than the geometry says; a partial chunk is not returned.
  if (got < len) return fail(ErrorKind::UnexpectedEof, "short chunk read");
  return buf;
}

// A 10-byte file still gets 64 KiB, a 1 MiB file gets 1 MiB, and an unknown size gets the full 64
// MiB.
size_t whole_file_hash_buffer(std::optional<uint64_t> size) {
  if (!size) return kMaxHashBuffer;
  return static_cast<size_t>(std::clamp<uint64_t>(*size, kMinHashBuffer, kMaxHashBuffer));
}

Result<Blake3Hash> hash_partial_file(const std::filesystem::path& partial, const ReadAt& read,
                                     std::optional<uint64_t> size, const FileManifest& manifest,
                                     const HashProgress& progress) {
  // A size mismatch is only logged; hashing goes on over the bytes that read delivers.
  if (size && (manifest.size < 0 || *size != static_cast<uint64_t>(manifest.size))) {
    diag::linef("[recv] %s is %llu bytes long, the file should be %lld \xe2\x80\x94 it will fail verification",
                partial.c_str(), static_cast<unsigned long long>(*size), static_cast<long long>(manifest.size));
  }
  const size_t buf_len = whole_file_hash_buffer(size);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(buf_len);
  crypto::Blake3 h;
  uint64_t done = 0;
  for (;;) {
    const size_t n = VORNA_TRY(read(done, std::span<uint8_t>(buf.get(), buf_len)));
    // The end is found by an empty read and not by size, so size affects the buffer and the
    // message but not the digest.
    if (n == 0) return h.finalize();
    h.update(std::span<const uint8_t>(buf.get(), n));
    done += n;
    if (progress) progress(done);
  }
}

Result<Blake3Hash> hash_partial_file_mapped(const platform::FdFile& file) {
  crypto::Blake3 h;
  // Mapping is a shortcut: a small file, a size beyond size_t, or a failed info or map call falls
  // through to the reads below, which give the same digest for the same bytes.
  if (auto info = file.info(); info && info->size >= kMappedHashMin && info->size <= SIZE_MAX) {
    if (auto map = file.map_sequential(static_cast<size_t>(info->size))) {
      h.update(map->bytes());
      return h.finalize();
    }
  }
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kMappedHashPiece);
  for (uint64_t at = 0;;) {
    const size_t n = VORNA_TRY(file.read_some(at, std::span<uint8_t>(buf.get(), kMappedHashPiece)));
    if (n == 0) return h.finalize();
    h.update(std::span<const uint8_t>(buf.get(), n));
    at += n;
  }
}

}  // namespace vorna::core
