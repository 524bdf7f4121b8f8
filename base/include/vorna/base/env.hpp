#pragma once
// Environment switches. An unset variable keeps the built-in default; for on/off switches a
// value beginning with "0" turns the feature off.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/text.hpp"

namespace vorna {

inline std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}


// A count from an environment value: white space around it, at most one leading "+", then
// decimal digits that fit 64 bits ("+0032" is 32). None when unset and for anything else.
inline std::optional<uint64_t> env_u64(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  return plus_decimal_value(utf8::trim_space(*value));
}

// The same count as seconds, cut to what a nanosecond duration holds.
inline std::optional<std::chrono::seconds> env_seconds(std::optional<std::string_view> value) {
  const auto n = env_u64(value);
  if (!n) return std::nullopt;
  constexpr auto kMax = uint64_t(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000'000);
  return std::chrono::seconds(std::chrono::seconds::rep(*n < kMax ? *n : kMax));
}

// True unless the variable is set to a value beginning with '0'.
inline bool env_switch_on(const char* name, bool default_on = true) {
  auto v = env_get(name);
  if (!v) return default_on;
  return !(v->size() > 0 && (*v)[0] == '0');
}

}  // namespace vorna
