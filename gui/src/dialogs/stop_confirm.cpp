// The confirmation before a running transfer is stopped.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

// Called each frame and draws nothing unless app.dialog is StopConfirm. Clicks are only noted
// while the widgets are submitted and acted on after end_dialog, so begin and end stay paired
// whatever was pressed.
void stop_confirm_dialog(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::StopConfirm) return;
  bool cancel = escape_pressed(input), confirm = false;
  modal_layer("##dim_stop", 170);
  begin_dialog(app::tr("activity.stop_title"), kStopDialog);
  wrapped(app::tr("activity.stop_body"), 420);
  ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
  if (button("activity.stop_cancel", app::tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::kDangerFill));
  if (button("activity.stop_confirm", app::tr("activity.stop_confirm"))) confirm = true;
  ImGui::PopStyleColor();
  end_dialog();
  // Stopping wins when Escape and the confirm button arrive in the same frame; either answer
  // closes the dialog.
  if (confirm) app::stop_transfer(app);
  if (confirm || cancel) app.dialog.reset();
}

}  // namespace vorna::gui
