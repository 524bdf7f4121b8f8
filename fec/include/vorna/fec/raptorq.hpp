#pragma once
// RaptorQ (RFC 6330) for one source block at a time: symbol size 1024, no sub-blocking, at most
// 526 source symbols per block. The encoder yields any encoding symbol (ESI up to 2^24 - 1); the
// decoder takes symbols in any order and yields the block once they determine it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::fec {

inline constexpr size_t kSymbolSize = 1024;
inline constexpr uint32_t kMaxEsi = (1u << 24) - 1;
inline constexpr uint32_t kMaxBlockSymbols = 526;

// The code parameters of a block of K source symbols (K' and the rest as RFC 6330 names them).
struct BlockParams {
  uint32_t k = 0;        // source symbols
  uint32_t k_prime = 0;  // K', the table row used
  uint32_t j = 0;        // systematic index
  uint32_t s = 0;        // LDPC symbols
  uint32_t h = 0;        // HDPC symbols
  uint32_t w = 0;        // LT symbols
  uint32_t l = 0;        // intermediate symbols, K' + S + H
  uint32_t p = 0;        // permanently inactive symbols, L - W
  uint32_t p1 = 0;       // smallest prime >= P
};

Result<BlockParams> block_params(uint32_t k);

// Source block b of an object: its first byte and its symbol count.
struct SourceBlock {
  uint64_t offset = 0;
  uint32_t symbols = 0;
};
// The blocks of an object of `length` bytes split into z blocks of 1024-byte symbols
// (the object counts at least one symbol); larger blocks come first.
std::vector<SourceBlock> partition_object(uint64_t length, uint32_t z);

namespace detail {
struct Plan;
}

class BlockEncoder {
 public:
  // data: the block, at most 526 * 1024 bytes; K = ceil(max(1, size) / 1024), the rest zero.
  static Result<BlockEncoder> create(std::span<const uint8_t> data);

  const BlockParams& params() const { return params_; }
  // Writes the encoding symbol `esi` (source for esi < K, repair otherwise) into out.
  Result<void> symbol(uint32_t esi, std::span<uint8_t, kSymbolSize> out) const;

 private:
  BlockParams params_;
  std::vector<uint8_t> source_;        // K symbols
  std::shared_ptr<const detail::Plan> plan_;
  std::vector<uint8_t> intermediate_;  // the plan's rows; symbol c in row plan_->row_of_col[c]
};

class BlockDecoder {
 public:
  // block_size: the block's byte count (1 .. 526 * 1024).
  static Result<BlockDecoder> create(size_t block_size);
  BlockDecoder(BlockDecoder&&) noexcept;
  BlockDecoder& operator=(BlockDecoder&&) noexcept;
  ~BlockDecoder();

  const BlockParams& params() const { return params_; }
  // Adds one encoding symbol; repeats are ignored. True once the block is decoded (also
  // for symbols added after that).
  Result<bool> add(uint32_t esi, std::span<const uint8_t> symbol);
  bool done() const { return done_; }
  // Distinct symbols taken so far.
  size_t received() const { return esis_.size(); }
  // The decoded block, block_size bytes; empty until done().
  std::span<const uint8_t> block() const;

 private:
  BlockDecoder() = default;
  bool try_solve();
  bool solve_through_encoding_plan();

  BlockParams params_;
  size_t size_ = 0;
  bool done_ = false;
  uint32_t have_source_ = 0;
  size_t tried_at_ = 0;  // received() at the last failed solve
  std::vector<uint32_t> esis_;
  std::vector<uint8_t> symbols_;  // in arrival order
  std::vector<uint8_t> seen_source_;
  std::vector<uint8_t> block_;
};

}  // namespace vorna::fec
