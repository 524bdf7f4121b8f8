// The Send page: the code, the buttons that add files, and the list of files to send.
#include <algorithm>

#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kRowHeight = 24;

void code_row(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("host.code_label").c_str());
  ImGui::SameLine();
  ImGui::PushFont(fonts().at(18));
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app.code.empty() ? app::tr("form.code_after_start").c_str() : app.code.c_str());
  ImGui::PopFont();
  record_item("send.code", app.code);
  ImGui::SameLine();
  if (button("send.copy_code", app::tr("form.copy"), !app.code.empty()) && widget_host())
    app::copy_send_code(app, *widget_host());
  ImGui::SameLine();
  if (button("send.new_code", app::tr("host.new_code"), !session_active)) app::new_send_code(app);
}

}  // namespace

void send_page(app::AppState& app, bool session_active) {
  code_row(app, session_active);
  ImGui::Spacing();
  if (button("send.add_files", app::tr("host.add_files")) && app.desktop) {
    auto files = app.desktop->pick_files();
    if (!files.empty()) app::add_send_paths(app, files);
  }
  ImGui::SameLine();
  if (button("send.add_folder", app::tr("host.add_folder")) && app.desktop) {
    if (auto dir = app.desktop->pick_folder(app.settings.out_dir)) app::add_send_paths(app, {*dir});
  }
  ImGui::SameLine();
  if (button("send.start", app::tr("host.send_copy"), app::can_start_send(app))) {
    if (app::start_send(app) && widget_host()) app::copy_send_code(app, *widget_host());
  }
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("host.start_tip").c_str());
  ImGui::Spacing();

  notices_block(app);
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
      path_dir_label(r.rel_path);
      if (path_dir_indent(r.rel_path)) ImGui::SameLine(0, 0);
      ImGui::TextUnformatted(r.name.c_str());
      ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, ImGui::GetContentRegionMax().x - 220));
      ImGui::TextUnformatted(app::format_bytes_u(r.size).c_str());
      if (r.pending) {
        ImGui::SameLine();
        ImGui::TextColored(vec4(app::kAmber), "%s", app::tr("host.hashing").c_str());
      }
      ImGui::SetCursorPosY(y + kRowHeight);
      ImGui::PopID();
    }
  }
  clipper.End();
}

}  // namespace vorna::gui
