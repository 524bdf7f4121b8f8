// The first-run security level.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void security_level_dialog(app::AppState& app) {
  if (!app::security_dialog_shows(app)) return;
  modal_layer("##dim_security", 180);
  begin_dialog(app::tr("security.title"), kSecurityDialog);
  wrapped(app::tr("security.intro"), 480);
  ImGui::Spacing();
  using Level = settings::SecurityLevel;
  struct Choice {
    Level value;
    const char* id;
    const char* name;
    const char* hint;
  };
  const Choice levels[] = {{Level::Simple, "security.simple", "security.simple", "security.simple_hint"},
                           {Level::Standard, "security.standard", "security.standard", "security.standard_hint"},
                           {Level::Paranoid, "security.paranoid", "security.paranoid", "security.paranoid_hint"}};
  for (const Choice& l : levels) {
    if (radio(l.id, app::tr(l.name), app.security_choice == l.value)) app.security_choice = l.value;
    ImGui::Indent(28);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
    wrapped(app::tr(l.hint), 452);
    ImGui::PopStyleColor();
    ImGui::Unindent(28);
  }
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  wrapped(app::tr("security.sas_always"), 480);
  ImGui::PopStyleColor();
  if (button("security.continue", app::tr("security.continue"))) app::choose_security_level(app, app.security_choice);
  end_dialog();
}

}  // namespace vorna::gui
