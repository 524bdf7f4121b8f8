#pragma once
// Strict reading of payload records from a value tree: object form (members by key, unknown
// keys ignored) or array form (members by position), and typed member values. Null is never a
// value of any member. Error texts name the member: "`key`: invalid type: null, expected a
// string".
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal::detail {

std::string_view value_kind(const Value& v);
Error member_error(std::string_view key, std::string_view what);
Error invalid_type(std::string_view key, const Value& v, std::string_view expected);

Result<std::string> get_string(std::string_view key, const Value& v);
Result<bool> get_bool(std::string_view key, const Value& v);
Result<int64_t> get_i64(std::string_view key, const Value& v);
// An unsigned integer no larger than max.
Result<uint64_t> get_unsigned(std::string_view key, const Value& v, uint64_t max, std::string_view expected);
inline Result<uint64_t> get_u64(std::string_view key, const Value& v) {
  return get_unsigned(key, v, std::numeric_limits<uint64_t>::max(), "an unsigned 64-bit integer");
}
Result<std::vector<std::string>> get_string_array(std::string_view key, const Value& v);

// Calls on_member(i, value) for every member of keys present in the record, in declared
// order. The first `required` keys must be present. An array gives the members by position
// and may not be longer than keys.
template <class F>
Result<void> read_record(const Value& v, std::span<const std::string_view> keys, size_t required, F&& on_member) {
  if (v.is_object()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) {
        if (i < required) return fail(ErrorKind::InvalidData, "missing field `" + std::string(keys[i]) + "`");
        continue;
      }
      if (auto r = on_member(i, *it); !r) return r;
    }
    return {};
  }
  if (v.is_array()) {
    size_t n = v.size();
    if (n > keys.size() || n < required) {
      std::string want = required == keys.size() ? std::to_string(required)
                                                 : std::to_string(required) + " to " + std::to_string(keys.size());
      return fail(ErrorKind::InvalidData, "invalid length " + std::to_string(n) + ", expected " + want + " elements");
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto r = on_member(i, v[i]); !r) return r;
    }
    return {};
  }
  return fail(ErrorKind::InvalidData, "invalid type: " + std::string(value_kind(v)) + ", expected an object or an array");
}

}  // namespace vorna::signal::detail

// Assigns the value of a Result to `target`, or returns its error from the enclosing function.
#define VORNA_SIG_FIELD(target, expr)                                           \
  do {                                                                          \
    auto vorna_sig_r_ = (expr);                                                 \
    if (!vorna_sig_r_) return ::tl::unexpected(std::move(vorna_sig_r_).error()); \
    target = std::move(*vorna_sig_r_);                                          \
  } while (0)
