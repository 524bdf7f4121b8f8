// The Send and Receive pages' header row (the send / receive switch with the copy and paste
// shortcuts, or stop or disconnect alone while a transfer runs) and the row of actions that opens their bodies: start while nothing
// runs, and the route switch.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// One half of the send / receive switch: the current page in the accent colour.
void switch_segment(app::AppState& app, const char* id, const char* key, app::Page page) {
  const bool on = app.page == page;
  if (on) {
    ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(visuals().selection));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  }
  if (button(id, app::tr(key), true, ImVec2(110, 0))) app::set_page(app, page);
  if (on) ImGui::PopStyleColor(3);
}

}  // namespace

void transfer_header_row(app::AppState& app, bool session_active) {
  // While a transfer runs the row holds only its stop button.
  if (!session_active) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 8));
    switch_segment(app, "header.send", "lan.send", app::Page::Send);
    ImGui::SameLine();
    switch_segment(app, "header.receive", "lan.receive", app::Page::Receive);
    ImGui::PopStyleVar();
    ImGui::SameLine(0, 24);
  }
  if (session_active) {
    const bool sending = app::session_side(app) == app::Page::Send;
    if (button("transfer.stop", app::tr(sending ? "host.stop" : "client.disconnect")))
      app.dialog = app::Dialog::StopConfirm;
  } else if (app.page == app::Page::Send) {
    // To a @tag there is no code to copy.
    if (!app::contact_mode(app) && button("send.start", app::tr("host.send_copy"), app::can_start_send(app))) {
      if (app::start_send(app) && widget_host()) app::copy_send_code(app, *widget_host());
    }
  } else if (button("receive.paste_start", app::tr("client.paste_receive"))) {
    app::paste_and_receive(app, ImGui::GetClipboardText());
  }
}

void transfer_action_bar(app::AppState& app, bool session_active) {
  if (!session_active) {
    if (app.page == app::Page::Send) {
      if (button("send.send", app::tr("lan.send"), app::can_start_send(app))) app::start_send(app);
      // The tip speaks of a code: a send to a @tag has none.
      if (!app::contact_mode(app) && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", app::tr("host.start_tip").c_str());
    } else {
      if (button("receive.start", app::tr("lan.receive"), app::can_start_receive(app))) app::start_receive(app);
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", app::tr("client.receive_tip").c_str());
    }
    ImGui::SameLine(0, 24);
  }
  route_switch_panel(app, session_active);
  ImGui::Spacing();
}

}  // namespace vorna::gui
