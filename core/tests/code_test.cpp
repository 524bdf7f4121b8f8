/*
 * Tests the making and reading of transfer codes. Code generation takes its randomness from a
 * function that returns 64-bit numbers, so the exact tests replace it with Script, which replays
 * chosen draws, while the statistical tests call the generators with their default source. The
 * second half covers what is accepted as a tag, a link code or a deep link, and how a code is
 * taken out of a link. The process-wide label key and the keyed string hash are checked for
 * staying the same within one run.
 */
#include "vorna/core/code.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "vorna/core/bip39.hpp"
#include "vorna/crypto/blake3.hpp"

namespace vorna::core {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Hands out the given values in order; counts how many were taken.
struct Script {
  std::vector<uint64_t> values;
  size_t taken = 0;
  // The returned function keeps a pointer to this Script, so the Script must outlive it, and the
  // count in taken can be read after the call. Once the values run out it returns 0, which is
  // accepted for every n, so a surplus draw cannot loop forever; those zeros are not counted.
  Random64 source() {
    return [this] { return taken < values.size() ? values[taken++] : 0; };
  }
};

// Keeps empty pieces: "a--b" gives "a", "" and "b", and an empty string gives one empty piece. A
// doubled dash in a code would thus change the word count.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    // On the last piece i is npos, and i - start is then a huge count that substr cuts to the end
    // of the string.
    out.push_back(s.substr(start, i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

TEST(UniformBelow, RejectsExactlyTheDrawsAboveTheLastFullRange) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> draws;
    uint64_t want;
    size_t taken;
  };
  const uint64_t half = (uint64_t{1} << 63) + 1;  // 2^64 mod half = 2^63 - 1: nearly half rejected
  // For n = 3, 2^64 mod 3 is 1, so one value at the top is rejected: kMax is skipped, 5 is taken,
  // and 5 mod 3 gives 2 after two draws.
  const Case cases[] = {
      {3, {kMax, 5}, 2, 2},          // 2^64 - 1 is the one rejected value for n = 3
      {3, {kMax - 1}, 2, 1},         // the largest accepted one
      {6, {kMax - 3, kMax - 4}, 5, 2},  // 2^64 mod 6 = 4 values rejected
      {32, {kMax}, 31, 1},           // powers of two never reject
      {2048, {kMax}, 2047, 1},
      {1, {123}, 0, 1},
      {half, {half, kMax, half - 1}, half - 1, 3},
      {half, {7}, 7, 1},
  };
  for (const Case& c : cases) {
    Script s{c.draws};
    EXPECT_EQ(uniform_below(c.n, s.source()), c.want) << "n=" << c.n;
    EXPECT_EQ(s.taken, c.taken) << "n=" << c.n;
  }
}

TEST(UniformBelow, EveryIndexEquallyLikelyOverAFullCycle) {
  // Feeding every accepted 64-bit value once would hit each index equally often; with a small
  // n the last partial range is what breaks that, so check the values right at its edge.
  const uint64_t n = 10;  // 2^64 mod 10 = 6
  // 2^64 - 6, a multiple of 10, so the value just below it maps to index 9.
  const uint64_t limit = kMax - 5;  // first rejected value
  Script below{{limit - 1}};
  EXPECT_EQ(uniform_below(n, below.source()), (limit - 1) % n);
  // The loop ends when v wraps from 2^64 - 1 to 0, which is well defined for unsigned numbers; a
  // test of v <= kMax would never end.
  for (uint64_t v = limit; v != 0; ++v) {  // the six rejected values up to 2^64 - 1
    Script s{{v, 4}};
    EXPECT_EQ(uniform_below(n, s.source()), 4u);
    EXPECT_EQ(s.taken, 2u) << v;
  }
}

TEST(Base32Code, DrawsMapOntoTheAlphabetInOrder) {
  std::vector<uint64_t> draws;
  // The added multiples of 32 show that only the remainder counts: i = 4 draws 36, and 36 mod 32 =
  // 4 picks E.
  for (uint64_t i = 0; i < 30; ++i) draws.push_back(i + 32 * (i % 3));  // i mod 32 == i
  Script s{draws};
  EXPECT_EQ(random_base32_code(s.source()), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  Script high{std::vector<uint64_t>(30, kMax)};
  EXPECT_EQ(random_base32_code(high.source()), std::string(30, '7'));
}

TEST(Base32Code, ShapeAndCharacterFrequencies) {
  constexpr int kCodes = 2000;
  std::array<int, 32> counts{};
  std::set<std::string> seen;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = random_base32_code();
    ASSERT_EQ(code.size(), kBase32CodeLength);
    for (char c : code) {
      const size_t at = kBase32Alphabet.find(c);
      ASSERT_NE(at, std::string_view::npos) << code;
      ++counts[at];
    }
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), size_t{kCodes});  // 150 bits each: no repeats
  // Chi-square with 31 degrees of freedom; 92 is exceeded by chance about once in 10^7 runs.
  const double expected = kCodes * 30.0 / 32;
  // 2000 codes of 30 characters make 60,000 draws, so 1,875 are expected for each of the 32
  // characters.
  double chi2 = 0;
  for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 92.0);
}

TEST(CodeWords, DrawsPickListWordsInOrder) {
  // The last draw, 2058, leaves 10 after division by 2048 and picks "access"; the other eleven are
  // used as they are.
  Script s{{0, 2047, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2048 + 10}};
  EXPECT_EQ(random_code_words(s.source()),
            "abandon-zoo-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access");
}

TEST(CodeWords, TwelveListWordsJoinedByDash) {
  const std::set<std::string_view> list(kBip39English.begin(), kBip39English.end());
  constexpr int kCodes = 2000;
  int low_half = 0;
  std::set<std::string> seen;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = random_code_words();
    const auto words = split(code, '-');
    ASSERT_EQ(words.size(), kCodeWordCount) << code;
    size_t letters = 0;
    for (const auto& w : words) {
      ASSERT_TRUE(list.count(w)) << w;
      letters += w.size();
      // The binary search relies on the list being sorted, and the check above has already shown
      // that w is in it, so this is its exact index.
      const size_t index = std::lower_bound(kBip39English.begin(), kBip39English.end(), w) - kBip39English.begin();
      low_half += index < 1024;
    }
    EXPECT_EQ(code.size(), letters + 11);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), size_t{kCodes});
  // 24,000 draws: the lower half of the list should get 12,000 give or take ~77 (one sigma).
  EXPECT_NEAR(low_half, kCodes * 12 / 2, 600);
}

TEST(Codes, ConsecutiveCodesDiffer) {
  EXPECT_NE(random_base32_code(), random_base32_code());
  EXPECT_NE(random_code_words(), random_code_words());
}

TEST(ProcessLabelKey, MadeOnceEvenUnderConcurrentFirstUse) {
  // Both vectors get their full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed.
  std::vector<std::array<uint8_t, 32>> keys(8);
  std::vector<const void*> where(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      where[i] = &process_label_key();
      keys[i] = process_label_key();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], keys[0]);
    EXPECT_EQ(where[i], where[0]);
  }
  EXPECT_NE(keys[0], (std::array<uint8_t, 32>{}));
}

TEST(TagCode, PrefixDecides) {
  struct Case {
    std::string_view code;
    bool tag;
  };
  // The two characters "t#" must come first and in lower case; nothing has to follow them.
  for (const Case& c : {Case{"t#alice", true}, Case{"t#", true}, Case{"t", false}, Case{"T#alice", false},
                        Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", false}, Case{"", false}, Case{" t#x", false}})
    EXPECT_EQ(is_tag_code(c.code), c.tag) << c.code;
}

TEST(LinkCode, LengthAndCharacterSet) {
  struct Case {
    std::string code;
    bool valid;
  };
  // Accepted are 26 to 256 characters out of letters, digits, dash and underscore, with both ends
  // of the range tested from either side.
  const Case cases[] = {
      {std::string(25, 'A'), false},
      {std::string(26, 'A'), true},
      {std::string(256, 'z'), true},
      {std::string(257, 'z'), false},
      {"abcdefghijklmnopqrstuvwxyz0123456789-_ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {std::string(30, 'A') + ".", false},
      {std::string(30, 'A') + "+", false},
      {std::string(30, 'A') + "=", false},
      {std::string(30, 'A') + " ", false},
      {"t#" + std::string(30, 'a'), false},
      {std::string(30, 'A') + "\xc3\xa9", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_link_code(c.code), c.valid) << c.code;
  // Generated codes must fit the same rule: Base32 codes have 30 characters, and twelve words of 3
  // to 8 letters with 11 dashes have 47 to 107.
  EXPECT_TRUE(is_link_code(random_base32_code()));
  EXPECT_TRUE(is_link_code(random_code_words()));
}

TEST(DeepLink, PrefixCaseAndCharacterBoundary) {
  struct Case {
    std::string_view text;
    bool link;
  };
  // Something must follow the prefix, and it must begin a whole UTF-8 character: \xc3\xa9 does,
  // while \xa9 alone is a continuation byte.
  for (const Case& c : {Case{"vorna://x", true}, Case{"VoRnA://x", true}, Case{"vorna://", false},
                        Case{"vorna:/x", false}, Case{"vorna:x//", false}, Case{"xvorna://x", false},
                        Case{"vorna://\xc3\xa9", true}, Case{"vorna://\xa9", false}, Case{"", false}})
    EXPECT_EQ(is_deep_link(c.text), c.link) << c.text;
}

TEST(CodeFromLink, AcceptedFormsAndRejections) {
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  const std::string words = "abandon-zoo-ability-able-about-above-absent-absorb-abstract-absurd-abuse-access";
  struct Case {
    std::string link;
    std::optional<std::string> want;
  };
  // The scheme ignores case, but the path word is accepted only as r, R, receive or Receive. Query
  // and fragment are cut off first, so "?r/CODE" leaves nothing and "t#CODE" leaves only "t".
  // Pieces after r/CODE are ignored, whereas a slash after a bare code is refused.
  const Case cases[] = {
      {"vorna://" + code, code},
      {"VORNA://" + code, code},
      {"vorna://r/" + code, code},
      {"vorna://R/" + code, code},
      {"vorna://receive/" + code, code},
      {"vorna://Receive/" + code, code},
      {"vorna://" + words, words},
      {"vorna://" + code + "?from=mail", code},
      {"vorna://" + code + "#frag", code},
      {"vorna://r/" + code + "?a=b#c", code},
      {"vorna://r/" + code + "/more/pieces", code},
      {"vorna://RECEIVE/" + code, std::nullopt},
      {"vorna://get/" + code, std::nullopt},
      {"vorna://" + code + "/", std::nullopt},
      {"vorna://r/", std::nullopt},
      {"vorna://r", std::nullopt},
      {"vorna://?r/" + code, std::nullopt},
      {"vorna://r/" + code.substr(0, 25), std::nullopt},
      {"vorna://" + code + ".", std::nullopt},
      {"vorna://t#" + code, std::nullopt},
      {"vorna:/" + code, std::nullopt},
      {"https://" + code, std::nullopt},
      {code, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(code_from_link(c.link), c.want) << c.link;
}

}  // namespace
}  // namespace vorna::core

namespace vorna::core {
namespace {

TEST(KeyedStringHash, StableWithinTheProcessAndNotTheUnkeyedHash) {
  const KeyedStringHash h;
  std::set<size_t> seen;
  for (const char* id : {"", "p-1", "p-2", "P-1", "a much longer package id 0123456789"}) {
    EXPECT_EQ(h(id), KeyedStringHash{}(id)) << id;
    seen.insert(h(id));
    // A key is in: the value is not the plain BLAKE3 of the id.
    const auto plain = crypto::blake3(std::span(reinterpret_cast<const uint8_t*>(id), std::strlen(id)));
    // Takes the leading bytes of the plain digest, as many as a size_t has, to compare with the
    // keyed value. memcpy avoids reading a byte array through a pointer of another type.
    size_t unkeyed = 0;
    std::memcpy(&unkeyed, plain.data(), sizeof(unkeyed));
    EXPECT_NE(h(id), unkeyed) << id;
  }
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace vorna::core
