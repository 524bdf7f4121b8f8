// The Speed test overlay: the network tab's options card and its result card (the test's
// progress, its failure or its results), and the hardware tab.
#include <algorithm>

#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kOptionsMaxWidth = 430;
constexpr float kCardMinHeight = 208;
constexpr float kRunningWidth = 240;
constexpr float kMargin = 14;

// Pads the card's content to the height.
void at_least(float top, float height) {
  const float used = ImGui::GetCursorScreenPos().y - top;
  if (used < height) ImGui::Dummy(ImVec2(0, height - used - ImGui::GetStyle().ItemSpacing.y));
}

void options_card(app::AppState& app, float width) {
  begin_card("##speedtest_options", kMargin, width);
  const float top = ImGui::GetCursorScreenPos().y;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  const bool running = app.tools.test_running;
  if (running) ImGui::BeginDisabled();
  ImGui::TextUnformatted(app::tr("speedtest.server").c_str());
  text_field("speedtest.server", &app.settings.speedtest_server, width - 2 * kMargin, app::tr("speedtest.custom_url").c_str());
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("speedtest.transport").c_str());
  ImGui::SameLine();
  if (radio("speedtest.quic", "QUIC", !app.settings.speedtest_https)) app.settings.speedtest_https = false;
  ImGui::SameLine();
  if (radio("speedtest.https", "HTTPS", app.settings.speedtest_https)) app.settings.speedtest_https = true;
  int streams = static_cast<int>(app.settings.speedtest_streams), secs = static_cast<int>(app.settings.speedtest_secs);
  ImGui::SetNextItemWidth(120);
  if (ImGui::SliderInt((app::tr("speedtest.streams") + "##speedtest_streams").c_str(), &streams, 1, 32))
    app.settings.speedtest_streams = static_cast<uint64_t>(streams);
  ImGui::SetNextItemWidth(120);
  if (ImGui::SliderInt((app::tr("speedtest.seconds") + "##speedtest_secs").c_str(), &secs, 3, 30))
    app.settings.speedtest_secs = static_cast<uint64_t>(secs);
  checkbox("speedtest.vizezaradare", app::tr("settings.vizezaradare"), &app.settings.speedtest_vizezaradare);
  if (running) ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  if (running) {
    if (button("speedtest.stop", app::tr("speedtest.stop"))) app.tools.stop->store(true);
  } else {
    button("speedtest.start", app::tr("speedtest.start"), false);
  }
  ImGui::SameLine();
  ImGui::BeginGroup();
  weak_text(app::tr("speedtest.subtitle"));
  weak_text(app::tr("speedtest.data_note"));
  ImGui::EndGroup();
  ImGui::PopStyleVar();
  at_least(top, kCardMinHeight);
  end_card();
  record_item("speedtest.card.options", running ? "disabled" : "enabled", !running);
}

std::string phase_text(uint8_t phase) {
  switch (phase) {
    case 2: return app::tr("speedtest.pinging");
    case 3: return app::tr("speedtest.downloading");
    case 4: return app::tr("speedtest.uploading");
    default: return app::tr("speedtest.connecting");
  }
}

void running_card(const app::ToolsState& t) {
  begin_card("##speedtest_running", kMargin, kRunningWidth);
  const float top = ImGui::GetCursorScreenPos().y;
  const std::string text = phase_text(t.test_phase);
  const float inner = kRunningWidth - 2 * kMargin;
  const float h = ImGui::GetTextLineHeight();
  const float w = h + ImGui::GetStyle().ItemSpacing.x + ImGui::CalcTextSize(text.c_str()).x;
  ImGui::Dummy(ImVec2(0, (kCardMinHeight - h) / 2 - ImGui::GetStyle().ItemSpacing.y));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (inner - w) / 2));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(h, h));
  const float a = static_cast<float>(ImGui::GetTime()) * 6;
  ImGui::GetWindowDrawList()->PathArcTo(ImVec2(p.x + h / 2, p.y + h / 2), h / 2 - 2, a, a + 4.2f, 16);
  ImGui::GetWindowDrawList()->PathStroke(u32(visuals().text), 0, 2);
  animation_running();
  ImGui::SameLine();
  ImGui::TextUnformatted(text.c_str());
  at_least(top, kCardMinHeight);
  end_card();
  record_item("speedtest.card.running", text);
}

void failure_card(const std::string& failure) {
  begin_card("##speedtest_failure", kMargin);
  const std::string text = app::fill_placeholders(app::tr("speedtest.failed"), {{"err", failure}});
  ImGui::PushTextWrapPos(0);
  ImGui::TextColored(vec4(app::kRed), "%s", text.c_str());
  ImGui::PopTextWrapPos();
  end_card();
  record_item("speedtest.card.failure", text);
}

void results_card(const app::SpeedtestResultView& r, float available) {
  begin_card("##speedtest_results", kMargin, app::speedtest_results_width(available));
  const std::string down = app::fill_placeholders(app::tr("speedtest.result_down"), {{"speed", app::format_rate(r.download_bps)}});
  heading(down, 20);
  heading(app::fill_placeholders(app::tr("speedtest.result_up"), {{"speed", app::format_rate(r.upload_bps)}}), 20);
  if (r.ping_ms) weak_label(app::tr("speedtest.rtt") + ": " + std::to_string(static_cast<int>(*r.ping_ms)) + " ms");
  if (!r.server.empty()) weak_label(app::tr("speedtest.server") + ": " + r.server);
  end_card();
  record_item("speedtest.card.results", down);
}

void network_tab(app::AppState& app) {
  const float avail = ImGui::GetContentRegionAvail().x;
  const float options_w = std::min(kOptionsMaxWidth, avail);
  const app::SpeedtestResultCard which = app::speedtest_result_card(app.tools);
  // The result card goes beside the options when both fit, else under them.
  const bool beside = which == app::SpeedtestResultCard::Running && avail >= options_w + 6 + kRunningWidth;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  options_card(app, options_w);
  const float options_bottom = ImGui::GetItemRectMax().y;
  if (beside) ImGui::SetCursorScreenPos(ImVec2(start.x + options_w + 6, start.y));
  else ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  switch (which) {
    case app::SpeedtestResultCard::Running: running_card(app.tools); break;
    case app::SpeedtestResultCard::Failure: failure_card(*app.tools.test_failure); break;
    case app::SpeedtestResultCard::Results: results_card(*app.tools.test_result, avail); break;
    case app::SpeedtestResultCard::None: break;
  }
  if (beside) {
    // Below the taller of the two cards.
    ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(options_bottom, ImGui::GetItemRectMax().y)));
    ImGui::Dummy(ImVec2(0, 0));
  }
}

}  // namespace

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
  network_tab(app);
  ImGui::Spacing();
  heading(app::tr("speedtest.history"), 20);
  record_item("speedtest.history", app::tr("speedtest.history"));
  weak_text(app::tr("speedtest.history_empty"));
}

}  // namespace vorna::gui
