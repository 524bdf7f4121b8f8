#pragma once
// The post-quantum mode of the process and of connection offers.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::signal {

enum class PqMode : uint8_t { Prefer = 0, Require = 1, Off = 2 };

// Trims white space at both ends, then compares without regard to ASCII case:
// "prefer", "auto", "on" and the empty text give Prefer; "require", "required", "strict",
// "only" give Require; "off", "none", "classical" give Off; anything else gives nothing.
std::optional<PqMode> parse_pq_mode(std::string_view text);

// The mode set by VORNA_PQ, read once on first use: nothing when the variable is missing, is
// not valid UTF-8 or holds only white space, else parse_pq_mode of its value.
std::optional<PqMode> pq_env_mode();
// The rule of pq_env_mode applied to a given value (nullopt: the variable is missing).
std::optional<PqMode> pq_mode_from_env_value(std::optional<std::string_view> value);

// The effective mode of the process: the last one stored with set_current_pq_mode, else
// pq_env_mode, else Prefer. Only reads; never waits.
PqMode current_pq_mode();
// Stores the effective mode (session establishment recomputes it when a session starts or
// ends and when the security level changes).
void set_current_pq_mode(PqMode mode);

// The word an offer carries for the mode: "require", "off", or empty for Prefer.
std::string_view pq_offer_word(PqMode mode);

}  // namespace vorna::signal
