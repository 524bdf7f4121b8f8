/*
 * Keeps the one installed palette and translates a palette into Dear ImGui's style and colour
 * table. Hand-drawn widgets read the installed palette through visuals(), while toolkit widgets
 * follow the ImGuiStyle filled by apply_visuals(). The two are independent: apply_visuals() does
 * not install its argument, so changing the look everywhere takes set_visuals() as well.
 */
#include "vorna/gui/style.hpp"

#include <algorithm>
#include <cmath>

namespace vorna::gui {

namespace {
// Built on first use, so a caller gets a complete palette even before set_visuals() has run.
app::Visuals& installed() {
  static app::Visuals v = app::visuals_for(true);
  return v;
}
}  // namespace

// The reference leads to the shared object, so its contents change with the next set_visuals().
const app::Visuals& visuals() { return installed(); }
void set_visuals(const app::Visuals& v) { installed() = v; }

// Alpha is scaled along with the colour. The clamp stops a factor above 1 from wrapping round in 8
// bits: 200 * 1.5 = 300 becomes 255, and 255 * 0.5 = 127.5 rounds to 128.
app::Rgba scaled(app::Rgba c, float f) {
  auto ch = [f](uint8_t x) {
    return static_cast<uint8_t>(std::clamp(std::lround(x * f), 0L, 255L));
  };
  return {ch(c.r), ch(c.g), ch(c.b), ch(c.a)};
}

void apply_visuals(ImGuiStyle& s, const app::Visuals& v) {
  // Starts again from the toolkit's defaults, so nothing of an earlier look remains; style changes
  // made elsewhere have to come after this call.
  s = ImGuiStyle();
  // Spacing of the window creator.
  s.WindowPadding = ImVec2(16, 16);
  s.ItemSpacing = ImVec2(8, 8);
  s.ItemInnerSpacing = ImVec2(6, 6);
  s.FramePadding = ImVec2(12, 7);
  s.WindowRounding = v.window_radius;
  s.ChildRounding = v.window_radius;
  s.PopupRounding = v.menu_radius;
  s.FrameRounding = v.inactive.radius;
  s.GrabRounding = v.inactive.radius;
  s.ScrollbarRounding = v.inactive.radius;
  s.TabRounding = v.inactive.radius;
  s.WindowBorderSize = v.window_border_width;
  s.PopupBorderSize = v.window_border_width;
  s.ChildBorderSize = 0;
  s.FrameBorderSize = v.inactive.border_width;
  s.ScrollbarSize = 12;
  s.GrabMinSize = 12;
  s.DisplaySafeAreaPadding = ImVec2(v.clip_margin, v.clip_margin);
  s.WindowMinSize = ImVec2(32, 32);

  ImVec4* c = s.Colors;
  const app::Rgba weak = app::weak_text_color(v);
  c[ImGuiCol_Text] = vec4(v.text);
  c[ImGuiCol_TextDisabled] = vec4(weak);
  c[ImGuiCol_WindowBg] = vec4(v.panel);
  // Fully transparent, so a child region shows the background of the window around it.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = vec4(v.window);
  c[ImGuiCol_Border] = vec4(v.window_border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = vec4(v.extreme);
  c[ImGuiCol_FrameBgHovered] = vec4(v.hovered.weak_fill);
  c[ImGuiCol_FrameBgActive] = vec4(v.active.weak_fill);
  c[ImGuiCol_TitleBg] = vec4(v.window);
  c[ImGuiCol_TitleBgActive] = vec4(v.window);
  c[ImGuiCol_TitleBgCollapsed] = vec4(v.window);
  c[ImGuiCol_MenuBarBg] = vec4(v.panel);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = vec4(v.inactive.fill);
  c[ImGuiCol_ScrollbarGrabHovered] = vec4(v.hovered.fill);
  c[ImGuiCol_ScrollbarGrabActive] = vec4(v.active.fill);
  c[ImGuiCol_CheckMark] = vec4(v.selection);
  c[ImGuiCol_SliderGrab] = vec4(v.selection);
  c[ImGuiCol_SliderGrabActive] = vec4(v.selection);
  c[ImGuiCol_Button] = vec4(v.inactive.weak_fill);
  c[ImGuiCol_ButtonHovered] = vec4(v.hovered.weak_fill);
  c[ImGuiCol_ButtonActive] = vec4(v.active.weak_fill);
  c[ImGuiCol_Header] = vec4(v.open.weak_fill);
  c[ImGuiCol_HeaderHovered] = vec4(v.hovered.weak_fill);
  c[ImGuiCol_HeaderActive] = vec4(v.active.weak_fill);
  c[ImGuiCol_Separator] = vec4(v.noninteractive.border);
  c[ImGuiCol_SeparatorHovered] = vec4(v.hovered.border);
  c[ImGuiCol_SeparatorActive] = vec4(v.active.border);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = vec4(v.hovered.border);
  c[ImGuiCol_ResizeGripActive] = vec4(v.active.border);
  c[ImGuiCol_Tab] = vec4(v.inactive.weak_fill);
  c[ImGuiCol_TabHovered] = vec4(v.hovered.weak_fill);
  c[ImGuiCol_TabActive] = vec4(v.selection);
  c[ImGuiCol_TabUnfocused] = vec4(v.inactive.weak_fill);
  c[ImGuiCol_TabUnfocusedActive] = vec4(v.selection);
  c[ImGuiCol_PlotLines] = vec4(v.selection);
  c[ImGuiCol_PlotHistogram] = vec4(v.selection);
  c[ImGuiCol_TableHeaderBg] = vec4(v.faint);
  c[ImGuiCol_TableBorderStrong] = vec4(v.noninteractive.border);
  c[ImGuiCol_TableBorderLight] = vec4(v.noninteractive.border);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = vec4(v.faint);
  // Works on a copy, since the other entries need the selection colour as it is. Alpha 150 of 255
  // is about 59 %, which lets the field's fill show through marked text.
  app::Rgba sel = v.selection;
  sel.a = 150;
  c[ImGuiCol_TextSelectedBg] = vec4(sel);
  c[ImGuiCol_DragDropTarget] = vec4(v.selection);
  c[ImGuiCol_NavHighlight] = vec4(v.selection_stroke);
  c[ImGuiCol_NavWindowingHighlight] = vec4(v.selection_stroke);
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 170 / 255.0f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 170 / 255.0f);
}

}  // namespace vorna::gui
