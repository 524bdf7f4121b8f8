/*
 * Tests byte reading and writing, base64, UTF-8, number parsing and diagnostic lines, mostly by
 * tables of input and expected result. The Diag tests replace the process-wide sink with lambdas
 * that hold references to local variables. Each such test must put the old sink back before those
 * locals end, or a later line would reach a dead object.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/testsupport/full_stderr.hpp"

namespace vorna {
namespace {

// The bytes written count up from 01 to 12 in hexadecimal, so a swapped or lost byte shows in the
// values read back.
TEST(Bytes, WriterAndReaderAgreeOnEveryWidthAndStopAtTheEnd) {
  std::vector<uint8_t> buf;
  ByteWriter w(buf);
  w.u8(0x01);
  w.u16(0x0203);
  w.u24(0x040506);
  w.u32(0x0708090A);
  w.u64(0x0B0C0D0E0F101112);
  // open(2) leaves room for a two-byte length, and close fills it in once the body is there; here
  // it becomes 3.
  auto mark = w.open(2);
  w.text("abc");
  w.close(mark);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(buf.size(), 1u + 2 + 3 + 4 + 8 + 2 + 3);
  // The 64-bit value starts after 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(load_be64(buf.data() + 10), 0x0B0C0D0E0F101112u);

  ByteReader r(buf);
  uint8_t a;
  uint16_t b;
  uint32_t c, d;
  uint64_t e;
  std::span<const uint8_t> s;
  // && runs the reads from left to right, which must be the order of the writes. vec16 takes a
  // two-byte length and then that many bytes.
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u24(c) && r.u32(d) && r.u64(e) && r.vec16(s));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  EXPECT_EQ(d, 0x0708090Au);
  EXPECT_EQ(e, 0x0B0C0D0E0F101112u);
  EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.u8(a));

  // The length promises 5 bytes but only one follows, so the read must fail.
  const uint8_t short_len[] = {0x00, 0x05, 'x'};
  ByteReader cut(short_len);
  EXPECT_FALSE(cut.vec16(s));
}

TEST(Bytes, LoadsAndStoresPutTheBytesInTheirOrder) {
  uint8_t b[8];
  store_be16(b, 0x0102);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 2), (std::vector<uint8_t>{1, 2}));
  store_be24(b, 0x010203);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 3), (std::vector<uint8_t>{1, 2, 3}));
  store_be32(b, 0x01020304);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  store_be64(b, 0x0102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // These loads all read the eight bytes left by store_be64, so the narrower ones see just its
  // first bytes.
  EXPECT_EQ(load_be16(b), 0x0102u);
  EXPECT_EQ(load_be24(b), 0x010203u);
  EXPECT_EQ(load_be32(b), 0x01020304u);
  // load_be reads the first n bytes: n = 3 gives 0x0102030405060708 >> 40 = 0x010203. Zero is kept
  // apart because shifting a 64-bit value by 64 is undefined.
  for (size_t n = 0; n <= 8; ++n) EXPECT_EQ(load_be(b, n), n ? load_be64(b) >> (64 - 8 * n) : 0) << n;

  store_le64(b, 0x0102030405060708);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(load_le64(b), 0x0102030405060708u);
  // The first four bytes are now 8, 7, 6, 5, the low half of the value.
  EXPECT_EQ(load_le32(b), 0x05060708u);
  store_le32(b, 0xA1B2C3D4);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
}

TEST(Bytes, ALengthPrefixTooNarrowForItsBodyIsReported) {
  std::vector<uint8_t> buf;
  ByteWriter w(buf);
  // A one-byte length reaches 255, one less than the body written next. The failure shows in ok()
  // after close.
  auto mark = w.open(1);
  w.bytes(std::vector<uint8_t>(256, 7));
  w.close(mark);
  EXPECT_FALSE(w.ok());
}

TEST(Text, Base64RoundTripsAndRefusesNonCanonicalForms) {
  // Lengths 0 to 6 cover no padding, one '=' and two.
  for (std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<uint8_t> b(plain.begin(), plain.end());
    auto back = base64_decode(base64_encode(b));
    ASSERT_TRUE(back) << plain;
    EXPECT_EQ(*back, b);
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
  struct Bad {
    const char* text;
    const char* error;
  };
  // "Zh==" would give the same byte as "Zg==" if its spare bits were ignored. "Zm9v YmFy" has 9
  // characters, so the length check refuses it before the space is looked at.
  for (auto [text, error] : std::vector<Bad>{{"Zg=", "invalid base64: length is not a multiple of 4"},
                                             {"Zh==", "invalid base64: trailing bits are not zero"},
                                             {"=Zg=", "invalid base64: invalid padding"},
                                             {"Zm9v YmFy", "invalid base64: length is not a multiple of 4"},
                                             {"Zm9*", "invalid base64: invalid symbol at offset 3"}}) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, error) << text;
  }
}

// The number of U+FFFD follows what each lead byte accepts. E2 82 is the start of a real character
// and is replaced as one unit; ED does not accept A0 after it, so the three surrogate bytes are
// replaced one by one.
TEST(Text, Utf8CheckAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  for (const auto& c : std::vector<Case>{{"plain", true, "plain"},
                                         {"gr\xC3\xBC\xC3\x9F", true, "gr\xC3\xBC\xC3\x9F"},
                                         {"bad\xFF.bin", false, "bad\xEF\xBF\xBD.bin"},
                                         {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
                                         {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
                                         {"cut\xE2\x82", false, "cut\xEF\xBF\xBD"},
                                         {"a\xE2\x82" "b", false, "a\xEF\xBF\xBD" "b"},  // cut short: one U+FFFD
                                         {"\xFF\xFE", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
                                         {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"}}) {
    EXPECT_EQ(utf8::valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
  }
}

// The limits differ by sign: a magnitude of 9223372036854775808 fits only with a minus. "-+5"
// needs its own check in the parser, because plus_decimal_value alone would take the "+5" left
// after the minus.
TEST(Text, SignedDecimalTakesTheTextAsItStands) {
  struct Case {
    const char* in;
    std::optional<int64_t> out;
  } cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
      {"5x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_decimal_value(c.in), c.out) << '"' << c.in << '"';
}

// Some literals are split because a \x escape takes in every hex digit after it: joined, "\xa0"
// and "bob" would read the first b as part of the escape.
TEST(Text, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  alice\t\n", "alice"},
      {"\xc2\xa0" "bob" "\xe3\x80\x80", "bob"},        // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xe2\x80\xa8x y\xe2\x80\x89", "x y"},          // LINE SEPARATOR, THIN SPACE
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},              // ZERO WIDTH SPACE is not white space
      {" \xff ", "\xff"},                              // invalid byte stops trimming
      {"\xc3\xa9 ", "\xc3\xa9"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_space(c.in), c.out) << c.in;
}

TEST(Diag, LinesReachTheSinkWholeAndTheOldSinkComesBack) {
  std::vector<std::string> got;
  // `got` needs no lock of its own while the threads run: try_line calls the sink under its mutex.
  auto before = diag::set_sink([&](std::string_view l) { got.emplace_back(l); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) diag::linef("[test] thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  // Sent after the joins, so it must be the last line, and its newline must be dropped. The total
  // is 4 * 100 + 1 = 401.
  diag::line("[test] last\n");
  // set_sink hands back the test's own sink, hence non-empty. Restoring comes before the ASSERT,
  // which would otherwise leave the lambda in place when it fails.
  auto mine = diag::set_sink(std::move(before));
  ASSERT_EQ(got.size(), 401u);
  for (size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i].rfind("[test] thread ", 0), 0u) << got[i];
  EXPECT_EQ(got.back(), "[test] last");
  EXPECT_TRUE(static_cast<bool>(mine));
}

// try_line says whether standard error took the line; a sink in place always takes it.
TEST(Diag, TryLineReportsAStandardErrorThatFails) {
  {
    testsupport::FullStderr full;
    ASSERT_TRUE(full.ok());
    // Needs no sink in place at this point, since a sink would take the line and the result would
    // be true.
    EXPECT_FALSE(diag::try_line("[test] to a full device"));
    std::string got;
    auto before = diag::set_sink([&](std::string_view l) { got = l; });
    // Succeeds though standard error still fails, because a sink replaces it altogether.
    EXPECT_TRUE(diag::try_line("[test] to the sink\n"));
    diag::set_sink(std::move(before));
    EXPECT_EQ(got, "[test] to the sink");
  }
  // `full` has ended with the block, so standard error must take lines again.
  EXPECT_TRUE(diag::try_line("[test] to standard error again"));
}

TEST(Diag, LongLinesAreNotCut) {
  std::string got;
  auto before = diag::set_sink([&](std::string_view l) { got = l; });
  // 7 + 5000 characters are well past the 512-byte buffer in vlinef, so this takes its second
  // formatting pass.
  std::string long_text(5000, 'x');
  diag::linef("[test] %s", long_text.c_str());
  diag::set_sink(std::move(before));
  EXPECT_EQ(got, "[test] " + long_text);
}

}  // namespace
}  // namespace vorna
