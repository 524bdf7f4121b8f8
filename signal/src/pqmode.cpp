#include <vorna/signal/pqmode.hpp>

#include <cstdlib>
#include <string>

#include "vorna/base/text.hpp"
#include "vorna/core/pq_mode.hpp"

namespace vorna::signal {

std::optional<PqMode> parse_pq_mode(std::string_view text) {
  // An empty word (the offer's form of prefer) counts as prefer here.
  if (utf8::trim_space(text).empty()) return PqMode::Prefer;
  const uint8_t byte = core::parse_pq_word(text);
  if (byte > core::pq::kOff) return std::nullopt;
  return static_cast<PqMode>(byte);
}

std::optional<PqMode> pq_mode_from_env_value(std::optional<std::string_view> value) {
  if (!value || !utf8::valid(*value)) return std::nullopt;
  if (utf8::trim_space(*value).empty()) return std::nullopt;
  return parse_pq_mode(*value);
}

std::optional<PqMode> pq_env_mode() {
  static const std::optional<PqMode> mode = [] {
    const char* v = std::getenv("VORNA_PQ");
    return pq_mode_from_env_value(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return mode;
}

// The effective mode lives in core's process-wide byte, which the peer TLS
// configurations read; there is one such value in the process.
PqMode current_pq_mode() {
  uint8_t v = core::pq_mode();
  if (v <= static_cast<uint8_t>(PqMode::Off)) return static_cast<PqMode>(v);
  return pq_env_mode().value_or(PqMode::Prefer);
}

void set_current_pq_mode(PqMode mode) { core::set_pq_mode(static_cast<uint8_t>(mode)); }

std::string_view pq_offer_word(PqMode mode) {
  switch (mode) {
    case PqMode::Require: return "require";
    case PqMode::Off: return "off";
    case PqMode::Prefer: return "";
  }
  return "";
}

}  // namespace vorna::signal
