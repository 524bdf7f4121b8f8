#pragma once
// Readers of one JSON value into a record's field, shared by the account's record parsers.
#include <optional>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/core/json.hpp"

namespace vorna::account::detail {

inline Result<void> text_into(core::json::Reader& r, std::string& out) {
  auto v = r.read_string();
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

// null clears the field.
inline Result<void> optional_text_into(core::json::Reader& r, std::optional<std::string>& out) {
  if (r.take_null()) {
    out.reset();
    return {};
  }
  auto v = r.read_string();
  if (!v) return fail(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace vorna::account::detail
