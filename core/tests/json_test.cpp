// The strict JSON reader and the compact writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <vorna/base/hex.hpp>
#include <vorna/core/json.hpp>
#include <vorna/testsupport/command.hpp>
#include <vorna/testsupport/tempdir.hpp>

using namespace vorna;
using namespace vorna::core;

namespace {

// The error text of reading `doc` as one value of any kind, or "" when it reads.
std::string syntax_error(std::string_view doc) {
  // skip_value checks the syntax without building a value. Trailing characters are still reported,
  // because read_document demands that nothing but whitespace follows the value.
  auto r = json::read_document(doc, [](json::Reader& rd) { return rd.skip_value(); });
  return r ? "" : r.error().text;
}

struct SyntaxCase {
  std::string doc;
  std::string error;  // "" when the document is valid
  // A case JavaScript would accept has to be set to false, or the comparison with the oracle fails
  // on it.
  bool oracle = true;  // compared with JSON.parse (false where JavaScript is laxer)
};

std::vector<SyntaxCase> syntax_cases() {
  // The last two entries fix the nesting limit: 128 open arrays are read, and the 129th bracket is
  // refused at its own column.
  return {
      {"{}", ""},
      {" \t\r\n{} \t\r\n", ""},
      {"[1,-0,0.5,1e9,-2.5E-3,1E+2,\"x\",true,false,null,{\"a\":[{}]}]", ""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"", ""},
      {"", "unexpected end of input at line 1 column 1"},
      {"{", "unexpected end of input at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "unexpected end of input at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "unexpected end of input at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "unexpected end of input at line 1 column 4"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"tru", "invalid literal at line 1 column 1"},
      {"nul", "invalid literal at line 1 column 1"},
      {"\"abc", "unexpected end of input at line 1 column 5"},
      {"\"a\x01\"", "control character in string at line 1 column 3"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 2"},
      {"\"\\u12G4\"", "invalid \\u escape at line 1 column 6"},
      {"\"\\u12", "unexpected end of input at line 1 column 6"},
      {"\"\\ud800\"", "lone surrogate in \\u escape at line 1 column 2", false},
      {"\"\\udc00\"", "lone surrogate in \\u escape at line 1 column 2", false},
      {"\"x\\ud800\\u0041\"", "lone surrogate in \\u escape at line 1 column 3", false},
      {"\"\xC3\x28\"", "invalid UTF-8 in string at line 1 column 2", false},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2", false},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2", false},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2", false},
      {"\"\xE2\x82\"", "invalid UTF-8 in string at line 1 column 2", false},
      {"{\n  \"a\": 1,\n  \"b\" x\n}", "expected `:` at line 3 column 7"},
      {"[\r\n1,\r\n2\r\n", "unexpected end of input at line 4 column 1"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129", false},
  };
}

// Runs the node oracle over "<mode> <hex>" lines and returns its answer lines.
std::vector<std::string> run_oracle(const std::vector<std::pair<std::string, std::string>>& queries) {
  testsupport::TempDir dir("vorna-json-oracle");
  const std::string path = (dir / "input.txt").string();
  {
    // The inner block closes the stream, which flushes it, before node opens the file. Hex keeps
    // each query on one line even when the text holds line breaks, NUL or bytes that aren't UTF-8.
    std::ofstream f(path, std::ios::binary);
    for (auto& [mode, text] : queries)
      f << mode << ' ' << to_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) << '\n';
  }
  std::string cmd = "node " + std::string(VORNA_REPO_ROOT) + "/core/tests/js/json_oracle.mjs " + path;
  const auto r = testsupport::run_command(cmd);
  // ASSERT can't be used in a function that returns a value. Callers compare the number of answers
  // instead before they index them.
  EXPECT_TRUE(r.ok()) << cmd;
  std::vector<std::string> out;
  // Takes only lines ended by a line feed: "ok\nerr\n" gives two entries, and a rest without a
  // line feed is dropped. Empty lines are kept, so answer i still belongs to query i.
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(r.out.substr(start, nl - start));
  return out;
}

TEST(JsonReader, SyntaxTable) {
  for (auto& c : syntax_cases()) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(syntax_error(c.doc), c.error);
  }
}

TEST(JsonReader, AcceptanceAgreesWithJavaScript) {
  std::vector<std::pair<std::string, std::string>> q;
  // Filled in step with q, so that answers can be matched to cases by index although some cases
  // are left out.
  std::vector<SyntaxCase> used;
  for (auto& c : syntax_cases())
    if (c.oracle) {
      q.emplace_back("parse", c.doc);
      used.push_back(c);
    }
  auto answers = run_oracle(q);
  ASSERT_EQ(answers.size(), used.size()) << "node oracle did not answer";
  for (size_t i = 0; i < used.size(); ++i) {
    SCOPED_TRACE(used[i].doc);
    // Only acceptance is compared; the wording and position of errors are our own and are checked
    // in SyntaxTable.
    EXPECT_EQ(answers[i], used[i].error.empty() ? "ok" : "err");
  }
}

TEST(JsonReader, StringDecoding) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"\"plain\"", "plain"},
      {"\"\\u00e9\\u00E9\"", "\xC3\xA9\xC3\xA9"},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"a\\u0000b\"", std::string("a\0b", 3)},
      {"\"\xE2\x80\xAE\xF0\x9F\x98\x80\"", "\xE2\x80\xAE\xF0\x9F\x98\x80"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto s = json::read_document(c.doc, [](json::Reader& r) { return r.read_string(); });
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(*s, c.want);
  }
}

// Brings the three integer readers to one form, the decimal value or the error text, so that a
// single table can hold them all.
template <class F>
std::string int_result(std::string_view doc, F read) {
  auto v = json::read_document(doc, read);
  return v ? std::to_string(*v) : v.error().text;
}

TEST(JsonReader, IntegerTable) {
  auto i64 = [](json::Reader& r) { return r.read_i64(); };
  auto u64 = [](json::Reader& r) { return r.read_u64(); };
  auto u32 = [](json::Reader& r) { return r.read_u32(); };
  // Refused values are reported where they start, not at the digit or sign that made them invalid.
  const std::string S = " at line 1 column 1";
  // The way a number is written counts, not only its value: 1.0 and 1E0 are refused although they
  // are whole. For unsigned types -0 is negative, while the signed reader gives 0. A fraction is
  // reported before the sign, as -1.5 shows. The hundred nines make sure that a long number is
  // refused and doesn't wrap round to a small one.
  struct Case {
    std::string doc;
    int type;  // 0 i64, 1 u64, 2 u32
    std::string want;
  } cases[] = {
      {"9223372036854775807", 0, "9223372036854775807"},
      {"-9223372036854775808", 0, "-9223372036854775808"},
      {"-0", 0, "0"},
      {"9223372036854775808", 0, "invalid value: number out of range, expected a signed 64-bit integer" + S},
      {"-9223372036854775809", 0, "invalid value: number out of range, expected a signed 64-bit integer" + S},
      {"1.0", 0, "invalid value: number with a fraction, expected a signed 64-bit integer" + S},
      {"1e3", 0, "invalid value: number with an exponent, expected a signed 64-bit integer" + S},
      {"1E0", 0, "invalid value: number with an exponent, expected a signed 64-bit integer" + S},
      {"\"1\"", 0, "invalid type: string, expected a signed 64-bit integer" + S},
      {"true", 0, "invalid type: boolean, expected a signed 64-bit integer" + S},
      {"null", 0, "invalid type: null, expected a signed 64-bit integer" + S},
      {"[1]", 0, "invalid type: array, expected a signed 64-bit integer" + S},
      {"18446744073709551615", 1, "18446744073709551615"},
      {"18446744073709551616", 1, "invalid value: number out of range, expected an unsigned 64-bit integer" + S},
      {std::string(100, '9'), 1, "invalid value: number out of range, expected an unsigned 64-bit integer" + S},
      {"-1", 1, "invalid value: negative number, expected an unsigned 64-bit integer" + S},
      {"-0", 1, "invalid value: negative number, expected an unsigned 64-bit integer" + S},
      {"-1.5", 1, "invalid value: number with a fraction, expected an unsigned 64-bit integer" + S},
      {"{}", 1, "invalid type: object, expected an unsigned 64-bit integer" + S},
      {"4294967295", 2, "4294967295"},
      {"4294967296", 2, "invalid value: number out of range, expected an unsigned 32-bit integer" + S},
      {"-7", 2, "invalid value: negative number, expected an unsigned 32-bit integer" + S},
      {"  7 ", 2, "7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.doc);
    std::string got = c.type == 0 ? int_result(c.doc, i64) : c.type == 1 ? int_result(c.doc, u64) : int_result(c.doc, u32);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonReader, FieldsRefuseDuplicatesAndMissingAndSkipUnknown) {
  // Static, so the lambdas below can use it without capturing it.
  static constexpr std::string_view kKeys[] = {"a", "b"};
  auto read = [](std::string_view doc) -> std::string {
    auto r = json::read_document(doc, [](json::Reader& rd) -> Result<std::string> {
      std::string seen;
      // The second argument is a bit mask of required keys, with bit i standing for kKeys[i]: 0b01
      // requires "a" and leaves "b" optional. The callback gets the index of the key and has to
      // consume its value, otherwise the reader would stand before the value when it looks for a
      // comma or brace.
      auto ok = rd.read_fields(kKeys, 0b01, [&](size_t i) -> Result<void> {
        auto v = rd.read_i64();
        if (!v) return tl::unexpected(v.error());
        seen += std::string(kKeys[i]) + "=" + std::to_string(*v) + ";";
        return {};
      });
      if (!ok) return tl::unexpected(ok.error());
      return seen;
    });
    return r ? *r : r.error().text;
  };
  // Fields arrive in document order, not in the order of kKeys.
  EXPECT_EQ(read(R"({"b":2,"a":1})"), "b=2;a=1;");
  // Unknown keys are skipped with their whole value, and the duplicate rule doesn't cover them:
  // "x" appears twice here.
  EXPECT_EQ(read(R"({"x":{"deep":[1,2,{"y":null}]},"a":1,"x":"again"})"), "a=1;");
  // A duplicate is reported at the opening quote of the second key, here column 8.
  EXPECT_EQ(read(R"({"a":1,"a":2})"), "duplicate field `a` at line 1 column 8");
  EXPECT_EQ(read("{\"b\":1,\n\"b\":1,\"a\":1}"), "duplicate field `b` at line 2 column 1");
  // Whether a field is missing is known only once the object ends, so the position is that of the
  // closing brace.
  EXPECT_EQ(read(R"({"b":2})"), "missing field `a` at line 1 column 7");
  EXPECT_EQ(read("{\n}"), "missing field `a` at line 2 column 1");
  // An escaped key is the same key.
  EXPECT_EQ(read(R"({"\u0061":1,"a":2})"), "duplicate field `a` at line 1 column 13");
  // An unknown key's value must still be well-formed.
  EXPECT_EQ(read(R"({"a":1,"z":[1,}})"), "expected value at line 1 column 15");
  // Column 15 is the bracket after the comma, inside the value of the unknown key.
  EXPECT_EQ(read(R"({"a":1,"z":[1,]})"), "trailing comma at line 1 column 15");
  EXPECT_EQ(read(R"([])"), "invalid type: array, expected an object at line 1 column 1");
}

TEST(JsonWriter, CompactOutputInWriteOrder) {
  json::Writer w;
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 alone doesn't
  // fit a signed 64-bit type. Writing "z" before "a" shows that keys aren't sorted.
  w.begin_object().key("z").i64(-9223372036854775807 - 1).key("a").u64(18446744073709551615u);
  // The caller never writes commas. The writer has to place them itself, also between the two
  // empty containers, and must pick up again correctly after each nested end.
  w.key("arr").begin_array().boolean(true).null().begin_object().end_object().begin_array().end_array().string("s").end_array();
  w.key("o").begin_object().key("k").boolean(false).end_object().end_object();
  EXPECT_EQ(w.str(), R"({"z":-9223372036854775808,"a":18446744073709551615,"arr":[true,null,{},[],"s"],"o":{"k":false}})");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain / text", "\"plain / text\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f\xC2\x80\xE2\x80\xA8\xE2\x80\xAE\xF0\x9F\x98\x80", "\"\x7f\xC2\x80\xE2\x80\xA8\xE2\x80\xAE\xF0\x9F\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    json::Writer w;
    w.string(c.in);
    EXPECT_EQ(w.str(), c.out);
  }
}

// Every character below U+0100 and a few beyond, written by us and by JSON.stringify, must give
// the same bytes; and reading our output gives the text back.
TEST(JsonWriter, MatchesJavaScriptStringify) {
  std::vector<std::string> texts;
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  for (int c = 0x80; c < 0x100; ++c) {
    // Builds the two-byte UTF-8 form: for 0xE9 the upper bits give 0xC3 and the lower six give
    // 0xA9.
    all.push_back(static_cast<char>(0xC0 | c >> 6));
    all.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  texts.push_back(all);
  // Line and paragraph separators, the byte order mark, U+FFFF, an emoji and U+10FFFF, the highest
  // code point. All are valid UTF-8, so none may be replaced or escaped.
  texts.push_back("\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  texts.push_back("");
  texts.push_back("name with \"quotes\" and \\slashes\\ and / too");
  std::vector<std::pair<std::string, std::string>> q;
  for (auto& t : texts) q.emplace_back("stringify", t);
  auto answers = run_oracle(q);
  ASSERT_EQ(answers.size(), texts.size()) << "node oracle did not answer";
  for (size_t i = 0; i < texts.size(); ++i) {
    json::Writer w;
    w.string(texts[i]);
    // The oracle sends its result as hex, which keeps the bytes intact through the line-based
    // output.
    auto theirs = from_hex(answers[i]);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(w.str(), std::string(theirs->begin(), theirs->end())) << "text " << i;
    auto back = json::read_document(w.str(), [](json::Reader& r) { return r.read_string(); });
    ASSERT_TRUE(back) << back.error().text;
    // The round trip works because every text here is valid UTF-8; bytes replaced by U+FFFD
    // couldn't be recovered.
    EXPECT_EQ(*back, texts[i]);
  }
}

}  // namespace
