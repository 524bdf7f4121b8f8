/*
 * Turns a table of Field entries into a decoder for one JSON record. The *_field functions build
 * callbacks that each write one value into a caller's variable, read_record picks the callback for
 * each value, and array_field nests whole records in a list. The callbacks hold references, so the
 * targets must outlive the table. Values are stored as they are read, so a failed read can leave
 * the targets partly filled.
 */
#pragma once
// Reading the API's reply records: keys in any order, unknown keys skipped, a known key twice
// or a required key missing refused; a record may also come as an array of its values in
// declared order.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/json.hpp"

namespace vorna::cloud::detail {

using core::json::Reader;

struct Field {
  std::string_view key;
  bool required;
  std::function<Result<void>(Reader&)> read;
};

inline Result<void> read_record(Reader& r, std::span<const Field> fields) {
  auto t = r.peek();
  if (!t) return fail(t.error());
  if (*t == core::json::Type::Array) {
    const size_t at = r.value_offset();
    if (auto b = r.begin_array(); !b) return b;
    bool first = true;
    size_t i = 0;
    for (;;) {
      auto more = r.array_more(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (i == fields.size())
        return fail(r.error_at(at, "invalid length, expected " + std::to_string(fields.size()) + " elements"));
      if (auto v = fields[i].read(r); !v) return v;
      ++i;
    }
    // A short array passes if none of the fields left over is required. For the portal table,
    // whose fifth field is the required destPath, five values are enough and four fail.
    for (; i < fields.size(); ++i)
      if (fields[i].required) return fail(r.error_at(r.close_offset(), "missing field `" + std::string(fields[i].key) + "`"));
    return {};
  }
  std::vector<std::string_view> keys;
  uint64_t required = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    keys.push_back(fields[i].key);
    // One bit per field, so a table can hold at most 64 entries; a shift of 64 or more is
    // undefined.
    if (fields[i].required) required |= uint64_t{1} << i;
  }
  return r.read_fields(keys, required, [&](size_t i) { return fields[i].read(r); });
}

inline auto text_field(std::string& out) {
  return [&out](Reader& r) -> Result<void> {
    auto v = r.read_string();
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
}
inline auto opt_text_field(std::optional<std::string>& out) {
  return [&out](Reader& r) -> Result<void> {
    // Null clears the target, whereas an absent key never reaches this callback and leaves the
    // target as it was.
    if (r.take_null()) {
      out.reset();
      return {};
    }
    auto v = r.read_string();
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };
}
inline auto u64_field(uint64_t& out) {
  return [&out](Reader& r) -> Result<void> {
    auto v = r.read_u64();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}
inline auto i64_field(int64_t& out) {
  return [&out](Reader& r) -> Result<void> {
    auto v = r.read_i64();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}
inline auto opt_i64_field(std::optional<int64_t>& out) {
  return [&out](Reader& r) -> Result<void> {
    if (r.take_null()) {
      out.reset();
      return {};
    }
    auto v = r.read_i64();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}
inline auto bool_field(bool& out) {
  return [&out](Reader& r) -> Result<void> {
    auto v = r.read_bool();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}
template <class T, class F>
auto array_field(std::vector<T>& out, F read_one) {
  return [&out, read_one](Reader& r) -> Result<void> {
    // Cleared first, so reading replaces old contents. Each element starts from a fresh T, so an
    // optional key it lacks cannot inherit the previous element's value.
    out.clear();
    return r.read_array([&]() -> Result<void> {
      T v{};
      if (auto e = read_one(r, v); !e) return e;
      out.push_back(std::move(v));
      return {};
    });
  };
}

}  // namespace vorna::cloud::detail
