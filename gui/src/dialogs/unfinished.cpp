// The unfinished-downloads dialog: keep the partial files, resume now, or delete them.
#include <algorithm>

#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kBodyWidth = 520, kListMax = 160, kRowHeight = 22;

// Pushes three colours and one style variable for the next button; unfilled() must follow with
// exactly that many pops, or the styling leaks into later widgets.
void filled(app::Rgba fill) {
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(scaled(fill, 1.15f)));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
}
void unfilled() {
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
}

// Runs between begin_dialog and end_dialog and returns the button clicked in this frame, or None.
app::UnfinishedChoice dialog_body(const std::vector<app::UnfinishedRow>& rows, bool resume_possible) {
  app::UnfinishedChoice choice = app::UnfinishedChoice::None;
  // A zero-height item that keeps the auto-sized window at least 520 wide, however short the texts
  // are.
  ImGui::Dummy(ImVec2(kBodyWidth, 0));
  wrapped(app::fill_placeholders(app::tr("partial.body"), {{"n", std::to_string(rows.size())}}), kBodyWidth);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  // The height follows the rows up to the cap, after which the child scrolls: 3 rows give 70, 7
  // give 158, and 8 would need 180 but get 160.
  const float list_h = std::min(kListMax, static_cast<float>(rows.size()) * kRowHeight + 4);
  if (ImGui::BeginChild("##partial_rows", ImVec2(kBodyWidth, list_h), false)) {
    for (const auto& r : rows) {
      ImGui::TextUnformatted(r.name.c_str());
      // The hover test reads the last submitted item, so it must come before the progress label. A
      // percent sign in the path is harmless only because of the "%s".
      if (!r.partial_path.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.partial_path.c_str());
      ImGui::SameLine();
      weak_label(app::partial_progress_text(r));
    }
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  wrapped(app::tr("partial.hint"), kBodyWidth);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  filled(visuals().selection);
  if (button("partial.keep", app::tr("partial.keep"))) choice = app::UnfinishedChoice::Keep;
  unfilled();
  if (resume_possible) {
    ImGui::SameLine();
    if (button("partial.resume", app::tr("partial.resume"))) choice = app::UnfinishedChoice::Resume;
  }
  ImGui::SameLine();
  filled(app::kDangerFill);
  if (button("partial.delete", app::tr("partial.delete"))) choice = app::UnfinishedChoice::Delete;
  unfilled();
  return choice;
}

}  // namespace

void unfinished_downloads_dialog(app::AppState& app, const app::FrameInput& input) {
  if (!app.unfinished.prompt) return;
  const std::vector<app::UnfinishedRow> rows = *app.unfinished.prompt;
  // Escape counts as Keep; a button clicked in the same frame overrides it below.
  app::UnfinishedChoice choice = escape_pressed(input) ? app::UnfinishedChoice::Keep : app::UnfinishedChoice::None;
  modal_layer("##dim_partial", 170);
  begin_dialog(app::tr("partial.title"), kUnfinishedDialog);
  const app::UnfinishedChoice clicked = dialog_body(rows, app::resume_possible(app));
  end_dialog();
  if (clicked != app::UnfinishedChoice::None) choice = clicked;
  // Runs on every frame the prompt is up, with None while there is no answer yet.
  app::answer_unfinished(app, choice);
}

}  // namespace vorna::gui
