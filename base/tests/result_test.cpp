/*
 * Checks how failed Results travel to the caller through the VORNA macros, in plain functions and
 * in Asio coroutines, and also error texts and hex conversion. The small helpers each wrap a form
 * of the macros, and the tests feed them good and bad values.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "vorna/base/hex.hpp"
#include "vorna/base/result.hpp"

namespace vorna {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(ErrorKind::InvalidInput, "not positive");
  return v;
}

Result<int> doubled(int v) {
  // On failure this returns from doubled with the context in front: "doubled: not positive".
  int x = VORNA_TRY_CTX(parse_positive(v), "doubled");
  return 2 * x;
}

Result<void> check(int v) {
  // Only the error passes from Result<int> to Result<void>; the value is dropped.
  VORNA_TRY(parse_positive(v));
  return {};
}

Result<void> check_twice(int v) {
  VORNA_TRY(check(v));
  Result<void> again = check(v);
  // Takes a named Result instead of a call. For 0 the first check has already returned, so the
  // expected text has no "again".
  VORNA_TRY_CTX(again, "again");
  return {};
}

boost::asio::awaitable<Result<void>> co_check(int v) {
  // A coroutine cannot use a plain return, so it needs macros of its own.
  VORNA_CO_CHECK(check(v));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<int>> co_positive(int v) { co_return parse_positive(v); }

boost::asio::awaitable<Result<int>> co_doubled(int v) {
  VORNA_CO_TRY_ASSIGN(int x, co_await co_positive(v));
  co_return 2 * x;
}

TEST(Result, TryPropagatesWithContextAndKeepsKind) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "doubled: not positive");
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(check(1));
  EXPECT_FALSE(check(0));
  EXPECT_TRUE(check_twice(2));
  EXPECT_EQ(check_twice(0).error().text, "not positive");
}

TEST(Result, TryWorksInCoroutines) {
  boost::asio::io_context io;
  Result<int> good, bad;
  boost::asio::co_spawn(io, co_doubled(3), [&](std::exception_ptr, Result<int> r) { good = r; });
  boost::asio::co_spawn(io, co_doubled(-3), [&](std::exception_ptr, Result<int> r) { bad = r; });
  Result<void> void_bad;
  boost::asio::co_spawn(io, co_check(-1), [&](std::exception_ptr, Result<void> r) { void_bad = r; });
  // The coroutines finish inside run(), so the results may be read only after it.
  io.run();
  EXPECT_EQ(void_bad.error().text, "not positive");
  EXPECT_EQ(*good, 6);
  EXPECT_EQ(bad.error().text, "not positive");
}

TEST(Result, KindOnlyErrorsCarryTheKindText) {
  EXPECT_EQ(Error::of_kind(ErrorKind::WriteZero).text, "write zero");
  // An empty text is replaced by that of the kind.
  EXPECT_EQ(Error(ErrorKind::TimedOut, "").text, "timed out");
}

TEST(Hex, RoundTripAndStrictness) {
  std::vector<uint8_t> b{0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(to_hex(b), "00abff10");
  EXPECT_EQ(*from_hex("00ABff10"), b);
  // Refused for its odd length, the next one for digits that are not hexadecimal.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

}  // namespace
}  // namespace vorna
