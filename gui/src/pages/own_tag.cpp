// The own tag in the window's header: "@tag" that copies itself, or the way to choose one.
#include "pages/own_tag.hpp"

#include <algorithm>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kChipSize = 15;

// The chip: "@tag" cut to its length, with the copy hint; true when clicked.
bool tag_chip(const std::string& text) {
  const bool hit = clickable_text("tag.chip", text, kChipSize, u32(visuals().hyperlink));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("tag.copy_tooltip").c_str());
  return hit;
}

}  // namespace

void header_own_tag(app::AppState& app) {
  const app::OwnTagView v = app::own_tag_view(app);
  if (!v.tag && !v.choose) return;
  const std::string text = v.tag ? app::tag_chip_text(*v.tag) : app::tr("tag.choose_menu");
  ImFont* f = fonts().at(kChipSize);
  const float text_w = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, text.c_str()).x;
  const float w = v.tag ? text_w : text_w + 2 * ImGui::GetStyle().FramePadding.x;
  const float right = ImGui::GetWindowContentRegionMax().x;
  const float title_h = ImGui::GetItemRectSize().y;
  const float own_h = v.tag ? f->FontSize : ImGui::GetFrameHeight();
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - w));
  // Centred on the title's line.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (title_h - own_h) / 2));
  if (v.tag) {
    if (tag_chip(text) && widget_host()) app::copy_own_tag(app, *widget_host());
  } else if (button("header.choose_tag", text)) {
    app::choose_tag(app);
  }
}

}  // namespace vorna::gui
