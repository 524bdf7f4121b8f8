#pragma once
// The visual style of the theme mapped onto the toolkit's style, and colour helpers for the
// custom widgets.
#include <imgui.h>

#include "vorna/app/theme.hpp"

namespace vorna::gui {

inline ImU32 u32(app::Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 vec4(app::Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }
// Each channel times the factor, rounded and clamped.
app::Rgba scaled(app::Rgba c, float factor);

// The whole style of one look (spacing of the window creator included); nothing carries over
// from the previous frame.
void apply_visuals(ImGuiStyle& style, const app::Visuals& v);

// The visuals installed for this frame.
const app::Visuals& visuals();
void set_visuals(const app::Visuals& v);

}  // namespace vorna::gui
