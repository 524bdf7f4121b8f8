#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/crypto/siphash.hpp"

namespace vorna::crypto {
namespace {

// Python's bytes hash is SipHash-1-3. With PYTHONHASHSEED=0 its key is zero; with a seed s its
// key is the first 16 bytes of the generator x = x * 214013 + 2531011 (from x = s), one byte
// (x >> 16) & 0xff per step, read as two little-endian words.
TEST(SipHash, MatchesPythonsBytesHash) {
  struct Case {
    uint64_t k0, k1;
    std::string in;
    uint64_t want;
  };
  for (const Case& c : {
           Case{0, 0, "a", 4644417185603328019ull},
           Case{0, 0, "abcdefgh", 4574395652268504554ull},
           Case{0, 0, "abcdefghijklmno", 2293029479765367930ull},
           Case{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull, "a", 15433848885072367219ull},
           Case{0xaed66ce184be2329ull, 0xebe9bbf1f1499052ull, "abcdefgh", 18244101878353225716ull},
           Case{0xdc504fd368cd90afull, 0xb920bb9ffe99e9c1ull, "abcdefghijklmno", 13469576974213599125ull},
       }) {
    const std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(siphash13(c.k0, c.k1, bytes), c.want) << c.in << " under " << c.k0;
  }
}

}  // namespace
}  // namespace vorna::crypto
