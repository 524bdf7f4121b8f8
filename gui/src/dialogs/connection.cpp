// The connection window: the route and key exchange of the session, or the settings the next
// one starts with.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void connection_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Connection) return;
  const app::SessionShared s = app.session->copy();
  bool close = escape_pressed(input);
  modal_layer("##dim_connection", 170);
  begin_dialog(app::tr("settings.sec_connection"), kConnectionWindow);
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.current"), {{"path", app::connection_label(s)}}).c_str());
  if (app::connection_details_shown(app, s)) {
    const std::string kx = s.kx.kind == 1 ? app::kx_group_name(s.kx.group) : "\u2014";
    ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.kx"), {{"kx", kx}}).c_str());
    if (s.kx.kind == 1 && app::is_pq_group(s.kx.group)) {
      ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("statusbar.pq_on").c_str());
    } else {
      ImGui::TextColored(vec4(app::kRed), "%s", app::tr("status.pq_warning").c_str());
    }
  } else {
    weak_text(app::tr(app.settings.pq == settings::PqPolicy::Off ? "pq.disabled_tip" : "pq.ready_tip"));
    ImGui::TextUnformatted((app::tr("settings.transport") + ": " + app::tr("settings.transport_auto")).c_str());
    if (app::session_active(app.session)) weak_text(app::tr("settings.applies_next_transfer"));
  }
  if (button("connection.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close) app.dialog.reset();
}

}  // namespace vorna::gui
