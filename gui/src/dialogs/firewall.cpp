// The firewall window: whether the firewall is on, whether this program's exception exists,
// and the button that adds or removes it.
#include "dialogs/dialogs.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/firewall.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kBodyWidth = 420;

void state_line(const char* id, const app::FirewallLine& line) {
  status_dot(line.colour);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(line.text.c_str());
  record_item(id, line.text);
}

void small_weak(const std::string& text) {
  ImGui::PushFont(fonts().small);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kBodyWidth);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

void firewall_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Firewall) return;
  // One copy of the record for the whole frame.
  const app::FirewallStatus snapshot = app.firewall->copy();
  const app::FirewallDialogView v = app::firewall_dialog_view(app, snapshot);
  bool close = escape_pressed(input);
  bool open = true;
  modal_layer("##dim_firewall", 170);
  begin_dialog(app::tr("firewall.modal_title"), kFirewallWindow, &open);
  ImGui::Dummy(ImVec2(kBodyWidth, 0));
  state_line("firewall.on_line", v.firewall_line);
  state_line("firewall.rule_line", v.rule_line);
  if (v.program) small_weak(*v.program);
  ImGui::Dummy(ImVec2(0, 6));
  small_weak(app::tr("firewall.ports_note"));
  if (v.message) {
    ImGui::Dummy(ImVec2(0, 4));
    wrapped(*v.message, kBodyWidth);
    record_item("firewall.message", *v.message);
  }
  ImGui::Dummy(ImVec2(0, 8));
  switch (v.action) {
    case app::FirewallAction::Running:
      spinner();
      ImGui::SameLine();
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(app::tr("firewall.adding").c_str());
      record_item("firewall.running", app::tr("firewall.adding"));
      break;
    case app::FirewallAction::Remove:
      if (button("firewall.remove", app::tr("firewall.remove_button"))) app::start_firewall_rule_remove(app);
      break;
    case app::FirewallAction::Add:
      if (button("firewall.add", app::tr("firewall.add_button"))) app::start_firewall_rule_add(app);
      break;
  }
  const std::string close_label = app::tr("common.close");
  const float close_w = ImGui::CalcTextSize(close_label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - close_w));
  if (button("firewall.close", close_label)) close = true;
  end_dialog();
  if (close || !open) app.dialog.reset();
}

}  // namespace vorna::gui
