/*
 * Checks the RaptorQ code from the bottom up: constant tables, GF(256) kernels, block parameters
 * and partitioning, the solve for intermediate symbols, then the whole decoder. It reaches past
 * the public header into the detail namespace, so changes to the codec's internals can break it
 * even when the public behaviour holds. Inputs come from fixed seeds, and expected values are
 * literals, a slow reference computation or the original data. The tests share one piece of
 * mutable state, the kernel choice made by force_portable, which the kernel test sets back to
 * false after use.
 */
#include "vorna/fec/raptorq.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "codec.hpp"
#include "gf256.hpp"
#include "tables.hpp"

namespace vorna::fec {
namespace {

// The same length and seed give the same bytes on every run, since the standard fixes the output
// of mt19937; each byte is the low eight bits of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed encode is
// therefore recorded and the caller still gets a buffer of kSymbolSize bytes.
std::vector<uint8_t> encode_symbol(const BlockEncoder& e, uint32_t esi) {
  std::vector<uint8_t> s(kSymbolSize);
  auto r = e.symbol(esi, std::span<uint8_t, kSymbolSize>(s.data(), kSymbolSize));
  EXPECT_TRUE(r.has_value());
  return s;
}

// The tables as transcribed: first and last entries, sum mod 2^32 and XOR of each random
// table, degree-table entries, systematic-index rows and a digest of all of them, all taken
// from the RFC text independently of the transcription.
TEST(RaptorqTables, MatchTheRfcText) {
  // Sum and XOR do not depend on the order of the entries, so the first and last values are pinned
  // separately.
  struct VCheck {
    uint32_t first, last, sum, xr;
  };
  const VCheck v[4] = {{251291136, 1358307511, 331395769, 2200914733},
                       {807385413, 4135048896, 3270332586, 3069643552},
                       {1629829892, 3497665928, 1176160967, 620986173},
                       {1191369816, 3432275192, 3374522247, 1772968547}};
  for (int t = 0; t < 4; ++t) {
    uint32_t sum = 0, xr = 0;
    for (uint32_t x : detail::kRandTables[t]) sum += x, xr ^= x;
    EXPECT_EQ(detail::kRandTables[t][0], v[t].first) << "V" << t;
    EXPECT_EQ(detail::kRandTables[t][255], v[t].last) << "V" << t;
    EXPECT_EQ(sum, v[t].sum) << "V" << t;
    EXPECT_EQ(xr, v[t].xr) << "V" << t;
  }
  // The entries are cumulative thresholds out of 2^20, and a degree's share is the gap to the
  // entry before it. Degree 2 gets 529531 - 5243 = 524288, exactly half.
  const std::pair<int, uint32_t> deg[] = {{0, 0}, {1, 5243}, {2, 529531}, {3, 704294}, {10, 948962},
                                          {20, 1001391}, {29, 1017662}, {30, 1u << 20}};
  for (auto [d, f] : deg) EXPECT_EQ(detail::kDegreeTable[d], f) << "f[" << d << "]";
  // Strictly rising thresholds give every degree from 1 to 30 a non-empty interval.
  for (int d = 1; d < 31; ++d) EXPECT_LT(detail::kDegreeTable[d - 1], detail::kDegreeTable[d]);

  const detail::SystematicRow* rows = detail::kSystematicRows;
  // The expected values are listed in the order K', J, S, H, W.
  auto same = [](const detail::SystematicRow& r, std::array<uint16_t, 5> w) {
    return r.k_prime == w[0] && r.j == w[1] && r.s == w[2] && r.h == w[3] && r.w == w[4];
  };
  EXPECT_TRUE(same(rows[0], {10, 254, 7, 10, 17}));
  EXPECT_TRUE(same(rows[1], {12, 630, 7, 10, 19}));
  EXPECT_TRUE(same(rows[2], {18, 682, 11, 10, 29}));
  EXPECT_TRUE(same(rows[37], {187, 777, 23, 10, 199}));
  EXPECT_TRUE(same(rows[detail::kSystematicRowCount - 1], {526, 923, 41, 10, 541}));
  uint32_t h = 2166136261u;  // FNV-1a over the little-endian 16-bit fields
  for (size_t i = 0; i < detail::kSystematicRowCount; ++i) {
    const auto& r = rows[i];
    // Row 0 has no predecessor. Strict order rules out duplicate K' values.
    if (i) {
      EXPECT_LT(rows[i - 1].k_prime, r.k_prime);
    }
    // Splitting the fields by shifts, low byte first, keeps the digest the same on any host byte
    // order. Reordering the fields would change it.
    for (uint16_t f : {r.k_prime, r.j, r.s, r.h, r.w})
      for (uint8_t b : {uint8_t(f), uint8_t(f >> 8)}) h = (h ^ b) * 16777619u;
  }
  EXPECT_EQ(h, 3049323988u);

  EXPECT_EQ(detail::kOctExp[0], 1);
  // x^8 reduces to x^4 + x^3 + x^2 + 1, which is 0x1D or 29.
  EXPECT_EQ(detail::kOctExp[8], 29);
  // Powers repeat every 255 steps, so entry 509 equals entry 254, the inverse of 2: 2 * 142 = 284
  // = 0x11C, which reduces by 0x11D to 1.
  EXPECT_EQ(detail::kOctExp[509], 142);
  EXPECT_EQ(detail::kOctLog[2], 1);
  EXPECT_EQ(detail::kOctLog[255], 175);
  // Starts at 1 because zero has no logarithm.
  for (int x = 1; x < 256; ++x) EXPECT_EQ(detail::kOctExp[detail::kOctLog[x]], x);
}

// Carry-less product reduced by x^8 + x^4 + x^3 + x^2 + 1, bit by bit.
uint8_t slow_mul(uint8_t a, uint8_t b) {
  // x is wider than a byte so that the bit shifted out of the top survives to trigger the
  // reduction. For a = 2, b = 128, seven doublings take x through 128 to 256, reduced to 29, and
  // bit 7 of b then adds it: the result is 29.
  unsigned r = 0, x = a;
  for (int i = 0; i < 8; ++i) {
    if (b & (1 << i)) r ^= x;
    x <<= 1;
    // 0x11D has bit 8 set itself, so the XOR also clears that bit and x is below 256 again.
    if (x & 0x100) x ^= 0x11D;
  }
  return uint8_t(r);
}

// Both kernel paths against a bitwise reference, over lengths with and without a tail.
TEST(RaptorqGf256, KernelsMatchBitwiseProduct) {
  for (bool portable : {false, true}) {
    detail::force_portable(portable);
    SCOPED_TRACE(detail::using_avx2() ? "avx2" : "portable");
    // An AVX2 register holds 32 bytes: 31 is all tail, 32 has none, and 77 is two registers and 13
    // bytes over.
    for (size_t n : {size_t(1), size_t(31), size_t(32), size_t(77), size_t(1024)}) {
      for (int c : {0, 1, 2, 29, 142, 255}) {
        auto src = random_bytes(n, uint32_t(n * 7 + c));
        auto dst = random_bytes(n, uint32_t(n * 13 + c));
        // The kernels work in place, so the expected results are computed from untouched copies
        // first.
        auto want = dst, want_scaled = dst;
        for (size_t i = 0; i < n; ++i) {
          want[i] ^= slow_mul(uint8_t(c), src[i]);
          want_scaled[i] = slow_mul(uint8_t(c), dst[i]);
        }
        auto got = dst;
        detail::muladd_into(got.data(), src.data(), uint8_t(c), n);
        EXPECT_EQ(got, want) << "muladd n " << n << " c " << c;
        // Factors 0 and 1 go through muladd_into alone, where they must mean no change and a plain
        // XOR.
        if (c >= 2) {
          got = dst;
          detail::kernels().muladd(got.data(), src.data(), uint8_t(c), n);
          EXPECT_EQ(got, want) << "kernels().muladd n " << n << " c " << c;
        }
        got = dst;
        detail::scale(got.data(), uint8_t(c), n);
        EXPECT_EQ(got, want_scaled) << "scale n " << n << " c " << c;
        for (int b : {1, 3, 200}) EXPECT_EQ(detail::gf_mul(uint8_t(c), uint8_t(b)), slow_mul(uint8_t(c), uint8_t(b)));
      }
    }
  }
  detail::force_portable(false);
  // A whole encode on either path gives the same repair symbols.
  auto data = random_bytes(100 * kSymbolSize, 100);
  // Index 0 holds the default path and index 1 the portable one. With K = 100, ESIs 100 to 109 are
  // all repair symbols.
  std::vector<std::vector<uint8_t>> sym[2];
  for (int path = 0; path < 2; ++path) {
    detail::force_portable(path == 1);
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    for (uint32_t e = 100; e < 110; ++e) sym[path].push_back(encode_symbol(*enc, e));
  }
  detail::force_portable(false);
  EXPECT_EQ(sym[0], sym[1]);
}

TEST(RaptorqParams, BlockParamsAndPartition) {
  struct Case {
    uint32_t k, k_prime, s, h, w;
  };
  // K is rounded up to a K' in the table: 11 becomes 12 and 512 becomes 526. The last row is 526,
  // which is why 527 is refused below.
  for (const Case& c : {Case{1, 10, 7, 10, 17}, Case{10, 10, 7, 10, 17}, Case{11, 12, 7, 10, 19},
                        Case{512, 526, 41, 10, 541}, Case{526, 526, 41, 10, 541}}) {
    auto p = block_params(c.k);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->k_prime, c.k_prime);
    EXPECT_EQ(p->s, c.s);
    EXPECT_EQ(p->h, c.h);
    EXPECT_EQ(p->w, c.w);
    EXPECT_EQ(p->l, c.k_prime + c.s + c.h);
    EXPECT_EQ(p->p, p->l - p->w);
    EXPECT_GE(p->p1, p->p);
    // Trial division shows that P1 is prime, not that it is the smallest prime at or above P; the
    // K = 11 check below pins that for one case.
    for (uint32_t d = 2; d * d <= p->p1; ++d) EXPECT_NE(p->p1 % d, 0u) << p->p1;
  }
  EXPECT_EQ(block_params(11)->p1, 11u);  // L 29, W 19: P 10, next prime 11
  EXPECT_FALSE(block_params(0));
  EXPECT_FALSE(block_params(527));

  struct Part {
    uint64_t length;
    uint32_t z;
    std::vector<uint32_t> symbols;
  };
  const uint64_t kMiB = 1 << 20;
  // Partial symbols round up and longer blocks come first: 600000 bytes are 586 symbols, two
  // blocks of 293, while 513 symbols split into 257 and 256. An empty object still has one block
  // of one symbol.
  const Part parts[] = {{4 * kMiB, 8, std::vector<uint32_t>(8, 512)},
                        {kMiB, 2, {512, 512}},
                        {600000, 2, {293, 293}},
                        {513 * 1024, 2, {257, 256}},
                        {100, 1, {1}},
                        {0, 1, {1}},
                        {10 * 1024, 3, {4, 3, 3}}};
  for (const Part& p : parts) {
    auto blocks = partition_object(p.length, p.z);
    ASSERT_EQ(blocks.size(), p.symbols.size()) << p.length;
    uint64_t off = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].symbols, p.symbols[i]) << p.length << " block " << i;
      EXPECT_EQ(blocks[i].offset, off) << p.length << " block " << i;
      off += uint64_t(blocks[i].symbols) * kSymbolSize;
    }
  }
}

// The intermediate symbols reproduce every source symbol through the LT code (the solve is
// right), and one plan serves every K with the same K'.
TEST(RaptorqCodec, IntermediateSymbolsAreSystematic) {
  for (uint32_t k : {1u, 11u, 12u, 100u, 512u}) {
    auto data = random_bytes(size_t(k) * kSymbolSize, k);
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    const BlockParams& p = enc->params();
    auto plan = detail::encoding_plan(p);
    ASSERT_TRUE(plan);
    // The first S + H rows stay zero for the constraint equations, the K source symbols follow,
    // and the rows left up to K' are zero padding.
    std::vector<uint8_t> work(size_t(plan->rows) * kSymbolSize, 0);
    std::memcpy(work.data() + size_t(p.s + p.h) * kSymbolSize, data.data(), data.size());
    detail::run_plan(*plan, work.data(), kSymbolSize);
    std::vector<uint16_t> cols;
    for (uint32_t isi = 0; isi < p.k_prime; ++isi) {
      detail::tuple_columns(p, isi, cols);
      std::vector<uint8_t> sym(kSymbolSize, 0);
      // The solve leaves intermediate symbols in pivot order, so row_of_col is needed to find the
      // row holding column c.
      for (uint16_t c : cols)
        detail::xor_into(sym.data(), work.data() + size_t(plan->row_of_col[c]) * kSymbolSize, kSymbolSize);
      std::vector<uint8_t> want(kSymbolSize, 0);
      // ISIs from K up to K' are padding and must come out as zeros; for K = 1 those are ISIs 1 to
      // 9.
      if (isi < k) std::memcpy(want.data(), data.data() + size_t(isi) * kSymbolSize, kSymbolSize);
      ASSERT_EQ(sym, want) << "K " << k << " ISI " << isi;
    }
  }
  auto p11 = block_params(11), p12 = block_params(12);
  // Compares addresses, not contents: K 11 and 12 both have K' = 12 and must share one plan
  // object, while 13 moves on to K' = 18.
  EXPECT_EQ(detail::encoding_plan(*p11).get(), detail::encoding_plan(*p12).get());
  EXPECT_NE(detail::encoding_plan(*p11).get(), detail::encoding_plan(*block_params(13)).get());
}

// Symbols in any order and mix decode to the block; repeats and symbols after the end change
// nothing; bad input is refused.
TEST(RaptorqCodec, DecoderTakesSymbolsAsTheyArrive) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t drop_every;  // 0: no source symbols at all
    uint32_t repeats;
  };
  const Case cases[] = {{"all sources, K 1", 1, 1000, 0},     {"all sources shuffled", 300 * 1024 - 9, 1000, 2},
                        {"a third lost", 100 * 1024, 3, 1},   {"every other lost", 512 * 1024, 2, 0},
                        {"only repairs, K 1", 1, 0, 0},       {"only repairs", 257 * 1024, 0, 3}};
  std::mt19937 rng(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = random_bytes(c.size, uint32_t(c.size));
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    const uint32_t k = enc->params().k;
    std::vector<uint32_t> esis;
    // Loses the ESIs that leave remainder 1: with 3 and K = 100 these are 1, 4, ... 97, so 67 are
    // kept. With 1000 and K = 300 just ESI 1 is lost. Testing for zero first avoids a division by
    // zero.
    for (uint32_t e = 0; e < k; ++e)
      if (c.drop_every && e % c.drop_every != 1) esis.push_back(e);
    const size_t kept = esis.size();
    // Repairs fill the set up to K + 3, since exactly K symbols are not guaranteed to decode.
    for (uint32_t e = k + 5000; esis.size() < k + 3; ++e) esis.push_back(e);
    std::shuffle(esis.begin(), esis.end(), rng);
    auto dec = BlockDecoder::create(c.size);
    ASSERT_TRUE(dec);
    size_t fed = 0;
    for (uint32_t e : esis) {
      auto sym = encode_symbol(*enc, e);
      // This asserts that the call was accepted, not that the block is finished; the flag for that
      // is inside the result.
      for (uint32_t r = 0; r <= c.repeats; ++r) ASSERT_TRUE(dec->add(e, sym));
      ++fed;
      if (dec->done()) break;
      EXPECT_TRUE(dec->block().empty());
    }
    ASSERT_TRUE(dec->done()) << "kept " << kept;
    EXPECT_LE(fed, size_t(k) + 3);
    // Repeats must not be counted, including those fed after the symbol that completed the block.
    EXPECT_EQ(dec->received(), fed);
    EXPECT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data);
    // Late symbols, even wrong ones, leave the block alone.
    ASSERT_TRUE(dec->add(k + 1, std::vector<uint8_t>(kSymbolSize, 0xEE)));
    EXPECT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data);
  }

  auto dec = BlockDecoder::create(4096);
  ASSERT_TRUE(dec);
  EXPECT_FALSE(dec->add(0, std::vector<uint8_t>(100)));
  EXPECT_FALSE(dec->add(kMaxEsi + 1, std::vector<uint8_t>(kSymbolSize)));
  EXPECT_FALSE(BlockDecoder::create(0));
  // 526 symbols are the largest block, and one more byte would need a 527th.
  EXPECT_FALSE(BlockDecoder::create(526 * kSymbolSize + 1));
  EXPECT_TRUE(BlockDecoder::create(526 * kSymbolSize));
  EXPECT_FALSE(BlockEncoder::create(std::vector<uint8_t>(526 * kSymbolSize + 1)));
  auto enc = BlockEncoder::create(std::vector<uint8_t>(10));
  std::vector<uint8_t> out(kSymbolSize);
  EXPECT_FALSE(enc->symbol(kMaxEsi + 1, std::span<uint8_t, kSymbolSize>(out.data(), kSymbolSize)));
  EXPECT_TRUE(enc->symbol(kMaxEsi, std::span<uint8_t, kSymbolSize>(out.data(), kSymbolSize)));
}

// Too few independent symbols leave the decoder waiting, and the next useful one finishes it.
TEST(RaptorqCodec, DecoderWaitsForEnoughSymbols) {
  auto data = random_bytes(50 * kSymbolSize, 50);
  auto enc = BlockEncoder::create(data);
  ASSERT_TRUE(enc);
  auto dec = BlockDecoder::create(data.size());
  for (uint32_t e = 0; e < 48; ++e) ASSERT_TRUE(dec->add(e, encode_symbol(*enc, e)));
  // The same repair twice counts once, so 49 distinct symbols are not enough.
  EXPECT_FALSE(*dec->add(60, encode_symbol(*enc, 60)));
  // The dereference reads the flag inside the result, which is false while the block is
  // incomplete.
  EXPECT_FALSE(*dec->add(60, encode_symbol(*enc, 60)));
  EXPECT_EQ(dec->received(), 49u);
  EXPECT_FALSE(dec->done());
  // Now 48 sources and two repairs make exactly K = 50 symbols. Not every such set decodes, so
  // replacing ESI 60 or 70 could make this fail.
  EXPECT_TRUE(*dec->add(70, encode_symbol(*enc, 70)));
  EXPECT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data);

  // The same shortage with source symbols alone: 49 of 50 arrive, and the missing one cannot be
  // derived.
  auto dec2 = BlockDecoder::create(data.size());
  for (uint32_t e = 0; e < 48; ++e) ASSERT_TRUE(dec2->add(e, encode_symbol(*enc, e)));
  EXPECT_FALSE(*dec2->add(48, encode_symbol(*enc, 48)));
  EXPECT_FALSE(dec2->done());
  EXPECT_EQ(dec2->received(), 49u);
}

}  // namespace
}  // namespace vorna::fec
