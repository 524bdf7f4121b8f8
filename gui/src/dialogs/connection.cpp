// The connection window: the path, key exchange and post-quantum state of the session, and the
// transport the next one starts with.
#include "pieces.hpp"
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/connection.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void connection_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Connection) return;
  const app::ConnectionView v = app::connection_view(app);
  const bool running = v.applies_next;
  bool close = escape_pressed(input);
  bool open = true;
  modal_layer("##dim_connection", 170);
  begin_dialog(app::tr("settings.sec_connection"), kConnectionWindow, &open);
  ImGui::Dummy(ImVec2(400, 0));
  ImGui::TextUnformatted(v.path_line.c_str());
  record_item("connection.path", v.label);
  if (v.details) {
    ImGui::TextUnformatted(v.kx_line.c_str());
    record_item("connection.kx", v.kx_line);
    if (v.post_quantum) {
      const ImVec2 c = dot_area(ImGui::GetTextLineHeight());
      ImGui::GetWindowDrawList()->AddCircleFilled(c, 4.5f, u32(app::kGreen));
      record_item("connection.pq_badge", "");
      ImGui::SameLine();
      ImGui::TextUnformatted(app::tr("sas.pq_on").c_str());
    } else {
      ImGui::TextColored(vec4(app::kRed), "%s", app::tr("status.pq_warning").c_str());
    }
    record_item("connection.pq", v.post_quantum ? "on" : "off");
    const std::optional<uint16_t> group = v.kx.kind == 1 ? std::optional<uint16_t>(v.kx.group) : std::nullopt;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
    weak_text(app::pq_tooltip(group));
    ImGui::PopTextWrapPos();
  } else {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
    weak_text(v.pq_setting);
    ImGui::PopTextWrapPos();
    record_item("connection.pq_setting", v.pq_setting);
  }
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::TextUnformatted(app::tr("settings.transport").c_str());
  if (running) ImGui::BeginDisabled();
  const char* keys[] = {"settings.transport_auto", "settings.transport_quic", "settings.transport_https"};
  for (uint8_t i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine();
    if (radio(std::string("connection.transport.") + std::to_string(i), app::tr(keys[i]),
              static_cast<uint8_t>(app.settings.transport) == i) && !running)
      app.settings.transport = static_cast<settings::TransportChoice>(i);
  }
  if (running) ImGui::EndDisabled();
  if (running) weak_text(app::tr("settings.applies_next_transfer"));
  ImGui::Dummy(ImVec2(0, 8));
  if (button("connection.ok", app::tr("common.ok"), true, ImVec2(120, 32))) close = true;
  end_dialog();
  if (close || !open) app.dialog.reset();
}

}  // namespace vorna::gui
