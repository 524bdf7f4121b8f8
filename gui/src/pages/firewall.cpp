// The firewall banner at the top of the page area and the start page footer's firewall line.
#include <algorithm>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/firewall.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

// Draws one line for the current kind and adds a small gap under it. With nothing to say it
// returns early, so the page below does not move down by that gap.
void firewall_banner(app::AppState& app) {
  const app::FirewallBanner b = app::firewall_banner_view(app);
  switch (b.kind) {
    case app::FirewallBannerKind::None: return;
    case app::FirewallBannerKind::Adding:
      spinner();
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(b.text.c_str());
      record_item("firewall.banner", b.text);
      break;
    case app::FirewallBannerKind::Prompt: {
      ImGui::AlignTextToFramePadding();
      ImGui::TextColored(vec4(app::kFirewallPromptAmber), "%s", b.text.c_str());
      record_item("firewall.banner", b.text);
      ImGui::SameLine();
      // Both buttons are drawn before either click is acted on, so the row stays complete in the
      // frame of the click.
      const bool add = button("firewall.banner_add", app::tr("firewall.add_button"));
      ImGui::SameLine();
      const bool dismiss = button("firewall.dismiss", app::tr("common.dismiss"));
      if (add) app::start_firewall_rule_add(app);
      else if (dismiss) app::dismiss_firewall_prompt(app);
      break;
    }
    case app::FirewallBannerKind::Message:
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(b.text.c_str());
      record_item("firewall.banner", b.text);
      // The line goes on time without input.
      if (widget_host() && widget_host()->repaint()) widget_host()->repaint()->request_after(app::milliseconds(1000));
      break;
  }
  ImGui::Dummy(ImVec2(0, 6));
}

// Works on a copy of the firewall state and draws nothing when the view has no value.
void firewall_indicator(app::AppState& app) {
  const std::optional<app::FirewallIndicator> ind = app::firewall_indicator_view(app.firewall->copy());
  if (!ind) return;
  // Laid out from the right: the row ends at the footer's right edge.
  const float w = 11 + ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(ind->text.c_str()).x;
  // The maximum keeps the indicator from sliding left over what is already on the row when the
  // window is narrow.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w), 24);
  // The group makes the dot and the text one item, so the hover, the tooltip and the click below
  // cover both.
  ImGui::BeginGroup();
  status_dot(ind->colour);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  weak_label(ind->text);
  ImGui::EndGroup();
  record_item("firewall.indicator", ind->text);
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImGui::SetTooltip("%s", app::tr("firewall.prompt").c_str());
  }
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.dialog = app::Dialog::Firewall;
}

}  // namespace vorna::gui
