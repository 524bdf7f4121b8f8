#pragma once
// Chunk compression (one zstd frame, or a raw LZ4 block the receiver sizes by the chunk's
// length) and the per-file compressibility gate that decides which chunks are offered to the
// compressor at all.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transfer/chunk_pool.hpp"

namespace vorna::transfer {

// zstd levels by the compression setting 0, 1, 2.
inline constexpr int kZstdLevelTable[3] = {1, 3, 19};
int zstd_level_for_setting(int setting);
// A file's starting zstd level: the setting's two low bits pick from 1, 3, 19 and 0.
inline constexpr int kZstdStartLevels[4] = {1, 3, 19, 0};
int zstd_start_level(int setting);

// The compressed bytes when they are shorter than the input, else none. Codec 2 is an LZ4
// block; anything else one zstd frame at `level`.
std::optional<std::vector<uint8_t>> compress_chunk(uint8_t codec, int level, std::span<const uint8_t> bytes);
// The same into `out` (resized to the compressed length); false, with `out` unspecified, when
// the result would not be shorter than the input or does not fit out's capacity.
bool compress_chunk_into(uint8_t codec, int level, std::span<const uint8_t> bytes, ChunkBuffer& out);

// A compressed chunk back to its bytes: at most `max` of them (the chunk's length), fewer when
// the data holds fewer. Codec 1 is zstd, 2 an LZ4 block; errors carry the decompressor's text.
Result<std::vector<uint8_t>> decompress_chunk(uint8_t codec, std::span<const uint8_t> in, size_t max);

// On unless the variable is set and, trimmed of white space, is exactly "0".
bool compress_gate_from_env(const char* name);

// A file's compressibility verdict, shared by all of its lanes.
struct CompressGate {
  std::atomic<uint64_t> examined{0};
  std::atomic<uint32_t> misses{0};
  std::atomic<bool> looks_compressed{false};
  std::atomic<bool> sniffed{false};
  std::atomic<bool> proven{false};
  std::atomic<bool> gate_off{false};
};

// A new gate record for a file: it looks compressed when the lower-cased extension of the
// name's last component is one of the already-compressed formats. With the gate switch off the
// record offers every chunk.
CompressGate is_compressed_extension(std::string_view name, bool gate_on);
// The first bytes of the file's first chunk; only the first call looks at them.
void sniff_compressed_magic(CompressGate& g, std::span<const uint8_t> first);
// Whether the first bytes match a known compressed format's signature.
bool has_compressed_magic(std::span<const uint8_t> first);
// Offer this chunk to the compressor?
bool gate_offers(CompressGate& g);
void gate_record(CompressGate& g, bool gained);

}  // namespace vorna::transfer
