// The Update and Help sections of the Settings overlay (the Help section ends with About).
#include <algorithm>

#include "pages/pages.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/desktop_rows.hpp"
#include "vorna/app/screens/update.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The maker's web site, over HTTPS.
constexpr const char* kHelpSite = "https://vorna.app/";

// The cursor already stands one ItemSpacing.y below the last item, so that much is taken off. With
// a spacing of 4, gap(6) moves the cursor by 2 and the items end up 6 apart. A request smaller
// than the spacing moves nothing, never upwards.
void gap(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y));
}

void small_weak(const char* id, const std::string& text) {
  ImGui::PushFont(fonts().small);
  weak_text(text);
  ImGui::PopFont();
  record_item(id, text);
}

void link(app::AppState& app, const char* id, const std::string& label, const std::string& url) {
  if (clickable_text(id, label, 15, u32(visuals().hyperlink))) app::open_link(app, url);
}

}  // namespace

// Draws whichever lines the view has set: every optional field that is empty leaves out its line
// or button. Nothing may return between the wrap push and the pop at the end, or the wrap position
// would leak into whatever is drawn next.
void update_section(app::AppState& app, bool session_active) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620);
  checkbox("settings.auto_update", app::tr("settings.auto_update"), &app.settings.auto_update);
  gap(6);
  // Taken once per frame, after the checkbox. The lines and buttons below draw from this value, so
  // an action started by a click here shows in a later frame.
  const app::UpdateSectionView v = app::update_section_view(app, session_active);
  if (button("settings.check_now", app::tr("settings.check_now"), v.check_enabled)) app::start_update_check(app);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  weak_label(v.version_line);
  if (v.small_line) small_weak("update.status", *v.small_line);
  if (v.headline) {
    gap(6);
    ImGui::TextWrapped("%s", v.headline->c_str());
    record_item("update.headline", *v.headline);
  }
  if (v.file_line) small_weak("update.file", *v.file_line);
  if (v.download || v.install) gap(4);
  if (v.download && button("update.install", *v.download, v.action_enabled)) app::start_update_download(app);
  if (v.install && button("update.install_now", *v.install, v.action_enabled)) app::install_update(app);
  if (v.notes_url) {
    // On the button's text line.
    ImGui::SameLine();
    // SameLine leaves the cursor at the top of the button, while the button's label sits
    // FramePadding.y lower.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + ImGui::GetStyle().FramePadding.y);
    link(app, "update.whats_new", app::tr("update.whats_new"), *v.notes_url);
  }
  if (v.busy_line) small_weak("update.busy", *v.busy_line);
  if (v.failed_line) {
    gap(6);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().warning));
    ImGui::TextWrapped("%s", v.failed_line->c_str());
    ImGui::PopStyleColor();
    record_item("update.failed", *v.failed_line);
  }
  ImGui::PopTextWrapPos();
}

// Both boxes work on a local bool filled anew each frame, so they show what app.desktop_rows holds
// and not the last click. Only the value 1 counts as on; any other value leaves the box unticked.
// Detection has to run before the two fields are read.
void desktop_rows(app::AppState& app) {
  app::detect_desktop_rows(app);
  bool autostart = app.desktop_rows.autostart == 1;
  if (checkbox("settings.autostart", app::tr("settings.autostart"), &autostart)) app::set_autostart_row(app, autostart);
  bool menu = app.desktop_rows.menu == 1;
  if (checkbox("settings.shell_menu", app::menu_row_text(), &menu)) app::set_menu_row(app, menu);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620);
  small_weak("settings.shell_menu_note", app::menu_row_note());
  ImGui::PopTextWrapPos();
}

void help_section(app::AppState& app) {
  // This wrap position covers the About part too, which is why it is popped only after the last
  // line.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620);
  link(app, "settings.help_site", app::tr("settings.help_site"), kHelpSite);
  gap(4);
  ImGui::TextWrapped("%s", app::tr("settings.help_body").c_str());
  gap(18);
  ImGui::Separator();
  gap(18);
  heading(app::tr("settings.about"), 16);
  gap(6);
  const std::string version = app::fill_placeholders(app::tr("settings.about_version"), {{"version", std::string(app::kAppVersion)}});
  ImGui::TextUnformatted(version.c_str());
  record_item("settings.about_version", version);
  ImGui::TextWrapped("%s", app::tr("app.tagline").c_str());
  gap(4);
  weak_text(app::tr("settings.about_stack"));
  ImGui::PopTextWrapPos();
}

}  // namespace vorna::gui
