// The confirmation before the local diagnostics are deleted.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void diagnostics_clear_dialog(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::DiagClear) return;
  bool cancel = escape_pressed(input), confirm = false;
  modal_layer("##dim_diag_clear", 170);
  begin_dialog(app::tr("settings.diagnostics_clear_title"), kDiagClearDialog);
  wrapped(app::diagnostics_clear_text(app), 420);
  ImGui::Dummy(ImVec2(420, 12));
  if (button("diag_clear.cancel", app::tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::kDangerFill));
  if (button("diag_clear.confirm", app::tr("settings.diagnostics_clear"))) confirm = true;
  ImGui::PopStyleColor();
  end_dialog();
  if (confirm || cancel) app.dialog.reset();
  if (confirm) app::clear_local_diagnostics(app);
}

}  // namespace vorna::gui
