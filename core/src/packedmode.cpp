/*
 * Decides whether packed mode is on: it is, unless the zctl capability is disabled or VORNA_PACKED
 * trims to 0.
 */
#include <vorna/core/packedmode.hpp>

#include <algorithm>

#include <vorna/base/env.hpp>
#include <vorna/core/servercaps.hpp>

namespace vorna::core {

bool packed_mode_from_env() {
  auto off = server_disabled_caps();
  if (std::find(off.begin(), off.end(), "zctl") != off.end()) return false;
  auto v = env_get("VORNA_PACKED");
  return !(v && utf8::trim_space(*v) == "0");
}

}  // namespace vorna::core
