#pragma once
// Environment switches. An unset variable keeps the built-in default; for on/off switches a
// value beginning with "0" turns the feature off.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

inline std::optional<std::string> env_get(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

inline std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// True unless the variable is set to a value beginning with '0'.
inline bool env_switch_on(const char* name, bool default_on = true) {
  auto v = env_get(name);
  if (!v) return default_on;
  return !(v->size() > 0 && (*v)[0] == '0');
}

}  // namespace vorna
