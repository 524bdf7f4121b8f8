// The in-session speed test's dialog: the gauge with the live rate or the average, the two
// devices' addresses and places, and OK or Cancel.
#include <algorithm>

#include "dialogs/dialogs.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/peer_speedtest.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kBodyWidth = 380;

void centred(float w) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (kBodyWidth - w) / 2)); }

}  // namespace

void peer_speedtest_dialog(app::AppState& app, const app::FrameInput& input) {
  const std::optional<app::PeerSpeedTestView> v = app::peer_speedtest_update(app);
  if (!v) return;
  bool close = escape_pressed(input);
  bool open = true;
  modal_layer("##dim_peer_speedtest", 170);
  begin_dialog(app::tr("speedtest.title"), "##peer_speedtest", &open);
  ImGui::Dummy(ImVec2(kBodyWidth, 0));
  const app::RateUnit unit = app::UnitChoices::process().rate.load();
  centred(300);
  speed_gauge(v->rate, v->done, 300, gauge_full_scale(v->rate, unit), true);
  if (v->done) {
    // The gauge shows the rate; the word below says it is the average.
    const std::string avg = app::tr("speedtest.avg");
    centred(ImGui::CalcTextSize(avg.c_str()).x);
    weak_label(avg);
    record_item("peer_speedtest.result", app::format_rate(v->rate));
  } else if (!v->too_old) {
    measuring_row();
  } else {
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kBodyWidth);
    weak_text(app::tr("speedtest.peer_old"));
    ImGui::PopTextWrapPos();
    record_item("peer_speedtest.too_old", app::tr("speedtest.peer_old"));
  }
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("##peer_speedtest_grid", 2, ImGuiTableFlags_SizingFixedFit)) {
    const std::string rtt = v->rtt_ms ? std::to_string(static_cast<int>(*v->rtt_ms + 0.5)) + " ms" : "\u2014";
    const std::pair<std::string, std::string> rows[] = {{app::tr("speedtest.host"), v->host},
                                                        {app::tr("speedtest.client"), v->client},
                                                        {app::tr("speedtest.rtt"), rtt}};
    const char* ids[] = {"peer_speedtest.host", "peer_speedtest.client", "peer_speedtest.rtt"};
    for (size_t i = 0; i < 3; ++i) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      weak_label(rows[i].first);
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(rows[i].second.c_str());
      record_item(ids[i], rows[i].second);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  centred(140);
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  if (button("peer_speedtest.close", app::tr(v->done ? "common.ok" : "common.cancel"), true, ImVec2(140, 32)))
    close = true;
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  ImGui::Dummy(ImVec2(0, 2));
  end_dialog();
  if (close || !open) app::close_peer_speed_test(app);
}

}  // namespace vorna::gui
