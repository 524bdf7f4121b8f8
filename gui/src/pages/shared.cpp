// The pieces several pages draw.
#include <algorithm>

#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

// Writes straight into *path, either from the text field or from the chosen folder. The field gets
// the width less 36 for the button and one item spacing: 400 with a spacing of 8 leaves 356. It
// never goes under 60.
void folder_picker_row(app::AppState& app, const char* id, std::string* path, std::optional<float> width) {
  const float avail = width.value_or(ImGui::GetContentRegionAvail().x);
  text_field(id, path, std::max(60.0f, avail - 36 - ImGui::GetStyle().ItemSpacing.x));
  ImGui::SameLine();
  const std::string bid = std::string(id) + ".choose";
  // The button is drawn even without a desktop object, and a click then does nothing. The path
  // changes only when the picker returns a folder.
  if (button(bid, "\u2026", true, ImVec2(36, 30)) && app.desktop) {
    if (auto picked = app.desktop->pick_folder(*path)) *path = *picked;
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("common.choose").c_str());
}

std::optional<std::string> peer_line(const app::AppState& app, bool session_active) {
  if (!session_active) return std::nullopt;
  // The lambda returns the tag by value, so the rest of the function works on its own copy. A
  // missing tag and an empty one both give no line.
  const std::optional<std::string> tag = app.session_pending->with([](app::SessionPending& p) { return p.tag; });
  if (!tag || tag->empty()) return std::nullopt;
  const bool receiving = app::session_side(app) == app::Page::Receive;
  return app::fill_placeholders(app::tr(receiving ? "status.receiving_from" : "status.sending_to"), {{"tag", "@" + *tag}});
}

void save_to_row(app::AppState& app, const char* id, std::string* path) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("s3.save_to").c_str());
  ImGui::SameLine();
  folder_picker_row(app, id, path);
}

void name_cell(const std::string& rel_path, const std::string& name, float right) {
  // An indent means that the folder part is shown as well: "a/b/c.txt" with the name "c.txt" gives
  // "a/b/c.txt". Without a slash rfind gives npos, npos + 1 wraps to 0 and the prefix is empty.
  // Without an indent only the name is shown.
  const std::optional<float> indent = path_dir_indent(rel_path);
  if (indent && *indent > 0) {
    ImGui::Dummy(ImVec2(*indent, 0));
    ImGui::SameLine(0, 0);
  }
  const std::string shown = indent ? rel_path.substr(0, rel_path.rfind('/') + 1) + name : name;
  fitted_text(shown, std::max(40.0f, right - 12 - ImGui::GetCursorPosX()));
}

void code_style_row(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("form.code_style").c_str());
  record_item("form.code_style.label", app::tr("form.code_style"));
  ImGui::SameLine();
  if (session_active) ImGui::BeginDisabled();
  // Fixed before the list is drawn, so a choice made in this frame reaches the closed box and the
  // recorded text in the next one.
  const std::string shown = app::tr(app.settings.gen_words ? "form.code_words" : "form.code_random");
  // Wide enough for the longer choice beside the arrow, in every language.
  float widest = 0;
  for (const char* key : {"form.code_random", "form.code_words"})
    widest = std::max(widest, ImGui::CalcTextSize(app::tr(key).c_str()).x);
  // Text, padding on both sides, and a square of the frame's height for the arrow.
  ImGui::SetNextItemWidth(std::max(120.0f, widest + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight()));
  if (ImGui::BeginCombo("##code_style", shown.c_str())) {
    if (ImGui::Selectable(app::tr("form.code_random").c_str(), !app.settings.gen_words)) app.settings.gen_words = false;
    if (ImGui::Selectable(app::tr("form.code_words").c_str(), app.settings.gen_words)) app.settings.gen_words = true;
    ImGui::EndCombo();
  }
  record_combo("form.code_style", shown, !session_active);
  if (session_active) ImGui::EndDisabled();
}

// Takes no AppState, so the caller passes texts that are already translated.
void empty_card(const char* id, const std::string& title, const std::string& body) {
  begin_card(id, 24);
  heading(title, 20);
  weak_text(body);
  end_card();
}

}  // namespace vorna::gui
