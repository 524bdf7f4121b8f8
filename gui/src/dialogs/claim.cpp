// The @tag claim: what a tag is for, the name field with its live check, the suggestions, and
// Later or Claim.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/claim.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {
constexpr float kWidth = 420;
constexpr app::Rgba kGood{60, 170, 90};
}  // namespace

void claim_dialog(app::AppState& app, const app::FrameInput& input) {
  if (!app::claim_dialog_shown(app)) return;
  app::claim_dialog_prepare(app);
  const app::ClaimView v = app::claim_dialog_view(app);
  std::vector<app::ClaimAction> actions;
  modal_layer("##dim_claim", 180);
  begin_dialog(app::tr("tag.claim_title"), kClaimDialog);
  wrapped(app::tr("tag.claim_body"), kWidth);
  ImGui::Dummy(ImVec2(0, 8));
  std::string& name = app.tags.tag.claim_input;
  if (text_field("tag.claim_name", &name, kWidth, "@tag")) app::claim_name_edited(app);
  if (!v.status.empty()) {
    if (v.status_ok) ImGui::PushStyleColor(ImGuiCol_Text, vec4(kGood));
    if (v.status_ok)
      wrapped(v.status, kWidth);
    else
      weak_label(v.status);
    if (v.status_ok) ImGui::PopStyleColor();
  }
  if (!v.suggestions.empty()) {
    ImGui::Dummy(ImVec2(0, 4));
    weak_label(app::tr("tag.suggestions_label"));
    for (size_t i = 0; i < v.suggestions.size() && i < 6; ++i) {
      if (i % 3) ImGui::SameLine();
      const std::string id = "tag.suggestion." + std::to_string(i);
      if (button(id, "@" + v.suggestions[i], !v.busy))
        actions.push_back({app::ClaimAction::Kind::UseName, v.suggestions[i]});
    }
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (button("tag.later", app::tr("tag.later"), !v.busy)) actions.push_back({app::ClaimAction::Kind::Later, {}});
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  if (button("tag.claim", v.busy ? app::tr("tag.claiming") : app::tr("tag.claim_cta"), v.can_claim && !v.busy,
             ImVec2(110, 32)))
    actions.push_back({app::ClaimAction::Kind::Claim, app.tags.tag.claim_state.name});
  ImGui::PopStyleColor();
  end_dialog();
  app::apply_claim_actions(app, actions, escape_pressed(input));
}

}  // namespace vorna::gui
