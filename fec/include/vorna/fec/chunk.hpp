#pragma once
// One chunk of a file as a RaptorQ object: its coding parameters (derived from its length on
// both sides, never sent), an encoder and a decoder over all its source blocks, and the
// 1053-byte datagram that carries one encoding symbol.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/fec/raptorq.hpp"

namespace vorna::fec {

// The Object Transmission Information of a chunk of `length` bytes, and its source blocks.
struct ChunkParams {
  uint64_t length = 0;     // F
  uint32_t symbol_size = kSymbolSize;  // T
  uint32_t blocks = 1;     // Z: min(255, max(1, ceil(K / 512)))
  uint32_t sub_blocks = 1; // N
  uint32_t alignment = 8;  // Al
  uint32_t symbols = 1;    // K = ceil(max(1, length) / 1024)
  std::vector<SourceBlock> layout;  // Z entries, larger blocks first
  // Bytes of block b inside the chunk (the last block may end before its symbols do).
  uint64_t block_bytes(uint32_t b) const;
};

ChunkParams fec_chunk_params(uint64_t length);

// One encoding symbol of a chunk.
struct ChunkSymbol {
  uint8_t sbn = 0;
  uint32_t esi = 0;
  std::array<uint8_t, kSymbolSize> data{};
};

class ChunkEncoder {
 public:
  static Result<ChunkEncoder> create(std::span<const uint8_t> chunk);
  const ChunkParams& params() const { return params_; }
  // For every block in order: its source symbols when `with_source`, then `repairs_per_block`
  // repair symbols from repair offset `first_offset` (ESI K_b + offset). Repairs that would
  // pass ESI 2^24 - 1 are left out.
  Result<std::vector<ChunkSymbol>> symbols(bool with_source, uint32_t first_offset, uint32_t repairs_per_block) const;

 private:
  ChunkParams params_;
  std::vector<BlockEncoder> blocks_;
};

class ChunkDecoder {
 public:
  static Result<ChunkDecoder> create(uint64_t length);
  const ChunkParams& params() const { return params_; }
  // Adds one symbol; true once every block is decoded. An SBN not below Z fails.
  Result<bool> add(uint8_t sbn, uint32_t esi, std::span<const uint8_t> symbol);
  bool done() const { return done_blocks_ == blocks_.size(); }
  // Whether block sbn is decoded (an SBN not below Z reads as not).
  bool block_done(uint8_t sbn) const { return sbn < blocks_.size() && blocks_[sbn].done(); }
  // The chunk's bytes once done, exactly `length` of them.
  std::vector<uint8_t> data() const;
  // The largest shortfall of an undecoded block: K_b + 2 minus the distinct symbols it holds
  // (0 when every undecoded block holds that many or more, or when all are decoded).
  uint32_t worst_block_deficit() const;

 private:
  ChunkParams params_;
  std::vector<BlockDecoder> blocks_;
  size_t done_blocks_ = 0;
};

// --- the datagram -------------------------------------------------------------------------
// kind 0xFD, 16-byte stream tag, chunk index (u64), SBN, ESI (u24), the 1024-byte symbol; all
// big-endian.
inline constexpr size_t kDatagramSize = 1053;
inline constexpr size_t kDatagramHeader = 29;
inline constexpr uint8_t kDatagramKind = 0xFD;
using StreamTag = std::array<uint8_t, 16>;

void write_datagram(std::span<uint8_t, kDatagramSize> out, const StreamTag& tag, uint64_t chunk, uint8_t sbn,
                    uint32_t esi, std::span<const uint8_t, kSymbolSize> symbol);

struct DatagramView {
  uint64_t chunk = 0;
  uint8_t sbn = 0;
  uint32_t esi = 0;
  std::span<const uint8_t> symbol;  // bytes 29 on; kSymbolSize when the length is right
};
// The fields of a datagram of this file: at least 29 bytes, kind 0xFD and the tag; none
// otherwise. The caller checks the full length.
std::optional<DatagramView> read_datagram(std::span<const uint8_t> d, const StreamTag& tag);

}  // namespace vorna::fec
