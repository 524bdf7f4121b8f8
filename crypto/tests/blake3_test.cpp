// BLAKE3 wrapper checks: every mode against b3sum, chunk chaining values against an
// independent tree built here from the portable compression function, roots against b3sum.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"

// Declared by hand to reach the BLAKE3 library's internal function. C linkage carries no parameter
// types, so the linker would not notice if this signature stopped matching the library's.
extern "C" void blake3_compress_in_place_portable(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                                                  uint64_t counter, uint8_t flags);

namespace vorna::crypto {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- an independent reference tree: one compression per block, recursion as in the paper ----

constexpr uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
// The starting value of unkeyed hashing. The reference tree knows no other, so the keyed and
// derive-key modes are compared with b3sum only.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Writes each word low byte first: 0x6A09E667 becomes 67 e6 09 6a.
Blake3Hash words_to_hash(const uint32_t w[8]) {
  Blake3Hash h;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) h[4 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  return h;
}

// Chains one leaf of at most 1024 bytes through its 64-byte blocks. counter is the leaf's position
// in the whole input, in units of 1024 bytes; last_flags is kRoot only when this leaf is the
// entire input.
Blake3Hash ref_leaf(const uint8_t* p, size_t len, uint64_t counter, uint8_t last_flags) {
  uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  size_t off = 0;
  // The body runs once even for len 0: empty input is one zero-filled block of length 0 that
  // carries both the start and the end flag.
  do {
    uint8_t block[64] = {};
    size_t n = std::min<size_t>(64, len - off);
    if (n) std::memcpy(block, p + off, n);
    uint8_t flags = (off == 0 ? kChunkStart : 0);
    // With len 64 the first block is already the last, so no empty block follows. With len 65 the
    // second block is the last and holds one byte.
    bool last = off + 64 >= len;
    if (last) flags |= kChunkEnd | last_flags;
    blake3_compress_in_place_portable(cv, block, static_cast<uint8_t>(n), counter, flags);
    off += 64;
  } while (off < len);
  return words_to_hash(cv);
}

// A parent compresses its two child values as one full block, starting from the IV again and with
// counter 0 wherever it sits in the tree.
Blake3Hash ref_parent(const Blake3Hash& l, const Blake3Hash& r, uint8_t extra) {
  uint8_t block[64];
  std::memcpy(block, l.data(), 32);
  std::memcpy(block + 32, r.data(), 32);
  uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place_portable(cv, block, 64, 0, kParent | extra);
  return words_to_hash(cv);
}

size_t ref_left_len(size_t len) {
  // Needs len above 1024. Subtracting 1 leaves at least one byte for the right side: 4096 gives 3,
  // so p = 2 and the split is 2048 + 2048; 5000 gives 4, so p = 4 and the left side takes 4096.
  size_t leaves = (len - 1) / 1024, p = 1;
  while (p * 2 <= leaves) p *= 2;
  return p * 1024;
}

// root_flag reaches only the topmost node, since both children are called with 0. The right
// child's counter moves on by the number of 1024-byte leaves on the left.
Blake3Hash ref_node(const uint8_t* p, size_t len, uint64_t counter, uint8_t root_flag) {
  if (len <= 1024) return ref_leaf(p, len, counter, root_flag);
  size_t left = ref_left_len(len);
  return ref_parent(ref_node(p, left, counter, 0), ref_node(p + left, len - left, counter + left / 1024, 0),
                    root_flag);
}

Blake3Hash ref_hash(const Bytes& b) { return ref_node(b.data(), b.size(), 0, kRoot); }

// The root over chaining values by the split rule: left takes the largest power of two below n.
Blake3Hash ref_reduce(const std::vector<Blake3Hash>& v, size_t lo, size_t n, uint8_t root_flag) {
  // n must be at least 1. A single value is returned as it is, without root_flag, so a caller that
  // wants a root passes two or more.
  if (n == 1) return v[lo];
  // The strict comparison halves exact powers: n = 4 gives k = 2, while n = 6 gives k = 4 and
  // leaves 2.
  size_t k = 1;
  while (k * 2 < n) k *= 2;
  return ref_parent(ref_reduce(v, lo, k, 0), ref_reduce(v, lo + k, n - k, 0), root_flag);
}

// ---- helpers ----

Bytes pattern(size_t n, uint64_t seed) { return testsupport::pattern_bytes(n, seed); }

class Blake3Files : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& b) { return testsupport::write_bytes(dir_ / name, b); }
  std::string b3sum(const fs::path& p, const std::string& opts = "") { return testsupport::b3sum(p, opts); }

  // Must stay declared before dir_, whose initialiser calls tmp_.path().
  testsupport::TempDir tmp_{"vorna-b3"};
  fs::path dir_ = tmp_.path();
};

// ---- streaming and one-shot modes ----

TEST_F(Blake3Files, EveryModeMatchesB3sumWhateverThePieces) {
  Bytes key = pattern(32, 99);
  fs::path keyfile = write("key", key);
  const std::string context = "vorna test 2024-01-01 blake3 modes";
  // Lengths on both sides of the 64-byte block and the 1024-byte leaf, then larger trees with a
  // partial last leaf.
  const size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 3000, 16 * 1024 + 1, 70000, (1 << 20) + 3};
  const size_t pieces[] = {1, 7, 64, 1000, 4096, 65537};
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    Bytes data = pattern(n, n);
    fs::path f = write("in", data);

    Blake3 plain, keyed = Blake3::keyed(std::span<const uint8_t, 32>(key.data(), 32)),
                  derived = Blake3::derive_key(context);
    size_t off = 0, k = 0;
    while (off < n) {
      // Cycles through the piece lengths so that updates end at uneven positions. For 70000 bytes
      // the pieces are 1, 7, 64, 1000, 4096 and the remaining 64832. Size 0 makes no update call.
      size_t take = std::min(pieces[k++ % std::size(pieces)], n - off);
      std::span<const uint8_t> piece(data.data() + off, take);
      plain.update(piece);
      keyed.update(piece);
      derived.update(piece);
      off += take;
    }
    // With --keyed, b3sum reads the key from standard input, so the options carry a shell redirect
    // from the key file.
    std::string want_plain = b3sum(f), want_keyed = b3sum(f, "--keyed < '" + keyfile.string() + "'"),
                want_derived = b3sum(f, "--derive-key '" + context + "'");
    EXPECT_EQ(to_hex(plain.finalize()), want_plain);
    EXPECT_EQ(to_hex(blake3(data)), want_plain);
    EXPECT_EQ(to_hex(keyed.finalize()), want_keyed);
    EXPECT_EQ(to_hex(blake3_keyed(std::span<const uint8_t, 32>(key.data(), 32), data)), want_keyed);
    EXPECT_EQ(to_hex(derived.finalize()), want_derived);
    EXPECT_EQ(to_hex(blake3_derive_key(context, data)), want_derived);

    // A reset keeps the mode and the key; a copy carries the state.
    Blake3 copy = keyed;
    // The copy was taken after finalize, so its check below also shows that finalize leaves the
    // state usable and that this reset does not reach the copy.
    keyed.reset();
    keyed.update(data);
    EXPECT_EQ(to_hex(keyed.finalize()), want_keyed);
    EXPECT_EQ(to_hex(copy.finalize()), want_keyed);
  }
}

TEST_F(Blake3Files, ExtendedOutputMatchesB3sumLength) {
  Bytes data = pattern(5000, 3);
  fs::path f = write("in", data);
  // 131 = 2 * 64 + 3, so the output runs through two whole 64-byte output blocks and ends inside a
  // third.
  Bytes out(131);
  Blake3().update(data).finalize(out);
  EXPECT_EQ(to_hex(out), b3sum(f, "--length 131"));
}

// ---- chunk chaining values and roots against b3sum and the reference tree ----

TEST_F(Blake3Files, ChunkValuesAndRootsForTheSizeTable) {
  for (uint64_t c : {uint64_t{64} << 10, uint64_t{4} << 20}) {
    // Sizes around one leaf and one chunk, then whole chunk counts: 8 makes a balanced tree, 5 and
    // 9 leave a lone chunk on the right.
    const uint64_t sizes[] = {0, 1, 1023, 1024, c - 1, c, c + 1, 5 * c, 8 * c, 9 * c};
    for (uint64_t size : sizes) {
      SCOPED_TRACE("chunk " + std::to_string(c) + " size " + std::to_string(size));
      Bytes data = pattern(size, size + c);
      fs::path f = write("file", data);
      std::string want_root = b3sum(f);
      ASSERT_EQ(want_root.size(), 64u);
      // Fatal, because the reference supplies the expected values for the rest of this size.
      ASSERT_EQ(to_hex(ref_hash(data)), want_root) << "the reference tree itself is wrong";

      // Rounds up: c + 1 bytes make 2 chunks. Size 0 makes none, so the loop is skipped and the
      // empty root has its own check below.
      uint64_t chunks = (size + c - 1) / c;
      std::vector<Blake3Hash> cvs, ref_cvs;
      for (uint64_t i = 0; i < chunks; ++i) {
        std::span<const uint8_t> chunk(data.data() + i * c, std::min(c, size - i * c));
        auto cv = chunk_cv(chunk, i, c);
        ASSERT_TRUE(cv.has_value()) << cv.error().text;
        // The counter is in 1024-byte leaves, not chunks: with c = 65536, chunk 2 starts at 2 *
        // 65536 / 1024 = 128. The flag is 0 because the value is meant to go under a parent.
        Blake3Hash ref = ref_node(chunk.data(), chunk.size(), i * c / 1024, 0);
        EXPECT_EQ(to_hex(*cv), to_hex(ref)) << "chunk " << i;
        EXPECT_EQ(to_hex(subtree_cv(chunk, i * c / 1024)), to_hex(ref));
        // chunk_hash treats the chunk as a complete input, so the reference starts again at
        // counter 0 and sets the root flag.
        EXPECT_EQ(to_hex(chunk_hash(chunk)), to_hex(ref_hash(Bytes(chunk.begin(), chunk.end()))));
        if (chunks > 1) {
          // Holds for chunk 0 too, where both counters are 0: the root flag alone makes the values
          // differ.
          EXPECT_NE(chunk_hash(chunk), *cv) << "chunk " << i;
        }
        cvs.push_back(*cv);
        ref_cvs.push_back(ref);
      }
      if (chunks == 0) {
        EXPECT_EQ(to_hex(blake3({})), want_root);
      }
      if (chunks == 1) {
        EXPECT_EQ(to_hex(chunk_hash(data)), want_root);
      }
      if (chunks >= 2) {
        // Joining chunk values gives the file's root because c is a power of two of at least 1024,
        // so every full chunk is a complete subtree.
        EXPECT_EQ(to_hex(root_from_cvs(cvs)), want_root);
        EXPECT_EQ(to_hex(ref_reduce(ref_cvs, 0, ref_cvs.size(), kRoot)), want_root);
      }
    }
  }
}

TEST(Blake3Tree, SubtreeValueMatchesReferenceAtAnyLengthAndCounter) {
  const size_t sizes[] = {0,    1,    64,   65,   1023,      1024,      1025,          2047,
                          2048, 4096, 5000, 8192, 16 * 1024, 16 * 1024 + 1, 17 * 1024, 33 * 1024 + 5,
                          100000, 1 << 20};
  // 2^40 needs the high half of the 64-bit counter. 2^32 - 2 crosses into it partway: 4096 bytes
  // use the counters 2^32 - 2 to 2^32 + 1.
  const uint64_t counters[] = {0, 1, 128, uint64_t{1} << 40, (uint64_t{1} << 32) - 2};
  for (size_t n : sizes) {
    Bytes data = pattern(n, 7 * n + 1);
    for (uint64_t ctr : counters) {
      EXPECT_EQ(to_hex(subtree_cv(data, ctr)), to_hex(ref_node(data.data(), n, ctr, 0)))
          << "size " << n << " counter " << ctr;
    }
  }
}

TEST(Blake3Tree, RootFromCvsSplitsAtTheLargestPowerOfTwoBelowTheCount) {
  std::vector<Blake3Hash> v;
  for (int i = 0; i < 40; ++i) {
    // Patterned bytes serve as chaining values, since joining them does not depend on what was
    // hashed.
    Bytes b = pattern(32, 1000 + i);
    Blake3Hash h;
    std::copy(b.begin(), b.end(), h.begin());
    v.push_back(h);
  }
  for (size_t n = 2; n <= v.size(); ++n) {
    std::span<const Blake3Hash> s(v.data(), n);
    EXPECT_EQ(to_hex(root_from_cvs(s)), to_hex(ref_reduce(v, 0, n, 0 | kRoot))) << n << " values";
  }
  // The shapes spelled out: 5 = 4 + 1, 8 = 4 + 4, 9 = 8 + 1.
  auto P = [](const Blake3Hash& l, const Blake3Hash& r) { return parent_cv(l, r); };
  // The top node comes from the reference because it needs the root flag, which parent_cv does not
  // set.
  auto R = [](const Blake3Hash& l, const Blake3Hash& r) { return ref_parent(l, r, kRoot); };
  Blake3Hash q0 = P(P(v[0], v[1]), P(v[2], v[3])), q1 = P(P(v[4], v[5]), P(v[6], v[7]));
  EXPECT_EQ(root_from_cvs(std::span(v.data(), 5)), R(q0, v[4]));
  EXPECT_EQ(root_from_cvs(std::span(v.data(), 8)), R(q0, q1));
  EXPECT_EQ(root_from_cvs(std::span(v.data(), 9)), R(P(q0, q1), v[8]));
  EXPECT_EQ(parent_cv(v[0], v[1]), ref_parent(v[0], v[1], 0));
}

TEST(Blake3Tree, ChunkValueRefusesSizesThatAreNotSubtrees) {
  // 2048 bytes is the longest len in the table, so each span stays inside this buffer.
  Bytes chunk(2048, 1);
  // 3 << 20 is a multiple of 1024 but no power of two. Index 2^54 times 1024 is 2^64, the first
  // offset that 64 bits cannot hold.
  struct Case {
    uint64_t chunk_size, index;
    size_t len;
    const char* text;
  } cases[] = {
      {100000, 0, 2048, "chunk size 100000 is not a power of two of at least 1024 bytes"},
      {512, 0, 512, "chunk size 512 is not a power of two of at least 1024 bytes"},
      {0, 0, 0, "chunk size 0 is not a power of two of at least 1024 bytes"},
      {3 << 20, 1, 2048, "chunk size 3145728 is not a power of two of at least 1024 bytes"},
      {1024, 0, 2048, "chunk of 2048 bytes is longer than the chunk size 1024"},
      {1024, uint64_t{1} << 54, 1024, "chunk offset beyond 2^64 bytes"},
  };
  for (const auto& c : cases) {
    auto r = chunk_cv(std::span(chunk.data(), c.len), c.index, c.chunk_size);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, c.text);
  }
  // The last addressable chunk is fine.
  auto last = chunk_cv(std::span(chunk.data(), 1024), (uint64_t{1} << 54) - 1, 1024);
  ASSERT_TRUE(last.has_value());
  // With a chunk size of 1024 a chunk is one leaf, so its index is the leaf counter and ref_leaf
  // can be called directly.
  EXPECT_EQ(*last, ref_leaf(chunk.data(), 1024, (uint64_t{1} << 54) - 1, 0));
}

TEST(Blake3TreeDeathTest, RootFromFewerThanTwoValuesStopsTheProgram) {
  // This style runs the test binary afresh for each death check instead of going on in a forked
  // copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<Blake3Hash> one(1);
  EXPECT_DEATH(root_from_cvs(one), "root_from_cvs needs >= 2 chunks");
  EXPECT_DEATH(root_from_cvs({}), "root_from_cvs needs >= 2 chunks");
}

}  // namespace
}  // namespace vorna::crypto
