// The status bar: connection state, security code, the network-kind and post-quantum
// indicators, firewall shield, account summary and the Vizezaradare rates and links.
#include <algorithm>

#include <imgui_internal.h>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/indicators.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {
constexpr float kBarFramePadY = 2;
}  // namespace


namespace {

void separator() {
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
}

// An 11-point dot centred on the row.
void dot(app::Rgba colour, const std::string& tooltip) {
  status_dot(colour);
  if (!tooltip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip.c_str());
  ImGui::SameLine();
}

// A dot (when the look has one), the label and the further weak label; the dot's colour goes
// into the registry as "r,g,b" under id + ".dot".
void indicator(const app::IndicatorLook& l, const std::string& id) {
  if (l.dot) {
    dot(*l.dot, "");
    const app::Rgba c = *l.dot;
    widget_registry().add({id + ".dot", std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b),
                           ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true});
  }
  if (l.text) ImGui::TextColored(vec4(*l.text), "%s", l.label.c_str());
  else if (l.weak) weak_label(l.label);
  else ImGui::TextUnformatted(l.label.c_str());
  if (!l.extra.empty()) {
    ImGui::SameLine();
    weak_label(l.extra);
    record_item(id + ".extra", l.extra);
  }
}

// Rates down and up, the link count in a green badge and a link symbol; a click opens the
// adapter popup and the next one closes it.
void vizezaradare_indicator(app::AppState& app, const app::StatusBarInputs& in) {
  static bool close_on_release = false;
  const char* popup = "##vizezaradare_panel";
  const app::VizezaradareLook look = app::vizezaradare_look(in);
  const float width = traffic_readout_width(in.recv_rate, in.send_rate);
  const float h = ImGui::GetFrameHeight();
  ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 6, ImGui::GetWindowContentRegionMax().x - width));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool open = ImGui::IsPopupOpen(popup);
  // The click outside a popup closes it on the press; the release must not open it again.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left))
    close_on_release = open && ImGui::IsMouseHoveringRect(p, ImVec2(p.x + width, p.y + h));
  const bool clicked = ImGui::InvisibleButton("##vizezaradare", ImVec2(width, h));
  record_item("status.vizezaradare", look.down + " " + look.up + " " + std::to_string(look.links));
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", app::tr("statusbar.mc_tip").c_str());
  }
  if (clicked) {
    if (!close_on_release && !open) ImGui::OpenPopup(popup);
    close_on_release = false;
  }
  // The readout over the button, centred on the row; it senses nothing itself.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(p.x, p.y + (h - kTrafficReadoutHeight) / 2));
  traffic_readout(in.recv_rate, in.send_rate, look.links);
  ImGui::SetCursorScreenPos(after);

  const ImVec2 right(p.x + width, p.y);
  ImGui::SetNextWindowPos(right, ImGuiCond_Always, ImVec2(1, 1));
  // Content at least as wide as the readout and at least 300.
  const float pad = 2 * ImGui::GetStyle().WindowPadding.x;
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(width, 300 + pad), 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup(popup)) {
    keep_in_front();
    heading(app::tr("statusbar.mc_panel_title"), 16);
    record_item("status.vizezaradare_panel", app::tr("statusbar.mc_panel_title"));
    const bool busy = in.phase == 1 || in.phase == 2;
    if (busy) {
      weak_text(app::tr("settings.applies_next_transfer"));
      record_item("status.vizezaradare_busy", app::tr("settings.applies_next_transfer"));
    }
    // The switch and one row per address, scrolled past a dozen rows.
    const size_t rows = 1 + (app.settings.vizezaradare
                                 ? std::max<size_t>(1, app::bondable_ifaces(app.settings_page.local_ifaces).size())
                                 : 0);
    const float height = std::min(static_cast<float>(rows), 12.0f) * ImGui::GetFrameHeightWithSpacing();
    if (ImGui::BeginChild("##mc_rows", ImVec2(0, height), false)) vizezaradare_setting_row(app, !busy, "status.mc");
    ImGui::EndChild();
    ImGui::EndPopup();
  }
}

struct StateLook {
  app::Rgba colour;
  std::string text;
};

StateLook state_look(const app::AppState& app, const app::StatusBarInputs& in) {
  switch (in.phase) {
    case 1: return {app::kAmber, app::tr("statusbar.connecting")};
    case 2:
      if (!in.sync_details && app::transfer_kind(app) == 0) return {app::kGreen, app::tr("status.hosting")};
      return {app::kGreen, app::tr("status.connected")};
    case 3: return {app::kGrey, app::tr("status.disconnected")};
    case 4: return {app::kRed, app::tr("status.error")};
    default: return {app::kGrey, app::tr("statusbar.idle")};
  }
}

}  // namespace

float status_bar_height() { return std::max(20.0f, 2 + 3 + ImGui::GetFontSize() + 2 * kBarFramePadY + 3 + 2); }

void status_bar(app::AppState& app, const app::StatusBarInputs& in, app::WindowHost& host) {
  // A gap of 3 points, the row, and a gap of 3 points.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
  const ImVec2 row_at = ImGui::GetCursorScreenPos();
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, kBarFramePadY));
  const float row_h = ImGui::GetFrameHeight();
  ImGui::AlignTextToFramePadding();

  // 1. State.
  const StateLook look = state_look(app, in);
  dot(look.colour, app::tr("statusbar.state_tip"));
  ImGui::TextUnformatted(look.text.c_str());
  record_item("status.state", look.text);
  separator();

  // 2. Security code.
  if ((in.phase == 1 || in.phase == 2) && !in.sas_code.empty()) {
    const app::SessionPending pending = app.session_pending->copy();
    if (pending.tag && pending.verified) {
      dot(app::kGreen, "");
      ImGui::TextUnformatted(app::fill_placeholders(app::tr("status.verified_peer"), {{"tag", "@" + *pending.tag}}).c_str());
    } else {
      const std::string tip = app::tr("sas.compare_hint") + "\n\n" + app::tr("sas.click_copy");
      ImGui::TextUnformatted(app::tr("status.verify").c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
      ImGui::SameLine();
      if (clickable_text("status.sas", in.sas_code, 16, u32(visuals().text))) {
        host.set_clipboard(in.sas_code);
        app::set_flash(app, app::tr("common.copied"));
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
    }
    separator();
  }

  // 3. Network kind; a click opens the connection window.
  {
    const app::IndicatorLook net = app::net_kind_look(app::net_kind_inputs(app, in));
    ImGui::BeginGroup();
    indicator(net, "status.net");
    ImGui::EndGroup();
    if (clickable_item("##status.route")) app.dialog = app::Dialog::Connection;
    record_item("status.route", net.label);
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("%s", (net.tip.empty() ? app::tr("settings.transport_tip") : net.tip).c_str());
  }
  separator();

  // 4. Post-quantum state; also opens the connection window.
  {
    const app::IndicatorLook pq =
        app::pq_look(app::pq_state_of(in), app.settings.effective_security_level, app.settings.pq, app::pq_env_override());
    ImGui::BeginGroup();
    indicator(pq, "status.pq");
    ImGui::EndGroup();
    if (clickable_item("##status.pq")) app.dialog = app::Dialog::Connection;
    record_item("status.pq", pq.tip);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", pq.tip.c_str());
  }

  // 5. Firewall shield, only while the firewall is on.
  const app::FirewallStatus fw = app.firewall->copy();
  if (fw.probe_done && fw.firewall_on) {
    separator();
    app::Rgba colour = fw.busy ? app::kAmber : (fw.rules_present ? app::kGreen : app::kRed);
    std::string tip = fw.busy ? app::tr("firewall.adding")
                              : (fw.rules_present ? fw.message.value_or(app::tr("firewall.added"))
                                                  : app::tr("firewall.prompt") + "\n" + app::tr("firewall.add_button"));
    if (shield_icon("status.firewall", u32(colour))) app.dialog = app::Dialog::Firewall;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip.c_str());
  }

  // 6. Account summary, while the account's status is known and the bar has room.
  if (const auto text = app::account_summary(app)) {
    ImGui::SameLine();
    const float left = ImGui::GetContentRegionAvail().x;
    if (app::account_indicator_fits(left)) {
      separator();
      const float w = left - app::kAccountKeepFree;
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::PushClipRect(at, ImVec2(at.x + w, at.y + 40), true);
      ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
      ImGui::TextUnformatted(text->c_str());
      ImGui::PopStyleColor();
      ImGui::PopClipRect();
      if (clickable_item("##status.cloud")) app.dialog = app::Dialog::Account;
      record_item("status.cloud", *text);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("cloud.account_title").c_str());
    }
  }

  // 7. Vizezaradare rates and links at the right end, with its adapter popup.
  vizezaradare_indicator(app, in);
  ImGui::PopStyleVar();
  widget_registry().add({"status.row", "", row_at, ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowWidth(), row_at.y + row_h), true});
  ImGui::SetCursorScreenPos(ImVec2(row_at.x, row_at.y + row_h));
  ImGui::Dummy(ImVec2(0, 3));
}

}  // namespace vorna::gui
