// The route switch of the transfer control bar: LAN, a mirrored switch, Internet.
#include <algorithm>

#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/peer_speedtest.hpp"
#include "vorna/app/screens/route_switch.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

void hover_text(const std::string& text) {
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(420);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// A label that takes clicks, recorded with whether it is usable.
bool route_label(const char* id, const std::string& text, ImU32 colour, bool enabled) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 sz = ImGui::CalcTextSize(text.c_str());
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(sz.x, 1.0f), std::max(sz.y, 1.0f)));
  ImGui::GetWindowDrawList()->AddText(pos, colour, text.c_str());
  record_item(id, text, enabled);
  if (enabled) hand_cursor_when_hovered();
  return clicked;
}

}  // namespace

void route_switch_panel(app::AppState& app, bool running) {
  const std::string tip = app::route_switch_tooltip(running);
  const app::Visuals& v = visuals();
  const ImU32 on = u32(v.hyperlink), off = u32(app::weak_text_color(v));
  if (running) ImGui::BeginDisabled();
  ImGui::BeginGroup();
  // The switch and its labels sit on the middle line of the bar's buttons.
  const float top = ImGui::GetCursorPosY(), middle = top + ImGui::GetFrameHeight() / 2;
  const float line = middle - 11, text_y = middle - ImGui::GetTextLineHeight() / 2;
  ImGui::SetCursorPosY(text_y);
  if (route_label("route.lan", app::tr("tabs.lan"), app.lan_route ? on : off, !running))
    app::choose_lan_route(app, true, running);
  hover_text(tip);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(line);
  bool internet = !app.lan_route;
  if (toggle_switch("route.switch", &internet, true, !running)) app::choose_lan_route(app, !internet, running);
  hover_text(tip);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(text_y);
  if (route_label("route.internet", app::tr("nav.route_internet"), app.lan_route ? off : on, !running))
    app::choose_lan_route(app, false, running);
  hover_text(tip);
  ImGui::EndGroup();
  if (running) ImGui::EndDisabled();
  // While a session runs: the in-session speed test.
  const app::PeerSpeedTestButton st = app::peer_speedtest_button(app, running);
  if (!st.shown) return;
  ImGui::SameLine(0, 16);
  if (button("transfer.speedtest", app::tr("client.speedtest"), st.enabled)) app::start_peer_speed_test(app);
  hover_text(st.hover);
}

}  // namespace vorna::gui
