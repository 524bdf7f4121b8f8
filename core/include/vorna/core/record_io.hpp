#pragma once
// Small readers and writers shared by the record codecs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorna/core/json.hpp>

namespace vorna::core::record_io {

inline Result<std::vector<std::string>> read_string_array(json::Reader& r) {
  std::vector<std::string> out;
  auto ok = r.read_array([&]() -> Result<void> {
    auto s = r.read_string();
    if (!s) return tl::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

inline Result<std::vector<int64_t>> read_i64_array(json::Reader& r) {
  std::vector<int64_t> out;
  auto ok = r.read_array([&]() -> Result<void> {
    auto v = r.read_i64();
    if (!v) return tl::unexpected(std::move(v).error());
    out.push_back(*v);
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

// Indices into a list: an integer beyond the 64-bit range reads as the nearest end of it, which
// names nothing in the list, as one just inside does; anything else reads as read_i64 does.
inline Result<std::vector<int64_t>> read_index_array(json::Reader& r) {
  std::vector<int64_t> out;
  auto ok = r.read_array([&]() -> Result<void> {
    const json::Reader before = r;
    auto v = r.read_i64();
    if (!v) {
      if (v.error().text.find("number out of range") == std::string::npos) return tl::unexpected(std::move(v).error());
      r = before;
      auto lit = r.read_number_literal();
      if (!lit) return tl::unexpected(std::move(lit).error());
      v = !lit->empty() && lit->front() == '-' ? INT64_MIN : INT64_MAX;
    }
    out.push_back(*v);
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

inline Result<std::vector<uint32_t>> read_u32_array(json::Reader& r) {
  std::vector<uint32_t> out;
  auto ok = r.read_array([&]() -> Result<void> {
    auto v = r.read_u32();
    if (!v) return tl::unexpected(std::move(v).error());
    out.push_back(*v);
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

// A value that may be null (null reads as absent).
inline Result<std::optional<int64_t>> read_opt_i64(json::Reader& r) {
  if (r.take_null()) return std::optional<int64_t>{};
  auto v = r.read_i64();
  if (!v) return tl::unexpected(std::move(v).error());
  return std::optional<int64_t>{*v};
}

inline void write_strings(json::Writer& w, const std::vector<std::string>& v) {
  w.begin_array();
  for (auto& s : v) w.string(s);
  w.end_array();
}

template <class Int>
inline void write_ints(json::Writer& w, const std::vector<Int>& v) {
  w.begin_array();
  for (auto x : v) {
    if constexpr (std::is_signed_v<Int>) w.i64(x); else w.u64(x);
  }
  w.end_array();
}

// Assigns the result to `dst` or returns the error from the enclosing on_field handler.
#define VORNA_FIELD(dst, expr)                                  \
  do {                                                          \
    auto vorna_field_r_ = (expr);                               \
    if (!vorna_field_r_) return tl::unexpected(std::move(vorna_field_r_).error()); \
    dst = std::move(*vorna_field_r_);                           \
  } while (0)

}  // namespace vorna::core::record_io
