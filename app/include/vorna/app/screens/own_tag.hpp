#pragma once
// The own tag where the window shows it (the header, the account popup): the claimed tag that
// copies itself, or "Choose your @tag…" in its place.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::app {

class AppState;
class WindowHost;

inline constexpr size_t kTagChipChars = 22;

// The claimed tag, or whether the choice is offered instead (signed in, profile known, tags
// served).
struct OwnTagView {
  std::optional<std::string> tag;  // canonical, without "@"
  bool choose = false;
  bool operator==(const OwnTagView&) const = default;
};
OwnTagView own_tag_view(const AppState& app);
// The header chip's text: "@" and the tag, cut to kTagChipChars characters.
std::string tag_chip_text(std::string_view tag);
// A click on the own tag: "@" and the tag on the clipboard, and the copied notice flashed.
void copy_own_tag(AppState& app, WindowHost& host);

}  // namespace vorna::app
