// The Settings overlay: the list of sections and the current section's fields.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void settings_overlay(app::AppState& app, bool session_active) {
  settings::SettingsState& st = app.settings;
  ImGui::BeginChild("##settings_sections", ImVec2(176, 0), true);
  struct Section {
    uint8_t id;
    const char* key;
  };
  const Section sections[] = {{0, "settings.sec_general"}, {1, "settings.sec_profile"},  {2, "settings.sec_branding"},
                              {3, "settings.sec_connection"}, {4, "settings.sec_security"}, {5, "settings.sec_update"},
                              {6, "settings.sec_help"}};
  for (const Section& s : sections)
    if (selectable(std::string("settings.section.") + std::to_string(s.id), app::tr(s.key), app.settings_section == s.id))
      app.settings_section = s.id;
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##settings_page", ImVec2(0, 0));
  auto combo = [&](const char* id, const std::string& label, std::vector<std::pair<std::string, std::string>> options,
                   std::string* value) {
    ImGui::TextUnformatted(label.c_str());
    std::string shown = *value;
    for (auto& [k, text] : options)
      if (k == *value) shown = text;
    ImGui::SetNextItemWidth(280);
    if (ImGui::BeginCombo((std::string("##") + id).c_str(), shown.c_str())) {
      keep_in_front();
      for (auto& [k, text] : options)
        if (selectable(std::string(id) + "." + k, text, k == *value)) *value = k;
      ImGui::EndCombo();
    }
    record_item(id, shown);
  };
  switch (app.settings_section) {
    case 0: {
      std::vector<std::pair<std::string, std::string>> langs = {{"auto", app::tr("settings.language_auto")}};
      for (const app::Language& l : app::builtin_languages()) langs.emplace_back(std::string(l.code), std::string(l.display_name));
      const std::string before = st.language;
      combo("settings.language", app::tr("settings.language"), langs, &st.language);
      if (st.language != before) app::apply_language(app);
      combo("settings.theme", app::tr("settings.theme"),
            {{"auto", app::tr("settings.theme_auto_opt")}, {"light", app::tr("settings.theme_light_opt")},
             {"dark", app::tr("settings.theme_dark_opt")}},
            &st.theme);
      const std::string speed_before = app::speed_units_key(app), storage_before = app::storage_units_key(app);
      std::string speed = speed_before, storage = storage_before;
      combo("settings.speed_units", app::tr("settings.speed_units"),
            {{"mbps", app::tr("settings.speed_mbps")}, {"mbs", app::tr("settings.speed_mbs")}}, &speed);
      combo("settings.storage_units", app::tr("settings.storage_units"),
            {{"mb", app::tr("settings.storage_mb")}, {"gb", app::tr("settings.storage_gb")}, {"mib", app::tr("settings.storage_mib")}},
            &storage);
      if (speed != speed_before || storage != storage_before) app::set_units(app, speed, storage);
      ImGui::Spacing();
      labelled_switch("settings.show_start_page", app::tr("settings.show_start_page"), &st.show_start_page);
      labelled_switch("settings.gen_words", app::tr("settings.gen_words"), &st.gen_words);
      ImGui::Spacing();
      ImGui::TextUnformatted(app::tr("settings.out_dir").c_str());
      folder_picker_row(app, "settings.out_dir", &st.out_dir);
      break;
    }
    case 3: {
      if (session_active) weak_text(app::tr("settings.locked_during_transfer"));
      if (session_active) ImGui::BeginDisabled();
      labelled_switch("settings.vizezaradare", app::tr("settings.vizezaradare"), &st.vizezaradare);
      labelled_switch("settings.allow_fanout", app::tr("settings.allow_fanout"), &st.allow_fanout);
      if (session_active) ImGui::EndDisabled();
      break;
    }
    case 4: {
      ImGui::TextUnformatted(app::tr("security.level").c_str());
      const char* keys[] = {"security.simple", "security.standard", "security.paranoid"};
      for (uint8_t i = 0; i < 3; ++i) {
        const auto level = static_cast<settings::SecurityLevel>(i);
        if (radio(std::string("settings.level.") + std::to_string(i), app::tr(keys[i]), st.security_profile == level))
          app::choose_security_level(app, level);
      }
      break;
    }
    default:
      weak_text(app::tr("settings.help_body"));
      break;
  }
  ImGui::EndChild();
}

}  // namespace vorna::gui
