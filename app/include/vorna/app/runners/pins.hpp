#pragma once
// The contacts' pinned identity keys, as the security-code hook sees them, and what a
// session's presented key makes of the confirmation: accept at once, or ask the user with the
// warning the pin calls for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::app {

struct TagPin {
  std::string key;
  bool verified = false;
  bool operator==(const TagPin&) const = default;
};

// Where the pins live; the contacts screens own the real one.
class PinStore {
 public:
  virtual ~PinStore() = default;
  virtual std::optional<TagPin> find(std::string_view tag) = 0;
  // Makes the key the tag's verified pin.
  virtual void pin(std::string_view tag, std::string_view key) = 0;
};

enum class PinVerdict : uint8_t { Accept = 0, FirstContact = 1, KeyChanged = 2, KeyMissing = 3, Ask = 4 };

// Without pins: ask when verification is enforced, at the paranoid level (2), or at the
// standard level (1) when the session asks for it; else accept.
PinVerdict base_verdict(bool enforce, uint8_t level, bool ask_verification);

// tag_lookup: the session is an @tag transfer whose peer tag is known (then `pin` is that
// tag's pin, if any).
PinVerdict pin_verdict(PinVerdict base, bool tag_lookup, const std::optional<TagPin>& pin,
                       const std::optional<std::string>& presented_key);

}  // namespace vorna::app
