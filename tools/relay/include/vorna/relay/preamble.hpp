#pragma once
// The 38 plain-text bytes every connection to the rendezvous relay starts with:
// "VRNR", version 1, role (0 dialler, 1 parked listener), 32-byte session token.
// The codec is the transport's, shared with the peers that write these bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/wire/preamble.hpp"

namespace vorna::relay {

inline constexpr std::size_t kPreambleSize = wire::kRelayPreambleSize;
inline constexpr std::string_view kPreambleMagic = wire::kRelayPreambleMagic;
inline constexpr std::uint8_t kPreambleVersion = wire::kRelayPreambleVersion;
inline constexpr std::size_t kTokenSize = wire::kSessionTokenSize;

using Role = wire::RelayRole;
using Token = wire::SessionToken;
using PreambleBytes = wire::RelayPreambleBytes;
using Preamble = wire::RelayPreamble;

// Checks magic, version and role in that order; the error text names the first fault
// ("bad relay preamble magic", "unsupported relay preamble version", "bad relay role").
inline Result<Preamble> parse_preamble(std::span<const std::uint8_t> bytes) {
  return wire::parse_relay_preamble(bytes);
}

inline PreambleBytes encode_preamble(const Preamble& p) { return wire::encode_relay_preamble(p); }

// What logs show of a token: the hex of its first 4 bytes and "...", never all of it.
std::string token_tag(const Token& t);

std::string_view role_name(Role r);

}  // namespace vorna::relay
