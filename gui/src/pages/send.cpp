// The Send page: the code, the buttons that add files, and the list of files to send.
#include <algorithm>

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
  ImGui::PushFont(fonts().at(18));
  ImGui::AlignTextToFramePadding();
  const bool shown = app::send_code_shown(app);
  ImGui::TextUnformatted(shown ? app.code.c_str() : app::tr("form.code_after_start").c_str());
  ImGui::PopFont();
  record_item("send.code", app.code);
  ImGui::SameLine();
  if (button("send.copy_code", app::tr("form.copy"), shown) && widget_host())
    app::copy_send_code(app, *widget_host());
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

  notices_block(app);
  session_part(app);
  const size_t count = app::send_file_count(app);
  if (count == 0) {
    empty_card("##send_empty", app::tr("host.empty_title"), app::tr("host.empty_body"));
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
