/*
 * Turns JSON text into a Value tree and back. read_value looks at the type of the next value,
 * takes scalars from the reader and calls itself for what arrays and objects hold; number literals
 * go through number_value, which picks the integer or floating type. write_value walks a tree the
 * other way and leaves finite doubles to format_double. The two sides fit together: a double is
 * written with a point or an exponent, so it reads back as a double and not as an integer.
 */
#include "value_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace vorna::signal::detail {

namespace {

using core::json::Reader;
using core::json::Type;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number literal (already checked against the JSON grammar) as a value.
Result<Value> number_value(Reader& r, size_t at, std::string_view lit) {
  // The sign is split off because from_chars accepts none for an unsigned type. Integers without a
  // minus become uint64_t, negative ones int64_t.
  bool negative = !lit.empty() && lit[0] == '-';
  std::string_view body = negative ? lit.substr(1) : lit;
  bool integral = body.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), mag);
    if (ec == std::errc() && p == body.data() + body.size()) {
      if (!negative) return Value(mag);
      constexpr uint64_t kMinMag = uint64_t{1} << 63;
      // An integer zero has no sign, so -0 becomes a double to keep it.
      if (mag == 0) return Value(-0.0);
      if (mag < kMinMag) return Value(-static_cast<int64_t>(mag));
      // A magnitude of 2^63 does not fit int64_t, so it cannot be cast and negated like the
      // smaller ones.
      if (mag == kMinMag) return Value(std::numeric_limits<int64_t>::min());
    }
    // Integers beyond 64 bits fall through to a double.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc() && p == lit.data() + lit.size()) return Value(d);
  if (ec != std::errc::result_out_of_range) return fail(r.error_at(at, "invalid number"));
  // Out of range: an overflow fails, an underflow reads as zero of the literal's sign. The
  // literal's decimal magnitude decides which: the position of its first non-zero digit
  // relative to the point, plus its exponent.
  size_t e = body.find_first_of("eE");
  std::string_view mant = body.substr(0, e);
  int64_t exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = body.substr(e + 1);
    bool eneg = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      // Stops growing once past 2^40, so a very long exponent cannot overflow int64_t.
      if (exp10 < (int64_t{1} << 40)) exp10 = exp10 * 10 + (c - '0');
    }
    if (eneg) exp10 = -exp10;
  }
  size_t dot = mant.find('.');
  int64_t int_len = static_cast<int64_t>(dot == std::string_view::npos ? mant.size() : dot);
  int64_t idx = 0, first_nonzero = -1;
  for (char c : mant) {
    if (!is_digit(c)) continue;
    if (c != '0') {
      first_nonzero = idx;
      break;
    }
    ++idx;
  }
  // 1e400 gives 1 - 1 - 0 + 400 = 400 and fails. 0.01e-400 has its first non-zero digit at index
  // 2, gives 1 - 1 - 2 - 400 = -402 and reads as zero.
  if (first_nonzero >= 0 && int_len - 1 - first_nonzero + exp10 >= 0)
    return fail(r.error_at(at, "number out of range"));
  return Value(negative ? -0.0 : 0.0);
}

}  // namespace

Result<Value> read_value(Reader& r, size_t level) {
  auto t = r.peek();
  if (!t) return fail(std::move(t).error());
  size_t at = r.value_offset();
  switch (*t) {
    case Type::Null: {
      if (auto n = r.read_null(); !n) return fail(std::move(n).error());
      return Value(nullptr);
    }
    case Type::Bool: {
      auto b = r.read_bool();
      if (!b) return fail(std::move(b).error());
      return Value(*b);
    }
    case Type::Number: {
      auto lit = r.read_number_literal();
      if (!lit) return fail(std::move(lit).error());
      return number_value(r, at, *lit);
    }
    case Type::String: {
      auto s = r.read_string();
      if (!s) return fail(std::move(s).error());
      return Value(std::move(*s));
    }
    case Type::Array: {
      // Checked before the container is entered, which bounds the recursion and so the stack that
      // nested input can use. Scalars have no such check.
      if (level > kMaxEnvelopeDepth) return fail(r.error_at(at, "recursion limit exceeded"));
      Value a = Value::array();
      auto res = r.read_array([&]() -> Result<void> {
        auto v = read_value(r, level + 1);
        if (!v) return fail(std::move(v).error());
        a.push_back(std::move(*v));
        return {};
      });
      if (!res) return fail(std::move(res).error());
      return a;
    }
    case Type::Object: {
      if (level > kMaxEnvelopeDepth) return fail(r.error_at(at, "recursion limit exceeded"));
      Value o = Value::object();
      if (auto b = r.begin_object(); !b) return fail(std::move(b).error());
      bool first = true;
      for (;;) {
        auto more = r.object_more(first);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        std::string key = r.key();
        auto v = read_value(r, level + 1);
        if (!v) return fail(std::move(v).error());
        o[std::move(key)] = std::move(*v);
      }
      return o;
    }
  }
  return fail(r.error_at(at, "expected value"));
}

// Takes the shortest scientific form apart into sign, digits and exponent, then places the point
// anew.
std::string format_double(double d) {
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int x = 0;
  std::string_view ex = sci.substr(e + 1);
  bool eneg = ex[0] == '-';
  // to_chars writes a sign before the exponent, and from_chars refuses a plus, so the sign is
  // skipped here and applied by hand.
  std::from_chars(ex.data() + 1, ex.data() + ex.size(), x);
  if (eneg) x = -x;
  int len = static_cast<int>(digits.size());
  int kk = x + 1;  // position of the decimal point after the first digit
  // 1500 has the digits 15 and kk 4, so two zeros are added: 1500.0. Zero has the digit 0 and kk 1
  // and gives 0.0.
  if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // 123.45 has kk 3, so the point goes after 123.
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.00015 is 1.5e-04, so kk is -3 and three zeros go before 15.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

void write_value(core::json::Writer& w, const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: w.null(); return;
    case T::boolean: w.boolean(v.get<bool>()); return;
    case T::number_integer: w.i64(v.get<int64_t>()); return;
    case T::number_unsigned: w.u64(v.get<uint64_t>()); return;
    case T::number_float: {
      double d = v.get<double>();
      // JSON has no infinity or NaN, and format_double relies on an exponent that their text
      // lacks, so they become null.
      if (std::isfinite(d)) w.raw_number(format_double(d));
      else w.null();
      return;
    }
    case T::string: w.string(v.get_ref<const std::string&>()); return;
    case T::array:
      w.begin_array();
      for (const auto& x : v.get_ref<const Value::array_t&>()) write_value(w, x);
      w.end_array();
      return;
    case T::object:
      w.begin_object();
      for (const auto& [k, x] : v.get_ref<const Value::object_t&>()) {
        w.key(k);
        write_value(w, x);
      }
      w.end_object();
      return;
    case T::binary:
      // JSON has no type for bytes: they go out as an array of numbers from 0 to 255 and read back
      // as such an array.
      w.begin_array();
      for (uint8_t b : v.get_binary()) w.u64(b);
      w.end_array();
      return;
  }
}

}  // namespace vorna::signal::detail
