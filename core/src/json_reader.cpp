/*
 * Parses JSON by pulling values straight from the text, without building a tree. The typed read
 * methods share one cursor: peek skips whitespace and judges the next value by its first
 * character, then the method consumes it or returns an error with line and column. For a container
 * the caller runs begin_array or begin_object, then calls array_more or object_more before each
 * element until it returns false. After the top-level value, finish checks that nothing but
 * whitespace is left.
 */
#include <vorna/core/json.hpp>

#include <limits>

#include "vorna/base/text.hpp"

namespace vorna::core::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Magnitude of a digit string, or false when it does not fit in 64 bits.
bool digits_value(std::string_view digits, uint64_t& v) {
  v = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. At v = 1844674407370955161 a next digit 5 gives
    // the largest 64-bit value and passes, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "boolean";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

void Reader::skip_ws() {
  while (i_ < s_.size() && is_ws(s_[i_])) ++i_;
}

// Moves the cursor past whitespace, so the offset is that of the value's first character and can
// be given to error_at later.
size_t Reader::value_offset() {
  skip_ws();
  return i_;
}

Pos Reader::position(size_t offset) const {
  if (offset > s_.size()) offset = s_.size();
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t j = 0; j < offset; ++j) {
    if (s_[j] == '\n') {
      ++line;
      line_start = j + 1;
    }
  }
  uint64_t col = offset - line_start + 1;
  constexpr uint64_t cap = std::numeric_limits<uint32_t>::max();
  return Pos{static_cast<uint32_t>(line < cap ? line : cap), static_cast<uint32_t>(col < cap ? col : cap)};
}

Error Reader::error_at(size_t offset, std::string_view what) const {
  Pos p = position(offset);
  return Error(ErrorKind::InvalidData, std::string(what) + " at line " + std::to_string(p.line) +
                                           " column " + std::to_string(p.column));
}

Error Reader::eof_error() const { return error_at(s_.size(), "unexpected end of input"); }

// Looks at one character, so "nul" still reports Null here and fails later in literal. The cursor
// stays on that character.
Result<Type> Reader::peek() {
  skip_ws();
  if (at_end()) return tl::unexpected(eof_error());
  char c = s_[i_];
  switch (c) {
    case 'n': return Type::Null;
    case 't':
    case 'f': return Type::Bool;
    case '"': return Type::String;
    case '[': return Type::Array;
    case '{': return Type::Object;
    default:
      if (c == '-' || is_digit(c)) return Type::Number;
      return tl::unexpected(error_at(i_, "expected value"));
  }
}

// Runs peek again to name the type that was found; if there is no value at all, that error is
// returned instead.
Error Reader::type_error(size_t at, std::string_view expected) {
  auto t = peek();
  if (!t) return std::move(t).error();
  return error_at(at, "invalid type: " + std::string(type_name(*t)) + ", expected " + std::string(expected));
}

// What follows the word is not checked here: "nullx" passes, and the x is caught by the next
// array_more, object_more or finish.
Result<void> Reader::literal(std::string_view word) {
  if (s_.substr(i_, word.size()) != word) return tl::unexpected(error_at(i_, "invalid literal"));
  i_ += word.size();
  return {};
}

// On false the value is still unread, so the caller can go on with another read method.
bool Reader::take_null() {
  skip_ws();
  if (s_.substr(i_, 4) != "null") return false;
  i_ += 4;
  return true;
}

Result<void> Reader::read_null() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Null) return tl::unexpected(type_error(i_, "null"));
  return literal("null");
}

Result<bool> Reader::read_bool() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Bool) return tl::unexpected(type_error(i_, "a boolean"));
  bool v = s_[i_] == 't';
  if (auto r = literal(v ? "true" : "false"); !r) return tl::unexpected(std::move(r).error());
  return v;
}

// Checks the whole JSON grammar of a number but computes no value. For -12.5e3, digits is "12",
// with negative, fraction and exponent set.
Result<Reader::Number> Reader::scan_number() {
  Number n;
  n.start = i_;
  if (i_ < s_.size() && s_[i_] == '-') {
    n.negative = true;
    ++i_;
  }
  size_t d0 = i_;
  if (at_end()) return tl::unexpected(eof_error());
  if (s_[i_] == '0') {
    ++i_;
    // A leading zero has to stand alone, so 0 and 0.5 pass and 01 fails.
    if (i_ < s_.size() && is_digit(s_[i_])) return tl::unexpected(error_at(i_, "invalid number"));
  } else if (is_digit(s_[i_])) {
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
  } else {
    return tl::unexpected(error_at(i_, "invalid number"));
  }
  n.digits = s_.substr(d0, i_ - d0);
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (at_end()) return tl::unexpected(eof_error());
    if (!is_digit(s_[i_])) return tl::unexpected(error_at(i_, "invalid number"));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    n.fraction = true;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (at_end()) return tl::unexpected(eof_error());
    if (!is_digit(s_[i_])) return tl::unexpected(error_at(i_, "invalid number"));
    while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    n.exponent = true;
  }
  return n;
}

Result<Reader::Number> Reader::integer_literal(std::string_view expected) {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Number) return tl::unexpected(type_error(i_, expected));
  auto n = scan_number();
  if (!n) return n;
  // The test is on spelling, not value: 1.0 and 1e3 are refused although both are whole.
  if (n->fraction)
    return tl::unexpected(error_at(n->start, "invalid value: number with a fraction, expected " + std::string(expected)));
  if (n->exponent)
    return tl::unexpected(error_at(n->start, "invalid value: number with an exponent, expected " + std::string(expected)));
  return n;
}

Result<int64_t> Reader::read_i64() {
  static constexpr std::string_view kExpected = "a signed 64-bit integer";
  auto n = integer_literal(kExpected);
  if (!n) return tl::unexpected(std::move(n).error());
  uint64_t mag;
  bool fits = digits_value(n->digits, mag);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (fits && !n->negative && mag <= kMax) return static_cast<int64_t>(mag);
  // The negative range reaches one further than the positive. The magnitude 9223372036854775808
  // does not fit in int64_t, so it is mapped to the minimum directly and not negated.
  if (fits && n->negative && mag <= kMax + 1) return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  return tl::unexpected(error_at(n->start, "invalid value: number out of range, expected " + std::string(kExpected)));
}

Result<uint64_t> Reader::read_u64() {
  static constexpr std::string_view kExpected = "an unsigned 64-bit integer";
  auto n = integer_literal(kExpected);
  if (!n) return tl::unexpected(std::move(n).error());
  // The sign alone decides, so -0 is refused here though read_i64 takes it as 0.
  if (n->negative)
    return tl::unexpected(error_at(n->start, "invalid value: negative number, expected " + std::string(kExpected)));
  uint64_t v;
  if (!digits_value(n->digits, v))
    return tl::unexpected(error_at(n->start, "invalid value: number out of range, expected " + std::string(kExpected)));
  return v;
}

Result<uint32_t> Reader::read_u32() {
  static constexpr std::string_view kExpected = "an unsigned 32-bit integer";
  auto n = integer_literal(kExpected);
  if (!n) return tl::unexpected(std::move(n).error());
  if (n->negative)
    return tl::unexpected(error_at(n->start, "invalid value: negative number, expected " + std::string(kExpected)));
  uint64_t v;
  // digits_value covers what passes 64 bits, the comparison the rest: 4294967295 is accepted and
  // 4294967296 is not.
  if (!digits_value(n->digits, v) || v > std::numeric_limits<uint32_t>::max())
    return tl::unexpected(error_at(n->start, "invalid value: number out of range, expected " + std::string(kExpected)));
  return static_cast<uint32_t>(v);
}

Result<std::string_view> Reader::read_number_literal() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Number) return tl::unexpected(type_error(i_, "a number"));
  auto n = scan_number();
  if (!n) return tl::unexpected(std::move(n).error());
  // A view of the input text, with sign, fraction and exponent, so it is valid no longer than that
  // text.
  return s_.substr(n->start, i_ - n->start);
}

// Moves the cursor only when all four digits are good. "00e9" gives 233.
Result<uint32_t> Reader::hex4() {
  if (s_.size() - i_ < 4) return tl::unexpected(eof_error());
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_ + k];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return tl::unexpected(error_at(i_ + k, "invalid \\u escape"));
    v = v << 4 | static_cast<uint32_t>(d);
  }
  i_ += 4;
  return v;
}

Result<std::string> Reader::read_string() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::String) return tl::unexpected(type_error(i_, "a string"));
  ++i_;
  std::string out;
  // Start of the plain characters not yet copied. They go to out in one append at the next escape
  // or closing quote, so run has to be reset after each escape.
  size_t run = i_;
  for (;;) {
    if (at_end()) return tl::unexpected(eof_error());
    auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      out.append(s_.substr(run, i_ - run));
      ++i_;
      return out;
    }
    if (c == '\\') {
      out.append(s_.substr(run, i_ - run));
      size_t esc = i_++;
      if (at_end()) return tl::unexpected(eof_error());
      char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return tl::unexpected(std::move(hi).error());
          char32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return tl::unexpected(error_at(esc, "lone surrogate in \\u escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return tl::unexpected(error_at(esc, "lone surrogate in \\u escape"));
            i_ += 2;
            auto lo = hex4();
            if (!lo) return tl::unexpected(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return tl::unexpected(error_at(esc, "lone surrogate in \\u escape"));
            // Code points above U+FFFF come as two escapes: D83D then DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: return tl::unexpected(error_at(esc, "invalid escape"));
      }
      run = i_;
      continue;
    }
    if (c < 0x20) return tl::unexpected(error_at(i_, "control character in string"));
    if (c < 0x80) {
      ++i_;
      continue;
    }
    char32_t cp;
    // The bytes are only checked here; n steps over the whole sequence and the raw bytes stay in
    // the run.
    size_t n = utf8::decode(s_, i_, cp);
    if (n == 0) return tl::unexpected(error_at(i_, "invalid UTF-8 in string"));
    i_ += n;
  }
}

// Counts open containers, which limits how deep nesting can go. The matching decrease is in
// array_more and object_more at the closing bracket, so a caller has to loop until they return
// false.
Result<void> Reader::enter() {
  if (depth_ >= kMaxDepth) return tl::unexpected(error_at(i_, "recursion limit exceeded"));
  ++depth_;
  return {};
}

Result<void> Reader::begin_array() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Array) return tl::unexpected(type_error(i_, "an array"));
  if (auto r = enter(); !r) return r;
  ++i_;
  return {};
}

// The caller sets first to true before the first call and reads one element after each true. [1,2]
// gives true, true, false, and the closing bracket is consumed with the false.
Result<bool> Reader::array_more(bool& first) {
  skip_ws();
  if (at_end()) return tl::unexpected(eof_error());
  char c = s_[i_];
  if (c == ']') {
    close_offset_ = i_++;
    --depth_;
    first = false;
    return false;
  }
  // No comma is due yet. In [,1] the comma is left for the element's own read, which fails on it.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return tl::unexpected(error_at(i_, "expected `,` or `]`"));
  ++i_;
  skip_ws();
  if (at_end()) return tl::unexpected(eof_error());
  if (s_[i_] == ']') return tl::unexpected(error_at(i_, "trailing comma"));
  return true;
}

Result<void> Reader::begin_object() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  if (*t != Type::Object) return tl::unexpected(type_error(i_, "an object"));
  if (auto r = enter(); !r) return r;
  ++i_;
  return {};
}

// After true, key_ holds the decoded key and the cursor is past the colon, ready for one value.
// Nested objects overwrite key_ and key_offset_, so use them before reading the value. Repeated
// keys are each returned; none is rejected here.
Result<bool> Reader::object_more(bool& first) {
  skip_ws();
  if (at_end()) return tl::unexpected(eof_error());
  char c = s_[i_];
  if (c == '}') {
    close_offset_ = i_++;
    --depth_;
    first = false;
    return false;
  }
  if (!first) {
    if (c != ',') return tl::unexpected(error_at(i_, "expected `,` or `}`"));
    ++i_;
    skip_ws();
    if (at_end()) return tl::unexpected(eof_error());
    if (s_[i_] == '}') return tl::unexpected(error_at(i_, "trailing comma"));
  }
  first = false;
  if (s_[i_] != '"') return tl::unexpected(error_at(i_, "key must be a string"));
  key_offset_ = i_;
  auto k = read_string();
  if (!k) return tl::unexpected(std::move(k).error());
  key_ = std::move(*k);
  skip_ws();
  if (at_end()) return tl::unexpected(eof_error());
  if (s_[i_] != ':') return tl::unexpected(error_at(i_, "expected `:`"));
  ++i_;
  return true;
}

// Skipped text is parsed as strictly as text that is read, with strings decoded and dropped, so a
// malformed value in an ignored field still fails. Nested objects pass through begin_object and
// its depth limit.
Result<void> Reader::skip_value() {
  auto t = peek();
  if (!t) return tl::unexpected(std::move(t).error());
  switch (*t) {
    case Type::Null: return literal("null");
    case Type::Bool: return literal(s_[i_] == 't' ? "true" : "false");
    case Type::Number: {
      auto n = scan_number();
      if (!n) return tl::unexpected(std::move(n).error());
      return {};
    }
    case Type::String: {
      auto s = read_string();
      if (!s) return tl::unexpected(std::move(s).error());
      return {};
    }
    case Type::Array: return read_array([&] { return skip_value(); });
    case Type::Object: {
      if (auto r = begin_object(); !r) return r;
      bool first = true;
      for (;;) {
        auto more = object_more(first);
        if (!more) return tl::unexpected(std::move(more).error());
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

// Without this call, text after the value, such as the 2 in "1 2", would go unnoticed.
Result<void> Reader::finish() {
  skip_ws();
  if (!at_end()) return tl::unexpected(error_at(i_, "trailing characters"));
  return {};
}

}  // namespace vorna::core::json
