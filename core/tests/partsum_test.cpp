// Part checksums: the streaming hasher against b3sum (each part hashed by b3sum, the digest by
// b3sum --derive-key over the key material), the digest's refusals, the text and its reader.
#include <gtest/gtest.h>

#include "b3sum_util.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/core/partsum.hpp"

namespace vorna::core {
namespace {

using namespace testutil;
// 1 MiB, which is also the smallest part size that parse_partsum_text accepts in the table below.
constexpr uint64_t P = 1 << 20;

TEST(PartsumLabel, ContextIsPinned) {
  EXPECT_EQ(labels::kPartsumContext.size(), 16u);
  // The context goes into the key derivation of the digest, so changing one character would change
  // every checksum.
  EXPECT_EQ(labels::kPartsumContext, "vorna-partsum-v1");
}

class PartsumFiles : public ScratchDir {
 protected:
  // The checksum computed by b3sum alone: each part hashed as a file of its own, then the key
  // material (total and P little-endian, then the part hashes) through --derive-key.
  std::string oracle(const Bytes& data, uint64_t part_size, std::vector<crypto::Blake3Hash>* parts) {
    Bytes material;
    // Appends a number as 8 bytes, lowest first: 258 becomes 02 01 followed by six zeros.
    auto le = [&](uint64_t v) { for (int i = 0; i < 8; ++i) material.push_back(uint8_t(v >> (8 * i))); };
    le(data.size());
    le(part_size);
    // Empty data never enters the loop, so its key material is just the two numbers, 16 bytes, and
    // parts stays empty.
    for (uint64_t off = 0; off < data.size(); off += part_size) {
      Bytes part(data.begin() + off, data.begin() + std::min<uint64_t>(data.size(), off + part_size));
      auto hash = from_hex(b3sum(write("part", part)));
      EXPECT_TRUE(hash && hash->size() == 32);
      // A fatal assertion cannot be used in a function that returns a value. The empty string
      // makes the caller's check for 64 hex digits stop the test instead.
      if (!hash) return {};
      material.insert(material.end(), hash->begin(), hash->end());
      crypto::Blake3Hash h;
      std::copy(hash->begin(), hash->end(), h.begin());
      parts->push_back(h);
    }
    return b3sum(write("material", material), "--derive-key '" + std::string(labels::kPartsumContext) + "'");
  }
};

TEST_F(PartsumFiles, StreamingMatchesB3sumWhateverThePieces) {
  // The totals sit on and beside part boundaries, where a hasher could close a part too early, too
  // late or twice.
  const uint64_t totals[] = {0, 1, P - 1, P, P + 1, 2 * P, 2 * P + 1, 3 * P + 5};
  const uint64_t pieces[] = {1, P - 1, P, P + 1, 7 * P};  // 1-byte pieces only up to 2P
  for (uint64_t total : totals) {
    Bytes data = pattern(total, total + 5);
    std::vector<crypto::Blake3Hash> parts;
    std::string want = oracle(data, P, &parts);
    ASSERT_EQ(want.size(), 64u);
    // The part count is rounded up: 3 * P + 5 gives 4 parts, 2 * P gives 2 and 0 gives none.
    ASSERT_EQ(parts.size(), (total + P - 1) / P);
    auto direct = partsum_digest(total, P, parts);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(to_hex(direct->digest), want) << total;
    for (uint64_t piece : pieces) {
      if (piece == 1 && total > 2 * P) continue;
      SCOPED_TRACE("total " + std::to_string(total) + " pieces of " + std::to_string(piece));
      PartsumHasher h(P);
      // Pieces of P - 1 and P + 1 bytes drift across the part boundaries, and a piece of 7 * P
      // hands over all the data in one call. A total of 0 makes no call, yet finishing must still
      // give the digest of empty data.
      for (uint64_t off = 0; off < total; off += piece)
        partsum_update(h, std::span(data.data() + off, std::min(piece, total - off)));
      EXPECT_EQ(h.total(), total);
      Partsum got = finish_partsum(h);
      // Read after finish_partsum, when the last, possibly short part has been closed and its hash
      // is in the list.
      EXPECT_EQ(h.part_hashes(), parts);
      EXPECT_EQ(to_hex(got.digest), want);
      EXPECT_EQ(got.part_size, P);
    }
  }
}

TEST(Partsum, DigestRefusesInconsistentInputs) {
  // The cases pass the first few of these hashes. Acceptance depends on how many there are, not on
  // what they hold.
  std::vector<crypto::Blake3Hash> four(4);
  struct Case {
    uint64_t total, part_size;
    size_t hashes;
    bool ok;
  } cases[] = {
      {0, P, 0, true},  {0, P, 1, false},         {2 * P, P, 2, true},  {2 * P + 1, P, 2, false},
      {2 * P + 1, P, 3, true}, {2 * P + 1, P, 4, false}, {0, 0, 0, false}, {10, 0, 1, false},
      {UINT64_MAX, uint64_t{1} << 62, 4, true},
  };
  // The count must be worked out without overflow. For UINT64_MAX and a part size of 2^62 the
  // answer is 4, but adding part_size - 1 before dividing would wrap around and give 0. A part
  // size of 0 is refused even when the total is 0.
  for (const auto& c : cases)
    EXPECT_EQ(partsum_digest(c.total, c.part_size, std::span(four.data(), c.hashes)).has_value(), c.ok)
        << c.total << "/" << c.part_size << " with " << c.hashes;
  // The digest binds the total and the part size, not only the part hashes.
  std::vector<crypto::Blake3Hash> two(2);
  // Both totals make two parts, as does 3 * P in parts of 2 * P below, so the hash count is valid
  // in each case and only the bound numbers differ.
  EXPECT_NE(partsum_digest(2 * P, P, two)->digest, partsum_digest(2 * P - 1, P, two)->digest);
  EXPECT_NE(partsum_digest(2 * P, P, two)->digest, partsum_digest(3 * P, 2 * P, two)->digest);
}

TEST(Partsum, TextRoundTripAndReader) {
  Partsum p;
  // The bytes run from a0 to bf, so each has a letter in its hex form and the upper-case case
  // below really differs from the lower-case text.
  for (size_t i = 0; i < 32; ++i) p.digest[i] = uint8_t(0xa0 + i);
  p.part_size = 8388608;
  const std::string hex = to_hex(p.digest);
  const std::string text = partsum_to_text(p);
  EXPECT_EQ(text, "v1:8388608:" + hex);
  ASSERT_TRUE(parse_partsum_text(text).has_value());
  EXPECT_EQ(*parse_partsum_text(text), p);

  std::string upper = hex;
  for (char& ch : upper) ch = char(std::toupper(ch));
  struct Case {
    std::string text;
    // Set for a text that must parse, nullopt for one that must be refused. White space around the
    // whole text, upper-case hex and a single '+' are accepted; white space between the fields is
    // not. 18446744073709551615 still fits, and one more is refused instead of wrapping to 0.
    std::optional<uint64_t> part_size;
  } cases[] = {
      {" \t v1:8388608:" + upper + " \r\n", 8388608},
      {"v1:+1048576:" + hex, 1048576},
      {"v1:18446744073709551615:" + hex, UINT64_MAX},
      {"v1:1048575:" + hex, std::nullopt},
      {"v1:18446744073709551616:" + hex, std::nullopt},
      {"v1:8388608:" + hex + ":x", std::nullopt},
      {"v1:8388608:" + hex + ":", std::nullopt},
      {"v1:8388608:x" + hex.substr(1), std::nullopt},
      {"v1:8388608:" + hex.substr(1), std::nullopt},
      {"v1:8388608:" + hex + "0", std::nullopt},
      {"v2:8388608:" + hex, std::nullopt},
      {"V1:8388608:" + hex, std::nullopt},
      {" v1 :8388608:" + hex, std::nullopt},
      {"v1:8388608 :" + hex, std::nullopt},
      {"v1:-8388608:" + hex, std::nullopt},
      {"v1:+:" + hex, std::nullopt},
      {"v1:++8388608:" + hex, std::nullopt},
      {"v1::" + hex, std::nullopt},
      {"v1:8388608", std::nullopt},
      {hex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_partsum_text(c.text);
    ASSERT_EQ(r.has_value(), c.part_size.has_value()) << "'" << c.text << "'";
    if (r) {
      EXPECT_EQ(r->part_size, *c.part_size);
      EXPECT_EQ(r->digest, p.digest);
    }
  }
}

TEST(Partsum, EqualityNeedsEqualPartSizesAndDigests) {
  Partsum a, b;
  a.digest.fill(7);
  a.part_size = P;
  b = a;
  EXPECT_TRUE(a == b);
  b.part_size = 2 * P;
  EXPECT_FALSE(a == b);
  b = a;
  // A single bit in the last byte, so the comparison has to cover the digest to its end.
  b.digest[31] ^= 1;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != b);
}

TEST(PartsumDeathTest, HasherWithoutPartSizeIsAProgrammingError) {
  // The threadsafe style runs the test binary anew for the dying child, so it does not depend on
  // threads that exist at the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PartsumHasher(0), "part size must be above 0");
}

}  // namespace
}  // namespace vorna::core
