// The Send page: the code, the buttons that add files, and the list of files to send.
#include <algorithm>
#include <cmath>

#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kRowHeight = 24;

void code_row(app::AppState& app) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("host.code_label").c_str());
  ImGui::SameLine();
  const bool shown = app::send_code_shown(app);
  if (!shown) {
    weak_label(app::tr("form.code_after_start"));
    record_item("send.code", app.code);
    return;
  }
  // The running send's code, to read out or select.
  ImGui::PushFont(fonts().at(18));
  code_box("send.code", &app.code, std::max(200.0f, ImGui::GetContentRegionAvail().x - 90), true, {});
  ImGui::PopFont();
  ImGui::SameLine();
  if (button("send.copy_code", app::tr("form.copy"), shown) && widget_host())
    app::copy_send_code(app, *widget_host());
}

// The empty list: a dashed area that takes drops, and a click on it adds files.
void drop_zone(app::AppState& app) {
  const float w = std::max(360.0f, ImGui::GetContentRegionAvail().x), h = 150;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##drop_zone", ImVec2(w, h));
  record_item("send.drop_zone", app::tr("host.drop_hint"));
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImU32 line = u32(app::weak_text_color(visuals()));
  // Dashes along each side.
  constexpr float kDash = 8, kGap = 6;
  auto dashes = [&](ImVec2 a, ImVec2 b) {
    const float len = std::hypot(b.x - a.x, b.y - a.y);
    for (float t = 0; t < len; t += kDash + kGap) {
      const float e = std::min(len, t + kDash);
      dl->AddLine(ImVec2(a.x + (b.x - a.x) * t / len, a.y + (b.y - a.y) * t / len),
                  ImVec2(a.x + (b.x - a.x) * e / len, a.y + (b.y - a.y) * e / len), line, 1.5f);
    }
  };
  const ImVec2 q(p.x + w, p.y + h);
  dashes(p, ImVec2(q.x, p.y));
  dashes(ImVec2(q.x, p.y), q);
  dashes(q, ImVec2(p.x, q.y));
  dashes(ImVec2(p.x, q.y), p);
  const float cx = p.x + w / 2;
  draw_icon(dl, Icon::Send, ImVec2(cx, p.y + 45), 26, line);
  text_centred(dl, app::tr("host.drop_hint"), 15.5f, ImVec2(cx, p.y + 88), u32(visuals().text));
  text_centred(dl, app::tr("host.add_files"), 13, ImVec2(cx, p.y + 112), line);
  if (clicked && app.desktop) {
    auto files = app.desktop->pick_files();
    if (!files.empty()) app::add_send_paths(app, files);
  }
  ImGui::Spacing();
  checkbox("send.skip_junk", app::tr("send.skip_junk"), &app.settings.skip_junk);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("send.skip_junk_tip").c_str());
}

// The running send's progress, or how it failed, and what it delivered.
void session_part(app::AppState& app) {
  if (app.session_page != app::Page::Send) return;
  const app::SessionShared s = app.session->copy();
  const uint8_t phase = s.phase;
  if (phase == 1 || phase == 2) {
    if (auto note = app::refused_receiver_note(s.refused_reason, app::pq_required_here())) {
      begin_card("##send_refused", 12);
      ImGui::TextColored(ImVec4(220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1), "%s", app::tr("send.peer_refused").c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", note->reason.c_str());
      ImGui::PushTextWrapPos(0);
      ImGui::TextUnformatted(note->body.c_str());
      ImGui::PopTextWrapPos();
      end_card();
    }
  }
  if (phase == 2 || phase == 4) {
    progress_panel(app);
    ImGui::Separator();
  }
  if (phase >= 2) stats_view(app);
}

}  // namespace

void send_page(app::AppState& app, bool session_active) {
  transfer_action_bar(app, session_active);
  code_row(app);
  ImGui::SameLine(0, 24);
  code_style_row(app, session_active);
  ImGui::Spacing();
  if (button("send.add_files", app::tr("host.add_files")) && app.desktop) {
    auto files = app.desktop->pick_files();
    if (!files.empty()) app::add_send_paths(app, files);
  }
  ImGui::SameLine();
  if (button("send.add_folder", app::tr("host.add_folder")) && app.desktop) {
    if (auto dir = app.desktop->pick_folder(app.settings.out_dir)) app::add_send_paths(app, {*dir});
  }
  ImGui::Spacing();

  session_part(app);
  const size_t count = app::send_file_count(app);
  if (count == 0) {
    drop_zone(app);
    return;
  }
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("host.file_count"), {{"n", std::to_string(count)}}).c_str());
  ImGui::SameLine();
  if (button("send.clear", app::tr("host.clear_list"), !session_active)) {
    app::clear_send_list(app);
    return;
  }
  // Only the visible rows are copied out of the list.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count), kRowHeight);
  while (clipper.Step()) {
    const std::vector<app::SendRow> rows =
        app::send_rows(app, static_cast<size_t>(clipper.DisplayStart),
                       static_cast<size_t>(std::max(0, clipper.DisplayEnd - clipper.DisplayStart)));
    for (const app::SendRow& r : rows) {
      ImGui::PushID(static_cast<int>(r.index));
      const float y = ImGui::GetCursorPosY();
      name_cell(r.rel_path, r.name, ImGui::GetContentRegionMax().x - 232);
      ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, ImGui::GetContentRegionMax().x - 220));
      ImGui::TextUnformatted(app::format_bytes_u(r.size).c_str());
      if (r.pending) {
        ImGui::SameLine();
        ImGui::TextColored(vec4(app::kAmber), "%s", app::tr("host.hashing").c_str());
      } else if (app.stats.delivered.count(r.rel_path.empty() ? r.name : r.rel_path)) {
        ImGui::SameLine();
        ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("host.delivered").c_str());
      }
      ImGui::SetCursorPosY(y + kRowHeight);
      ImGui::PopID();
    }
  }
  clipper.End();
}

}  // namespace vorna::gui
