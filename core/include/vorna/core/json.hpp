#pragma once
// Strict JSON for the peer records: a pull reader that knows the line and column of every key
// and value, and a compact writer.
//
// Reader rules: one value per document, nothing but spaces, tabs, CR and LF around it; strings
// are valid UTF-8 with the standard escapes (surrogate pairs joined, lone surrogates refused);
// integers are read into signed 64-bit, unsigned 64-bit or unsigned 32-bit values and refused
// when they carry a fraction or an exponent, are negative for an unsigned type, or do not fit.
// Every error text ends with " at line L column C" (both counted from 1, the column in bytes).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <vorna/base/result.hpp>

namespace vorna::core::json {

enum class Type { Null, Bool, Number, String, Array, Object };

// "null", "boolean", "number", "string", "array" or "object", as error texts name them.
std::string_view type_name(Type t);

struct Pos {
  uint32_t line = 1;
  uint32_t column = 1;
  bool operator==(const Pos&) const = default;
};

class Reader {
 public:
  static constexpr size_t kMaxDepth = 128;

  explicit Reader(std::string_view text) : s_(text) {}

  // Skips white space and gives the offset of the next token.
  size_t value_offset();
  Pos position(size_t offset) const;
  // "{what} at line L column C"
  Error error_at(size_t offset, std::string_view what) const;

  // The type of the next value, judged by its first character (nothing is consumed).
  Result<Type> peek();
  // Consumes a null when one comes next; false (nothing consumed) otherwise.
  bool take_null();

  Result<void> read_null();
  Result<bool> read_bool();
  Result<int64_t> read_i64();
  Result<uint64_t> read_u64();
  Result<uint32_t> read_u32();
  Result<std::string> read_string();
  // The literal text of a number, checked against the JSON grammar.
  Result<std::string_view> read_number_literal();
  // Reads and checks any value, keeping nothing.
  Result<void> skip_value();

  // Arrays: begin_array, then array_more(first) before each element; false once ']' is read.
  Result<void> begin_array();
  Result<bool> array_more(bool& first);
  // Objects: begin_object, then object_more(first) before each member; when true, key() and
  // key_offset() describe the key and the reader stands at its value.
  Result<void> begin_object();
  Result<bool> object_more(bool& first);
  const std::string& key() const { return key_; }
  size_t key_offset() const { return key_offset_; }
  // Offset of the '}' or ']' that closed the last container.
  size_t close_offset() const { return close_offset_; }

  // Only white space may follow the value.
  Result<void> finish();

  // Each element in turn: each() must read exactly one value.
  template <class F>
  Result<void> read_array(F&& each) {
    if (auto r = begin_array(); !r) return r;
    bool first = true;
    for (;;) {
      auto more = array_more(first);
      if (!more) return tl::unexpected(std::move(more).error());
      if (!*more) return {};
      if (auto r = each(); !r) return r;
    }
  }

  // Reads an object whose known keys are `keys` (at most 64): on_field(i) reads the value of
  // keys[i]; unknown keys are skipped; a known key twice gives "duplicate field `k`" at the
  // second key, and a key of `required` (bit i for keys[i]) that never came gives
  // "missing field `k`" at the closing brace.
  template <class F>
  Result<void> read_fields(std::span<const std::string_view> keys, uint64_t required, F&& on_field) {
    if (auto r = begin_object(); !r) return r;
    uint64_t seen = 0;
    bool first = true;
    for (;;) {
      auto more = object_more(first);
      if (!more) return tl::unexpected(std::move(more).error());
      if (!*more) break;
      size_t i = 0;
      while (i < keys.size() && keys[i] != key_) ++i;
      if (i == keys.size()) {
        if (auto r = skip_value(); !r) return r;
        continue;
      }
      if (seen >> i & 1) return tl::unexpected(error_at(key_offset_, "duplicate field `" + key_ + "`"));
      seen |= uint64_t{1} << i;
      if (auto r = on_field(i); !r) return r;
    }
    if (uint64_t missing = required & ~seen) {
      auto i = static_cast<size_t>(std::countr_zero(missing));
      return tl::unexpected(
          error_at(close_offset_, "missing field `" + std::string(keys[i]) + "`"));
    }
    return {};
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws();
  Error eof_error() const;
  Error type_error(size_t at, std::string_view expected);
  struct Number {
    size_t start = 0;
    bool negative = false, fraction = false, exponent = false;
    std::string_view digits;  // integer digits, without the sign
  };
  Result<Number> scan_number();
  Result<Number> integer_literal(std::string_view expected);
  Result<uint32_t> hex4();
  Result<void> literal(std::string_view word);
  Result<void> enter();

  std::string_view s_;
  size_t i_ = 0;
  size_t depth_ = 0;
  std::string key_;
  size_t key_offset_ = 0;
  size_t close_offset_ = 0;
};

// Reads a whole document with read(reader) and refuses anything after it but white space.
template <class F>
auto read_document(std::string_view text, F&& read) -> decltype(read(std::declval<Reader&>())) {
  Reader r(text);
  auto v = read(r);
  if (!v) return v;
  if (auto f = r.finish(); !f) return tl::unexpected(std::move(f).error());
  return v;
}

// Compact JSON: no spaces or line breaks, keys in the order they are written. Strings are
// escaped as JSON.stringify does: '"' and '\' by a backslash, U+0008, U+0009, U+000A, U+000C
// and U+000D as \b \t \n \f \r, the other characters below U+0020 as \u00xx (lowercase hex);
// everything else is written as is. Bytes that are not valid UTF-8 are written as U+FFFD, so
// the output is always valid JSON.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view v);
  Writer& i64(int64_t v);
  Writer& u64(uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // A number literal written as given (the caller vouches for its form).
  Writer& raw_number(std::string_view literal);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void comma();
  void quoted(std::string_view v);
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace vorna::core::json
