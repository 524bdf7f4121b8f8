/*
 * Runs one table through both env_u64 and env_seconds: they must accept the same texts, but
 * seconds are capped where a count is not.
 */
#include "vorna/base/env.hpp"

#include <gtest/gtest.h>

namespace vorna {
namespace {

using namespace std::chrono_literals;

TEST(EnvNumbers, CountsAndSeconds) {
  // 9223372036, the most whole seconds whose nanoseconds fit in a signed 64-bit number.
  constexpr uint64_t kMaxSeconds = uint64_t(INT64_MAX / 1'000'000'000);
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint64_t> count;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"32", 32},
      {"+0032", 32},
      {" \t45\n", 45},
      {"\xc2\xa0" "7", 7},  // NO-BREAK SPACE is white space too
      {"0", 0},
      {"+0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"-3", std::nullopt},
      {"4 5", std::nullopt},
      {"3s", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + std::string(*c.value) + "\"" : "unset");
    EXPECT_EQ(env_u64(c.value), c.count);
    const auto secs = env_seconds(c.value);
    ASSERT_EQ(secs.has_value(), c.count.has_value());
    // UINT64_MAX stays whole as a count but comes out as kMaxSeconds here.
    if (secs) EXPECT_EQ(uint64_t(secs->count()), std::min(*c.count, kMaxSeconds));
  }
  // The longest time still converts to nanoseconds.
  const auto longest = env_seconds("99999999999");
  ASSERT_TRUE(longest);
  // 99999999999 seconds lies above the cap; uncapped, its nanoseconds would not fit in 64 bits.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::nanoseconds>(*longest).count(), 0);
}

}  // namespace
}  // namespace vorna
