/*
 * Checks MD5 one-shot against fixed digests, then feeds the 80-byte text to one streaming object
 * in growing pieces, twice over. The second pass has no reset between, so it holds only if
 * finish() leaves the object ready for a new message.
 */
#include "vorna/crypto/md5.hpp"

#include <gtest/gtest.h>

#include <string>

#include "vorna/base/hex.hpp"

namespace vorna::crypto {
namespace {

// The RFC 1321 test suite.
TEST(Md5, KnownAnswers) {
  struct {
    std::string data, want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(md5(c.data)), c.want) << c.data;
  // Fed in uneven pieces, and again after finishing.
  Md5 m;
  for (int round = 0; round < 2; ++round) {
    const std::string& text = cases[4].data;
    // `at` advances by the old step before the step grows, so the pieces are 1, 4, 7, 10, 13, 16,
    // 19 and the last 10 bytes. The piece from 51 to 70 crosses the 64-byte block boundary.
    for (size_t at = 0, step = 1; at < text.size(); at += step, step += 3)
      m.update(std::span(reinterpret_cast<const uint8_t*>(text.data()) + at, std::min(step, text.size() - at)));
    EXPECT_EQ(to_hex(m.finish()), cases[4].want) << round;
  }
}

}  // namespace
}  // namespace vorna::crypto
