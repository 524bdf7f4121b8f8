/*
 * Weighs a stored pin against the key presented now and answers whether to accept, ask, or report
 * a first contact, a missing key or a changed one.
 */
#include "vorna/app/runners/pins.hpp"

#include "vorna/core/identity.hpp"

namespace vorna::app {

PinVerdict base_verdict(bool enforce, uint8_t level, bool ask_verification) {
  if (enforce || level == 2) return PinVerdict::Ask;
  if (level == 1 && ask_verification) return PinVerdict::Ask;
  return PinVerdict::Accept;
}

PinVerdict pin_verdict(PinVerdict base, bool tag_lookup, const std::optional<TagPin>& pin,
                       const std::optional<std::string>& presented_key) {
  if (!tag_lookup) return PinVerdict::Ask;
  if (!presented_key) return pin && pin->verified ? PinVerdict::KeyMissing : PinVerdict::Ask;
  if (!pin) return PinVerdict::FirstContact;
  if (!core::tag_key_matches(pin->key, *presented_key)) return PinVerdict::KeyChanged;
  if (pin->key == *presented_key) return pin->verified ? base : PinVerdict::FirstContact;
  // Here tag_key_matches passed though the two strings differ, so even a verified pin asks.
  return pin->verified ? PinVerdict::Ask : PinVerdict::FirstContact;
}

}  // namespace vorna::app
