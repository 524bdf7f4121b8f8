// The Speed test overlay: the network and hardware tabs.
#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void speedtest_overlay(app::AppState& app) {
  const ImU32 underline = u32(visuals().selection);
  if (tab_strip("speedtest.tab_network", app::tr("speedtest.tab_network"), app.tools.selected_tab == 0, underline))
    app.tools.selected_tab = 0;
  ImGui::SameLine(0, 24);
  if (tab_strip("speedtest.tab_hardware", app::tr("speedtest.tab_hardware"), app.tools.selected_tab == 1, underline))
    app.tools.selected_tab = 1;
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  if (app.tools.selected_tab == 1) {
    heading(app::tr("bench.title"), 20);
    weak_text(app::tr("bench.hint"));
    button("bench.run", app::tr("bench.run"), false);
    return;
  }
  weak_text(app::tr("speedtest.subtitle"));
  speed_gauge(0, false, 300, gauge_full_scale(0, app::UnitChoices::process().rate.load()), true);
  button("speedtest.start", app::tr("speedtest.start"), false);
  ImGui::Spacing();
  heading(app::tr("speedtest.history"), 20);
  weak_text(app::tr("speedtest.history_empty"));
}

}  // namespace vorna::gui
