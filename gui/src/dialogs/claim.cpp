// The @tag claim: what a tag is for, "@" and the name field with its live check, the format
// hint, the status line, the suggestions, and Later or Claim.
#include "dialogs/dialogs.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/claim.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kWidth = 420;
constexpr float kFieldWidth = 240;

void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

ImU32 tone_colour(app::ClaimTone tone) {
  switch (tone) {
    case app::ClaimTone::Available: return u32(app::kClaimAvailableGreen);
    case app::ClaimTone::Warning: return u32(visuals().warning);
    case app::ClaimTone::Failed: return u32(app::kClaimFailedRed);
    case app::ClaimTone::Weak: break;
  }
  return u32(app::weak_text_color(visuals()));
}

void coloured_wrapped(ImU32 colour, const std::string& text, std::string_view id) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  wrapped(text, kWidth);
  ImGui::PopStyleColor();
  record_item(id, text);
}

// "@" in 18-point weak text, then the one-line field 240 points wide.
void tag_name_input(app::AppState& app) {
  ImGui::PushFont(fonts().at(18));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(app::weak_text_color(visuals())));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("@");
  ImGui::PopStyleColor();
  ImGui::PopFont();
  ImGui::SameLine();
  if (text_field("tag.claim_name", &app.tags.tag.claim_name, kFieldWidth)) app::claim_name_edited(app);
}

// One button per name, wrapping onto a new row where the next would pass the content width.
// Disabled while a claim runs.
void tag_suggestion_buttons(const std::vector<std::string>& names, bool busy, std::vector<app::ClaimAction>& actions) {
  const float left = ImGui::GetCursorPosX();
  const ImGuiStyle& st = ImGui::GetStyle();
  float x = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string label = "@" + names[i];
    const float w = ImGui::CalcTextSize(label.c_str()).x + 2 * st.FramePadding.x;
    if (i > 0 && x + st.ItemSpacing.x + w <= kWidth) {
      ImGui::SameLine();
      x += st.ItemSpacing.x + w;
    } else {
      ImGui::SetCursorPosX(left);
      x = w;
    }
    if (button("tag.suggestion." + std::to_string(i), label, !busy))
      actions.push_back({app::ClaimAction::Kind::PickSuggestion, names[i]});
  }
}

// Claim: at least 120 by 32, corner radius 6, the selection fill with white text.
bool claim_button(const app::ClaimView& v) {
  const ImVec4 fill = vec4(visuals().selection);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, fill);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const std::string label = app::tr("tag.claim_cta");
  const float w = std::max(120.0f, ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  const bool clicked = button("tag.claim", label, v.can_claim && !v.busy, ImVec2(w, 32));
  ImGui::PopStyleColor(4);
  ImGui::PopStyleVar();
  return clicked;
}

}  // namespace

void claim_dialog(app::AppState& app, const app::FrameInput& input) {
  if (!app::claim_dialog_shown(app)) return;
  app::claim_dialog_prepare(app);
  const app::ClaimView v = app::claim_dialog_view(app);
  std::vector<app::ClaimAction> actions;
  modal_layer("##dim_claim", 180);
  begin_dialog(app::tr("tag.claim_title"), kClaimDialog);
  wrapped(app::tr("tag.claim_body"), kWidth);
  gap(10);
  tag_name_input(app);
  coloured_wrapped(v.hint_warning ? u32(visuals().warning) : u32(app::weak_text_color(visuals())),
                   app::tr("tag.format_hint"), "tag.format_hint");
  gap(6);
  if (!v.status.empty()) {
    if (v.spinner) {
      spinner();
      ImGui::SameLine();
    }
    coloured_wrapped(tone_colour(v.tone), v.status, "tag.claim_status");
  }
  if (!v.suggestions.empty()) {
    gap(4);
    weak_label(app::tr("tag.suggestions_label"));
    tag_suggestion_buttons(v.suggestions, v.busy, actions);
  }
  gap(12);
  if (button("tag.later", app::tr("tag.later"), !v.busy, ImVec2(0, 32))) actions.push_back({app::ClaimAction::Kind::Later, {}});
  ImGui::SameLine();
  if (claim_button(v)) actions.push_back({app::ClaimAction::Kind::Claim, app.tags.tag.claim_state.name});
  end_dialog();
  app::apply_claim_actions(app, actions, escape_pressed(input));
}

}  // namespace vorna::gui
