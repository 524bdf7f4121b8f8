/*
 * Turns a user's word into a mode constant and gives access to the mode held for the whole
 * process.
 */
#include "vorna/core/pq_mode.hpp"

#include <string>

#include "vorna/base/text.hpp"

namespace vorna::core {

PqModeContext& PqModeContext::process() {
  static PqModeContext c;
  return c;
}

uint8_t parse_pq_word(std::string_view text) {
  // Trimmed and lowercased first, so " Strict " means kRequire. An unknown or empty word gives
  // kNotSet, which stays distinct from an explicit off.
  const std::string w = ascii_lower(utf8::trim_space(text));
  if (w == "on" || w == "auto" || w == "prefer") return pq::kPrefer;
  if (w == "only" || w == "strict" || w == "require" || w == "required") return pq::kRequire;
  if (w == "off" || w == "none" || w == "classical") return pq::kOff;
  return pq::kNotSet;
}

uint8_t pq_mode() { return PqModeContext::process().get(); }
void set_pq_mode(uint8_t mode) { PqModeContext::process().set(mode); }

}  // namespace vorna::core
