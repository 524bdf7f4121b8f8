#pragma once
// What the window's own dialogs share; each dialog is drawn by its own file here.
#include <algorithm>
#include <string>

#include "screens.hpp"

namespace vorna::gui {

inline bool escape_pressed(const app::FrameInput& in) {
  return std::any_of(in.keys.begin(), in.keys.end(), [](const app::KeyPress& k) { return k.key == app::Key::Escape; });
}

inline void wrapped(const std::string& text, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
}

}  // namespace vorna::gui
