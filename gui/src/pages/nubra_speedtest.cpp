// The Nubra page's speed-test window: the phase while the probe runs, then its figures (upload
// over one and several streams, QUIC upload, download), and the button that closes it.
#include "pages/nubra_parts.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui::nubra_page {

using app::tr;
namespace ca = app::cloud_action;

namespace {

// Maps the probe's phase code to a translated line; an empty or unknown code falls back to the
// general text. The stream count is the fixed 4 here, while the finished figures take theirs from
// the result.
std::string phase_text(const std::string& phase) {
  if (phase == "up1") return tr("cloud.st_phase_up1");
  if (phase == "upn") return app::fill_placeholders(tr("cloud.st_phase_upn"), {{"n", "4"}});
  if (phase == "dn1") return tr("cloud.st_phase_dn1");
  if (phase == "dnn") return app::fill_placeholders(tr("cloud.st_phase_dnn"), {{"n", "4"}});
  if (phase == "quic") return tr("cloud.st_phase_quic");
  return tr("cloud.speedtesting");
}

// Three columns make the dialog's content 600 wide. Text is cut at 188, which leaves a gap of 12
// before the next column.
constexpr float kColumn = 200;

// One column; every line is cut to the column's width.
void column(const std::string& title, const std::string& caption, double rate, const std::vector<std::string>& details) {
  // The group turns the column into a single item, so the SameLine after it starts the next column
  // at the top and not beside the last detail.
  ImGui::BeginGroup();
  fitted_text(title, kColumn - 12);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // A blank stands in for a missing caption, so the line keeps its height and the rates of all
  // columns stay level.
  fitted_text(caption.empty() ? " " : caption, kColumn - 12);
  ImGui::PopStyleColor();
  heading(app::format_rate(rate), 20);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  for (const auto& d : details) fitted_text(d, kColumn - 12);
  ImGui::PopStyleColor();
  ImGui::EndGroup();
}

}  // namespace

void speedtest_window(app::AppState& app, const app::FrameInput& input) {
  app::CloudTabState& st = app.cloud_tab;
  // Leaving view 0 only stops the drawing; speedtest_open is not changed here.
  if (!st.speedtest_open || st.view != 0) return;
  bool keep = true;
  modal_layer("##dim_nubra_speedtest", 100);
  begin_dialog(tr("speedtest.title"), "###nubra-speedtest", &keep);
  ImGui::Dummy(ImVec2(3 * kColumn, 0));
  if (!st.speedtest_result) {
    std::string phase;
    {
      // The phase string is shared, so it is read under its mutex. The inner block releases the
      // lock before anything is drawn.
      std::lock_guard lk(*st.phase_mutex);
      phase = *st.phase;
    }
    ImGui::Dummy(ImVec2(0, 18));
    spinner(22);
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(phase_text(phase).c_str());
    ImGui::Dummy(ImVec2(0, 18));
  } else {
    const auto& r = *st.speedtest_result;
    heading(app::fill_placeholders(tr("cloud.speedtest_head"), {{"mb", std::to_string(r.mb)}, {"n", std::to_string(r.parallel)}}), 16);
    ImGui::Dummy(ImVec2(0, 6));
    const std::string streams = app::fill_placeholders(tr("cloud.st_streams"), {{"n", std::to_string(r.parallel)}});
    // Taken before the first column, since SameLine counts its offset from the window's left edge:
    // with x0 at 8 the next columns start at 208 and 408.
    const float x0 = ImGui::GetCursorPosX();
    column(tr("cloud.st_upload"), r.protocol.value_or(""), r.parallel_up_bps,
           {streams, app::fill_placeholders(tr("cloud.st_single"), {{"speed", app::format_rate(r.single_up_bps)}})});
    ImGui::SameLine(x0 + kColumn);
    // A missing QUIC figure is drawn as a rate of 0.
    column(tr("cloud.st_quic"), "QUIC \u00B7 UDP", r.quic_up_bps.value_or(0), {tr("cloud.st_one_conn")});
    ImGui::SameLine(x0 + 2 * kColumn);
    column(tr("cloud.st_download"), r.protocol.value_or(""), r.parallel_down_bps,
           {streams, app::fill_placeholders(tr("cloud.st_single"), {{"speed", app::format_rate(r.single_down_bps)}})});
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 3 * kColumn);
    weak_text(tr("cloud.st_stored"));
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 10));
  // The label changes from Cancel to OK once there is a result; the action is the same
  // CloseSpeedtest, also for Escape and for closing the dialog itself.
  const bool close = button("cloud.speedtest_close", st.speedtest_result ? tr("common.ok") : tr("common.cancel"), true, ImVec2(140, 32));
  bool escape = false;
  for (const auto& k : input.keys) escape |= k.key == app::Key::Escape;
  if (close || escape || !keep) set_action(st, ca::CloseSpeedtest{});
  end_dialog();
}

}  // namespace vorna::gui::nubra_page
