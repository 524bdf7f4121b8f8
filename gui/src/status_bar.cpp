// The status bar: connection state, security code, route, post-quantum chip, firewall shield,
// cloud line and the Vizezaradare chip.
#include <algorithm>

#include <imgui_internal.h>

#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

void separator() {
  ImGui::SameLine(0, 6);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine(0, 6);
}

// An 11-point dot centred on the row.
void dot(app::Rgba colour, const std::string& tooltip) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(11, h));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + h / 2), 4.5f, u32(colour), 16);
  if (!tooltip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip.c_str());
  ImGui::SameLine();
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

// The post-quantum chip; gives its tooltip.
std::string pq_chip(const app::AppState& app, const app::KxPair& kx) {
  app::Rgba colour;
  std::string text, tip;
  if (kx.kind == 2) {
    const bool off = app.settings.pq == settings::PqPolicy::Off;
    colour = off ? app::kGrey : app::kGreen;
    text = app::tr(off ? "statusbar.pq_disabled" : "statusbar.pq_ready");
    tip = app::tr(off ? "pq.disabled_tip" : "pq.ready_tip");
  } else {
    const bool on = kx.kind == 1 && app::is_pq_group(kx.group);
    colour = on ? app::kGreen : app::kRed;
    text = app::tr(on ? "statusbar.pq_on" : "statusbar.pq_off");
    tip = app::pq_tooltip(kx.group);
  }
  dot(colour, "");
  ImGui::TextUnformatted(text.c_str());
  return tip;
}

}  // namespace

void status_bar(app::AppState& app, const app::StatusBarInputs& in, app::WindowHost& host) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 3);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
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

  // 3. Route chip: opens the connection window.
  ImGui::BeginGroup();
  dot(in.phase == 2 ? app::kGreen : (in.phase == 1 ? app::kAmber : app::kGrey), "");
  const bool cloud_page = (app.page == app::Page::Cloud || app.page == app::Page::Request) &&
                          app.overlay != app::Overlay::Settings && app.overlay != app::Overlay::Activity &&
                          app.overlay != app::Overlay::Speedtest;
  ImGui::TextUnformatted(cloud_page ? "HTTPS" : app::route_label(in).c_str());
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", app::tr(cloud_page ? "cloud.protocol_tip" : "settings.transport_tip").c_str());
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.dialog = app::Dialog::Connection;
  }
  record_item("status.route", app::route_label(in));
  separator();

  // 4. Post-quantum chip: also opens the connection window.
  ImGui::BeginGroup();
  const std::string pq_tip = pq_chip(app, in.kx);
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", pq_tip.c_str());
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.dialog = app::Dialog::Connection;
  }
  record_item("status.pq", pq_tip);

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

  // 6. Cloud line, while the cloud page knows the account's status.
  if (const auto& st = app.cloud_ui.status) {
    auto cap = [](uint64_t c) { return c == 0 ? app::tr("cloud.unlimited") : app::format_bytes_u(c); };
    std::string plan = st->plan;
    std::transform(plan.begin(), plan.end(), plan.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string text =
        app::fill_placeholders(app::tr("cloud.plan_line"), {{"plan", plan}}) + " \u00B7 " +
        app::fill_placeholders(app::tr("cloud.storage_line"),
                               {{"used", app::format_bytes_u(st->storage_used)}, {"cap", cap(st->storage_cap)}}) +
        " \u00B7 \u2B06 " + app::format_bytes_u(st->up_used) + " / " + cap(st->up_cap) + " \u00B7 \u2B07 " +
        app::format_bytes_u(st->down_used) + " / " + cap(st->down_cap);
    ImGui::SameLine();
    const float w = ImGui::GetContentRegionAvail().x - 240;
    if (w > 40) {
      separator();
      ImGui::PushClipRect(ImGui::GetCursorScreenPos(),
                          ImVec2(ImGui::GetCursorScreenPos().x + w, ImGui::GetCursorScreenPos().y + 40), true);
      ImGui::TextUnformatted(text.c_str());
      ImGui::PopClipRect();
      if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", app::tr("cloud.account_title").c_str());
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) app.dialog = app::Dialog::Account;
      }
      record_item("status.cloud", text);
    }
  }

  // 7. Vizezaradare chip at the right end.
  const std::string chip = in.path_count > 1 ? "Vizezaradare \u00D7" + std::to_string(in.path_count) : "Vizezaradare";
  const float chip_w = ImGui::CalcTextSize(chip.c_str()).x + 12;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - chip_w));
  if (button("status.vizezaradare", chip, true, ImVec2(chip_w, 0))) ImGui::OpenPopup("##vizezaradare_panel");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("statusbar.mc_tip").c_str());
  ImGui::SetNextWindowSizeConstraints(ImVec2(300, 0), ImVec2(FLT_MAX, FLT_MAX));
  if (ImGui::BeginPopup("##vizezaradare_panel")) {
    keep_in_front();
    ImGui::TextUnformatted(app::tr("statusbar.mc_panel_title").c_str());
    const bool busy = in.phase == 1 || in.phase == 2;
    if (busy) weak_text(app::tr("settings.applies_next_transfer"));
    if (busy) ImGui::BeginDisabled();
    labelled_switch("status.vizezaradare_switch", app::tr("settings.vizezaradare"), &app.settings.vizezaradare);
    if (app.local_addrs.empty()) weak_text(app::tr("settings.no_bondable_ifaces"));
    if (busy) ImGui::EndDisabled();
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar();
}

}  // namespace vorna::gui
