/*
 * Turns single members of a parsed value tree into typed C++ values, and builds the InvalidData
 * errors for values that don't fit. Each getter checks the stored type before it extracts anything
 * and doesn't convert between kinds, so neither the string "5" nor the float 5.0 is read as an
 * integer. The error texts all pass through member_error, which puts the member's name in front.
 * The getters serve as the body of a read_record callback, where VORNA_SIG_FIELD stores the value
 * or hands the error on.
 */
#include "record_read.hpp"

namespace vorna::signal::detail {

std::string_view value_kind(const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return "boolean";
    case T::number_integer:
    case T::number_unsigned: return "integer";
    case T::number_float: return "floating point number";
    case T::string: return "string";
    case T::array: return "array";
    case T::object: return "object";
    case T::binary: return "binary";
    case T::discarded: return "nothing";
  }
  return "value";
}

Error member_error(std::string_view key, std::string_view what) {
  return Error(ErrorKind::InvalidData, "`" + std::string(key) + "`: " + std::string(what));
}

Error invalid_type(std::string_view key, const Value& v, std::string_view expected) {
  return member_error(key, "invalid type: " + std::string(value_kind(v)) + ", expected " + std::string(expected));
}

Result<std::string> get_string(std::string_view key, const Value& v) {
  if (!v.is_string()) return fail(invalid_type(key, v, "a string"));
  return v.get<std::string>();
}

Result<bool> get_bool(std::string_view key, const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(key, v, "a boolean"));
  return v.get<bool>();
}

Result<int64_t> get_i64(std::string_view key, const Value& v) {
  using T = Value::value_t;
  if (v.type() == T::number_integer) return v.get<int64_t>();
  if (v.type() == T::number_unsigned) {
    auto u = v.get<uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 has no signed form and would change
    // its value in the cast below.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(member_error(key, "invalid value: number out of range, expected a signed 64-bit integer"));
    return static_cast<int64_t>(u);
  }
  return fail(invalid_type(key, v, "a signed 64-bit integer"));
}

Result<uint64_t> get_unsigned(std::string_view key, const Value& v, uint64_t max, std::string_view expected) {
  using T = Value::value_t;
  uint64_t u;
  if (v.type() == T::number_unsigned) {
    u = v.get<uint64_t>();
  } else if (v.type() == T::number_integer) {
    auto i = v.get<int64_t>();
    // Must come before the cast: -1 would become 18446744073709551615 and pass the range check
    // when max is the full 64-bit range.
    if (i < 0) return fail(member_error(key, "invalid value: negative number, expected " + std::string(expected)));
    u = static_cast<uint64_t>(i);
  } else {
    return fail(invalid_type(key, v, expected));
  }
  if (u > max) return fail(member_error(key, "invalid value: number out of range, expected " + std::string(expected)));
  return u;
}

Result<std::vector<std::string>> get_string_array(std::string_view key, const Value& v) {
  if (!v.is_array()) return fail(invalid_type(key, v, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    // The error carries the array's key but the element's kind, as in "`urls`: invalid type: null,
    // expected a string element". One bad element fails the whole array.
    if (!x.is_string()) return fail(invalid_type(key, x, "a string element"));
    out.push_back(x.get<std::string>());
  }
  return out;
}

}  // namespace vorna::signal::detail
