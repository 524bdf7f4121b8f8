// The Send page: the code, the buttons that add files, and the list of files to send.
#include <algorithm>
#include <cmath>

#include "pages/chat_parts.hpp"
#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The side of the square "×" button. It is also taken as the row height when send_form works out
// how high the list should be, so the two stay in step.
constexpr float kRemoveSize = 36;

void add_files(app::AppState& app) {
  if (!app.desktop) return;
  // An empty result, as from a picker that was closed without a choice, leaves the list alone.
  auto files = app.desktop->pick_files();
  if (!files.empty()) app::add_send_paths(app, files);
}

void add_folder(app::AppState& app) {
  if (!app.desktop) return;
  // A chosen folder goes through the same add_send_paths call as files do, as a list of one path.
  if (auto dir = app.desktop->pick_folder(app.settings.out_dir)) app::add_send_paths(app, {*dir});
}

void code_row(app::AppState& app) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("form.code").c_str());
  ImGui::SameLine();
  const bool shown = app::send_code_shown(app);
  // Until the code may be shown, a hint stands in its place and the function ends there, without
  // the code box or the Copy button.
  if (!shown) {
    weak_label(app::tr("form.code_after_start"));
    record_item("send.code", app.code);
    return;
  }
  // The running send's code, to read out or select, as wide as the panel; Copy under it, and the
  // code style after that.
  ImGui::NewLine();
  ImGui::PushFont(fonts().at(18));
  code_box("send.code", &app.code, ImGui::GetContentRegionAvail().x, true, {});
  ImGui::PopFont();
  // widget_host() can be null, so it is tested before copy_send_code dereferences it; a click
  // without a host does nothing.
  if (button("send.copy_code", app::tr("form.copy"), shown) && widget_host())
    app::copy_send_code(app, *widget_host());
}

// The empty list: a dashed area that takes drops, and a click on it adds files.
void drop_zone(app::AppState& app) {
  const float w = std::max(360.0f, ImGui::GetContentRegionAvail().x), h = 150;
  // The corner is read before the button is added, because the button moves the cursor. All the
  // drawing below is placed from this corner and takes up no layout space itself.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##drop_zone", ImVec2(w, h));
  record_item("send.drop_zone", app::tr("host.drop_hint"));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 line = u32(app::weak_text_color(visuals()));
  // Dashes along each side.
  constexpr float kDash = 8, kGap = 6;
  // Walks the side in steps of 14, a dash of 8 and a gap of 6, and cuts the last dash at the
  // corner. The side of 150 gets dashes starting at 0, 14 and so on to 140, the last ending at
  // 148. A side of zero length never enters the loop, so nothing is divided by zero.
  auto dashes = [&](ImVec2 a, ImVec2 b) {
    const float len = std::hypot(b.x - a.x, b.y - a.y);
    for (float t = 0; t < len; t += kDash + kGap) {
      const float e = std::min(len, t + kDash);
      dl->AddLine(ImVec2(a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len),
                  ImVec2(a.x + (b.x - a.x) * e / len, a.y + (b.y - a.y) * e / len), line, 1.5f);
    }
  };
  const ImVec2 q(p.x + w, p.y + h);
  // The four sides are drawn clockwise, each starting where the one before it ended, so every
  // corner begins with a dash.
  dashes(p, ImVec2(q.x, p.y));
  dashes(ImVec2(q.x, p.y), q);
  dashes(q, ImVec2(p.x, q.y));
  dashes(ImVec2(p.x, q.y), p);
  const float cx = p.x + w / 2;
  draw_icon(dl, Icon::Send, ImVec2(cx, p.y + 45), 26, line);
  text_centred(dl, app::tr("host.drop_hint"), 15.5f, ImVec2(cx, p.y + 88), u32(visuals().text));
  text_centred(dl, app::tr("host.add_files"), 13, ImVec2(cx, p.y + 112), line);
  // The file picker opens after the whole area has been drawn.
  if (clicked) add_files(app);
}

void skip_junk_box(app::AppState& app) {
  // Writes straight into the settings; no separate action is needed to store the choice.
  checkbox("send.skip_junk", app::tr("send.skip_junk"), &app.settings.skip_junk);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("send.skip_junk_tip").c_str());
}

// After the list's buttons: compression and junk switches, then the size-limit line.
void list_options(app::AppState& app, bool session_active) {
  // Continues the line of the last widget, so the caller must have just drawn its buttons; both
  // branches of send_form do.
  ImGui::SameLine(0, 24);
  compress_setting_row(app, session_active);
  ImGui::SameLine(0, 24);
  skip_junk_box(app);
  if (auto line = app::max_file_size_line(app)) {
    weak_text(*line);
    record_item("send.max_file_size", *line);
  }
}

// The running send's progress, or how it failed, and what it delivered.
void session_part(app::AppState& app) {
  if (!app::last_kind_is(app, app::Page::Send)) return;
  // Works on one copy of the shared session, so the phase and the refusal reason tested below
  // belong together even if the session moves on meanwhile.
  const app::SessionShared s = app.session->copy();
  const uint8_t phase = s.phase;
  // The three parts overlap by phase: 1 can show the refusal, 2 the refusal, the progress and the
  // statistics, 3 the statistics alone, and 4 the progress and the statistics. Phase 0 shows
  // nothing.
  if (phase == 1 || phase == 2) {
    if (auto note = app::refused_receiver_note(s.refused_reason, app::pq_required_here())) {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 6));
      ImGui::Separator();
      ImGui::PopStyleVar();
      begin_card("##send_refused", 14);
      ImGui::TextColored(ImVec4(220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1), "%s", app::tr("send.peer_refused").c_str());
      record_item("send.peer_refused", note->reason);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", note->reason.c_str());
      ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(note->body.c_str());
      ImGui::PopTextWrapPos();
      end_card();
    }
  }
  if (phase == 2 || phase == 4) {
    ImGui::Separator();
    progress_panel(app);
  }
  if (phase >= 2) stats_view(app);
}

// Declared ahead because send_page, which lies outside the unnamed namespace, calls it before its
// definition. The second unnamed namespace block in this file is the same namespace, so the two
// match.
void send_form(app::AppState& app, bool session_active, float list_h);

}  // namespace

// The form (who with, then the files) and under it the running send's part. The list scrolls
// within the page's height less 150, kept between 120 and 520, so that the part stays in view.
void send_page(app::AppState& app, bool session_active) {
  // With 500 points left the list may take 350; with 200 it is held at 120, and with 800 at 520.
  const float list_h = std::clamp(ImGui::GetContentRegionAvail().y - 150, 120.0f, 520.0f);
  send_form(app, session_active, list_h);
  session_part(app);
}

namespace {

void send_form(app::AppState& app, bool session_active, float list_h) {
  transfer_action_bar(app, session_active);
  offer_target_row(app, session_active);
  // A peer line replaces the ways of choosing one. The recipient panel needs contact mode and no
  // running session, so a session without a peer line falls back to the code row even in contact
  // mode.
  if (auto peer = peer_line(app, session_active)) {
    heading(*peer, 16);
    record_item("send.peer", *peer);
  } else if (!session_active && app::contact_mode(app)) {
    recipient_panel(app, ImGui::GetContentRegionAvail().x);
  } else {
    code_row(app);
    // Joins the line of whatever code_row drew last: the hint, or the Copy button under the code.
    ImGui::SameLine(0, 8);
    code_style_row(app, session_active);
  }
  ImGui::Spacing();

  ImGui::TextUnformatted(app::tr("form.files").c_str());
  record_item("send.files_heading", app::tr("form.files"));
  const size_t count = app::send_file_count(app);
  bool add_folder_clicked = false, clear = false;
  // With no files there is nothing to clear or to list, so this branch has the drop zone instead
  // and returns before the list is laid out.
  if (count == 0) {
    drop_zone(app);
    ImGui::Spacing();
    add_folder_clicked = button("send.add_folder", app::tr("host.add_folder"));
    list_options(app, session_active);
    if (add_folder_clicked) add_folder(app);
    return;
  }
  // The click is only remembered here. Adding at once would change the list between the count
  // taken above and the rows drawn below.
  const bool add_files_clicked = button("send.add_files", app::tr("host.add_files"));
  ImGui::SameLine();
  add_folder_clicked = button("send.add_folder", app::tr("host.add_folder"));
  ImGui::SameLine(0, 24);
  weak_label(app::fill_placeholders(app::tr("host.file_count"), {{"n", std::to_string(count)}}));
  ImGui::SameLine();
  clear = button("send.clear", app::tr("common.clear"));
  list_options(app, session_active);
  // Only the visible rows are copied out of the list.
  std::optional<uint64_t> remove;
  // As high as its rows, up to the bound.
  const float rows_h = static_cast<float>(count) * (kRemoveSize + ImGui::GetStyle().ItemSpacing.y);
  // Measured again, because the rows above have used up part of the page. With a list_h of 520 and
  // 400 points left the bound is 250. Three rows of 36 with a spacing of 8 need 132 plus the
  // padding and get just that; twenty rows need 880 and scroll within 250.
  const float bound = std::clamp(std::min(list_h, ImGui::GetContentRegionAvail().y - 150), 120.0f, 520.0f);
  ImGui::BeginChild("##send_files", ImVec2(0, std::min(bound, rows_h + ImGui::GetStyle().WindowPadding.y * 2)), false);
  // The rows are alike: the clipper measures the first.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count));
  while (clipper.Step()) {
    // Asks for the clipper's range alone: for rows 10 up to 18 it fetches 8 rows from index 10.
    // The max keeps a reversed range from turning into a huge unsigned count.
    const std::vector<app::SendRowState> rows =
        app::send_row_states(app, static_cast<size_t>(clipper.DisplayStart),
                             static_cast<size_t>(std::max(0, clipper.DisplayEnd - clipper.DisplayStart)));
    // A click on "×" is noted in remove and not carried out, since taking a row out now would
    // shift the rows still to be drawn.
    send_list_rows(rows, &remove);
  }
  clipper.End();
  ImGui::EndChild();
  record_item("send.file_list", std::to_string(count));
  // The actions after drawing, in their order.
  if (add_files_clicked) add_files(app);
  if (add_folder_clicked) add_folder(app);
  if (clear) app::clear_send_list(app);
  if (remove) app::remove_send_row(app, *remove);
}

}  // namespace

// Draws one row and reports a click on "×" through remove, which is left as it was otherwise. The
// caller can therefore pass the same variable to all rows and look at it once at the end.
void send_list_row(const app::SendRowState& r, std::optional<uint64_t>* remove) {
  using K = app::SendRowState::Kind;
  // Built from the file's index in the list and not from its place on the screen, so a row keeps
  // its name while the list scrolls.
  const std::string id = "send.row." + std::to_string(r.row.index);
  if (button(id + ".remove", "\u00D7", true, ImVec2(kRemoveSize, kRemoveSize))) *remove = r.row.index;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("common.delete").c_str());
  ImGui::SameLine();
  // The row's texts sit on the middle of the "×" box, not at a plain frame's padding.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, std::max(0.0f, (kRemoveSize - ImGui::GetFontSize()) / 2)));
  // Reads the padding pushed just above, which can be dropped again right after. For a font of 14
  // the padding is (36 - 14) / 2 = 11; a font taller than the box gets 0, not a negative value.
  ImGui::AlignTextToFramePadding();
  ImGui::PopStyleVar();
  path_dir_label(r.row.rel_path);
  ImGui::SameLine(0, 0);
  // The name gets what is left before the last 300 points, which are kept for the size and the
  // status. With the right edge at 800 and the cursor at 200 it may take 300, and it never gets
  // less than 40.
  fitted_text(r.row.name, std::max(40.0f, ImGui::GetContentRegionMax().x - 300 - ImGui::GetCursorPosX()));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.key.c_str());
  // The size starts 290 points from the right edge, so the sizes line up down the list: at 510 for
  // an edge of 800. A name that reaches further pushes it to 12 points after its end.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, ImGui::GetContentRegionMax().x - 290));
  weak_label(app::format_bytes_u(r.row.size));
  switch (r.kind) {
    case K::Plain: break;
    case K::Hashing:
      ImGui::SameLine();
      spinner(14);
      ImGui::SameLine();
      ImGui::TextUnformatted(r.text.c_str());
      break;
    case K::Delivered:
      ImGui::SameLine();
      ImGui::TextColored(vec4(app::kGreen), "%s", r.text.c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.tooltip.c_str());
      break;
    case K::Current:
      ImGui::SameLine();
      // The spinner is shown only while the current file is being verified; otherwise the text
      // stands alone.
      if (r.verifying) {
        spinner(14);
        ImGui::SameLine();
      }
      ImGui::TextUnformatted(r.text.c_str());
      break;
  }
  // A plain row has no status text, so none is recorded for it.
  if (r.kind != K::Plain) record_item(id + ".status", r.text);
}

}  // namespace vorna::gui
