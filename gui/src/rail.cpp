// The navigation rail: the header (the name and the menu button, or the icon alone while
// collapsed), the page and overlay entries with their markers in a scroll area, and at the
// foot the account block and the Settings entry.
#include <algorithm>

#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

struct Entry {
  const char* id;
  const char* label_key;
  Icon icon;
};


// The icon as an image button, centred; a click expands the rail.
void rail_icon_button(app::AppState& app, FrameEnv& env) {
  const uint64_t icon = app_icon_texture(app, env.textures);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 24) / 2);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  const bool clicked = ImGui::ImageButton(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(icon)), ImVec2(24, 24));
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  record_item("nav.rail_icon", "Vorna");
  hand_cursor_when_hovered();
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("nav.expand").c_str());
  if (clicked) app.nav_collapsed = false;
}

// A 30-point square with three strokes; true when clicked.
bool rail_menu_button() {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##rail_menu", ImVec2(30, 30));
  record_item("nav.rail_menu", app::tr("nav.collapse"));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ImGui::IsItemHovered()) {
    dl->AddRectFilled(p, ImVec2(p.x + 30, p.y + 30), u32(visuals().hovered.weak_fill), 5);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", app::tr("nav.collapse").c_str());
  }
  const ImVec2 c(p.x + 15, p.y + 15);
  for (float dy : {-5.0f, 0.0f, 5.0f})
    dl->AddLine(ImVec2(c.x - 7.5f, c.y + dy), ImVec2(c.x + 7.5f, c.y + dy), u32(visuals().text), 1.5f);
  return clicked;
}

// The product name (a click collapses the rail) and the menu button at the right end.
void rail_header_row(app::AppState& app) {
  ImFont* f = fonts().bold(22);
  const char* name = "Vorna";
  const ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, name);
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float row_h = 30;
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (row_h - sz.y) / 2));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  bool collapse = ImGui::InvisibleButton("##rail_title", sz);
  record_item("nav.rail_title", name);
  hand_cursor_when_hovered();
  ImGui::GetWindowDrawList()->AddText(f, f->FontSize, at, u32(visuals().text), name);
  ImGui::SetCursorScreenPos(ImVec2(p.x + ImGui::GetContentRegionAvail().x - 30, p.y));
  if (rail_menu_button()) collapse = true;
  if (collapse) app.nav_collapsed = true;
}



}  // namespace

void nav_rail(app::AppState& app, FrameEnv& env) {
  const bool collapsed = app.nav_collapsed;
  const bool no_overlay = !app::any_overlay(app);
  const bool active = app::session_active(app.session);

  // Header: the icon alone while collapsed, else the name and the menu button.
  if (collapsed) rail_icon_button(app, env);
  else rail_header_row(app);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 14 - ImGui::GetStyle().ItemSpacing.y);

  // The foot below (the account row, the Settings entry and the separator) stands on the rail's
  // bottom edge; its height is the one measured in the frame before.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID foot_id = ImGui::GetID("##nav_foot_height");
  const float foot_h = storage->GetFloat(foot_id, 132);
  const float left = ImGui::GetContentRegionAvail().y;
  const float list_h = std::max(120.0f, std::min(left - 118, left - foot_h));
  ImGui::BeginChild("##nav_entries", ImVec2(0, list_h), false, ImGuiWindowFlags_NoScrollbar);
  widget_registry().add({"nav.entries", "", ImGui::GetWindowPos(),
                         ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x, ImGui::GetWindowPos().y + list_h), true});
  auto entry = [&](const char* id, const char* key, Icon icon_kind, bool is_active) {
    bool clicked = nav_button(id, collapsed, is_active, icon_kind, app::tr(key));
    return clicked;
  };
  auto rect = [] { return std::pair(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); };
  ImDrawList* dl_list = ImGui::GetWindowDrawList();
  // Markers go into the registry too (as "<entry>.badge" and "<entry>.dot"), so tests can see them.
  struct Markers {
    ImDrawList* list;
    bool collapsed;
    void badge(const char* id, ImVec2 a, ImVec2 b, uint64_t n) {
      nav_count_badge(list, a, b, n, collapsed);
      widget_registry().add({std::string(id) + ".badge", app::badge_text(n), a, b, false});
    }
    void dot(const char* id, ImVec2 a, ImVec2 b) {
      nav_green_dot(list, a, b, collapsed);
      widget_registry().add({std::string(id) + ".dot", "", a, b, false});
    }
  } marks{dl_list, collapsed};
  auto gap = [] { ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y)); };
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));

  if (app.settings.show_start_page && entry("nav.start", "nav.start", Icon::Start, app.overlay == app::Overlay::Start))
    app::open_overlay(app, app::Overlay::Start);
  if (entry("nav.contacts", "nav.contacts", Icon::Contacts, app.overlay == app::Overlay::Contacts))
    app::open_overlay(app, app::Overlay::Contacts);
  if (uint64_t unread = app::unread_messages(app.chat); unread > 0) {
    auto [a, b] = rect();
    marks.badge("nav.contacts", a, b, unread);
  }
  gap();
  if (entry("nav.send", "lan.send", Icon::Send, no_overlay && app.page == app::Page::Send)) app::set_page(app, app::Page::Send);
  if (active && app.last_kind == app::kKindSend) {
    auto [a, b] = rect();
    marks.dot("nav.send", a, b);
  }
  if (entry("nav.receive", "lan.receive", Icon::Receive, no_overlay && app.page == app::Page::Receive))
    app::set_page(app, app::Page::Receive);
  {
    auto [a, b] = rect();
    // Both markers: the running receive's dot, and the count of offers not yet seen over it.
    if (active && app.last_kind == app::kKindReceive) marks.dot("nav.receive", a, b);
    if (app.tag_state.unseen_offers > 0) marks.badge("nav.receive", a, b, app.tag_state.unseen_offers);
  }
  if (entry("nav.request", "request.title", Icon::Request, no_overlay && app.page == app::Page::Request))
    app::set_page(app, app::Page::Request);
  if (app.request_ui.unseen_notices > 0) {
    auto [a, b] = rect();
    marks.badge("nav.request", a, b, app.request_ui.unseen_notices);
  }
  gap();
  if (entry("nav.cloud", "cloud.title", Icon::Cloud, no_overlay && app.page == app::Page::Cloud)) app::set_page(app, app::Page::Cloud);
  if (entry("nav.sync", "sync.title", Icon::Sync, no_overlay && app.page == app::Page::Sync)) app::set_page(app, app::Page::Sync);
  if (app.sync_run) {
    auto [a, b] = rect();
    if (app.sync_run->phase == 2) marks.badge("nav.sync", a, b, 1);
    else marks.dot("nav.sync", a, b);
  }
  if (entry("nav.storages", "nav.connections", Icon::Storages, no_overlay && app.page == app::Page::Storages))
    app::set_page(app, app::Page::Storages);
  gap();
  if (entry("nav.activity", "nav.activity", Icon::Activity, app.overlay == app::Overlay::Activity))
    app::open_overlay(app, app::Overlay::Activity);
  if (entry("nav.speedtest", "nav.speedtest", Icon::Speedtest, app.overlay == app::Overlay::Speedtest))
    app::open_overlay(app, app::Overlay::Speedtest);
  ImGui::PopStyleVar();
  ImGui::EndChild();

  // Foot: the account row and the Settings entry, at the bottom unless the entries need the room.
  const float foot_top = ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y - foot_h;
  if (ImGui::GetCursorScreenPos().y < foot_top) ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, foot_top));
  const float foot_start = ImGui::GetCursorScreenPos().y;
  rail_account_foot(app, env, collapsed);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  if (nav_button("nav.settings", collapsed, app.overlay == app::Overlay::Settings, Icon::Settings, app::tr("settings.title")))
    app::open_overlay(app, app::Overlay::Settings);
  // The item spacing after the button is the gap of 8 above the separator.
  spaced_separator("nav.foot_separator", 6);
  storage->SetFloat(foot_id, ImGui::GetItemRectMax().y - foot_start);
  widget_registry().add({"nav.rail", "", ImGui::GetWindowPos(),
                         ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y),
                         true});
}

}  // namespace vorna::gui
