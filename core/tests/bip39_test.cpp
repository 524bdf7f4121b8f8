/*
 * Checks the embedded BIP-39 English list by its shape and, through one SHA-256 over all words in
 * order, by its exact content.
 */
#include "vorna/core/bip39.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorna/base/hex.hpp"
#include "vorna/core/sas.hpp"

namespace vorna::core {
namespace {

TEST(Bip39English, CountOrderAndShape) {
  ASSERT_EQ(kBip39English.size(), 2048u);
  EXPECT_EQ(kBip39English.front(), "abandon");
  EXPECT_EQ(kBip39English[1], "ability");
  EXPECT_EQ(kBip39English.back(), "zoo");
  std::set<std::string_view> prefixes;
  for (size_t i = 0; i < kBip39English.size(); ++i) {
    const std::string_view w = kBip39English[i];
    EXPECT_GE(w.size(), 3u) << w;
    EXPECT_LE(w.size(), 8u) << w;
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    if (i) {
      EXPECT_LT(kBip39English[i - 1], w) << "order at " << i;
    }
    prefixes.insert(w.substr(0, 4));  // the list's words are told apart by four letters
  }
  EXPECT_EQ(prefixes.size(), 2048u);
}

TEST(Bip39English, EmbeddedListIsTheStandardOne) {
  Sha256Hasher h;
  for (std::string_view w : kBip39English) {
    h.update(w);
    // The newline follows every word, the last one included, so the digest is that of a text file
    // with one word per line; leaving out the final newline would give another hash.
    h.update(std::string_view("\n"));
  }
  EXPECT_EQ(to_hex(h.finish()), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

}  // namespace
}  // namespace vorna::core
