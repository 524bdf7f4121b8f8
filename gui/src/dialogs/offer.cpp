// The incoming @tag offer: who sends what, whether the sender is known, and Later, Decline or
// Accept.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/offer.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {
constexpr float kWidth = 440;
constexpr app::Rgba kWarnAmber{220, 160, 40};
}  // namespace

void offer_dialog(app::AppState& app, const app::FrameInput& input) {
  const std::optional<app::OfferView> v = app::offer_dialog_view(app);
  if (!v) return;
  modal_layer("##dim_offer", 180);
  begin_dialog(app::tr("offer.incoming_title"), kOfferDialog);
  wrapped(v->body, kWidth);
  if (v->collapsed) {
    if (ImGui::CollapsingHeader(v->section.c_str()))
      for (const auto& f : v->files) weak_label(f);
  } else {
    for (const auto& f : v->files) weak_label(f);
  }
  if (v->unknown_sender) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(kWarnAmber));
    wrapped("\u26a0 " + app::tr("offer.unknown_sender"), kWidth);
    ImGui::PopStyleColor();
  }
  ImGui::Dummy(ImVec2(0, 8));
  checkbox("offer.add_trusted", app::tr("contacts.add_trusted"), &app.offers.add_trusted);
  ImGui::Dummy(ImVec2(0, 12));
  app::OfferAction action = app::OfferAction::None;
  if (button("offer.later", app::tr("offer.later"))) action = app::OfferAction::Later;
  ImGui::SameLine();
  if (button("offer.decline", app::tr("offer.decline"))) action = app::OfferAction::Decline;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  if (button("offer.accept", app::tr("offer.accept"), true, ImVec2(110, 32))) action = app::OfferAction::Accept;
  ImGui::PopStyleColor();
  end_dialog();
  if (action == app::OfferAction::None && escape_pressed(input)) action = app::OfferAction::Later;
  app::apply_offer_action(app, action);
}

}  // namespace vorna::gui
