// The navigation rail: the icon and the collapse control, the page and overlay entries with
// their markers, and at the foot the account chip and the Settings entry.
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

std::string initials_of(const std::string& name) {
  for (unsigned char c : name)
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::toupper(c)));
  return "?";
}

}  // namespace

void nav_rail(app::AppState& app, FrameEnv& env) {
  const bool collapsed = app.nav_collapsed;
  const app::Visuals& v = visuals();
  const bool no_overlay = !app::any_overlay(app);
  const bool active = app::session_active(app.session);

  // Icon and collapse control.
  const uint64_t icon = app_icon_texture(app, env.textures);
  if (collapsed) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 28) / 2);
  ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(icon)), ImVec2(28, 28));
  if (!collapsed) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    heading("vorna", 20);
    ImGui::SameLine(ImGui::GetContentRegionMax().x - 28);
  } else {
    // Collapsed, the control goes under the icon: the rail is only 58 points wide.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 28) / 2);
  }
  if (button("nav.collapse", collapsed ? "\u00BB" : "\u00AB", true, ImVec2(28, 28))) app.nav_collapsed = !collapsed;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr(collapsed ? "nav.expand" : "nav.collapse").c_str());
  ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));

  const float list_h = std::max(120.0f, ImGui::GetContentRegionAvail().y - 118);
  ImGui::BeginChild("##nav_entries", ImVec2(0, list_h), false, ImGuiWindowFlags_NoScrollbar);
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
  if (active && app.last_kind == 0) {
    auto [a, b] = rect();
    marks.dot("nav.send", a, b);
  }
  if (entry("nav.receive", "lan.receive", Icon::Receive, no_overlay && app.page == app::Page::Receive))
    app::set_page(app, app::Page::Receive);
  {
    auto [a, b] = rect();
    if (active && app.last_kind == 1) marks.dot("nav.receive", a, b);
    else if (app.tag_state.unseen_offers > 0) marks.badge("nav.receive", a, b, app.tag_state.unseen_offers);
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

  // Foot: the account chip and the Settings entry.
  const app::AccountState acc = app.account->copy();
  const std::string name = acc.user.value_or(app::tr("settings.not_signed_in"));
  ImVec2 chip_pos = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  avatar_badge(24, acc.user ? initials_of(*acc.user) : "\u2022", u32(v.selection));
  if (!collapsed) {
    ImGui::SameLine(0, 6);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(app::ellipsize(name, 22).c_str());
  }
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (collapsed) ImGui::SetTooltip("%s", name.c_str());
  }
  (void)chip_pos;
  record_item("nav.account", name);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  if (nav_button("nav.settings", collapsed, app.overlay == app::Overlay::Settings, Icon::Settings, app::tr("settings.title")))
    app::open_overlay(app, app::Overlay::Settings);
}

}  // namespace vorna::gui
