/*
 * Splits a chunk into source blocks and runs one RaptorQ coder per block. Encoder and decoder
 * derive the same layout from the chunk length alone, so both sides must agree on that length. The
 * encoder's symbols travel in datagrams; the receiver parses each one and hands its block number,
 * ESI and symbol to the decoder, which counts finished blocks and joins their bytes once all are
 * done.
 */
#include "vorna/fec/chunk.hpp"

#include <algorithm>
#include <cstring>

namespace vorna::fec {

// b must be below the block count. For length 1500 the single block has 2 symbols, 2048 bytes in
// full, and the result is 1500. An empty chunk gives 1 because a block decoder needs at least one
// byte.
uint64_t ChunkParams::block_bytes(uint32_t b) const {
  const uint64_t off = layout[b].offset;
  const uint64_t full = uint64_t(layout[b].symbols) * kSymbolSize;
  if (off >= length) return std::min<uint64_t>(full, 1);  // an empty chunk still has one symbol
  return std::min(full, length - off);
}

ChunkParams fec_chunk_params(uint64_t length) {
  ChunkParams p;
  p.length = length;
  const uint64_t k = std::max<uint64_t>(1, (length + kSymbolSize - 1) / kSymbolSize);
  p.symbols = uint32_t(std::min<uint64_t>(k, UINT32_MAX));
  // 512 symbols make one block and 513 make two. The cap keeps each block number within the
  // datagram's single byte; past 255 * 512 symbols the blocks themselves grow, up to the coder's
  // limit of 526.
  p.blocks = uint32_t(std::min<uint64_t>(255, std::max<uint64_t>(1, (k + 511) / 512)));
  p.layout = partition_object(length, p.blocks);
  return p;
}

Result<ChunkEncoder> ChunkEncoder::create(std::span<const uint8_t> chunk) {
  ChunkEncoder e;
  e.params_ = fec_chunk_params(chunk.size());
  e.blocks_.reserve(e.params_.blocks);
  for (uint32_t b = 0; b < e.params_.blocks; ++b) {
    const auto& sb = e.params_.layout[b];
    const size_t off = size_t(std::min<uint64_t>(sb.offset, chunk.size()));
    const size_t n = size_t(std::min<uint64_t>(uint64_t(sb.symbols) * kSymbolSize, chunk.size() - off));
    e.blocks_.push_back(VORNA_TRY(BlockEncoder::create(chunk.subspan(off, n))));
  }
  return e;
}

Result<std::vector<ChunkSymbol>> ChunkEncoder::symbols(bool with_source, uint32_t first_offset,
                                                       uint32_t repairs_per_block) const {
  std::vector<ChunkSymbol> out;
  size_t total = 0;
  // An upper bound, since repairs past the last ESI are skipped.
  for (auto& b : blocks_) total += (with_source ? b.params().k : 0) + repairs_per_block;
  out.reserve(total);
  for (uint32_t b = 0; b < blocks_.size(); ++b) {
    const auto& enc = blocks_[b];
    const uint32_t k = enc.params().k;
    auto put = [&](uint32_t esi) -> Result<void> {
      auto& s = out.emplace_back();
      s.sbn = uint8_t(b);
      s.esi = esi;
      return enc.symbol(esi, std::span<uint8_t, kSymbolSize>(s.data));
    };
    if (with_source)
      for (uint32_t e = 0; e < k; ++e) VORNA_TRY(put(e));
    for (uint32_t j = 0; j < repairs_per_block; ++j) {
      // Summed in 64 bits: with k = 512 and an offset of 4294967295, 32 bits would wrap to 511, a
      // source symbol. Later offsets are only larger, so the loop can stop.
      const uint64_t esi = uint64_t(k) + first_offset + j;
      if (esi > kMaxEsi) break;
      VORNA_TRY(put(uint32_t(esi)));
    }
  }
  return out;
}

Result<ChunkDecoder> ChunkDecoder::create(uint64_t length) {
  ChunkDecoder d;
  d.params_ = fec_chunk_params(length);
  d.blocks_.reserve(d.params_.blocks);
  for (uint32_t b = 0; b < d.params_.blocks; ++b)
    d.blocks_.push_back(VORNA_TRY(BlockDecoder::create(size_t(d.params_.block_bytes(b)))));
  return d;
}

Result<bool> ChunkDecoder::add(uint8_t sbn, uint32_t esi, std::span<const uint8_t> symbol) {
  if (sbn >= blocks_.size()) return fail("raptorq: source block " + std::to_string(sbn) + " out of range");
  auto& b = blocks_[sbn];
  // A finished block goes on answering true, so without this test a late symbol would count it
  // twice and done_blocks_ would no longer match the blocks decoded.
  if (!b.done()) {
    bool now = VORNA_TRY(b.add(esi, symbol));
    if (now) ++done_blocks_;
  }
  return done();
}

std::vector<uint8_t> ChunkDecoder::data() const {
  std::vector<uint8_t> out;
  if (!done()) return out;
  out.reserve(size_t(params_.length));
  for (auto& b : blocks_) {
    auto bytes = b.block();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.resize(size_t(params_.length));  // an empty chunk decodes to its one padding byte
  return out;
}

// A block of 512 symbols that holds 500 lacks 14; one that holds 514 and is still undecoded adds
// 0.
uint32_t ChunkDecoder::worst_block_deficit() const {
  uint32_t worst = 0;
  for (auto& b : blocks_) {
    if (b.done()) continue;
    const uint64_t want = uint64_t(b.params().k) + 2;
    if (b.received() < want) worst = std::max(worst, uint32_t(want - b.received()));
  }
  return worst;
}

void write_datagram(std::span<uint8_t, kDatagramSize> out, const StreamTag& tag, uint64_t chunk, uint8_t sbn,
                    uint32_t esi, std::span<const uint8_t, kSymbolSize> symbol) {
  uint8_t* p = out.data();
  p[0] = kDatagramKind;
  std::memcpy(p + 1, tag.data(), tag.size());
  // Most significant byte first: chunk 0x0102 puts 1 in byte 23 and 2 in byte 24.
  for (int i = 0; i < 8; ++i) p[17 + i] = uint8_t(chunk >> (56 - 8 * i));
  p[25] = sbn;
  p[26] = uint8_t(esi >> 16);
  p[27] = uint8_t(esi >> 8);
  p[28] = uint8_t(esi);
  std::memcpy(p + kDatagramHeader, symbol.data(), kSymbolSize);
}

// The returned symbol points into d, so the view must not outlive that buffer. The size test comes
// first because the later reads reach byte 28.
std::optional<DatagramView> read_datagram(std::span<const uint8_t> d, const StreamTag& tag) {
  if (d.size() < kDatagramHeader || d[0] != kDatagramKind) return std::nullopt;
  if (std::memcmp(d.data() + 1, tag.data(), tag.size()) != 0) return std::nullopt;
  DatagramView v;
  for (int i = 0; i < 8; ++i) v.chunk = (v.chunk << 8) | d[17 + i];
  v.sbn = d[25];
  v.esi = (uint32_t(d[26]) << 16) | (uint32_t(d[27]) << 8) | d[28];
  v.symbol = d.subspan(kDatagramHeader);
  return v;
}

}  // namespace vorna::fec
