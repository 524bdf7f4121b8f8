// The Nubra page's speed-test window: the phase while it runs, three gauges once it is done.
#include <algorithm>

#include "dialogs/dialogs.hpp"
#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/cloud_speedtest.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

using app::tr_or;

constexpr const char* kCloudSpeedtest = "###cloud_speedtest";

ImVec4 weak_col() { return vec4(app::weak_text_color(visuals())); }

// Each column is kColumn wide: the gauge, and texts as wide as a detail line with both rates.
constexpr float kGauge = 168, kColumn = 220;

// One column, every text cut to the column's width.
void column(const std::string& title, const std::string& caption, double value, const std::string& detail, float max) {
  ImGui::BeginGroup();
  fitted_text(title, kColumn - 12);
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  ImGui::SetWindowFontScale(0.8f);
  fitted_text(caption.empty() ? " " : caption, kColumn - 12);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor();
  speed_gauge(value, false, kGauge, max, false);
  heading(app::format_rate(value), 20);
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  ImGui::SetWindowFontScale(0.82f);
  fitted_text(detail, kColumn - 12);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor();
  ImGui::EndGroup();
}

}  // namespace

void cloud_speedtest_window(app::AppState& app, const app::FrameInput& input) {
  app::cloud_speedtest_step(app);
  app::CloudSpeedtestState& st = app.cloud_speedtest;
  if (!app::cloud_speedtest_shown(app)) return;
  bool open = true;
  modal_layer("##dim_cloud_speedtest", 140);
  begin_dialog(app::tr("speedtest.title"), kCloudSpeedtest, &open);
  ImGui::Dummy(ImVec2(3 * kColumn - 12, 0));
  if (!st.result) {
    ImGui::Dummy(ImVec2(0, 18));
    if (st.error) {
      ImGui::TextColored(vec4(visuals().error), "\u2715 %s", st.error->c_str());
    } else {
      spinner(22);
      ImGui::SameLine(0, 8);
      const std::string phase = app::speedtest_phase_text(app::read_speedtest_phase(*st.phase));
      ImGui::TextUnformatted(phase.c_str());
      record_item("cloud_speedtest.phase", phase);
    }
    ImGui::Dummy(ImVec2(0, 18));
  } else {
    const cloud::SpeedtestRecord& r = *st.result;
    heading(app::tr_fill("cloud.speedtest_head", "Speedtest \u00B7 {mb} MiB \u00D7 {n} parallel",
                         {{"mb", std::to_string(r.mb)}, {"n", std::to_string(r.parallel)}}),
            16);
    ImGui::Dummy(ImVec2(0, 6));
    const float max = app::speedtest_axis_max(r, app::UnitChoices::process().rate.load());
    const std::string streams = app::tr_fill("cloud.st_streams", "{n} streams", {{"n", std::to_string(r.parallel)}});
    auto single = [](double v) { return app::tr_fill("cloud.st_single", "1 stream: {speed}", {{"speed", app::format_rate(v)}}); };
    const float x0 = ImGui::GetCursorPosX();
    column(tr_or("cloud.st_upload", "Upload"), r.protocol.value_or(""), r.parallel_up_bps,
           streams + " \u00B7 " + single(r.single_up_bps), max);
    ImGui::SameLine();
    ImGui::SetCursorPosX(x0 + kColumn);
    column(tr_or("cloud.st_quic", "QUIC upload"), "QUIC \u00B7 UDP", r.quic_up_bps.value_or(0),
           tr_or("cloud.st_one_conn", "1 connection"), max);
    ImGui::SameLine();
    ImGui::SetCursorPosX(x0 + 2 * kColumn);
    column(tr_or("cloud.st_download", "Download"), r.protocol.value_or(""), r.parallel_down_bps,
           streams + " \u00B7 " + single(r.single_down_bps), max);
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 3 * kColumn - 12);
    ImGui::SetWindowFontScale(0.85f);
    ImGui::TextColored(weak_col(), "%s",
                       tr_or("cloud.st_stored", "Stored as this server's steering record \u2014 the next uploads pick their "
                                                "lane and fan-out from it.")
                           .c_str());
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 10));
  const bool done = st.result || st.error;
  const bool close = button("cloud_speedtest.close", done ? tr_or("common.ok", "OK") : tr_or("common.cancel", "Cancel"),
                            true, ImVec2(140, 32));
  ImGui::Dummy(ImVec2(0, 2));
  end_dialog();
  if (close || !open || escape_pressed(input)) app::close_cloud_speedtest(app);
}

}  // namespace vorna::gui
