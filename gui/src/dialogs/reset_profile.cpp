// The confirmation before a profile that no key opens is started over.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void reset_profile_dialog(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::ResetProfile) return;
  bool cancel = escape_pressed(input), confirm = false;
  modal_layer("##dim_reset_profile", 170);
  begin_dialog(app::tr("account.reset_profile_title"), kResetProfileDialog);
  wrapped(app::tr("account.reset_profile_body"), 460);
  ImGui::Dummy(ImVec2(0, 12));
  if (button("reset_profile.cancel", app::tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::kDangerFill));
  if (button("reset_profile.confirm", app::tr("account.reset_profile_confirm"))) confirm = true;
  ImGui::PopStyleColor();
  end_dialog();
  if (confirm || cancel) app.dialog.reset();
  if (confirm) app::confirm_profile_reset(app);
}

}  // namespace vorna::gui
