#include <limits>

#include "vorna/base/env.hpp"
#include "vorna/nat/ice_connect.hpp"
#include "vorna/base/text.hpp"

namespace vorna::nat {

std::optional<uint64_t> parse_env_number(std::string_view text) {
  return env_u64(text);
}

namespace {

std::chrono::milliseconds as_ms(uint64_t n) {
  constexpr auto max = uint64_t(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(std::chrono::milliseconds::rep(n > max ? max : n));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

std::chrono::milliseconds ice_timeout_from_value(std::optional<std::string_view> value, std::chrono::milliseconds def) {
  if (!value) return def;
  const auto n = parse_env_number(*value);
  if (!n) return def;
  return as_ms(*n);  // 0 stays 0: the agent's own default
}

std::chrono::milliseconds prflx_wait_from_value(std::optional<std::string_view> value) {
  if (!value) return std::chrono::milliseconds(0);
  return as_ms(parse_env_number(*value).value_or(0));
}

IceEnvSettings read_ice_env() {
  IceEnvSettings s;
  s.disconnected_timeout =
      ice_timeout_from_value(view_of(env_get("VORNA_ICE_DISCONNECTED_MS")), std::chrono::milliseconds(5000));
  s.failed_timeout = ice_timeout_from_value(view_of(env_get("VORNA_ICE_FAILED_MS")), std::chrono::milliseconds(13000));
  s.prflx_wait = prflx_wait_from_value(view_of(env_get("VORNA_ICE_PRFLX_WAIT_MS")));
  s.force_relay_fallback = env_get("VORNA_FORCE_RELAY_FALLBACK").has_value();
  return s;
}

}  // namespace vorna::nat
