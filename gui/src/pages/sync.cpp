// The Sync page: the setup form, a running job by its phase (connecting, comparing, review,
// transfer), and the screens after it (failed, cancelled, the result with the old-versions
// panel). State and decisions are app/'s; this file draws and reports the clicks.
#include <algorithm>
#include <cmath>
#include <string>

#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

using app::SyncPhase;
using Kind = app::OldVersionsState::Kind;

// Both clipped lists, the review rows and the left-out rows, use this as their fixed pitch. The
// clipper works out positions from it, so a row ends by setting the cursor to its own start plus
// the pitch; item spacing or a taller font would otherwise shift the rows below.
constexpr float kRowHeight = 22;
constexpr float kPageWidth = 760;

ImVec4 muted() { return vec4(app::weak_text_color(visuals())); }

std::string bytes(uint64_t n) { return app::format_bytes_u(n); }

// ImGui adds ItemSpacing.y to an item by itself, so that part is taken off the Dummy: with a
// spacing of 4, space(10) makes a Dummy 6 high. For an h below the spacing the Dummy is 0 high and
// the spacing alone remains.
void space(float h) { ImGui::Dummy(ImVec2(0, std::max(0.0f, h - ImGui::GetStyle().ItemSpacing.y))); }

// The text is an argument of "%s" and not the format itself, so a percent sign in a path, an error
// or a translation is drawn as it stands.
void wrapped(const std::string& text) { ImGui::TextWrapped("%s", text.c_str()); }

// A primary button: accent fill, white text.
bool primary(std::string_view id, const std::string& label, bool enabled, ImVec2 size) {
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(scaled(visuals().selection, 1.1f)));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, vec4(scaled(visuals().selection, 0.9f)));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  const bool clicked = button(id, label, enabled, size);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return clicked;
}

// A button at least `min` in size.
bool sized(std::string_view id, const std::string& label, ImVec2 min) {
  // The label plus the frame padding on both sides competes with the minimum, and the larger wins.
  // A label 100 wide with a padding of 8 needs 116, so a minimum of 110 gives way and a long
  // translation still fits.
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return button(id, label, true, ImVec2(std::max(min.x, text.x + 2 * pad.x), std::max(min.y, text.y + 2 * pad.y)));
}

bool primary_sized(std::string_view id, const std::string& label, bool enabled, ImVec2 min) {
  const ImVec2 text = ImGui::CalcTextSize(label.c_str());
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  return primary(id, label, enabled, ImVec2(std::max(min.x, text.x + 2 * pad.x), std::max(min.y, text.y + 2 * pad.y)));
}

// The glyph follows from the clock alone, so nothing is kept between frames: it changes six times
// a second, and at 1.5 s the count 9 modulo 4 picks index 1. animation_running() is called on
// every frame that draws the row.
void spinner_row(const std::string& text, float size = 15) {
  static const char* kFrames[] = {"\u25D0", "\u25D3", "\u25D1", "\u25D2"};
  const int frame = static_cast<int>(ImGui::GetTime() * 6) % 4;
  ImGui::PushFont(fonts().at(size));
  ImGui::TextColored(vec4(visuals().selection), "%s", kFrames[frame]);
  ImGui::SameLine();
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
  animation_running();
}

void icon_heading(const char* icon, app::Rgba colour, const std::string& title) {
  ImGui::PushFont(fonts().at(20));
  ImGui::TextColored(vec4(colour), "%s", icon);
  ImGui::SameLine();
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopFont();
}

// ---------------------------------------------------------------- setup

void setup_screen(app::AppState& app, app::SyncTab& tab) {
  ImGui::PushTextWrapPos(0);
  wrapped(app::tr("sync.intro"));
  space(10);
  begin_card("##sync_consent", 6);
  ImGui::TextColored(vec4(app::Rgba{220, 170, 30}), "\u26A0");
  ImGui::SameLine();
  heading(app::tr("sync.warn_title"), 15);
  space(4);
  const std::string dir(".vorna-old");
  for (const std::string& w : {app::tr("sync.warn_reads"),
                               app::fill_placeholders(app::tr("sync.warn_replaces"), {{"dir", dir}}),
                               app::tr("sync.warn_no_delete"), app::tr("sync.warn_discloses")}) {
    ImGui::TextUnformatted("\u2022");
    ImGui::SameLine();
    wrapped(w);
  }
  space(8);
  checkbox("sync.consent", app::tr("sync.consent"), &tab.consent);
  end_card();
  space(12);

  // The two rows of the form: a label column and a field column.
  const float label_w = std::max(ImGui::CalcTextSize(app::tr("sync.code_label").c_str()).x,
                                 ImGui::CalcTextSize(app::tr("sync.folder_label").c_str()).x) + 12;
  // Both fields take their width from what the label column leaves. With 600 left, the code field
  // keeps back 90 for the Paste button and is then capped from 510 to 420, while the folder row is
  // capped at 520.
  const float avail = ImGui::GetContentRegionAvail().x - label_w;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("sync.code_label").c_str());
  ImGui::SameLine(label_w);
  if (text_field("sync.code", &tab.code, std::clamp(avail - 90, 160.0f, 420.0f))) app::typed_sync_code(tab);
  ImGui::SameLine();
  if (button("sync.paste", app::tr("form.paste"))) {
    // GetClipboardText() can return null, as when the clipboard holds no text; the code in the
    // form then stays as it is.
    if (const char* clip = ImGui::GetClipboardText()) app::paste_sync_code(tab, clip);
  }
  space(10);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("sync.folder_label").c_str());
  ImGui::SameLine(label_w);
  ImGui::BeginGroup();
  ImGui::PushItemWidth(std::clamp(avail, 240.0f, 520.0f));
  ImGui::BeginChild("##sync_folder_row", ImVec2(std::clamp(avail, 240.0f, 520.0f), ImGui::GetFrameHeight() + 6), false,
                    ImGuiWindowFlags_NoScrollbar);
  folder_picker_row(app, "sync.folder", &tab.folder);
  ImGui::EndChild();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  space(2);
  weak_text(app::tr("sync.folder_hint"));
  space(8);
  checkbox("sync.quick", app::tr("sync.quick"), &tab.quick);
  // The hover test asks about the last item drawn, so it has to stay directly behind the checkbox.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("sync.quick_tip").c_str());
  space(14);

  // One value both gates the button and explains it: an empty optional enables the button, a
  // filled one disables it and is shown beside it as the reason.
  const std::optional<std::string> why = app::sync_form_message(tab);
  const bool start = primary_sized("sync.compare", app::tr("sync.compare"), !why, ImVec2(150, 36));
  if (why) {
    ImGui::SameLine(0, 6);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
    ImGui::TextColored(vec4(app::Rgba{220, 160, 60}), "%s", why->c_str());
    record_item("sync.form_message", *why);
  }
  if (tab.start_error) {
    ImGui::TextColored(vec4(app::Rgba{220, 80, 80}), "%s", tab.start_error->c_str());
    record_item("sync.start_error", *tab.start_error);
  }
  space(16);
  weak_text(app::tr("sync.sender_how"));
  ImGui::PopTextWrapPos();
  // The click is held in `start` until the drawing is done and the wrap position is popped, so
  // whatever the call changes in the tab is first drawn on the next frame.
  if (start) app::start_folder_sync(app);
}

// ---------------------------------------------------------------- a running job

// One statistics tile: a framed box with the count large in the tile's colour, the label, and
// the size (or a blank line, so all tiles keep one height).
void stat_tile(const char* id, const std::string& label, uint64_t count, bool with_size, uint64_t size, ImVec4 colour,
               float width) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The parts are the size-24 count, two normal lines, the spacing between the three, and 12 for
  // the padding of 6 above and below. With a text line of 16 and a spacing of 4 that is 24 + 32 +
  // 8 + 12 = 76.
  const float height = fonts().at(24)->FontSize + 2 * ImGui::GetTextLineHeight() + 2 * style.ItemSpacing.y + 12;
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, vec4(visuals().window));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(visuals().window_border));
  ImGui::BeginChild(id, ImVec2(width, height), true, ImGuiWindowFlags_NoScrollbar);
  ImGui::PushFont(fonts().at(24));
  ImGui::TextColored(colour, "%llu", static_cast<unsigned long long>(count));
  ImGui::PopFont();
  // The id must begin with "##", which keeps ImGui from showing it. The record drops those two
  // characters, so "##sync.tile.new" is recorded as "sync.tile.new".
  record_item(std::string(id).substr(2), std::to_string(count));
  fitted_text(label, width - 12);
  if (with_size && count != 0) weak_label(bytes(size));
  else ImGui::TextUnformatted(" ");
  ImGui::EndChild();
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(2);
}

// Draws the plan and collects at most one decision. tab.run must be set, which sync_page() checks;
// a run without a plan draws nothing. `plan` refers into the run, so the decision is handed on
// only after the last row is drawn.
void review_screen(app::AppState& app, app::SyncTab& tab) {
  app::SyncRun& run = *tab.run;
  if (!run.plan) return;
  const app::SyncPlanEntries& plan = *run.plan;
  const app::PlanCounts c = app::plan_counts(plan);
  // This flag shapes the rest of the screen. With 0 new, 0 changed and 3 blocked files the body is
  // the blocked text, the button reads "sync.finish" instead of "sync.apply", and there is no
  // Cancel. Finishing still gives the decision true.
  const bool fetches = c.new_files + c.changed > 0;
  switch (app::review_title(c)) {
    case app::ReviewTitle::Nothing: heading(app::tr("sync.done_nothing_title"), 20); break;
    case app::ReviewTitle::Ready: heading(app::tr("sync.review_title"), 20); break;
    case app::ReviewTitle::Blocked: heading(app::tr("sync.review_blocked_title"), 20); break;
  }
  ImGui::PushTextWrapPos(0);
  wrapped(app::fill_placeholders(app::tr("sync.review_into"), {{"folder", run.destination.string()}}));
  space(8);
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  // Four tiles share the width with three gaps, and rounding down keeps the row from growing wider
  // than the page. At 703 wide with gaps of 8, 679 is left, a quarter of it is 169.75, and a tile
  // gets 169.
  const float tile_w = std::floor((ImGui::GetContentRegionAvail().x - 3 * gap) / 4);
  stat_tile("##sync.tile.new", app::tr("sync.stat_new"), c.new_files, true, c.new_bytes, vec4(app::kGreen), tile_w);
  ImGui::SameLine();
  stat_tile("##sync.tile.changed", app::tr("sync.stat_changed"), c.changed, true, c.changed_bytes, vec4(app::kAmber),
            tile_w);
  ImGui::SameLine();
  stat_tile("##sync.tile.unchanged", app::tr("sync.stat_unchanged"), c.unchanged, false, 0, muted(), tile_w);
  ImGui::SameLine();
  stat_tile("##sync.tile.blocked", app::tr("sync.stat_blocked"), c.blocked, false, 0,
            c.blocked > 0 ? vec4(app::kRed) : muted(), tile_w);
  space(8);
  if (fetches) {
    wrapped(app::fill_placeholders(app::tr("sync.review_fetch"), {{"size", bytes(c.new_bytes + c.changed_bytes)}}));
    if (auto top = app::wrong_folder_hint(plan, run.destination.string())) {
      space(4);
      ImGui::TextColored(vec4(app::kAmber), "\u26A0");
      ImGui::SameLine();
      wrapped(app::fill_placeholders(app::tr("sync.review_parent_hint"), {{"name", *top}}));
      record_item("sync.parent_hint", *top);
    }
  } else {
    wrapped(app::tr(c.blocked > 0 ? "sync.review_blocked_body" : "sync.in_sync"));
  }
  ImGui::PopTextWrapPos();
  space(10);
  std::optional<bool> decision;
  if (primary_sized("sync.apply", app::tr(fetches ? "sync.apply" : "sync.finish"), true, ImVec2(150, 36)))
    decision = true;
  if (fetches) {
    ImGui::SameLine();
    if (sized("sync.review_cancel", app::tr("common.cancel"), ImVec2(110, 36))) decision = false;
  }
  space(10);
  if (c.unchanged > 0) checkbox("sync.show_unchanged", app::tr("sync.show_unchanged"), &tab.show_unchanged);

  // The rows are positions in the plan and not entries, hence plan[rows[n]] below. They are
  // gathered after the checkbox, so that ticking it changes the list in the same frame.
  const std::vector<size_t> rows = app::review_rows(plan, tab.show_unchanged);
  if (!rows.empty()) {
    const float pitch = kRowHeight;
    const float total = pitch * static_cast<float>(rows.size()) + 4;
    // The list gets the window height less 470 for the rest of the page, held between 140 and 560.
    // 100 rows come to 2204; in a window 900 high the list takes 430 and scrolls. Two rows come to
    // 48, are lifted to 140 here and cut to 60 where the child is opened, so a short list leaves
    // no large empty box.
    const float height = std::clamp(std::min(total, ImGui::GetIO().DisplaySize.y - 470), 140.0f, 560.0f);
    begin_card("##sync_review_list", 6);
    if (ImGui::BeginChild("##sync_rows", ImVec2(0, std::min(height, std::max(total, 60.0f))), false)) {
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(rows.size()), pitch);
      while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
          const sync::SyncPlanEntry& e = plan[rows[static_cast<size_t>(n)]];
          const float y = ImGui::GetCursorPosY();
          const float x0 = ImGui::GetCursorPosX();
          switch (e.kind) {
            case sync::PlanKind::New: ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("sync.act_new").c_str()); break;
            case sync::PlanKind::Changed:
              ImGui::TextColored(vec4(app::kAmber), "%s", app::tr("sync.act_changed").c_str());
              break;
            case sync::PlanKind::Unchanged: ImGui::TextColored(muted(), "%s", app::tr("sync.act_unchanged").c_str()); break;
            case sync::PlanKind::Blocked: ImGui::TextColored(vec4(app::kRed), "%s", app::tr("sync.act_blocked").c_str()); break;
          }
          const std::string size = bytes(e.size);
          const float right = ImGui::GetContentRegionMax().x;
          const float size_w = ImGui::CalcTextSize(size.c_str()).x;
          ImGui::SameLine(x0 + 86);
          std::string label = e.name;
          if (!e.reason.empty()) label += " \u2014 " + e.reason;
          // The name gets the room between the cursor and the size column, less a gap of 16, but
          // at least 40. With the right edge at 700, a size 50 wide and the cursor at 94, that is
          // 540.
          fitted_text(label, std::max(40.0f, right - size_w - 16 - ImGui::GetCursorPosX()));
          ImGui::SameLine(right - size_w);
          weak_label(size);
          ImGui::SetCursorPosY(y + pitch);
        }
      }
      clipper.End();
    }
    // EndChild() stands outside the `if` because ImGui requires it even when BeginChild() returned
    // false.
    ImGui::EndChild();
    end_card();
  }
  if (decision) app::decide_sync_review(tab, *decision);
}

// tab.run must be set. The bar, the recorded figures and the progress line all come from one view
// taken at the top, so they agree within a frame. The record holds the plain numbers, the line the
// formatted ones.
void transfer_screen(app::AppState& app, app::SyncTab& tab) {
  app::SyncRun& run = *tab.run;
  const app::SyncTransferView v = app::sync_transfer_view(run);
  const bool lost = run.reconnect_reason.has_value();
  spinner_row(app::tr(lost ? "sync.reconnecting" : "sync.transferring"), 20);
  space(6);
  ImGui::ProgressBar(v.fraction, ImVec2(std::min(ImGui::GetContentRegionAvail().x, 560.0f), 0));
  record_item("sync.progress", std::to_string(v.done) + "/" + std::to_string(v.total));
  std::string line = app::fill_placeholders(app::tr("sync.progress_line"),
                                            {{"done", app::format_bytes(v.done)},
                                             {"total", app::format_bytes(v.total)},
                                             {"files_done", std::to_string(v.files_done)},
                                             {"files", std::to_string(v.files)}});
  // While the connection is lost, the rate and the remaining time are left out and the reason is
  // drawn below instead. The remaining time appears only together with a rate above 0.
  if (!lost && run.rate.rate > 0) {
    line += "  \u00B7  " + app::format_rate(run.rate.rate);
    if (run.rate.eta_shown) line += "  \u00B7  " + app::tr("common.eta") + " " + app::format_eta(run.rate.eta);
  }
  ImGui::PushTextWrapPos(0);
  wrapped(line);
  if (!v.current_file.empty()) fitted_text(v.current_file, ImGui::GetContentRegionAvail().x);
  if (v.kept >= 1) weak_text(app::fill_placeholders(app::tr("sync.kept_live"), {{"size", app::format_bytes(v.kept)}}));
  if (lost) {
    space(4);
    wrapped(*run.reconnect_reason);
  }
  ImGui::PopTextWrapPos();
  space(14);
  if (sized("sync.stop", app::tr("sync.stop"), ImVec2(110, 32))) app::stop_folder_sync(app);
}

// Serves the two phases before the review. A filled reconnect_reason changes the spinner's text
// while connecting, but only adds the reason below the figures while comparing. Cancel calls the
// same stop_folder_sync() as the Stop button of the transfer.
void waiting_screen(app::AppState& app, app::SyncTab& tab) {
  app::SyncRun& run = *tab.run;
  const bool lost = run.reconnect_reason.has_value();
  ImGui::PushTextWrapPos(0);
  if (run.phase == SyncPhase::Connecting) {
    spinner_row(app::tr(lost ? "sync.reconnecting" : "sync.connecting"));
    space(4);
    if (lost) wrapped(*run.reconnect_reason);
    else weak_text(app::tr("sync.sender_how"));
  } else {
    const bool started = run.progress && run.progress->comparing.load() != 0;
    spinner_row(app::tr(started ? "sync.comparing" : "client.waiting_catalog"));
    // A missing progress object gives a total of 0, which skips the block below. Inside it the
    // pointer therefore needs no further test, and the division has no zero divisor.
    const uint64_t total = run.progress ? run.progress->compare_total.load() : 0;
    if (total >= 1) {
      const uint64_t done = run.progress->compare_done.load();
      space(6);
      // The two counters are read by separate loads and may belong to different moments, so the
      // fraction is clamped to 0..1. The empty overlay text suppresses the percentage that ImGui
      // draws by default.
      ImGui::ProgressBar(std::clamp(static_cast<float>(double(done) / double(total)), 0.0f, 1.0f),
                         ImVec2(std::min(ImGui::GetContentRegionAvail().x, 520.0f), 0), "");
      wrapped(app::fill_placeholders(app::tr("sync.comparing_progress"), {{"done", bytes(done)}, {"total", bytes(total)}}));
    }
    if (lost) {
      space(4);
      wrapped(*run.reconnect_reason);
    }
  }
  ImGui::PopTextWrapPos();
  space(14);
  if (sized("sync.cancel", app::tr("common.cancel"), ImVec2(110, 32))) app::stop_folder_sync(app);
}

// ---------------------------------------------------------------- after a job

void result_view(const app::SyncSummary& s) {
  switch (app::result_title(s)) {
    case app::ResultTitle::Stopped: icon_heading("\u26A0", app::kAmber, app::tr("sync.stopped_title")); break;
    case app::ResultTitle::Partial: icon_heading("\u26A0", app::kAmber, app::tr("sync.done_partial_title")); break;
    case app::ResultTitle::Done: icon_heading("\u2714", app::kGreen, app::tr("sync.done_title")); break;
    case app::ResultTitle::Nothing: heading(app::tr("sync.done_nothing_title"), 20); break;
  }
  fitted_text(s.folder, ImGui::GetContentRegionAvail().x);
  ImGui::PushTextWrapPos(0);
  if (s.stopped) {
    space(4);
    wrapped(app::tr("sync.failed_hint"));
  }
  ImGui::PopTextWrapPos();
  space(8);
  begin_card("##sync_figures", 6);
  const std::string updated = app::fill_placeholders(app::tr("sync.done_updated"), {{"n", std::to_string(s.updated_files)},
                                                                                     {"new", std::to_string(s.new_files)},
                                                                                     {"changed", std::to_string(s.changed_files)}});
  ImGui::TextUnformatted(updated.c_str());
  record_item("sync.done_updated", updated);
  ImGui::TextUnformatted(
      app::fill_placeholders(app::tr("sync.done_unchanged"), {{"n", std::to_string(s.unchanged_files)}}).c_str());
  if (s.transferred_bytes > 0) {
    std::string fetched = app::fill_placeholders(app::tr("sync.done_fetched"), {{"size", bytes(s.transferred_bytes)}});
    if (s.average_rate > 0) fetched += "  \u00B7  " + app::format_rate(s.average_rate);
    ImGui::TextUnformatted(fetched.c_str());
  }
  if (s.kept_bytes > 0)
    ImGui::TextUnformatted(app::fill_placeholders(app::tr("sync.done_kept"), {{"size", bytes(s.kept_bytes)}}).c_str());
  if (s.old_versions_dir) {
    space(6);
    wrapped(app::fill_placeholders(app::tr("sync.done_old"), {{"n", std::to_string(s.replaced_files)}}));
    fitted_text(*s.old_versions_dir, ImGui::GetContentRegionAvail().x);
  }
  end_card();
  if (app::has_left_out(s)) {
    space(8);
    // The summary may carry only part of the notices and count the rest in left_out_more. With 100
    // notices held, 20 more counted and a row limit of 80, the heading says 120, the list shows 80
    // and the closing line says 40.
    const uint64_t all = s.left_out.size() + s.left_out_more;
    heading(app::fill_placeholders(app::tr("sync.left_out"), {{"n", std::to_string(all)}}), 15);
    begin_card("##sync_left_out", 6);
    const size_t shown = std::min(s.left_out.size(), app::kLeftOutRows);
    const float pitch = kRowHeight;
    if (ImGui::BeginChild("##sync_left_rows", ImVec2(0, std::min(pitch * static_cast<float>(shown), 180.0f)), false)) {
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(shown), pitch);
      while (clipper.Step()) {
        for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
          const app::LeftOutNotice& l = s.left_out[static_cast<size_t>(n)];
          const float y = ImGui::GetCursorPosY();
          fitted_text(l.name + " \u2014 " + l.reason + " (" + app::tr(l.by_receiver ? "sync.by_receiver" : "sync.by_sender") + ")",
                      ImGui::GetContentRegionAvail().x);
          ImGui::SetCursorPosY(y + pitch);
        }
      }
      clipper.End();
    }
    ImGui::EndChild();
    if (all > shown) weak_label(app::fill_placeholders(app::tr("sync.left_out_more"), {{"n", std::to_string(all - shown)}}));
    end_card();
  }
}

// `st` is a snapshot taken by after_screen(), so the kind can't change halfway through the card.
// The buttons act on the tab and not on the snapshot, so their effect shows on a later frame.
void old_versions_panel(app::AppState& app, app::SyncTab& tab, const app::OldVersionsState& st) {
  space(8);
  begin_card("##sync_old", 6);
  switch (st.kind) {
    case Kind::Measured: {
      const std::string ask = app::fill_placeholders(
          app::tr("sync.old_ask"), {{"n", std::to_string(st.files)}, {"size", bytes(st.bytes)}, {"dir", ".vorna-old"}});
      wrapped(ask);
      record_item("sync.old_ask", ask);
      space(6);
      // Three colours are pushed for the delete button and popped before the keep button, so that
      // only the choice that removes files is red.
      ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::Rgba{180, 48, 58}));
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(app::Rgba{200, 60, 70}));
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
      const bool del = button("sync.old_delete", app::tr("sync.old_delete"));
      ImGui::PopStyleColor(3);
      ImGui::SameLine();
      const bool keep = button("sync.old_keep", app::tr("sync.old_keep"));
      if (del) app::delete_old_versions(tab, app.repaint);
      if (keep) app::keep_old_versions(tab);
      break;
    }
    case Kind::Kept: wrapped(app::tr("sync.old_kept")); break;
    case Kind::Deleting: spinner_row(app::tr("sync.old_deleting")); break;
    case Kind::Deleted: {
      const std::string text = app::fill_placeholders(app::tr("sync.old_deleted"),
                                                      {{"n", std::to_string(st.files)}, {"size", bytes(st.bytes)}});
      wrapped(text);
      record_item("sync.old_deleted", text);
      break;
    }
    case Kind::Failed: {
      const std::string text = app::fill_placeholders(app::tr("sync.old_failed"), {{"error", st.error}});
      ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::kRed));
      wrapped(text);
      ImGui::PopStyleColor();
      record_item("sync.old_failed", text);
      break;
    }
    case Kind::None: break;
  }
  end_card();
}

// Expects a finished job: sync_page() has already ruled out a running one and the setup state. The
// failed case returns early, and std::get below throws std::bad_variant_access if the outcome
// holds anything but SyncOutcomeDone.
void after_screen(app::AppState& app, app::SyncTab& tab) {
  if (auto* failed = std::get_if<app::SyncOutcomeFailed>(&tab.outcome)) {
    icon_heading("\u2716", app::kRed, app::tr("sync.failed_title"));
    space(6);
    ImGui::PushTextWrapPos(0);
    wrapped(failed->error);
    record_item("sync.failed_error", failed->error);
    space(6);
    wrapped(app::tr("sync.failed_hint"));
    ImGui::PopTextWrapPos();
    space(14);
    if (sized("sync.back", app::tr("sync.back"), ImVec2(110, 32))) app::back_to_sync_setup(tab);
    return;
  }
  // The summary is copied and the old-versions state is a snapshot, so the texts, the panel and
  // the buttons below decide on the same values even if a click changes the tab on the way.
  const app::SyncSummary s = std::get<app::SyncOutcomeDone>(tab.outcome).summary;
  const app::OldVersionsState st = tab.old_versions->copy();
  if (!s.applied) {
    heading(app::tr("sync.cancelled_title"), 20);
    space(4);
    ImGui::PushTextWrapPos(0);
    wrapped(app::tr("sync.cancelled_body"));
    ImGui::PopTextWrapPos();
  } else {
    result_view(s);
    if (app::old_versions_panel_shows(s, st)) old_versions_panel(app, tab, st);
  }
  space(14);
  const ImVec2 min(130, 34);
  const bool again = primary_sized("sync.again", app::tr("sync.again"), true, min);
  ImGui::SameLine();
  if (sized("sync.open_folder", app::tr("sync.open_folder"), min)) app::open_sync_folder(app, s.folder);
  if (app::open_old_shows(s, st)) {
    ImGui::SameLine();
    // The directory is dereferenced without a test here, so open_old_shows() may return true only
    // when old_versions_dir is set.
    if (sized("sync.open_old", app::tr("sync.open_old"), min)) app::open_sync_folder(app, *s.old_versions_dir);
  }
  if (again) app::back_to_sync_setup(tab);
}

}  // namespace

// Picks one screen per frame. A run takes precedence over the outcome, and its phase chooses the
// screen; without a run, the outcome decides between the setup form and the screens after a job.
// The screens for a running job dereference tab.run unchecked and rely on this order. The folder
// default is offered on every frame, before anything is drawn.
void sync_page(app::AppState& app) {
  app::SyncTab& tab = app.sync_tab;
  app::default_sync_folder(tab, app.settings.out_dir);
  const float width = std::min(ImGui::GetContentRegionAvail().x, kPageWidth);
  ImGui::BeginChild("##sync_page", ImVec2(width, 0), false);
  if (tab.run) {
    switch (tab.run->phase) {
      case SyncPhase::Connecting:
      case SyncPhase::Comparing: waiting_screen(app, tab); break;
      case SyncPhase::Review: review_screen(app, tab); break;
      case SyncPhase::Transferring: transfer_screen(app, tab); break;
    }
  } else if (std::holds_alternative<app::SyncOutcomeSetup>(tab.outcome)) {
    setup_screen(app, tab);
  } else {
    after_screen(app, tab);
  }
  ImGui::EndChild();
}

}  // namespace vorna::gui
