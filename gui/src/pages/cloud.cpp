// The Nubra page: the tabs, the sign-in and connecting states, the banner, the transfer rows and
// the Files view (toolbar, breadcrumbs, editors, the listing with its menu, keys and drops).
// Widgets only write the frame's one action; the page logic applies it after drawing.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "pages/nubra_parts.hpp"
#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace np = nubra_page;
using app::tr;
using app::tr_or;

namespace nubra_page {

const std::vector<app::ClipItem>* drag_items() {
  const ImGuiPayload* p = ImGui::GetDragDropPayload();
  if (!p || !p->IsDataType(kDragType)) return nullptr;
  return &dragged();
}

std::vector<app::ClipItem>& dragged() {
  static std::vector<app::ClipItem> items;
  return items;
}

void set_action(app::CloudPageState& st, app::CloudAction a) { st.action = std::move(a); }

}  // namespace nubra_page

namespace {

constexpr float kSize = 90, kModified = 150, kActions = 100, kRowH = 28;

void sign_in_view(app::CloudPageState& st) {
  ImGui::Dummy(ImVec2(0, 32));
  begin_card("##nubra-signin", 6);
  ImGui::Dummy(ImVec2(0, 24));
  const std::string text = st.token_rejected ? tr("cloud.signin_again") : tr("cloud.signin_needed");
  const float w = ImGui::GetContentRegionAvail().x;
  const float tw = std::min(w, ImGui::CalcTextSize(text.c_str()).x);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + tw + 1);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 12));
  const std::string label = tr("cloud.signin_button");
  const float bw = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - bw) / 2));
  if (button("cloud.signin", label)) np::set_action(st, app::ca::SignIn{});
  ImGui::Dummy(ImVec2(0, 150 - 24 - 12 - 2 * ImGui::GetFrameHeight()));
  end_card();
}

void connecting_view(app::CloudPageState& st) {
  ImGui::Dummy(ImVec2(0, 24));
  begin_card("##nubra-connecting", 6);
  cloud_connecting_row();
  if (st.error_line) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(np::kRed, "\u2715 %s", st.error_line->c_str());
    ImGui::SameLine();
    if (button("cloud.retry", tr_or("common.retry", "Retry"))) np::set_action(st, app::ca::Retry{});
  }
  end_card();
}

void banner(app::CloudPageState& st) {
  if (st.error_line) {
    begin_card("##nubra-error", 6);
    const std::string retry = tr_or("common.retry", "Retry"), dismiss = tr("s3.dismiss");
    // The text wraps short of its two buttons, whatever their labels' widths.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float buttons_w = ImGui::CalcTextSize(retry.c_str()).x + ImGui::CalcTextSize(dismiss.c_str()).x +
                            4 * style.FramePadding.x + 2 * style.ItemSpacing.x;
    ImGui::AlignTextToFramePadding();
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - buttons_w);
    ImGui::TextColored(np::kRed, "\u2715 %s", st.error_line->c_str());
    ImGui::PopTextWrapPos();
    ImGui::SameLine();
    if (button("cloud.retry", retry)) np::set_action(st, app::ca::Retry{});
    ImGui::SameLine();
    if (button("cloud.dismiss", dismiss)) np::set_action(st, app::ca::Dismiss{});
    const ImVec4 error = vec4(visuals().error);
    end_card(ImVec4(error.x, error.y, error.z, 0.08f));
    ImGui::Dummy(ImVec2(0, 8));
  } else if (st.notice_line) {
    begin_card("##nubra-notice", 6);
    ImGui::PushStyleColor(ImGuiCol_Text, np::kGreen);
    ImGui::TextWrapped("\u2713 %s", st.notice_line->c_str());
    ImGui::PopStyleColor();
    end_card(ImVec4(np::kGreen.x, np::kGreen.y, np::kGreen.z, 0.08f));
    ImGui::Dummy(ImVec2(0, 8));
  }
}

void transfers_section(app::AppState& app) {
  app::CloudPageState& st = app.cloud_tab;
  ImGui::Dummy(ImVec2(0, 8));
  begin_card("##nubra-transfers", 6);
  ImGui::TextUnformatted(
      app::tr_fill("s3.transfers_n", "Transfers ({n})", {{"n", std::to_string(st.transfers.size())}}).c_str());
  const std::optional<uint64_t> cancel = cloud_transfer_rows(app);
  end_card();
  if (cancel) np::set_action(st, app::ca::CancelTransfer{*cancel});
}

void toolbar(app::CloudPageState& st, bool busy) {
  if (button("cloud.upload_file", tr("s3.upload_file"), !busy)) np::set_action(st, app::ca::UploadFiles{});
  ImGui::SameLine();
  if (button("cloud.upload_folder", tr("s3.upload_folder"), !busy)) np::set_action(st, app::ca::UploadFolder{});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.upload_folder_tip").c_str());
  ImGui::SameLine();
  if (button("cloud.new_folder", tr("s3.new_folder"), !busy)) np::set_action(st, app::ca::OpenNewFolder{});
  ImGui::SameLine();
  if (button("cloud.paste", tr_or("cloud.paste", "Paste"), !busy && !st.clipboard.empty()))
    np::set_action(st, app::ca::Paste{});
  if (!st.clipboard.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    const std::string n = std::to_string(st.clipboard.size());
    std::string tip = st.clip_mode == app::ClipMode::Move
                          ? app::tr_fill("cloud.paste_tip_move", "Move {n} item(s) here:", {{"n", n}})
                          : app::tr_fill("cloud.paste_tip_copy", "Copy {n} item(s) here:", {{"n", n}});
    for (size_t i = 0; i < st.clipboard.size() && i < 12; ++i) tip += "\n" + st.clipboard[i].name;
    if (st.clipboard.size() > 12) tip += "\n\u2026";
    ImGui::SetTooltip("%s", tip.c_str());
  }
  if (!st.selection.empty()) {
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    weak_label(app::tr_fill("cloud.selected_n", "{n} selected", {{"n", std::to_string(st.selection.size())}}));
  }
  // Right-aligned, laid out from the right edge.
  const ImGuiStyle& s = ImGui::GetStyle();
  const std::string speed = tr("cloud.speedtest"), quic = tr("cloud.quic_toggle");
  const float refresh_w = 32, switch_w = ImGui::GetFrameHeight() * 1.8f;
  const float speed_w = ImGui::CalcTextSize(speed.c_str()).x + s.FramePadding.x * 2;
  const float quic_w = ImGui::CalcTextSize(quic.c_str()).x;
  const float right = ImGui::GetContentRegionMax().x;
  const float start = right - refresh_w - 10 - switch_w - s.ItemSpacing.x - quic_w - 10 - speed_w;
  ImGui::SameLine(std::max(start, ImGui::GetCursorPosX()));
  if (button("cloud.speedtest", speed, !busy)) np::set_action(st, app::ca::RunSpeedtest{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("cloud.speedtest_tip").c_str());
  ImGui::SameLine(0, 10);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(quic.c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("cloud.quic_tip").c_str());
  ImGui::SameLine();
  bool on = st.quic_uploads;
  if (toggle_switch("cloud.quic", &on, false, !busy)) np::set_action(st, app::ca::ToggleQuic{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tr("cloud.quic_tip").c_str());
  ImGui::SameLine(0, 10);
  if (button("cloud.refresh", "\u21BB", !busy, ImVec2(refresh_w, 0))) np::set_action(st, app::ca::Refresh{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr_or("common.refresh", "Refresh").c_str());
}

void breadcrumbs(app::CloudPageState& st, bool busy) {
  const std::string root = tr_or("cloud.root", "Cloud");
  ImGui::AlignTextToFramePadding();
  if (st.current_folder.empty()) {
    ImGui::TextUnformatted((root + " /").c_str());
    return;
  }
  if (button("cloud.crumb_root", root, !busy)) np::set_action(st, app::ca::GoTo{""});
  np::crumb_drop_target(st, "", busy);
  std::string path;
  size_t start = 0;
  int n = 0;
  while (start <= st.current_folder.size()) {
    const size_t slash = st.current_folder.find('/', start);
    const std::string seg = st.current_folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    path = path.empty() ? seg : path + "/" + seg;
    ImGui::SameLine();
    weak_label("/");
    ImGui::SameLine();
    if (slash == std::string::npos) {
      ImGui::TextUnformatted(seg.c_str());
      break;
    }
    ImGui::PushID(n++);
    if (button("cloud.crumb", seg, !busy)) np::set_action(st, app::ca::GoTo{path});
    np::crumb_drop_target(st, path, busy);
    ImGui::PopID();
    start = slash + 1;
  }
  ImGui::SameLine(0, 16);
  if (button("cloud.up", tr("s3.nav_up"), !busy)) np::set_action(st, app::ca::GoUp{});
}

void new_folder_row(app::CloudPageState& st) {
  begin_card("##nubra-newfolder", 6);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr("s3.new_folder_label").c_str());
  ImGui::SameLine();
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(260);
  if (ImGui::InputText("##nubra-newfolder-name", &st.new_folder_name, ImGuiInputTextFlags_EnterReturnsTrue))
    np::set_action(st, app::ca::ConfirmNewFolder{});
  record_item("cloud.new_folder_name", tr("s3.new_folder_label"));
  ImGui::SameLine();
  if (button("cloud.create", tr("common.create"))) np::set_action(st, app::ca::ConfirmNewFolder{});
  ImGui::SameLine();
  if (button("cloud.cancel_new_folder", tr("common.cancel"))) np::set_action(st, app::ca::CancelNewFolder{});
  end_card();
}

void empty_folder_view(app::CloudPageState& st, bool busy) {
  ImGui::Dummy(ImVec2(0, 24));
  begin_card("##nubra-empty", 6);
  ImGui::Dummy(ImVec2(0, 18));
  const float w = ImGui::GetContentRegionAvail().x;
  auto centred = [&](const std::string& t, bool strong) {
    const float tw = ImGui::CalcTextSize(t.c_str()).x * (strong ? 1.2f : 1.0f);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - tw) / 2));
    if (strong) heading(t, 18);
    else weak_text(t);
  };
  centred(tr_or("cloud.empty_title", "This folder is empty"), true);
  centred(tr_or("cloud.empty_body", "Upload files or create a folder to get started."), false);
  ImGui::Dummy(ImVec2(0, 10));
  const std::string up = tr("s3.upload_file"), nf = tr("s3.new_folder");
  const ImGuiStyle& s = ImGui::GetStyle();
  const float bw = ImGui::CalcTextSize(up.c_str()).x + ImGui::CalcTextSize(nf.c_str()).x + s.FramePadding.x * 4 + s.ItemSpacing.x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (w - bw) / 2));
  if (button("cloud.empty_upload", up, !busy)) np::set_action(st, app::ca::UploadFiles{});
  ImGui::SameLine();
  if (button("cloud.empty_new_folder", nf, !busy)) np::set_action(st, app::ca::OpenNewFolder{});
  ImGui::Dummy(ImVec2(0, 18));
  end_card();
}

void files_view(app::AppState& app, const app::FrameInput& input, bool enabled) {
  app::CloudPageState& st = app.cloud_tab;
  const bool busy = app::cloud_busy(st);
  // A key that closed a share dialog earlier in this frame was that dialog's (the dialogs run
  // before the page): the page's state published last frame still counts it open.
  const bool dialog = app::cloud_dialog_open(app) || app.cloud_ui.dialog_open;
  if (enabled && !dialog && !app.cloud_speedtest.open && !ImGui::GetIO().WantTextInput) {
    app::BrowserKeys k;
    for (const auto& kp : input.keys) {
      k.copy |= kp.ctrl && kp.key == app::Key::C;
      k.cut |= kp.ctrl && kp.key == app::Key::X;
      k.paste |= kp.ctrl && kp.key == app::Key::V;
      k.escape |= kp.key == app::Key::Escape;
      k.enter |= kp.key == app::Key::Enter;
      k.del |= kp.key == app::Key::Delete;
      k.f2 |= kp.key == app::Key::F2;
    }
    if (auto a = app::browser_key_action(st, k)) np::set_action(st, std::move(*a));
  } else if (st.renaming) {
    for (const auto& kp : input.keys)
      if (kp.key == app::Key::Escape) np::set_action(st, app::ca::CancelRename{});
  }
  toolbar(st, busy || app.cloud_speedtest.running);
  begin_card("##nubra-advanced-card", 6);
  np::advanced_section(app, busy);
  end_card();
  ImGui::Dummy(ImVec2(0, 8));
  breadcrumbs(st, busy);
  ImGui::Dummy(ImVec2(0, 4));
  if (st.new_folder_open) new_folder_row(st);
  if (st.listing_busy && st.listing.empty()) {
    ImGui::Dummy(ImVec2(0, 28));
    const float w = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + w / 2 - 60);
    spinner(22);
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    weak_label(tr("s3.listing"));
  } else if (!st.listing_busy && st.listing.empty()) {
    empty_folder_view(st, busy);
  } else {
    if (st.listing_busy) {
      spinner(13);
      ImGui::SameLine();
      weak_label(tr("s3.listing"));
    }
    np::file_list(app, input, busy);
  }
}

}  // namespace

void cloud_connecting_row() {
  const std::string text = tr("cloud.connecting");
  ImGui::BeginGroup();
  spinner(18);
  ImGui::SameLine();
  heading(text, 20);
  ImGui::EndGroup();
  record_item("cloud.connecting", text);
}

namespace nubra_page {

void file_list(app::AppState& app, const app::FrameInput& input, bool busy) {
  app::CloudPageState& st = app.cloud_tab;
  begin_card("##nubra-list", 6);
  const float avail = ImGui::GetContentRegionAvail().x;
  const float name_w = std::max(180.0f, avail - 390);
  const float x0 = ImGui::GetCursorPosX();
  // Placed from the card's own left edge (SameLine's offset would add the card's margin again).
  auto header = [&](const char* id, const std::string& t, float x) {
    ImGui::SameLine();
    ImGui::SetCursorPosX(x0 + x);
    weak_label(t);
    record_item(id, t);
  };
  ImGui::AlignTextToFramePadding();
  weak_label(tr_or("cloud.column_name", "Name"));
  header("cloud.column.size", tr_or("cloud.column_size", "Size"), name_w);
  header("cloud.column.modified", tr_or("cloud.column_modified", "Modified"), name_w + kSize);
  header("cloud.column.actions", tr_or("cloud.column_actions", "Actions"), name_w + kSize + kModified);
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
  const float h = std::max(160.0f, ImGui::GetContentRegionAvail().y - 12 - 12);
  ImGui::BeginChild("##nubra-scroll", ImVec2(0, h));
  std::optional<std::string> hovered_folder;
  ImGuiListClipper clip;
  clip.Begin(static_cast<int>(st.listing.size()), kRowH + ImGui::GetStyle().ItemSpacing.y);
  while (clip.Step()) {
    for (int i = clip.DisplayStart; i < clip.DisplayEnd; ++i) {
      ImGui::PushID(i);
      if (file_row(app, static_cast<size_t>(i), name_w, busy, input.files_hovering) && st.listing[i].is_dir)
        hovered_folder = st.listing[i].name;
      ImGui::PopID();
      if (st.renaming && st.rename_index == static_cast<size_t>(i)) rename_row(st);
    }
  }
  st.first_row = static_cast<size_t>(ImGui::GetScrollY() / (kRowH + ImGui::GetStyle().ItemSpacing.y));
  ImGui::EndChild();
  end_card();
  // A drop from the desktop goes to the folder row under the pointer.
  st.drop_row = hovered_folder;
}

}  // namespace nubra_page

std::optional<uint64_t> cloud_transfer_rows(const app::AppState& app) {
  const auto& rows = app.cloud_tab.transfers;
  const float h = std::min(150.0f, static_cast<float>(rows.size()) * (kRowH + ImGui::GetStyle().ItemSpacing.y) + 4);
  ImGui::BeginChild("##nubra-rows", ImVec2(0, h));
  std::optional<uint64_t> cancel;
  for (const auto& row : rows) {
    ImGui::PushID(static_cast<int>(row.id));
    if (np::transfer_row(app, row)) cancel = row.id;
    ImGui::PopID();
  }
  ImGui::EndChild();
  return cancel;
}

void cloud_page(app::AppState& app, const app::FrameInput& input) {
  app::CloudPageState& st = app.cloud_tab;
  app::cloud_frame_begin(app);
  const bool modal = app::cloud_dialog_open(app);
  st.drop_row.reset();
  if (modal) ImGui::BeginDisabled();
  ImGui::BeginChild("##nubra-page");
  // Tabs, shown in every state.
  const ImU32 line = ImGui::GetColorU32(ImGuiCol_CheckMark);
  if (tab_strip("cloud.tab_files", tr_or("cloud.files", "Files"), st.view == 0, line)) np::set_action(st, app::ca::ShowFiles{});
  ImGui::SameLine();
  if (tab_strip("cloud.tab_shares",
                app::tr_fill("cloud.shared_links_count", "Shared links ({n})", {{"n", std::to_string(app.shares.shares.size())}}),
                st.view == 1, line))
    np::set_action(st, app::ca::ShowShares{});
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
  switch (app::cloud_view(app)) {
    case app::CloudView::SignIn: sign_in_view(st); break;
    case app::CloudView::Connecting: connecting_view(st); break;
    case app::CloudView::Connected:
      banner(st);
      if (!st.transfers.empty()) transfers_section(app);
      if (st.view == 1) np::shares_view(app);
      else files_view(app, input, !modal);
      break;
  }
  ImGui::EndChild();
  if (modal) ImGui::EndDisabled();
  np::page_dialogs(app, input);
  np::drag_preview();
  app::cloud_frame_end(app);
  if (st.system_clipboard) {
    ImGui::SetClipboardText(st.system_clipboard->c_str());
    st.system_clipboard.reset();
  }
  app::cloud_settings_back(app);
}

}  // namespace vorna::gui
