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

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

std::vector<uint8_t> encode_symbol(const BlockEncoder& e, uint32_t esi) {
  std::vector<uint8_t> s(kSymbolSize);
  auto r = e.symbol(esi, std::span<uint8_t, kSymbolSize>(s.data(), kSymbolSize));
  EXPECT_TRUE(r.has_value());
  return s;
}

TEST(RaptorqCodec, SmokeRoundTrip) {
  for (size_t len : {size_t(1), size_t(100), size_t(1024 * 10), size_t(512 * 1024)}) {
    auto data = random_bytes(len, uint32_t(len));
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc) << enc.error().text;
    const uint32_t k = enc->params().k;
    auto dec = BlockDecoder::create(len);
    ASSERT_TRUE(dec);
    // Drop every third source symbol, make up with repairs.
    uint32_t added = 0;
    for (uint32_t e = 0; e < k; ++e)
      if (e % 3 != 1) {
        ASSERT_TRUE(dec->add(e, encode_symbol(*enc, e)));
        ++added;
      }
    for (uint32_t e = k; !dec->done() && e < k + 3 * k + 10; ++e) ASSERT_TRUE(dec->add(e, encode_symbol(*enc, e)));
    ASSERT_TRUE(dec->done()) << len;
    ASSERT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data) << len;
  }
}

}  // namespace
}  // namespace vorna::fec
