// The Nubra page's speed-test window (phases while it runs, three gauges once it is done) and
// the Advanced section with the HTTP mode choice and the stored measurement.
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

void column(const std::string& title, const std::string& caption, double value, const std::string& detail, float max) {
  ImGui::BeginGroup();
  ImGui::TextUnformatted(title.c_str());
  ImGui::SetWindowFontScale(0.8f);
  ImGui::TextColored(weak_col(), "%s", caption.empty() ? " " : caption.c_str());
  ImGui::SetWindowFontScale(1.0f);
  speed_gauge(value, false, 168, max, false);
  heading(app::format_rate(value), 20);
  ImGui::SetWindowFontScale(0.82f);
  ImGui::TextColored(weak_col(), "%s", detail.c_str());
  ImGui::SetWindowFontScale(1.0f);
  ImGui::EndGroup();
}

}  // namespace

void cloud_speedtest_window(app::AppState& app, const app::FrameInput& input) {
  app::cloud_speedtest_step(app);
  app::CloudSpeedtestState& st = app.cloud_speedtest;
  if (!st.open) return;
  bool open = true;
  modal_layer("##dim_cloud_speedtest", 140);
  begin_dialog(tr_or("cloud.speedtest", "Speedtest"), kCloudSpeedtest, &open);
  ImGui::Dummy(ImVec2(540, 0));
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
    column(tr_or("cloud.st_upload", "Upload"), r.protocol.value_or(""), r.parallel_up_bps,
           streams + " \u00B7 " + single(r.single_up_bps), max);
    ImGui::SameLine(0, 12);
    column(tr_or("cloud.st_quic", "QUIC upload"), "QUIC \u00B7 UDP", r.quic_up_bps.value_or(0),
           tr_or("cloud.st_one_conn", "1 connection"), max);
    ImGui::SameLine(0, 12);
    column(tr_or("cloud.st_download", "Download"), r.protocol.value_or(""), r.parallel_down_bps,
           streams + " \u00B7 " + single(r.single_down_bps), max);
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 540);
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

void cloud_advanced_section(app::AppState& app, bool busy) {
  app::CloudSpeedtestState& st = app.cloud_speedtest;
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  const bool open = ImGui::CollapsingHeader(tr_or("settings.advanced", "Advanced").c_str());
  ImGui::PopStyleColor();
  if (!open) return;
  static const char* keys[] = {"cloud.http_auto", "cloud.http_h2", "cloud.http_http1"};
  static const char* english[] = {"Auto", "HTTP/2 adaptive window", "HTTP/1.1"};
  const uint8_t cur = st.http_mode == app::kHttpModeUnset ? 2 : st.http_mode;
  const std::string hint =
      tr_or("cloud.http_mode_hint", "HTTP/1.1 is the default \u2014 measured 4.6\u00D7 faster than HTTP/2 for a single "
                                    "upload stream. Auto restores HTTP/2; run the Speedtest to compare on your link.");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr_or("cloud.http_mode", "HTTPS lane").c_str());
  ImGui::SameLine();
  if (busy) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(220);
  if (ImGui::BeginCombo("##http_mode", tr_or(keys[cur], english[cur]).c_str())) {
    for (uint8_t i = 0; i < 3; ++i)
      if (selectable("cloud.http_mode." + std::to_string(i), tr_or(keys[i], english[i]), i == cur))
        if (auto m = app::http_mode_change(st.http_mode, i)) st.http_mode = *m;
    ImGui::EndCombo();
  }
  if (busy) ImGui::EndDisabled();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hint.c_str());
  ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x);
  ImGui::SetWindowFontScale(0.85f);
  ImGui::TextColored(weak_col(), "%s", hint.c_str());
  const std::string stored = app::stored_speedtest_text(st.stored, app::unix_now(app));
  ImGui::TextColored(weak_col(), "%s", stored.c_str());
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopTextWrapPos();
  record_item("cloud.stored_speedtest", stored);
  if (st.stored) {
    if (button("cloud.st_forget", tr_or("cloud.st_forget", "Forget measurement"), !busy)) app::forget_cloud_speedtest(app);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", tr_or("cloud.st_forget_tip", "Drop the stored measurement: uploads go back to the \u26A1 "
                                                           "toggle-driven lane and the default fan-out until the next "
                                                           "Speedtest.")
                                  .c_str());
  }
}

}  // namespace vorna::gui
