// The running transfer's progress panel and the statistics of its finished files, drawn by
// the Send and Receive pages.
#include <algorithm>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr app::Rgba kWarnAmber{220, 160, 60};
constexpr app::Rgba kErrorRed{220, 80, 80};
constexpr app::Rgba kVerified{80, 200, 80};

// The text is passed as an argument to "%s", so a percent sign in it is printed and not read as a
// format.
void coloured(app::Rgba c, const std::string& text) { ImGui::TextColored(vec4(c), "%s", text.c_str()); }

// Works on the widget drawn last, so it must be called directly after the one it explains; an
// empty text gives no tooltip.
void tip(const std::string& text) {
  if (!text.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// The receivers of a one-to-many send, one row each.
void receivers_list(const app::ProgressPanelView& v) {
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
  // The heading is dereferenced without a check: progress_panel calls this function only while it
  // is set.
  strong_label(*v.receivers_heading);
  record_item("progress.receivers", *v.receivers_heading);
  if (!v.receivers_waiting.empty()) {
    weak_label(v.receivers_waiting);
    return;
  }
  size_t i = 0;
  for (const auto& r : v.receivers) {
    // Ids count positions from 0, so the first row's parts are "progress.receiver.0.label",
    // "progress.receiver.0.sas" and so on; an id belongs to a place in the list, not to a
    // particular receiver.
    const std::string id = "progress.receiver." + std::to_string(i++);
    ImGui::AlignTextToFramePadding();  // the texts sit level with the bar
    weak_label(r.label);
    record_item(id + ".label", r.label);
    ImGui::SameLine();
    ImGui::TextUnformatted(app::tr("status.sas_short").c_str());
    record_item(id + ".sas_short", app::tr("status.sas_short"));
    ImGui::SameLine();
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().active.fg));
    mono_text(r.sas);
    ImGui::PopStyleColor();
    record_item(id + ".sas", r.sas);
    if (r.relayed) {
      ImGui::SameLine();
      weak_label(app::tr("status.via_relay"));
    }
    ImGui::SameLine();
    if (r.post_quantum) weak_label(app::tr("statusbar.pq_on"));
    else coloured(app::kRed, app::tr("statusbar.pq_off"));
    tip(r.pq_tip);
    ImGui::SameLine();
    // Gathers the row's text for record_item: label and sas, then either percentage and rate or
    // the idle word. A fraction of 0.427 is recorded as 42%, since the cast drops the rest.
    std::string shown = r.label + " " + r.sas;
    if (r.fraction) {
      // The empty overlay keeps ImGui from printing its own percentage on the bar, as it would for
      // a null one.
      ImGui::ProgressBar(*r.fraction, ImVec2(140, 0), "");
      record_item(id + ".bar", r.rate);
      ImGui::SameLine();
      ImGui::TextUnformatted(r.rate.c_str());
      shown += " " + std::to_string(static_cast<int>(*r.fraction * 100.0f)) + "% " + r.rate;
    } else {
      weak_label(app::tr("status.idle_lower"));
      shown += " " + app::tr("status.idle_lower");
    }
    record_item(id, shown);
  }
}

}  // namespace

// Builds the view anew at each call and draws from it. A failure takes the place of the whole
// panel; otherwise the warnings come first, then the bar with its rate, the links and the
// receivers, each only if the view has it.
void progress_panel(app::AppState& app) {
  const app::ProgressPanelView v = app::progress_panel_view(app::progress_panel_inputs(app));
  if (!v.failure.empty()) {
    coloured(kErrorRed, v.failure);
    tip(v.failure_tip);
    record_item("progress.failure", v.failure);
    return;
  }
  if (v.relay_limited) {
    coloured(kWarnAmber, app::tr("status.relay_limited"));
    tip(app::tr("status.relay_limited_tip"));
    record_item("progress.relay_limited", app::tr("status.relay_limited"));
  }
  // A warning that is set but empty still draws the red line; only the tooltip is left out,
  // because tip skips empty text.
  if (v.pq_warning) {
    coloured(app::kRed, app::tr("status.pq_warning"));
    tip(*v.pq_warning);
  }
  // Without a fraction the bar, the bytes and the rate are left out together, while links and
  // receivers are still drawn.
  if (v.fraction) {
    ImGui::ProgressBar(*v.fraction, ImVec2(420, 0), v.bar_text.c_str());
    record_item("progress.bar", v.bar_text);
    ImGui::TextUnformatted(v.bytes_line.c_str());
    switch (v.rate_kind) {
      case app::RateLine::Stalled: coloured(kWarnAmber, v.rate_line); break;
      case app::RateLine::Verifying:
        spinner(14);
        ImGui::SameLine();
        ImGui::TextUnformatted(v.rate_line.c_str());
        break;
      case app::RateLine::None: break;
      default: ImGui::TextUnformatted(v.rate_line.c_str()); break;
    }
    record_item("progress.rate", v.rate_line);
    if (!v.reconnects_line.empty()) weak_text(v.reconnects_line);
    if (!v.bottleneck_line.empty()) {
      weak_text(v.bottleneck_line);
      record_item("progress.bottleneck", v.bottleneck_line);
    }
  }
  if (v.any_link) {
    ImGui::Dummy(ImVec2(0, 2));
    record_item("progress.links", std::to_string(v.links.size()));
  }
  for (const auto& [name, rate] : v.links) {
    weak_label("  " + name);
    ImGui::SameLine();
    ImGui::TextUnformatted(rate.c_str());
  }
  if (v.receivers_heading) receivers_list(v);
}

void stats_view(const app::AppState& app) {
  const app::TransferStats& st = app.stats;
  if (st.files == 0) return;
  // ImGui adds ItemSpacing.y after an item, so it is subtracted here to make the gap 8 points in
  // all: with a spacing of 4, a 4-point dummy plus 4.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  heading(app::tr("stats.title"), 16);
  record_item("stats.title", app::tr("stats.title"));
  const std::string summary = app::fill_placeholders(
      app::tr("stats.summary"), {{"n", std::to_string(st.files)},
                                 {"size", app::format_bytes(st.bytes)},
                                 {"time", app::elapsed_clock(static_cast<double>(st.busy_ms) / 1000.0)},
                                 {"rate", app::format_rate(st.average())}});
  weak_text(summary);
  record_item("stats.summary", summary);
  // The totals can cover more files than there are rows; with 500 rows for 1200 files this line
  // gives both numbers.
  if (st.rows.size() < st.files)
    weak_text(app::fill_placeholders(app::tr("stats.latest"), {{"shown", std::to_string(st.rows.size())},
                                                               {"n", std::to_string(st.files)}}));
  // One line more than the rows, for the column titles, plus 8 points. At 24 points a line, 3 rows
  // need 4 * 24 + 8 = 104; 9 rows would need 248 and are held to 220, so the area scrolls.
  const float height = std::min(220.0f, ImGui::GetFrameHeightWithSpacing() * static_cast<float>(st.rows.size() + 1) + 8);
  // EndChild is due even when BeginChild returns false, unlike EndTable, which may follow only a
  // BeginTable that returned true.
  if (!ImGui::BeginChild("##stats", ImVec2(0, height), false)) {
    ImGui::EndChild();
    return;
  }
  // 16 points between columns, 4 between rows; every column as wide as its widest cell.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 2));
  const bool table =
      ImGui::BeginTable("##stats_grid", 8, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_PadOuterX);
  ImGui::PopStyleVar();
  if (table) {
    // The titles are plain cells of the first row, so they scroll away with the rest. Their order
    // and number must match the 8 columns given to BeginTable and the cells filled in for each
    // file below.
    for (const char* key : {"stats.col_file", "stats.col_size", "stats.col_time", "stats.col_avg", "stats.col_peak",
                            "stats.col_notes", "stats.col_check", "stats.col_pq"}) {
      ImGui::TableNextColumn();
      weak_label(app::tr(key));
      record_item(key, app::tr(key));
    }
    auto rate_or_dash = [](double r) { return r > 0 ? app::format_rate(r) : std::string("\u2014"); };
    // Only the rows in view are built. No row height is given, so the clipper measures the first
    // row and takes the others to be equally high.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(st.rows.size()));
    while (clipper.Step()) {
      for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
        // Reads the list from its end: with 5 rows, n = 0 shows index 4 and n = 4 shows index 0.
        const app::FileStat& f = st.rows[st.rows.size() - 1 - static_cast<size_t>(n)];
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        // The name in full; its path (the name itself at the top) when hovered.
        const size_t slash = f.key.rfind('/');
        // "a/b/c.txt" gives "c.txt"; a key without a slash is used whole.
        const std::string name = slash == std::string::npos ? f.key : f.key.substr(slash + 1);
        ImGui::TextUnformatted(name.c_str());
        tip(f.key);
        record_item("stats.file." + std::to_string(n), name);
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(app::format_bytes(f.size).c_str());
        ImGui::TableNextColumn();
        // The string made by elapsed_clock lives until the end of this statement, so its c_str()
        // is still valid while ImGui reads it.
        ImGui::TextUnformatted(f.time_ms < 1 ? "\u2014" : app::elapsed_clock(static_cast<double>(f.time_ms) / 1000.0).c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(rate_or_dash(f.average).c_str());
        ImGui::TableNextColumn();
        ImGui::TextUnformatted(rate_or_dash(f.peak).c_str());
        ImGui::TableNextColumn();
        std::string notes;
        if (f.resumed > 0) notes = app::fill_placeholders(app::tr("stats.resumed"), {{"size", app::format_bytes(f.resumed)}});
        // Attempts are mentioned from the second one on, after a comma if the resumed size is
        // already there; with neither, the cell gets a dash.
        if (f.attempts >= 2)
          notes += (notes.empty() ? "" : ", ") +
                   app::fill_placeholders(app::tr("stats.attempts"), {{"n", std::to_string(f.attempts)}});
        ImGui::TextUnformatted(notes.empty() ? "\u2014" : notes.c_str());
        ImGui::TableNextColumn();
        coloured(kVerified, app::tr(f.verified_by_peer ? "stats.verified_peer" : "stats.verified"));
        ImGui::TableNextColumn();
        if (f.post_quantum) ImGui::TextUnformatted(app::tr("statusbar.pq_on").c_str());
        else coloured(app::kRed, app::tr("statusbar.pq_off"));
        // Belongs to whichever of the two texts was just drawn. The dash stands in for an empty kx
        // because tip would otherwise show nothing.
        tip(f.kx.empty() ? std::string("\u2014") : f.kx);
      }
    }
    ImGui::EndTable();
  }
  ImGui::EndChild();
}

}  // namespace vorna::gui
