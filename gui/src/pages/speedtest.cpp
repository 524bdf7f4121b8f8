// The Speed test overlay: the network tab's settings card, its measurement card (the run's
// gauge, its failure or a result) and the history with its filter, sort and export; the
// hardware tab with the benchmark table.
#include <algorithm>
#include <cmath>

#include "pages/pages.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The cap for the options card; network_tab gives it less in a narrow window.
constexpr float kOptionsMaxWidth = 430;
// Both cards of the top row are padded to this height, so they end level as long as neither has
// more content.
constexpr float kCardMinHeight = 208;
// Passed to begin_card as the inner margin. Code that needs the usable width of a card takes it
// off twice, once for each side.
constexpr float kMargin = 14;
constexpr app::Rgba kFailRed{200, 90, 90};

// Pads the card's content to the height.
void at_least(float top, float height) {
  // `top` must be a screen position taken at the start of the content. The spacing is taken off
  // because another one follows the Dummy: with 150 used, a height of 208 and a spacing of 4, the
  // Dummy is 54 high and the cursor ends at 208.
  const float used = ImGui::GetCursorScreenPos().y - top;
  if (used < height) ImGui::Dummy(ImVec2(0, height - used - ImGui::GetStyle().ItemSpacing.y));
}

// A button in white on the accent colour with rounded corners.
bool accent_button(std::string_view id, const std::string& label, bool enabled, ImVec2 size = ImVec2(0, 0)) {
  // The hovered colour equals the normal one, so the button does not change under the mouse. The
  // pop below must match these three colours.
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  const bool clicked = button(id, label, enabled, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(3);
  return clicked;
}

// Two joined toggles; the current one selected.
bool toggle(std::string_view id, const std::string& label, bool on) {
  // Only draws and reports the click; the caller changes the setting. `on` is a copy, so the push
  // here and the pop after the button always agree.
  if (on) {
    ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  }
  const bool clicked = button(id, label);
  if (on) ImGui::PopStyleColor(2);
  return clicked;
}

void small_weak(const std::string& text, float size = 10.5f) {
  ImGui::PushFont(fonts().at(size));
  weak_text(text);
  ImGui::PopFont();
}

// The address identifies an interface: it forms the checkbox id and is what the selection is asked
// about. With no candidates the notice is shown and both loops run zero times.
void iface_picker(app::AppState& app) {
  ImGui::PushID("st-ifaces");
  const std::vector<app::LocalIface> candidates = app::bondable_ifaces(app.settings_page.local_ifaces);
  if (candidates.empty()) {
    weak_text(app::tr("settings.no_bondable_ifaces"));
    record_item("speedtest.no_ifaces", app::tr("settings.no_bondable_ifaces"));
  }
  // The toggle call takes the addresses of all candidates besides the one clicked, so the list has
  // to be complete before the first checkbox is drawn.
  std::vector<std::string> addrs;
  for (const auto& c : candidates) addrs.push_back(c.address);
  for (const auto& c : candidates) {
    // Worked out from the selection each frame; the local bool only carries the click to the
    // toggle call.
    bool on = app::speedtest_iface_ticked(app.tools.selected_ifaces, c.address);
    if (checkbox("speedtest.iface." + c.address, c.adapter + "  " + c.address, &on))
      app::speedtest_iface_toggle(app.tools.selected_ifaces, addrs, c.address, on);
  }
  ImGui::PopID();
}

// `server` refers to the setting itself, so both the list and the URL field edit it in place.
// `width` is the whole card's width, margins included.
void server_row(app::AppState& app, float width) {
  std::string& server = app.settings.speedtest_server;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("speedtest.server").c_str());
  ImGui::SameLine();
  // Read before the list is drawn, so a new choice appears in the closed box one frame later.
  const std::string closed = app::speedtest_server_text(server);
  ImGui::SetNextItemWidth(std::clamp(ImGui::GetContentRegionAvail().x, 190.0f, 320.0f));
  if (ImGui::BeginCombo("##speedtest.server", closed.c_str())) {
    keep_in_front();
    // True only in the frame in which the list opens, so the call is made once per opening.
    if (ImGui::IsWindowAppearing()) animation_running();
    for (const auto& e : app::kSpeedtestServers)
      if (selectable("speedtest.server.builtin", std::string(e.label), server == e.url)) {
        // A built-in choice replaces the address and leaves custom mode. The custom entry below
        // only sets the flag, so the URL field starts out with the address that was in use.
        server = std::string(e.url);
        app.tools.custom_url = false;
      }
    if (selectable("speedtest.server.custom", app::tr("speedtest.custom_url"), app.tools.custom_url))
      app.tools.custom_url = true;
    ImGui::EndCombo();
  }
  record_combo("speedtest.server", closed);
  // The URL field on a line of its own, so that a whole address shows.
  if (app::speedtest_url_field_shown(app.tools, server))
    text_field("speedtest.url", &server, width - 2 * kMargin, "https://\u2026");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("speedtest.transport").c_str());
  ImGui::SameLine();
  // One bool drives both toggles, so exactly one is lit. A click on the lit one writes the value
  // it already has.
  if (toggle("speedtest.quic", "QUIC", !app.settings.speedtest_https)) app.settings.speedtest_https = false;
  ImGui::SameLine(0, 0);
  if (toggle("speedtest.https", "HTTPS", app.settings.speedtest_https)) app.settings.speedtest_https = true;
}

void options_card(app::AppState& app, float width) {
  begin_card("##speedtest_options", kMargin, width);
  const float top = ImGui::GetCursorScreenPos().y;
  // Read once, because the Start and Stop calls further down work on the same state. The disabled
  // block, the choice of button and the recorded state all go by this one value.
  const bool running = app.tools.test_running;
  // Tighter rows for this card only. It is popped before at_least, which reads the spacing in
  // force when it runs.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  if (running) ImGui::BeginDisabled();
  server_row(app, width);
  // Leaves 190 beside the slider for its label: a card 430 wide gives 430 - 28 - 190 = 212. Cards
  // narrower than 298 get the minimum of 80.
  const float slider = std::max(80.0f, width - 2 * kMargin - 190);
  if (app.settings.speedtest_https) {
    // Clamped as a 64-bit value before the cast, so a huge number cannot overflow the int. A
    // stored 0 shows as 1 and 40 shows as 16, but the setting is written only when the slider is
    // moved. The slider exists for HTTPS only.
    int streams = static_cast<int>(std::clamp<uint64_t>(app.settings.speedtest_streams, 1, 16));
    ImGui::SetNextItemWidth(slider);
    if (ImGui::SliderInt("##speedtest_streams", &streams, 1, 16))
      app.settings.speedtest_streams = static_cast<uint64_t>(streams);
    record_item("speedtest.streams", std::to_string(streams), !running);
    ImGui::SameLine();
    ImGui::TextUnformatted(app::tr("speedtest.streams").c_str());
  }
  // Clamped for display like the streams, here from 1 to 20, and likewise written back only on a
  // change.
  int secs = static_cast<int>(std::clamp<uint64_t>(app.settings.speedtest_secs, 1, 20));
  ImGui::SetNextItemWidth(slider);
  if (ImGui::SliderInt("##speedtest_secs", &secs, 1, 20, "%d s")) app.settings.speedtest_secs = static_cast<uint64_t>(secs);
  record_item("speedtest.secs", std::to_string(secs), !running);
  ImGui::SameLine();
  ImGui::TextUnformatted(app::tr("speedtest.seconds").c_str());
  checkbox("speedtest.vizezaradare", app::tr("settings.vizezaradare"), &app.settings.speedtest_vizezaradare);
  // Disabled items normally report no hover; the flag keeps this hint available while a test runs.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("speedtest.mc_hint").c_str());
  if (app.settings.speedtest_vizezaradare) iface_picker(app);
  // Has to end before the buttons, otherwise Stop would be disabled during the very run it is
  // meant to end.
  if (running) ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  if (running) {
    if (button("speedtest.stop", app::tr("speedtest.stop"))) app::speedtest_stop(app);
  } else {
    if (accent_button("speedtest.start", app::tr("speedtest.start"), true)) app::speedtest_start(app);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("speedtest.subtitle").c_str());
  }
  ImGui::SameLine();
  // The note wraps in what the button leaves of the card. With a card of 360 and a button of 90
  // that is 360 - 28 - 90 - 8 = 234, and never less than 80. The size read here is that of the
  // last item, so the button must come directly before.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(80.0f, width - 2 * kMargin - ImGui::GetItemRectSize().x - 8));
  weak_text(app::tr("speedtest.data_note"));
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  at_least(top, kCardMinHeight);
  end_card();
  record_item("speedtest.card.options", running ? "disabled" : "enabled", !running);
}

// Any phase other than 2, 3 or 4 reads as connecting. The running card uses this text both on
// screen and as its recorded label, so the two agree.
std::string phase_text(uint8_t phase) {
  switch (phase) {
    case 2: return app::tr("speedtest.pinging");
    case 3: return app::tr("speedtest.downloading");
    case 4: return app::tr("speedtest.uploading");
    default: return app::tr("speedtest.connecting");
  }
}

// Shifts from the current cursor: 240 in a space of 332 moves it by 46. Something wider than the
// space stays at the left edge.
void centred_x(float inner, float w) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (inner - w) / 2)); }

// The scale is worked out again from the live rate in every frame, so it can change during the
// run. In the running card, 240 wide with 14 of margin on each side, the gauge gets 212.
void running_body(const app::ToolsState& t, float inner) {
  const app::RateUnit unit = app::UnitChoices::process().rate.load();
  const float gauge_w = std::min(240.0f, inner);
  centred_x(inner, gauge_w);
  speed_gauge(t.live_bps, false, gauge_w, gauge_full_scale(t.live_bps, unit), true);
  const std::string text = phase_text(t.test_phase);
  centred_x(inner, ImGui::CalcTextSize(text.c_str()).x);
  weak_text(text);
}

// Draws the result; gives its header line.
std::string result_body(const speedtest::SpeedtestReport& r, float w) {
  const app::RateUnit unit = app::UnitChoices::process().rate.load();
  // Drawn as the first line and also returned, so that the card can be recorded under the same
  // text.
  std::string head = r.server + " \u00B7 " + app::speedtest_report_transport(r) + " \u00B7 " + std::to_string(r.secs) +
                     " s \u00B7 " + app::format_local_time(static_cast<int64_t>(r.finished_at));
  if (r.my_ip) head += " \u00B7 IP " + *r.my_ip;
  small_weak(head);
  // A rate can be NaN, and std::max gives no dependable answer then, since comparisons with NaN
  // are false. The other direction's rate is used instead; if both are NaN, so is the result.
  const double larger = std::isnan(r.download_bps) ? r.upload_bps
                        : std::isnan(r.upload_bps) ? r.download_bps
                                                   : std::max(r.download_bps, r.upload_bps);
  // One scale for both gauges, so that download and upload can be compared by eye.
  const float scale = gauge_full_scale(larger, unit);
  // At a card width of 400, w / 2 - 24 is 176 and is cut to 150. Each column below is (400 - 28 -
  // 6) / 2 = 183 wide, where the 6 is the space between the two columns.
  const float gauge_w = std::clamp(w / 2 - 24, 100.0f, 150.0f);
  const float col_w = (w - 2 * kMargin - 6) / 2;
  auto column = [&](const char* id, const std::string& caption, double bps) {
    // A framed group: cards do not nest.
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    // The outer group turns the column into a single item: SameLine can then put the second column
    // beside it, and its rectangle gives the height for the frame. The inner group makes every
    // line start at the 8-point inset.
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(p0.x + 8, p0.y + 8));
    ImGui::BeginGroup();
    ImGui::PushFont(fonts().at(12));
    ImGui::TextUnformatted(caption.c_str());
    ImGui::PopFont();
    centred_x(col_w - 16, gauge_w);
    speed_gauge(bps, true, gauge_w, scale, false);
    const std::string rate = app::format_rate(bps);
    ImGui::PushFont(fonts().at(16));
    centred_x(col_w - 16, ImGui::CalcTextSize(rate.c_str()).x);
    ImGui::TextUnformatted(rate.c_str());
    ImGui::PopFont();
    ImGui::EndGroup();
    // Forces the group to the full column width, however narrow its content, and adds the space at
    // the bottom.
    ImGui::Dummy(ImVec2(col_w, 8 - ImGui::GetStyle().ItemSpacing.y));
    ImGui::EndGroup();
    const ImVec2 p1 = ImGui::GetItemRectMax();
    // Drawn last because the height is known only once the group has ended.
    ImGui::GetWindowDrawList()->AddRect(p0, ImVec2(p0.x + col_w, p1.y), u32(visuals().inactive.border), 6);
    record_item(id, rate);
  };
  column("speedtest.result.down", app::tr("speedtest.download"), r.download_bps);
  ImGui::SameLine(0, 6);
  column("speedtest.result.up", app::tr("speedtest.upload"), r.upload_bps);
  if (r.ping_ms) {
    char ping[32];
    // One decimal here, so 12.34 becomes "12.3"; the history table rounds to whole milliseconds.
    std::snprintf(ping, sizeof ping, "%.1f", *r.ping_ms);
    small_weak(app::tr("speedtest.rtt") + " " + ping + " ms");
    record_item("speedtest.result.ping", ping);
  }
  if (r.client_location || r.server_location) {
    // One known place is enough for the line. An unknown client becomes a dash, an unknown server
    // location the name of the server.
    const std::string places = r.client_location.value_or("\u2014") + " \u2192 " + r.server_location.value_or(r.server);
    small_weak(places);
    record_item("speedtest.result.places", places);
  }
  for (const auto& l : r.links)
    small_weak(l.label + "   \u2193 " + app::format_rate(l.download_bps) + "   \u2191 " + app::format_rate(l.upload_bps));
  return head;
}

// Draws the card for a state that network_tab has already chosen. The kinds differ only in
// content; card, padding and recording are shared.
void measurement_card(app::AppState& app, app::SpeedtestResultCard kind, float width) {
  const app::ToolsState& t = app.tools;
  begin_card("##speedtest_measure", kMargin, width);
  const float top = ImGui::GetCursorScreenPos().y;
  const float inner = width - 2 * kMargin;
  std::string card_id, card_label;
  switch (kind) {
    case app::SpeedtestResultCard::Running:
      running_body(t, inner);
      card_id = "speedtest.card.running";
      card_label = phase_text(t.test_phase);
      break;
    case app::SpeedtestResultCard::Failure: {
      const std::string text = app::fill_placeholders(app::tr("speedtest.failed"), {{"err", *t.test_failure}});
      // TextColored does not wrap by itself; 0 wraps at the right edge of the content region, so a
      // long error stays inside the card.
      ImGui::PushTextWrapPos(0);
      ImGui::TextColored(vec4(kFailRed), "%s", text.c_str());
      ImGui::PopTextWrapPos();
      card_id = "speedtest.card.failure";
      card_label = text;
      break;
    }
    case app::SpeedtestResultCard::Results:
      // Gets the full card width, not `inner`, because result_body takes the margins off itself.
      card_label = result_body(t.history_copy[*t.shown], width);
      card_id = "speedtest.card.results";
      break;
    case app::SpeedtestResultCard::None: break;
  }
  at_least(top, kCardMinHeight);
  end_card();
  // The None case sets no id and so records nothing.
  if (!card_id.empty()) record_item(card_id, card_label);
}

// ---------------------------------------------------------------- history

// At the right end of the row that began at `left` with `width` to fill.
void export_buttons(app::AppState& app, float left, float width) {
  const bool any = !app.tools.history_copy.empty();
  // The widths are predicted from the labels, as the left edge must be known before either button
  // is drawn.
  const float w_html = ImGui::CalcTextSize(app::tr("speedtest.export_html").c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  const float w_csv = ImGui::CalcTextSize(app::tr("speedtest.export").c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine();
  // With left 14, width 600, buttons of 90 and 70 and a spacing of 8, the first button starts at
  // 446. If the heading already reaches past that point, the buttons simply follow it.
  const float x = left + width - w_html - w_csv - ImGui::GetStyle().ItemSpacing.x;
  if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
  if (button("speedtest.export", app::tr("speedtest.export"), any)) app::speedtest_export(app, false);
  ImGui::SameLine();
  if (button("speedtest.export_html", app::tr("speedtest.export_html"), any)) app::speedtest_export(app, true);
}

// Drawn only while export_form holds a value. The path field edits that value in place, and Save
// stays disabled as long as the path is empty.
void export_form(app::AppState& app) {
  if (!app.tools.export_form) return;
  app::SpeedtestExport& f = *app.tools.export_form;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("speedtest.save_as").c_str());
  ImGui::SameLine();
  text_field("speedtest.save_path", &f.path, std::max(160.0f, ImGui::GetContentRegionAvail().x - 220));
  ImGui::SameLine();
  if (button("speedtest.save", app::tr("speedtest.save"), !f.path.empty())) {
    // `f` refers into the optional, and reset() destroys what it refers to. The copy keeps the
    // path and the format for the export call, and the return keeps the code below from running on
    // a form that is gone.
    const app::SpeedtestExport done = f;
    app.tools.export_form.reset();
    app::speedtest_export_to(app, done.html, done.path);
    return;
  }
  ImGui::SameLine();
  if (button("speedtest.save_cancel", app::tr("common.cancel"))) app.tools.export_form.reset();
}

std::string sort_label(const app::ToolsState& t, uint8_t column, const std::string& text) {
  if (t.sort_column != column) return text;
  return text + (t.sort_desc ? " \u25BC" : " \u25B2");
}

// `rows` holds indexes into history_copy, filtered and sorted. Two numbers are therefore in play:
// k is the place on screen and names the recorded items, i is the place in the history. The
// selection stores i, so it stays on the same test when the filter or the order changes.
void speedtest_history_grid(app::AppState& app) {
  app::ToolsState& t = app.tools;
  const std::vector<size_t> rows =
      app::speedtest_history_rows(t.history_copy, t.filter_text, t.transport_filter, t.sort_column, t.sort_desc);
  // As tall as the rows, at most the height left (at least 40).
  const float needed = static_cast<float>(rows.size() + 1) * 21 + 6;
  // 21 per row with the heading counted, plus 6: ten rows need 11 * 21 + 6 = 237. If less is left
  // the child window scrolls; kMargin is kept free for the card's lower edge.
  const float height = std::min(needed, std::max(ImGui::GetContentRegionAvail().y - kMargin, 40.0f));
  ImGui::BeginChild("##speedtest_history_rows", ImVec2(0, height), false);
  ImGui::PushFont(fonts().at(13));
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(9, 3));
  if (ImGui::BeginTable("##speedtest_history_table", 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    // A fixed column with width 0 sizes itself to its content.
    for (int c = 0; c < 6; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, 0);
    ImGui::TableNextRow();
    const std::string heads[5] = {app::tr("speedtest.when"), app::tr("speedtest.transport"),
                                  "\u2193 " + app::tr("speedtest.download"), "\u2191 " + app::tr("speedtest.upload"),
                                  app::tr("speedtest.rtt")};
    // The loop index is also the sort column's number, passed to speedtest_sort_by and compared
    // with sort_column, so the order of `heads` has to match that numbering. IP is drawn
    // separately and cannot be sorted by. A click takes effect in the next frame, since the rows
    // are already worked out.
    for (uint8_t c = 0; c < 5; ++c) {
      ImGui::TableSetColumnIndex(c);
      const std::string label = sort_label(t, c, heads[c]);
      if (selectable("speedtest.sort." + std::to_string(c), label, t.sort_column == c,
                     ImVec2(std::max(72.0f, ImGui::CalcTextSize(label.c_str()).x), 0)))
        app::speedtest_sort_by(t, c);
    }
    ImGui::TableSetColumnIndex(5);
    ImGui::TextUnformatted("IP");
    for (size_t k = 0; k < rows.size(); ++k) {
      const size_t i = rows[k];
      const speedtest::SpeedtestReport& r = t.history_copy[i];
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      // Without a pick, entry 0 of the history is highlighted, provided that a result is shown,
      // wherever the sort has placed it.
      const bool sel = t.selected_row ? *t.selected_row == i : (i == 0 && t.shown.has_value());
      if (selectable("speedtest.row." + std::to_string(k), app::format_local_time(static_cast<int64_t>(r.finished_at)), sel))
        t.selected_row = i;
      std::string transport = app::speedtest_report_transport(r);
      // Links labelled A and B add " (A+B)" to the transport.
      if (r.vizezaradare && !r.links.empty()) {
        std::string names;
        for (size_t n = 0; n < r.links.size(); ++n) names += (n ? "+" : "") + r.links[n].label;
        transport += " (" + names + ")";
      }
      transport += " \u00B7 " + std::to_string(r.secs) + " s";
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(transport.c_str());
      record_item("speedtest.row." + std::to_string(k) + ".transport", transport);
      ImGui::TableSetColumnIndex(2);
      ImGui::TextUnformatted(app::format_rate(r.download_bps).c_str());
      ImGui::TableSetColumnIndex(3);
      ImGui::TextUnformatted(app::format_rate(r.upload_bps).c_str());
      ImGui::TableSetColumnIndex(4);
      // A test without a ping leaves the cell blank.
      if (r.ping_ms) ImGui::Text("%.0f ms", *r.ping_ms);
      ImGui::TableSetColumnIndex(5);
      ImGui::TextUnformatted(r.my_ip.value_or("").c_str());
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::EndChild();
  // Counts the rows after filtering, not the whole history.
  record_item("speedtest.history.rows", std::to_string(rows.size()));
}

void history_card(app::AppState& app) {
  app::ToolsState& t = app.tools;
  begin_card("##speedtest_history", kMargin);
  // Measured before the heading moves the cursor, because export_buttons aligns to the right end
  // of the full row.
  const float left = ImGui::GetCursorPosX(), width = ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  heading(app::tr("speedtest.history"), 15);
  record_item("speedtest.history", app::tr("speedtest.history"));
  export_buttons(app, left, width);
  export_form(app);
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // Tests the whole history, not the filtered rows. A filter that matches nothing thus keeps its
  // field and toggles on screen and can be changed back.
  if (t.history_copy.empty()) {
    weak_text(app::tr("speedtest.history_empty"));
  } else {
    text_field("speedtest.filter", &t.filter_text, 180, app::tr("speedtest.filter").c_str());
    ImGui::SameLine();
    // 1 stands for QUIC and 2 for HTTPS; with any other value neither toggle is lit.
    if (toggle("speedtest.filter_quic", "QUIC", t.transport_filter == 1)) app::speedtest_filter_transport(t, 1);
    ImGui::SameLine(0, 0);
    if (toggle("speedtest.filter_https", "HTTPS", t.transport_filter == 2)) app::speedtest_filter_transport(t, 2);
    ImGui::Dummy(ImVec2(0, 2 - ImGui::GetStyle().ItemSpacing.y));
    speedtest_history_grid(app);
  }
  end_card();
}

void network_tab(app::AppState& app) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // 800 available gives 360, while 1000 would give 450 and is cut to 430.
  const float options_w = std::min(kOptionsMaxWidth, avail * 0.45f);
  // The progress card is 240 wide; the others 60 points short of the row's end, but never
  // narrower than 240. Before any test there is no card beside the options.
  const app::SpeedtestResultCard kind = app::speedtest_result_card(app.tools);
  // 1000 available leaves 1000 - 430 - 6 - 60 = 504. With 500 the options take 225 and the
  // remaining 209 is raised to 240.
  const float measure_w =
      kind == app::SpeedtestResultCard::Running ? 240.0f : std::max(avail - options_w - 6 - 60, 240.0f);
  // The cards are placed by screen position from this corner, as the second one has to go back up
  // beside the first.
  const ImVec2 start = ImGui::GetCursorScreenPos();
  options_card(app, options_w);
  float bottom = ImGui::GetItemRectMax().y;
  if (kind != app::SpeedtestResultCard::None) {
    ImGui::SetCursorScreenPos(ImVec2(start.x + options_w + 6, start.y));
    measurement_card(app, kind, measure_w);
    // Either card can outgrow the minimum height, for example through a long list of interfaces,
    // so the history starts below the taller one.
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, bottom + 8));
  history_card(app);
}

// ---------------------------------------------------------------- hardware

void bench_tab(app::AppState& app) {
  app::ToolsState& t = app.tools;
  const std::optional<settings::BenchReport>& report = app.settings_page.bench_report;
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  begin_card("##bench_card", kMargin);
  const float left = ImGui::GetCursorPosX(), width = ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  heading(app::tr("bench.title"), 17);
  ImGui::SameLine(0, 16);
  if (accent_button("bench.run", app::tr("bench.run"), !t.bench_running)) app::bench_start(app);
  if (t.bench_running) {
    ImGui::SameLine();
    // The key is put together from the stage name, so every stage needs a text of its own under
    // "bench.stage_".
    const std::string stage = app::tr("bench.stage_" + t.bench_stage);
    weak_text(stage);
    record_item("bench.stage", stage);
  }
  if (report) {
    const std::string when = app::format_local_time(static_cast<int64_t>(report->when_ms));
    const char* sorts[] = {"bench.sort_default", "bench.sort_speed", "bench.sort_name"};
    // Keeps the index inside the array: a stored 7 shows the last choice.
    const std::string closed = app::tr(sorts[std::min<uint8_t>(t.bench_sort, 2)]);
    // 150 wide, or as wide as the longest choice needs.
    float combo_w = 150;
    for (const char* k : sorts)
      combo_w = std::max(combo_w, ImGui::CalcTextSize(app::tr(k).c_str()).x + ImGui::GetFrameHeight() +
                                      2 * ImGui::GetStyle().FramePadding.x);
    ImGui::SameLine();
    // Puts the sort box and the time of the run at the right end of the row. In a narrow window
    // they follow directly after what is already there.
    const float x = left + width - combo_w - ImGui::CalcTextSize(when.c_str()).x - ImGui::GetStyle().ItemSpacing.x;
    if (x > ImGui::GetCursorPosX()) ImGui::SetCursorPosX(x);
    ImGui::SetNextItemWidth(combo_w);
    if (ImGui::BeginCombo("##bench.sort", closed.c_str())) {
      keep_in_front();
      if (ImGui::IsWindowAppearing()) animation_running();
      for (uint8_t i = 0; i < 3; ++i)
        if (selectable(std::string(sorts[i]), app::tr(sorts[i]), t.bench_sort == i)) t.bench_sort = i;
      ImGui::EndCombo();
    }
    record_item("bench.sort", closed);
    ImGui::SameLine();
    weak_label(when);
  }
  // Does not depend on the report, so an error can stand above the rows of an existing report.
  if (app.settings_page.bench_error) {
    ImGui::TextColored(vec4(kFailRed), "%s", app.settings_page.bench_error->c_str());
    record_item("bench.error", *app.settings_page.bench_error);
  }
  if (report) {
    const std::vector<app::BenchRow> rows = app::bench_rows(*report, t.bench_sort);
    // One scale for all rows, so that the lengths of the bars can be compared.
    const double scale = app::bench_bar_scale(*report);
    const float needed = static_cast<float>(rows.size()) * (ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y) + 4;
    // Keeps 90 free for the lines below the list. With little room the list still gets up to 150
    // and scrolls inside that.
    const float h = std::min(needed, std::max(ImGui::GetContentRegionAvail().y - 90, 150.0f));
    ImGui::BeginChild("##bench_rows", ImVec2(0, h), false);
    const app::Rgba accent = visuals().selection;
    // 45% of every channel, alpha included: 200 becomes 90. It marks the rows flagged as ceiling.
    const app::Rgba dim{static_cast<uint8_t>(std::lround(accent.r * 0.45)), static_cast<uint8_t>(std::lround(accent.g * 0.45)),
                        static_cast<uint8_t>(std::lround(accent.b * 0.45)), static_cast<uint8_t>(std::lround(accent.a * 0.45))};
    // The value column: 160, or the widest value.
    float value_w = 160, label_w = 210;
    // All rows are measured before any is drawn, so that every bar starts and ends at the same
    // place.
    for (const app::BenchRow& r : rows) {
      value_w = std::max(value_w, ImGui::CalcTextSize(r.value.c_str()).x + 12);
      label_w = std::max(label_w, ImGui::CalcTextSize(r.label.c_str()).x + 10);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const app::BenchRow& r = rows[i];
      ImGui::AlignTextToFramePadding();
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::PushClipRect(p, ImVec2(p.x + label_w, p.y + ImGui::GetFrameHeight()), true);
      weak_text(r.label);
      ImGui::PopClipRect();
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.tip.c_str());
      // SameLine counts from the window's left edge, hence the content's start position is added
      // to the label width.
      ImGui::SameLine(ImGui::GetCursorStartPos().x + label_w);
      const float bar_w = std::max(ImGui::GetContentRegionAvail().x - value_w, 60.0f);
      const ImVec2 b = ImGui::GetCursorScreenPos();
      const float y = b.y + (ImGui::GetFrameHeight() - 8) / 2;
      // Shapes on the draw list take up no room in the layout. The Dummy reserves the bar's place,
      // so that the value lands to its right.
      ImGui::Dummy(ImVec2(bar_w, ImGui::GetFrameHeight()));
      ImDrawList* dl = ImGui::GetWindowDrawList();
      dl->AddRectFilled(ImVec2(b.x, y), ImVec2(b.x + bar_w, y + 8), u32(visuals().faint), 4);
      // A bar of 50 on a scale of 200 fills a quarter of the track; anything beyond the scale
      // stops at its end.
      const float frac = static_cast<float>(std::clamp(r.bar / scale, 0.0, 1.0));
      if (frac > 0) dl->AddRectFilled(ImVec2(b.x, y), ImVec2(b.x + bar_w * frac, y + 8), u32(r.ceiling ? dim : accent), 4);
      ImGui::SameLine();
      ImGui::TextUnformatted(r.value.c_str());
      record_item("bench.row." + std::to_string(i), r.label + ": " + r.value);
    }
    ImGui::EndChild();
    // Drawn after the child window has ended, so it does not scroll away with the rows.
    if (auto pct = app::bench_droop_percent(report->disk)) {
      const std::string text = app::fill_placeholders(app::tr("bench.droop"), {{"pct", std::to_string(*pct)}});
      ImGui::TextColored(vec4(kFailRed), "%s", text.c_str());
      record_item("bench.droop", text);
    }
  }
  weak_text(app::tr("bench.hint"));
  end_card();
}

}  // namespace

// The tabs are handled before the body, so a click switches the body in the same frame. Only 1
// opens the hardware tab; every other value falls through to the network tab.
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
    bench_tab(app);
    return;
  }
  network_tab(app);
}

}  // namespace vorna::gui
