// The Nubra page's rows: listing rows with selection, double click, menu and drag and drop, the
// rename row, the breadcrumb drop targets, the transfer rows and the advanced section.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "pages/nubra_parts.hpp"
#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui::nubra_page {

using app::tr;
using app::tr_or;
namespace ca = app::cloud_action;

namespace {

// Fixed widths of the size and date columns and the row height; the caller supplies the width of
// the name column.
constexpr float kSize = 90, kModified = 150, kRowH = 28;

ImU32 with_alpha(ImVec4 c, float a) { return ImGui::GetColorU32(ImVec4(c.x, c.y, c.z, a)); }

// A menu opened on a selected row acts on the whole selection, one opened elsewhere on that row
// alone. With rows 2, 4 and 5 selected, row 4 gives all three and row 7 gives just 7, leaving the
// selection as it is.
std::vector<size_t> menu_items(const app::CloudPageState& st, size_t i) {
  if (st.selection.contains(i)) return {st.selection.begin(), st.selection.end()};
  return {i};
}

// Copy, cut, move and delete work on the list from menu_items, while download, share and rename
// concern the clicked row i even when more rows are selected. Nothing is carried out here; each
// entry sets an action on the page state.
void row_menu(app::CloudPageState& st, size_t i) {
  const app::CloudEntry& e = st.listing[i];
  const std::vector<size_t> items = menu_items(st, i);
  auto item = [](const char* id, const std::string& label) {
    const bool clicked = ImGui::MenuItem(label.c_str());
    record_item(id, label);
    return clicked;
  };
  if (item("cloud.menu.copy", tr("cloud.copy"))) set_action(st, ca::Copy{items});
  if (item("cloud.menu.cut", tr_or("cloud.cut", "Cut"))) set_action(st, ca::Cut{items});
  if (item("cloud.menu.move_to", tr_or("cloud.move_to", "Move to\u2026"))) set_action(st, ca::MoveTo{items});
  if (item("cloud.menu.copy_to", tr_or("cloud.copy_to", "Copy to\u2026"))) set_action(st, ca::CopyTo{items});
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
  if (e.is_dir) {
    if (item("cloud.menu.download_zip", tr_or("cloud.download_zip", "\u2B07 Download (ZIP)"))) set_action(st, ca::DownloadZip{i});
    if (item("cloud.menu.download_each", tr_or("cloud.download_each", "Download files one by one")))
      set_action(st, ca::DownloadEach{i});
    // Refers to the last item, so it explains the one by one entry directly above and has to stay
    // right after it.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr_or("s3.download_folder_tip", "Download this folder recursively").c_str());
  } else {
    if (item("cloud.menu.download", tr("s3.download"))) set_action(st, ca::DownloadFile{i});
  }
  if (item("cloud.menu.share", tr("cloud.share"))) set_action(st, ca::Share{i});
  // Renaming is offered for files and not for folders.
  if (!e.is_dir && item("cloud.menu.rename", tr("s3.rename"))) set_action(st, ca::StartRename{i});
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, kRed);
  // The count appears from two items on, so the user sees that the whole selection is meant: three
  // rows fill in 3, one row gives the plain label.
  const std::string del = items.size() < 2 ? tr("common.delete")
                                           : app::tr_fill("cloud.delete_n", "Delete {n} items", {{"n", std::to_string(items.size())}});
  if (item("cloud.menu.delete", del)) set_action(st, ca::AskDelete{items});
  ImGui::PopStyleColor();
}

}  // namespace

// The three pushed colours last for this one button and are popped together; the pop count has to
// follow if another colour is added.
bool danger_button(const char* id, const std::string& label, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(180 / 255.0f, 48 / 255.0f, 58 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(200 / 255.0f, 60 / 255.0f, 70 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool clicked = button(id, label, enabled);
  ImGui::PopStyleColor(3);
  return clicked;
}

// Draws the background, then the hit area with its mouse handling, then the cells on top. Returns
// whether the mouse is over the row, the actions column included, so the caller can tell which row
// is the target. While busy, dragging, dropping and the menus are off, but clicks and double
// clicks still set actions.
bool file_row(app::AppState& app, size_t i, float name_w, bool busy, bool files_hovering) {
  app::CloudPageState& st = app.cloud_tab;
  const app::CloudEntry& e = st.listing[i];
  // The full path of this entry, used both as the destination of a drop and to find the row among
  // the cut items.
  const std::string path = app::cloud_path(st.current_folder, e.name);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 max(min.x + width, min.y + kRowH);
  // During a drag the source row is the active item, which would block a plain hover test on the
  // other rows; the flag lets folders react while something is dragged over them.
  const bool hovered = ImGui::IsMouseHoveringRect(min, max) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
  const auto* drag = drag_items();
  // Decides the highlight only. The drop itself is accepted further down, under its own test for a
  // folder and an idle page.
  const bool drop_ok = e.is_dir && hovered && !busy && drag;
  const bool selected = st.selection.contains(i);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec4 sel = ImGui::GetStyleColorVec4(ImGuiCol_Header);
  // The first match wins: drop target, then selection, then hover, then the stripe on even rows. A
  // selected folder under a drag therefore shows the stronger drop colour, and plain hover is not
  // painted during a drag.
  if (drop_ok || (files_hovering && hovered && e.is_dir)) dl->AddRectFilled(min, max, with_alpha(sel, 0.45f), 3);
  else if (selected) dl->AddRectFilled(min, max, with_alpha(sel, 0.22f), 3);
  else if (hovered && !drag) dl->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBgHovered), 3);
  else if (i % 2 == 0) dl->AddRectFilled(min, max, ImGui::GetColorU32(ImGuiCol_FrameBg, 0.35f), 3);

  // The row's own hit area under the cells.
  ImGui::SetCursorScreenPos(min);
  // Up to the actions column, whose buttons take their own clicks.
  ImGui::InvisibleButton("##row", ImVec2(std::max(1.0f, name_w + kSize + kModified - 4), kRowH),
                         ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
  record_item("cloud.row." + e.name, e.name);
  const bool row_hovered = ImGui::IsItemHovered();
  // The second press of a double click also counts as a click, so the double click is tested
  // first; otherwise opening a folder would set a row click as well.
  if (row_hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    if (e.is_dir) set_action(st, ca::OpenFolder{e.name});
    else set_action(st, ca::DownloadFile{i});
  } else if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
    const ImGuiIO& io = ImGui::GetIO();
    // Ctrl, or the Super key, and Shift are passed along, so the handler of the action decides how
    // the selection changes.
    set_action(st, ca::ClickRow{i, io.KeyCtrl || io.KeySuper, io.KeyShift});
  }
  // ImGui's own tooltip is switched off because drag_preview draws the label at the pointer.
  if (!busy && ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
    // Runs at the start of a drag, before a payload exists, so the dragged items are fixed then
    // and not rebuilt on each frame.
    if (!ImGui::GetDragDropPayload()) {
      // Dragging a selected row takes the whole selection along. Dragging another row takes that
      // row alone and also selects it, so the highlight matches what is being moved.
      std::vector<size_t> idx = selected ? std::vector<size_t>(st.selection.begin(), st.selection.end()) : std::vector<size_t>{i};
      dragged() = app::listing_items(st.listing, st.current_folder, idx);
      if (!selected) set_action(st, ca::SelectRow{i});
    }
    // The payload serves as a marker of the type; the items themselves are in dragged(), which the
    // drop targets read through drag_items().
    ImGui::SetDragDropPayload(kDragType, "", 1, ImGuiCond_Once);
    ImGui::EndDragDropSource();
  }
  if (e.is_dir && !busy && ImGui::BeginDragDropTarget()) {
    // The job skips what cannot go there (a folder onto itself) and says so when nothing went.
    if (drag && ImGui::AcceptDragDropPayload(kDragType, ImGuiDragDropFlags_AcceptNoDrawDefaultRect))
      set_action(st, ca::Drop{*drag, path, ImGui::GetIO().KeyCtrl});
    ImGui::EndDragDropTarget();
  }
  if (!busy && ImGui::BeginPopupContextItem("##row-menu")) {
    row_menu(st, i);
    ImGui::EndPopup();
  }

  // Cells.
  const float y = min.y + (kRowH - ImGui::GetTextLineHeight()) / 2;
  // An entry waiting on the clipboard to be moved is drawn greyed; copied entries keep their
  // normal colour. Matching by full path keeps an equal name in another folder from being greyed.
  const bool marked = st.clip_mode == app::ClipMode::Move &&
                      std::any_of(st.clipboard.begin(), st.clipboard.end(), [&](const app::ClipItem& c) { return c.path == path; });
  ImGui::SetCursorScreenPos(ImVec2(min.x + 4, y));
  const std::string name = std::string(e.is_dir ? "\u2750 " : "\u25A4 ") + e.name;
  if (marked) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // A long name is cut off 8 points before the size column instead of running into it.
  ImGui::PushClipRect(ImVec2(min.x, min.y), ImVec2(min.x + name_w - 8, max.y), true);
  ImGui::TextUnformatted(name.c_str());
  ImGui::PopClipRect();
  if (marked) ImGui::PopStyleColor();
  ImGui::SetCursorScreenPos(ImVec2(min.x + name_w, y));
  ImGui::TextUnformatted(e.is_dir ? "\u2014" : app::format_bytes_u(e.size).c_str());
  record_item("cloud.size." + e.name, "");
  ImGui::SetCursorScreenPos(ImVec2(min.x + name_w + kSize, y));
  ImGui::TextUnformatted(e.modified ? app::format_date_time(*e.modified).c_str() : "\u2014");
  record_item("cloud.modified." + e.name, "");
  ImGui::SetCursorScreenPos(ImVec2(min.x + name_w + kSize + kModified, min.y + (kRowH - ImGui::GetFrameHeight()) / 2));
  // The room of the open button with its gap. File rows have no such button and skip the same
  // width, so the menu buttons of files and folders stand in one column.
  const float open_w = ImGui::CalcTextSize("\u203A").x + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetStyle().ItemSpacing.x;
  if (e.is_dir) {
    if (button("cloud.row_open." + e.name, "\u203A", !busy)) set_action(st, ca::OpenFolder{e.name});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.open").c_str());
    ImGui::SameLine();
  } else {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + open_w);
  }
  // Opens a second popup with the same entries as the right click; it has its own id, since the
  // other one belongs to the row's hit area.
  if (button("cloud.row_menu." + e.name, "\u2022\u2022\u2022", !busy)) ImGui::OpenPopup("##row-menu-button");
  if (ImGui::BeginPopup("##row-menu-button")) {
    row_menu(st, i);
    ImGui::EndPopup();
  }
  // The cells moved the cursor about, so it is set to the row's lower edge, and the empty item
  // makes the layout continue from there.
  ImGui::SetCursorScreenPos(ImVec2(min.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
  return hovered;
}

// Edits the text held in the page state. Enter and the Save button set the same action, and the
// listing is not changed here.
void rename_row(app::CloudPageState& st) {
  // The index may no longer fit a listing that has become shorter; the name is then left blank
  // instead of reading past the end.
  const std::string old = st.rename_index < st.listing.size() ? st.listing[st.rename_index].name : std::string();
  ImGui::Indent(24);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr_fill("s3.rename_to", "Rename \u201c{name}\u201d to:", {{"name", old}}).c_str());
  ImGui::SameLine();
  // The focus call applies to the next widget, so it comes before the field. Clearing the request
  // at once makes it work a single time; repeated on each frame it would keep taking the focus
  // back from the other widgets.
  if (st.focus_request == app::CloudFocus::Rename) {
    ImGui::SetKeyboardFocusHere();
    st.focus_request = app::CloudFocus::None;
  }
  ImGui::SetNextItemWidth(260);
  if (ImGui::InputText("##nubra-rename", &st.rename_text, ImGuiInputTextFlags_EnterReturnsTrue))
    set_action(st, ca::ConfirmRename{});
  record_item("cloud.rename_field", tr("s3.rename"));
  ImGui::SameLine();
  if (button("cloud.rename_save", tr("common.save"))) set_action(st, ca::ConfirmRename{});
  ImGui::SameLine();
  if (button("cloud.rename_cancel", tr("common.cancel"))) set_action(st, ca::CancelRename{});
  ImGui::Unindent(24);
}

// Must be called directly after the breadcrumb is drawn, because the hover test, the frame and the
// drop target all use the last item. It does nothing while the page is busy or no listing items
// are dragged.
void crumb_drop_target(app::CloudPageState& st, const std::string& path, bool busy) {
  const auto* drag = drag_items();
  if (busy || !drag) return;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    // Drawn 3 points outside the crumb so that the frame does not touch its text.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(a.x - 3, a.y - 3), ImVec2(b.x + 3, b.y + 3),
                                        ImGui::GetColorU32(ImGuiCol_CheckMark), 4, 0, 1.5f);
  }
  if (ImGui::BeginDragDropTarget()) {
    if (ImGui::AcceptDragDropPayload(kDragType, ImGuiDragDropFlags_AcceptNoDrawDefaultRect))
      set_action(st, ca::Drop{*drag, path, ImGui::GetIO().KeyCtrl});
    ImGui::EndDragDropTarget();
  }
}

// Draws on the foreground list, above the windows and without a window of its own that could get
// between the pointer and a drop target.
void drag_preview() {
  const auto* items = drag_items();
  if (!items || items->empty()) return;
  const ImVec2 m = ImGui::GetIO().MousePos;
  // A single item shows its icon and name, several show a label made from their number.
  const std::string text = items->size() == 1
                               ? std::string(items->front().is_dir ? "\u2750 " : "\u25A4 ") + items->front().name
                               : app::items_label(items->size());
  const std::string hint = tr_or("cloud.drag_ctrl_copy", "hold Ctrl to copy");
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const ImVec2 p(m.x + 14, m.y + 10);
  const ImVec2 s1 = ImGui::CalcTextSize(text.c_str()), s2 = ImGui::CalcTextSize(hint.c_str());
  // Room for two lines with 6 points at the sides. Two lines of 14 points give a height of 38: 4
  // above, 14, a gap of 2, 14 and 4 below. The offsets of the texts below rely on these figures.
  dl->AddRectFilled(p, ImVec2(p.x + std::max(s1.x, s2.x) + 12, p.y + s1.y + s2.y + 10),
                    ImGui::GetColorU32(ImGuiCol_PopupBg), 4);
  dl->AddText(ImVec2(p.x + 6, p.y + 4), ImGui::GetColorU32(ImGuiCol_Text), text.c_str());
  dl->AddText(ImVec2(p.x + 6, p.y + 6 + s1.y), ImGui::GetColorU32(ImGuiCol_TextDisabled), hint.c_str());
  ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Shows label, progress, state and a cancel button for one transfer. Returns true in the frame
// Cancel is clicked and leaves the stopping to the caller.
bool transfer_row(const app::AppState& app, const app::CloudTransferRow& row) {
  const auto [done, total] = row.counts();
  const char* icon = row.kind == app::TransferKind::Upload ? "\u2B06" : row.kind == app::TransferKind::Download ? "\u2B07" : "\u21C4";
  const std::string label = std::string(icon) + " " + row.label;
  ImGui::AlignTextToFramePadding();
  const ImVec2 start = ImGui::GetCursorPos();
  fitted_text(label, 220);
  // A fixed offset, 8 points past the label's limit of 220, so the bars of several rows start at
  // the same place whatever the labels' lengths.
  ImGui::SameLine(start.x + 228);
  // An unknown total of 0 leaves the bar empty instead of dividing by it. The division is done in
  // double because large byte counts lose digits in float; 3 of 12 gives 0.25 and anything past
  // the total is held at 1.
  const float frac = total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(static_cast<double>(done) / static_cast<double>(total)));
  std::string bar;
  // A paste is counted in plain numbers, the other kinds in bytes; without a known total just the
  // amount done is shown.
  if (row.kind == app::TransferKind::Paste) bar = std::to_string(done) + " / " + std::to_string(total);
  else if (total > 0) bar = app::format_bytes_u(done) + " / " + app::format_bytes_u(total);
  else bar = app::format_bytes_u(done);
  ImGui::ProgressBar(frac, ImVec2(220, 0), bar.c_str());
  record_item("cloud.transfer." + std::to_string(row.id), row.label + " " + bar);
  ImGui::SameLine();
  // The lower limit keeps the division below valid for a transfer that has just begun. The rate is
  // the average since the start: 10 MB after 4 seconds shows 2.5 MB per second.
  const double secs = std::max(0.001, std::chrono::duration<double>(app.now() - row.started).count());
  // The stop flag is optional; a row without one counts as not stopping.
  const bool stopping = row.stop && row.stop->load();
  if (stopping) {
    spinner(12);
    ImGui::SameLine();
    weak_label(tr_or("cloud.paste_stopping", "Stopping after the current item\u2026"));
  } else {
    // An upload whose bytes have all been handed over can still wait for the server's answer, so a
    // spinner takes the place of a rate that would just sink.
    if (row.kind == app::TransferKind::Upload && total > 0 && done >= total) {
      spinner(12);
      ImGui::SameLine();
      weak_label(tr_or("cloud.xfer_finishing", "Finishing \u2014 waiting for the server\u2026"));
      ImGui::SameLine();
    } else if (row.kind != app::TransferKind::Paste) {
      weak_label(app::format_rate(static_cast<double>(done) / secs));
      ImGui::SameLine();
    }
    weak_label(app::format_remaining(static_cast<int64_t>(secs)));
  }
  ImGui::SameLine();
  // Greyed once a stop has been asked for, so the request cannot be repeated while the current
  // item ends.
  return button("cloud.cancel_transfer", tr("common.cancel"), !stopping);
}

void advanced_section(app::AppState& app, bool busy) {
  app::CloudPageState& st = app.cloud_tab;
  save_to_row(app, "cloud.download_dir", &st.download_dir);
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  // The header draws its arrow only; the label follows the arrow a few points after it (the
  // header's own label would start two frame paddings past the arrow's box).
  const std::string title = tr("settings.advanced");
  // Applied on each frame, so while gui_advanced is set the section stays open even if its header
  // is clicked.
  if (app.gui_advanced) ImGui::SetNextItemOpen(true);
  const bool open = ImGui::CollapsingHeader("##nubra-advanced");
  const ImVec2 at = ImGui::GetItemRectMin();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  ImGui::GetWindowDrawList()->AddText(ImVec2(at.x + pad.x + ImGui::GetFontSize() + 2, at.y + pad.y),
                                      ImGui::GetColorU32(ImGuiCol_Text), title.c_str());
  record_item("cloud.advanced", title);
  // Popped before the early return below, so the colour is restored for a closed section too.
  ImGui::PopStyleColor();
  if (!open) return;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr("cloud.http_mode").c_str());
  ImGui::SameLine();
  // The stored value 255 is shown as entry 2, the last name in the list. The other values are used
  // directly as an index into the three names.
  const uint8_t current = st.http_mode == 255 ? 2 : st.http_mode;
  const std::string names[3] = {tr("cloud.http_auto"), tr("cloud.http_h2"), tr("cloud.http1")};
  if (busy) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(240);
  if (ImGui::BeginCombo("##nubra-http-mode", names[current].c_str())) {
    for (uint8_t m = 0; m < 3; ++m)
      if (ImGui::Selectable(names[m].c_str(), m == current))
        if (auto picked = app::http_mode_change(st.http_mode, m)) set_action(st, ca::SetHttpMode{*picked});
    ImGui::EndCombo();
  }
  record_item("cloud.http_mode", tr("cloud.http_mode"), !busy);
  if (busy) ImGui::EndDisabled();
  const std::string hint =
      tr_or("cloud.http_mode_hint", "HTTP/1.1 is the default \u2014 measured 4.6\u00D7 faster than HTTP/2 for a single "
                                    "upload stream. Auto restores HTTP/2; run the Speedtest to compare on your link.");
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hint.c_str());
  weak_text(hint);
  record_item("cloud.http_mode_hint", hint);
  if (auto line = app::protocol_line(app)) weak_label(*line);
  // The clock gives milliseconds and the text function is passed whole seconds.
  const std::string stored = app::stored_speedtest_text(st.stored_record, app.time->wall_ms() / 1000);
  weak_text(stored);
  record_item("cloud.stored_speedtest", stored);
  // Without a stored measurement there is nothing to forget, so the button and its tooltip are
  // left out.
  if (!st.stored_record) return;
  if (button("cloud.st_forget", tr("cloud.st_forget"), !busy)) set_action(st, ca::ForgetSpeedtest{});
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr_or("cloud.st_forget_tip", "Drop the stored measurement: uploads go back to the \u26A1 "
                                                         "toggle-driven lane and the default fan-out until the next "
                                                         "Speedtest.")
                                .c_str());
}

namespace {

// A centred column in a card at least 130 points high.
void no_shares_view(app::CloudPageState& st) {
  begin_card("##nubra-shares", 6);
  // The start of the content, from which the height used is worked out at the end.
  const float top = ImGui::GetCursorPosY();
  ImGui::Dummy(ImVec2(0, 20));
  const std::string title = tr("cloud.shares_none");
  // The font is pushed just for measuring, since heading draws the title at size 16 and a width
  // taken in the default font would put it off centre.
  ImGui::PushFont(fonts().at(16));
  centre_next(ImGui::CalcTextSize(title.c_str()).x);
  ImGui::PopFont();
  heading(title, 16);
  record_item("cloud.shares_none", title);
  const std::string body = tr_or("cloud.shares_empty_body", "Create a link from a file or folder in the Files view.");
  centre_next(ImGui::CalcTextSize(body.c_str()).x);
  weak_text(body);
  record_item("cloud.shares_empty_body", body);
  ImGui::Dummy(ImVec2(0, 10));
  const std::string browse = tr_or("cloud.browse_files", "Browse files");
  centre_next(ImGui::CalcTextSize(browse.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x);
  if (button("cloud.browse_files", browse)) set_action(st, ca::ShowFiles{});
  const float used = ImGui::GetCursorPosY() - top;
  // Fills the card up to its least height. The spacing is taken off because the layout adds it
  // after the dummy: 100 points used with a spacing of 4 need 26, and 26 plus 4 reaches 130.
  if (used < 130) ImGui::Dummy(ImVec2(0, 130 - used - ImGui::GetStyle().ItemSpacing.y));
  end_card();
}

}  // namespace

// Rows that are present are shown first, so a refresh or a failed listing does not take the known
// links off the screen. The loading, error and empty states apply when there are no rows.
void shares_view(app::AppState& app) {
  app::CloudPageState& st = app.cloud_tab;
  const app::SharesState& sh = app.shares;
  // Remembered so the toolbar can return to the heading's line, whose items differ in height.
  const float row_y = ImGui::GetCursorPosY();
  heading(tr("cloud.my_shares"), 18);
  if (sh.busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    weak_label(tr("s3.listing"));
  }
  // The toolbar on the right of the heading's row.
  const float toolbar_w = 32 + ImGui::GetStyle().ItemSpacing.x + ImGui::GetFrameHeight() +
                          ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(tr_or("cloud.show_revoked", "Show revoked").c_str()).x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - toolbar_w));
  ImGui::SetCursorPosY(row_y);
  shares_toolbar(app);
  weak_text(tr_or("cloud.shares_help", "Manage every link created from your Vorna Cloud files."));
  ImGui::Dummy(ImVec2(0, 8));
  if (!sh.shares.empty()) {
    begin_card("##nubra-shares-table", 6);
    // The first column takes what the other 519 points leave, but at least 180: a width of 900
    // gives 381, while 600 would give 81 and is raised to 180.
    shares_table(app, std::max(ImGui::GetContentRegionAvail().x - 519, 180.0f));
    end_card();
  } else if (sh.busy) {
    ImGui::Dummy(ImVec2(0, 28));
    const std::string listing = tr("s3.listing");
    // The 22 and the 8 are the spinner's size and the gap used just below, so the pair is centred
    // as one.
    centre_next(22 + 8 + ImGui::CalcTextSize(listing.c_str()).x);
    spinner(22);
    ImGui::SameLine(0, 8);
    weak_label(listing);
    record_item("cloud.shares_loading", listing);
  } else if (sh.list_error) {
    // The listing failed: the banner above says why while it is shown, else this line does.
    if (st.error_line != sh.list_error) {
      begin_card("##nubra-shares-failed", 6);
      ImGui::AlignTextToFramePadding();
      ImGui::TextColored(kRed, "\u2715 %s", sh.list_error->c_str());
      record_item("cloud.shares_error", *sh.list_error);
      ImGui::SameLine();
      if (button("cloud.shares_retry", tr_or("common.retry", "Retry"))) set_action(st, ca::Retry{});
      end_card();
    }
  } else {
    // Reached when nothing is loading, no error is stored and there are no rows, so the invitation
    // to create a link does not flash up during the first listing.
    no_shares_view(st);
  }
}

}  // namespace vorna::gui::nubra_page
