// The row of actions that opens the Send and Receive pages: start (with the copy or paste
// shortcut) while nothing runs, the stop button while this page's transfer runs, and the route
// switch beside them.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void transfer_action_bar(app::AppState& app, bool session_active) {
  if (session_active) {
    const app::Page of = app::session_side(app);
    if (button("transfer.stop", app::tr(of == app::Page::Send ? "host.stop" : "client.disconnect")))
      app.dialog = app::Dialog::StopConfirm;
    ImGui::SameLine(0, 24);
    route_switch_panel(app, true);
    ImGui::Spacing();
    return;
  }
  if (app.page == app::Page::Send) {
    const bool can = app::can_start_send(app);
    if (button("send.send", app::tr("lan.send"), can)) app::start_send(app);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("host.start_tip").c_str());
    // To a @tag there is no code to copy.
    if (!app::contact_mode(app)) {
      ImGui::SameLine();
      if (button("send.start", app::tr("host.send_copy"), can)) {
        if (app::start_send(app) && widget_host()) app::copy_send_code(app, *widget_host());
      }
    }
  } else {
    if (button("receive.start", app::tr("lan.receive"), app::can_start_receive(app))) app::start_receive(app);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("client.receive_tip").c_str());
    ImGui::SameLine();
    if (button("receive.paste_start", app::tr("client.paste_receive"))) {
      if (const char* clip = ImGui::GetClipboardText()) app::paste_receive_code(app, clip);
      app::start_receive(app);
    }
  }
  ImGui::SameLine(0, 24);
  route_switch_panel(app, false);
  ImGui::Spacing();
}

}  // namespace vorna::gui
