/*
 * Renders session tokens and roles as short text for the relay's log lines.
 */
#include "vorna/relay/preamble.hpp"

#include "vorna/base/hex.hpp"

namespace vorna::relay {

std::string token_tag(const Token& t) {
  return to_hex(std::span<const std::uint8_t>(t.data(), 4)) + "...";
}

// pump compares this text with "dialler" to name the opposite side in its errors.
std::string_view role_name(Role r) { return r == Role::Dialler ? "dialler" : "listener"; }

}  // namespace vorna::relay
