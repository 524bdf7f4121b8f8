// The connection window: the route and key exchange of the session, or the settings the next
// one starts with.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/connection.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void connection_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Connection) return;
  const app::ConnectionView v = app::connection_view(app);
  bool close = escape_pressed(input);
  bool open = true;
  modal_layer("##dim_connection", 170);
  begin_dialog(app::tr("settings.sec_connection"), kConnectionWindow, &open);
  ImGui::Dummy(ImVec2(360, 0));  // the body's width; the tips wrap inside it
  ImGui::TextUnformatted(v.path_line.c_str());
  record_item("connection.path", v.label);
  if (v.details) {
    ImGui::TextUnformatted(v.kx_line.c_str());
    record_item("connection.kx", v.kx_line);
    if (v.post_quantum) {
      ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("statusbar.pq_on").c_str());
    } else {
      ImGui::TextColored(vec4(app::kRed), "%s", app::tr("status.pq_warning").c_str());
    }
    record_item("connection.pq", v.post_quantum ? "on" : "off");
  } else {
    weak_text(v.pq_setting);
    record_item("connection.pq_setting", v.pq_setting);
    ImGui::TextUnformatted(v.transport_line.c_str());
    record_item("connection.transport", v.transport_line);
    if (v.applies_next) weak_text(app::tr("settings.applies_next_transfer"));
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (button("connection.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close || !open) app.dialog.reset();
}

}  // namespace vorna::gui
