#pragma once
// Chunk reading and encoding on the blocking pool: one ready-to-write data frame per small
// file of a run, and the read-ahead of a send lane (read, value, optional compression).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/transfer/chunk_pool.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::transfer {

// Header and payload in one shared buffer of exactly their length.
struct DataFrame {
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  size_t header_len = 0;
};

struct FileError {
  std::string code, message;
  bool operator==(const FileError&) const = default;
};

// One file of a run: its manifest and, once encoded, its frame; or the reason it failed.
struct RunFile {
  core::FileManifest manifest;
  std::optional<DataFrame> frame;
  std::optional<FileError> error;
};

// A run planner's offered files that are not a live catalog, by catalog index.
struct PreparedFile {
  core::FileManifest manifest;
  std::filesystem::path source;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::optional<std::vector<uint8_t>> kept;  // contents read at preparation
};
struct PreparedOffers {
  std::mutex mu;
  std::map<uint64_t, PreparedFile> files;
};

inline constexpr std::string_view kChangedText = "the file changed after the transfer was prepared";
inline constexpr std::string_view kNotRegularText = "no longer a regular file";

RunFile encode_chunk_frame(std::span<const uint8_t> contents, const core::Hash32& value, RunFile file,
                           uint64_t index, uint8_t codec, int level_setting, TransferProgress& progress);
RunFile read_and_encode_chunk(const core::ChunkSource& src, RunFile file, uint64_t index, uint8_t codec,
                              int level_setting, TransferProgress& progress);
std::vector<RunFile> read_run_files(const std::vector<uint64_t>& indices, PreparedOffers& offers, uint8_t codec,
                                    int level_setting, TransferProgress& progress);

// Shows the first bytes of the file's chunk 0 to the gate, so that its verdict stands before
// any lane decides on a chunk of the file (lanes read several chunks at once). Blocking; a
// read that fails leaves the look to chunk 0's own read.
void sniff_first_chunk(CompressGate& gate, const core::ChunkSource& src);

// One chunk a lane is about to write: its value and either its bytes or, when compression
// gained, only the compressed bytes (the plain ones went back to the pool).
struct LaneChunk {
  ChunkBuffer bytes;
  core::Hash32 value{};
  std::optional<ChunkBuffer> compressed;
  std::span<const uint8_t> payload() const { return compressed ? *compressed : bytes; }
};
// Reads, values and maybe compresses one chunk, with buffers from `pool` when given (its
// capacity the chunk size) and buffers of their own otherwise.
Result<LaneChunk> read_lane_chunk(const core::ChunkSource& src, uint64_t index, bool cv, uint8_t codec,
                                  CompressGate& gate, const std::atomic<uint8_t>& zstd_level,
                                  TransferProgress& progress, ChunkPool* pool = nullptr);

}  // namespace vorna::transfer
