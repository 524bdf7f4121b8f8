// The connection window: the path, key exchange and post-quantum state of the session, and the
// transport the next one starts with.
#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void connection_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Connection) return;
  const app::SessionShared s = app.session->copy();
  const bool running = app::session_active(app.session);
  bool close = escape_pressed(input);
  modal_layer("##dim_connection", 170);
  begin_dialog(app::tr("settings.sec_connection"), kConnectionWindow);
  ImGui::Dummy(ImVec2(400, 0));
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.current"), {{"path", app::connection_label(s)}}).c_str());
  if (app::connection_details_shown(app, s)) {
    const std::optional<uint16_t> group = s.kx.kind == 1 ? std::optional<uint16_t>(s.kx.group) : std::nullopt;
    ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.kx"), {{"kx", group ? app::kx_group_name(*group) : "\u2014"}}).c_str());
    if (group && app::is_pq_group(*group)) {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      const float h = ImGui::GetTextLineHeight();
      ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + h / 2), 4.5f, u32(app::kGreen));
      ImGui::Dummy(ImVec2(11, h));
      ImGui::SameLine();
      ImGui::TextUnformatted(app::tr("sas.pq_on").c_str());
    } else {
      ImGui::TextColored(vec4(app::kRed), "%s", app::tr("status.pq_warning").c_str());
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
    weak_text(app::pq_tooltip(group));
    ImGui::PopTextWrapPos();
  } else {
    const settings::PqPolicy without_level = app.process_settings.env_pq().value_or(app.settings.pq);
    const bool off = app.settings.security_profile.value_or(app.settings.effective_security_level) !=
                         settings::SecurityLevel::Paranoid &&
                     without_level == settings::PqPolicy::Off;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 400);
    weak_text(app::tr(off ? "pq.disabled_tip" : "pq.ready_tip"));
    ImGui::PopTextWrapPos();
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
  if (close) app.dialog.reset();
}

}  // namespace vorna::gui
