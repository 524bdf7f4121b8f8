// The Start overlay: the two ways in, how a transfer goes, and whether it shows at start.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void start_overlay(app::AppState& app, bool session_active) {
  const float footer = ImGui::GetFrameHeightWithSpacing() + 8;
  ImGui::BeginChild("##start_scroll", ImVec2(0, -footer));
  heading(app::tr("start.title"), 26);
  weak_text(app::tr("start.tagline"));
  ImGui::Spacing();
  begin_card("##start_send", 18);
  heading(app::tr("lan.send"), 20);
  weak_text(app::tr("start.send_caption"));
  if (button("start.send", app::tr("lan.send"))) app::set_page(app, app::Page::Send);
  end_card();
  begin_card("##start_receive", 18);
  heading(app::tr("lan.receive"), 20);
  weak_text(app::tr("start.receive_caption"));
  if (button("start.receive", app::tr("lan.receive"))) app::set_page(app, app::Page::Receive);
  end_card();
  if (session_active) weak_text(app::tr("start.session_running"));
  begin_card("##start_how", 18);
  heading(app::tr("start.how_title"), 20);
  for (const char* k : {"start.step1", "start.step2", "start.step3"}) ImGui::BulletText("%s", app::tr(k).c_str());
  weak_text(app::tr("start.drop_hint"));
  end_card();
  ImGui::EndChild();
  checkbox("start.show_at_startup", app::tr("start.show_at_startup"), &app.settings.show_start_page);
  ImGui::SameLine(0, 24);
  firewall_indicator(app);
}

}  // namespace vorna::gui
