// A chunk as one RaptorQ object: its parameters, the symbols a sender makes, decoding under
// loss, and the datagram that carries a symbol.
#include <gtest/gtest.h>

#include <random>

#include "vorna/fec/chunk.hpp"

namespace vorna::fec {
namespace {

// The same seed gives the same bytes, so a failing case can be repeated.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = uint8_t(g());
  return v;
}

// The cases sit on both sides of each limit: 1024 and 1025 bytes for a second symbol, 512 and 513
// symbols for a second block, 4096 and 4097 symbols for a ninth.
TEST(FecChunk, ParametersFollowTheChunkLength) {
  struct Case {
    uint64_t length;
    uint32_t k, z;
    std::vector<uint32_t> blocks;
  };
  const std::vector<uint32_t> eight(8, 512);
  const Case cases[] = {
      {1, 1, 1, {1}},
      {100, 1, 1, {1}},
      {1024, 1, 1, {1}},
      {1025, 2, 1, {2}},
      {600'000, 586, 2, {293, 293}},
      {513 * 1024, 513, 2, {257, 256}},
      {512 * 1024, 512, 1, {512}},
      {1 << 20, 1024, 2, {512, 512}},
      {4 << 20, 4096, 8, eight},
      {(4 << 20) + 1, 4097, 9, {456, 456, 455, 455, 455, 455, 455, 455, 455}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto p = fec_chunk_params(c.length);
    EXPECT_EQ(p.length, c.length);
    EXPECT_EQ(p.symbol_size, 1024u);
    EXPECT_EQ(p.sub_blocks, 1u);
    EXPECT_EQ(p.alignment, 8u);
    EXPECT_EQ(p.symbols, c.k);
    EXPECT_EQ(p.blocks, c.z);
    std::vector<uint32_t> got;
    uint64_t bytes = 0;
    for (uint32_t b = 0; b < p.blocks; ++b) {
      got.push_back(p.layout[b].symbols);
      // Block sizes must add up to the chunk length without padding: a chunk of 1025 bytes counts
      // as 1025, not as two full symbols.
      bytes += p.block_bytes(b);
    }
    EXPECT_EQ(got, c.blocks);
    EXPECT_EQ(bytes, c.length);
  }
}

TEST(FecChunk, SenderBatchHoldsSourcesThenRepairsPerBlock) {
  auto data = pattern(4 << 20, 1);
  auto enc = ChunkEncoder::create(data);
  ASSERT_TRUE(enc) << enc.error().text;
  // 81 repairs over 8 blocks round up to 11 each, 88 in all. Each block then fills 512 + 11 = 523
  // consecutive places in the batch.
  auto syms = enc->symbols(true, 0, 11);  // R = 81 over 8 blocks
  ASSERT_TRUE(syms);
  ASSERT_EQ(syms->size(), 4096u + 88u);
  for (uint32_t b = 0; b < 8; ++b) {
    for (uint32_t i = 0; i < 523; ++i) {
      const auto& s = (*syms)[b * 523 + i];
      ASSERT_EQ(s.sbn, b);
      ASSERT_EQ(s.esi, i);
    }
    const auto& first = (*syms)[b * 523];
    // Blocks cover the chunk in order, so block b starts b * 512 symbols of 1024 bytes into the
    // data.
    EXPECT_TRUE(std::equal(first.data.begin(), first.data.end(), data.begin() + b * 512 * 1024));
  }
  // A one-byte chunk: one source symbol, the byte and 1023 zeros.
  std::vector<uint8_t> one{0x5a};
  auto e1 = ChunkEncoder::create(one);
  ASSERT_TRUE(e1);
  auto s1 = e1->symbols(true, 0, 0);
  ASSERT_TRUE(s1);
  ASSERT_EQ(s1->size(), 1u);
  EXPECT_EQ((*s1)[0].data[0], 0x5a);
  EXPECT_TRUE(std::all_of((*s1)[0].data.begin() + 1, (*s1)[0].data.end(), [](uint8_t b) { return b == 0; }));
  // Repairs never pass ESI 2^24 - 1: K = 1, so offsets up to 2^24 - 2 exist.
  auto high = e1->symbols(false, kMaxEsi - 3, 5);
  ASSERT_TRUE(high);
  ASSERT_EQ(high->size(), 3u);
  EXPECT_EQ(high->back().esi, kMaxEsi);
}

TEST(FecChunk, DecodesUnderLossAndFromRepairsAlone) {
  struct Case {
    uint64_t length;
    // Otherwise each symbol whose running number is a multiple of this is lost, repairs included.
    uint32_t drop_every;  // 0: keep sources
    bool repairs_only;
  };
  const Case cases[] = {{1, 0, false},           {100, 0, true},         {1025, 3, false},
                        {600'000, 7, false},     {(513 << 10) + 7, 5, false}, {4 << 20, 20, false},
                        {(1 << 20) - 1, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto data = pattern(size_t(c.length), uint32_t(c.length));
    auto enc = ChunkEncoder::create(data);
    ASSERT_TRUE(enc);
    auto dec = ChunkDecoder::create(c.length);
    ASSERT_TRUE(dec);
    const uint32_t z = enc->params().blocks;
    const uint32_t spare = 4;
    // Repairs start at offset 100 to show that any part of the repair range will do. In the
    // repairs-only cases the blocks are of equal size, so the first block's count plus the spare
    // serves all of them.
    auto first = enc->symbols(!c.repairs_only, 100, c.repairs_only ? enc->params().layout.front().symbols + spare : spare);
    ASSERT_TRUE(first);
    uint64_t n = 0;
    bool done = false;
    for (const auto& s : *first) {
      if (c.drop_every && ++n % c.drop_every == 0) continue;
      auto r = dec->add(s.sbn, s.esi, s.data);
      ASSERT_TRUE(r);
      done = *r;
    }
    // Ask as a receiver would, by the most starved block, until decoded.
    uint32_t offset = 100 + first->size() / z;
    for (int round = 0; !done && round < 8; ++round) {
      // Asks for at least one symbol per block, so a round makes progress even if the deficit
      // reads 0. In the 4 MiB case each block loses 25 or 26 of its 516 symbols against 4 spare
      // ones, so this loop is needed.
      const uint32_t per_block = std::max<uint32_t>(1, dec->worst_block_deficit());
      auto more = enc->symbols(false, offset, per_block);
      ASSERT_TRUE(more);
      offset += per_block;
      for (const auto& s : *more) done = *dec->add(s.sbn, s.esi, s.data);
    }
    ASSERT_TRUE(done);
    // Comparing whole vectors also checks the length, so padding left in the output would fail.
    EXPECT_EQ(dec->data(), data);
  }
}

TEST(FecChunk, DeficitIsThatOfTheMostStarvedBlock) {
  auto data = pattern(1 << 20, 9);  // 2 blocks of 512
  auto enc = ChunkEncoder::create(data);
  auto dec = ChunkDecoder::create(data.size());
  ASSERT_TRUE(enc && dec);
  auto syms = enc->symbols(true, 0, 10);
  ASSERT_TRUE(syms);
  // With nothing received, the deficit of a 512-symbol block is 514, two more than K.
  EXPECT_EQ(dec->worst_block_deficit(), 514u);
  for (size_t i = 0; i < syms->size(); ++i) {
    // Block 0 fills the first 522 places of the batch, so all the losses fall on its sources and
    // 422 of its symbols arrive. Block 1 loses nothing.
    if (i >= 50 && i < 150) continue;  // 100 lost from block 0
    ASSERT_TRUE(dec->add((*syms)[i].sbn, (*syms)[i].esi, (*syms)[i].data));
  }
  EXPECT_FALSE(dec->done());
  // The result is 92. It must come from block 0 alone, not from a sum or an average over both
  // blocks.
  EXPECT_EQ(dec->worst_block_deficit(), 514u - 422u);
  EXPECT_FALSE(dec->add(2, 0, (*syms)[0].data)) << "no block 2";
}

TEST(FecChunk, DatagramLayout) {
  StreamTag tag{};
  for (size_t i = 0; i < tag.size(); ++i) tag[i] = uint8_t(0xa0 + i);
  std::array<uint8_t, kSymbolSize> sym{};
  // The values wrap modulo 256, so neighbouring bytes differ and a shifted copy would be noticed.
  for (size_t i = 0; i < sym.size(); ++i) sym[i] = uint8_t(i * 3);
  std::array<uint8_t, kDatagramSize> d{};
  write_datagram(d, tag, 0x0102030405060708ull, 7, 0x123456, sym);
  EXPECT_EQ(d[0], 0xFD);
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), d.begin() + 1));
  // After the marker byte and the 16-byte tag come the chunk number in 8 bytes, the block number
  // in one and the ESI in three, high byte first. The symbol starts at 1 + 16 + 12 = 29.
  const uint8_t id[] = {1, 2, 3, 4, 5, 6, 7, 8, 7, 0x12, 0x34, 0x56};
  EXPECT_TRUE(std::equal(std::begin(id), std::end(id), d.begin() + 17));
  EXPECT_TRUE(std::equal(sym.begin(), sym.end(), d.begin() + 29));
  auto v = read_datagram(d, tag);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->chunk, 0x0102030405060708ull);
  EXPECT_EQ(v->sbn, 7);
  EXPECT_EQ(v->esi, 0x123456u);
  EXPECT_EQ(v->symbol.size(), kSymbolSize);

  auto other = tag;
  // One flipped bit in the last tag byte must be enough to reject the datagram.
  other[15] ^= 1;
  EXPECT_FALSE(read_datagram(d, other));
  // 28 bytes cut the header short by one and are refused. 29 bytes are accepted with no symbol
  // data, so a successful read does not promise a full symbol.
  EXPECT_FALSE(read_datagram(std::span<const uint8_t>(d.data(), 28), tag));
  EXPECT_TRUE(read_datagram(std::span<const uint8_t>(d.data(), 29), tag));
  // The tag is right again here, so only the wrong marker byte can cause the refusal.
  d[0] = 0xFE;
  EXPECT_FALSE(read_datagram(d, tag));
}

}  // namespace
}  // namespace vorna::fec
