#pragma once
// The 38 plain-text bytes every connection to the rendezvous relay starts with:
// "VRNR", version 1, role (0 dialler, 1 parked listener), 32-byte session token.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"

namespace vorna::relay {

inline constexpr std::size_t kPreambleSize = 38;
inline constexpr std::string_view kPreambleMagic = "VRNR";
inline constexpr std::uint8_t kPreambleVersion = 1;
inline constexpr std::size_t kTokenSize = 32;

enum class Role : std::uint8_t { Dialler = 0, Listener = 1 };

using Token = std::array<std::uint8_t, kTokenSize>;
using PreambleBytes = std::array<std::uint8_t, kPreambleSize>;

struct Preamble {
  Role role = Role::Dialler;
  Token token{};
  bool operator==(const Preamble&) const = default;
};

// Checks magic, version and role in that order; the error text names the first fault
// ("bad relay preamble magic", "unsupported relay preamble version", "bad relay role").
Result<Preamble> parse_preamble(std::span<const std::uint8_t> bytes);

PreambleBytes encode_preamble(const Preamble& p);

// What logs show of a token: the hex of its first 4 bytes and "...", never all of it.
std::string token_tag(const Token& t);

std::string_view role_name(Role r);

}  // namespace vorna::relay
