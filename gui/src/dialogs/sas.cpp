// The security-code confirmation, one waiting request at a time.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void sas_dialog(app::AppState& app) {
  std::optional<app::SasRequest> head = app::waiting_sas_request(app);
  if (!head) return;
  modal_layer("##dim_sas", 180);
  begin_dialog(app::tr("sas.title"), kSasDialog);
  if (head->peer_tag) ImGui::TextUnformatted(app::fill_placeholders(app::tr("sas.with_peer"), {{"tag", "@" + *head->peer_tag}}).c_str());
  ImGui::TextUnformatted(app::tr(head->role == "sending" ? "sas.you_are_sending" : "sas.you_are_receiving").c_str());
  ImGui::Spacing();
  heading(head->code, 34);
  ImGui::Spacing();
  wrapped(app::tr("sas.compare_hint"), 460);
  int decision = -1;
  if (button("sas.reject", app::tr("sas.reject"))) decision = 0;
  ImGui::SameLine();
  if (button("sas.accept", app::tr("sas.accept"))) decision = 1;
  end_dialog();
  if (decision >= 0) app::answer_sas_request(app, decision == 1);
}

}  // namespace vorna::gui
