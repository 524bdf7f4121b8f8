// The Storages page's object browser (breadcrumbs, toolbar, the download folder, connection
// settings, search and sort, the object table, rename and new-folder rows), the transfers
// block, and the bodies of the page's five dialogs.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "dialogs/dialogs.hpp"
#include "pages/pages.hpp"
#include "pieces.hpp"
#include "pages/storage_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/app/screens/storage_view.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui::storage_page {

namespace sa = app::storage_action;
using app::tr;
using app::tr_or;

namespace {

constexpr const char* kFolderGlyph = "\u2750";  // the font has no U+1F4C1
constexpr const char* kFileGlyph = "\u25A4";

// One answer to whether an operation blocks new ones; callers use it to disable their buttons.
// Running transfers are not counted, so row_actions checks those separately.
bool busy_of(const app::StoragePageState& st) {
  return st.busy_connecting || st.busy_listing || st.busy_speedtest || st.busy_autotune || st.busy_object_op ||
         st.busy_checking;
}

// Draws the path from the bucket down to the current folder, then Refresh and Up at the right.
// Clicks do not navigate here: as in the rest of this page, they store an action in act, and a
// later store in the same frame replaces an earlier one.
void breadcrumbs_row(app::StoragePageState& st, bool busy, Slot& act) {
  std::string bucket;
  for (const auto& p : st.integrations)
    if (st.connected_id && p.id == *st.connected_id) bucket = p.bucket;
  // A transparent fill makes the crumbs look like plain text. It is popped before Up and Refresh,
  // which keep the normal button look.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  // The bucket name stands for the root, with a slash when no connected profile matches or its
  // bucket is empty. It is disabled at the root, where there is nowhere to go.
  if (button("s3.crumb.root", bucket.empty() ? "/" : bucket, !busy && !st.prefix.empty())) act = sa::GoToPrefix{""};
  const auto crumbs = app::breadcrumbs(st.prefix);
  for (size_t i = 0; i < crumbs.size(); ++i) {
    ImGui::SameLine(0, 4);
    weak_label("/");
    ImGui::SameLine(0, 4);
    // The current folder is text rather than a button, so it cannot be clicked to open itself
    // again. The other crumbs carry the full path of their level.
    if (crumbs[i].current) {
      ImGui::AlignTextToFramePadding();
      ImGui::TextUnformatted(crumbs[i].label.c_str());
    } else if (button("s3.crumb." + std::to_string(i), crumbs[i].label, !busy)) {
      act = sa::GoToPrefix{crumbs[i].path};
    }
  }
  ImGui::PopStyleColor();
  // Refresh at the right end, Up to its left.
  const float right = ImGui::GetContentRegionMax().x;
  const std::string up = tr("s3.nav_up");
  const float up_w = ImGui::CalcTextSize(up.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  // Positions are counted back from the right edge. With an edge at 800 and Up 40 wide, Up starts
  // at 720 and Refresh at 768. At the root there is no Up button, so the row goes straight to 768.
  ImGui::SameLine(right - 32 - (st.prefix.empty() ? 0 : up_w + 8));
  if (!st.prefix.empty()) {
    if (button("s3.up", up, !busy)) act = sa::NavigateUp{};
    ImGui::SameLine(0, 8);
  }
  if (button("s3.refresh", "\u21BB", !busy, ImVec2(32, 32))) act = sa::Refresh{};
  // The flag keeps the tooltip available while the button is disabled; ImGui reports a disabled
  // item as not hovered by default.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s (F5)", tr_or("s3.refresh", "Refresh").c_str());
}

void toolbar(app::AppState& app, bool busy, Slot& act) {
  app::StoragePageState& st = app.storages;
  if (button("s3.upload_file", tr("s3.upload_file"), !busy)) act = sa::UploadFile{};
  ImGui::SameLine();
  if (button("s3.upload_folder", tr("s3.upload_folder"), !busy)) act = sa::UploadFolder{};
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.upload_folder_tip").c_str());
  ImGui::SameLine();
  if (button("s3.new_folder", tr("s3.new_folder"), !busy)) act = sa::StartNewFolder{};
  // Takes the address of download_dir, so the row works on the page state directly and not through
  // act.
  save_to_row(app, "s3.download_dir", &st.download_dir);
}

// Parallelism and the interface choices are written into st at once, while the auto and speed test
// buttons only request an action through act.
void connection_settings(app::StoragePageState& st, bool busy, Slot& act) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr("s3.parallel").c_str());
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.parallel_tip").c_str());
  ImGui::SameLine();
  // DragInt needs an int, so the unsigned value is edited through a local copy.
  int par = static_cast<int>(st.parallelism);
  ImGui::SetNextItemWidth(70);
  // The limits given to DragInt do not hold for a typed value, so it is clamped again. Typing 100
  // stores 32 and typing 0 stores 1, which also keeps a negative number out of the unsigned field.
  if (ImGui::DragInt("##s3-parallel", &par, 0.25f, 1, 32)) st.parallelism = static_cast<unsigned>(std::clamp(par, 1, 32));
  record_item("s3.parallel", std::to_string(st.parallelism));
  ImGui::SameLine();
  if (button("s3.auto", tr("s3.auto"), !busy)) act = sa::Autotune{};
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", tr_or("s3.auto_tip", "Probe the link and pick a good parallelism.\nOne-time only (never "
                                                 "runs on its own) \u2014 uses ~170 MB of traffic.").c_str());
  ImGui::SameLine();
  if (button("s3.speedtest", tr("s3.speedtest"), !busy)) act = sa::StartSpeedTest{};
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.speedtest_tip").c_str());
  ImGui::SameLine();
  // A running probe takes precedence over an older result, so stale rates are not shown beside the
  // spinner.
  if (st.busy_autotune || st.busy_speedtest) {
    spinner(14);
    ImGui::SameLine();
    ImGui::TextUnformatted(tr(st.busy_autotune ? "s3.tuning" : "s3.testing").c_str());
  } else if (st.speed_result) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kGreen, "%s",
                       app::tr_fill("s3.speedtest_result", "", {{"up", app::format_rate(st.speed_result->upload_rate)},
                                                                 {"down", app::format_rate(st.speed_result->download_rate)}})
                           .c_str());
  } else {
    // The SameLine before this chain leaves the row open. With nothing to show, NewLine closes it,
    // or the checkbox below would land beside the speed test button.
    ImGui::NewLine();
  }
  checkbox("s3.vizezaradare", tr("s3.vizezaradare"), &st.vizezaradare);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.vizezaradare_tip").c_str());
  // The interface list belongs to this option and is drawn only while it is on. The selection is
  // left alone when it is off.
  if (!st.vizezaradare) return;
  ImGui::SameLine();
  weak_label(app::tr_fill("s3.ifaces_selected", "", {{"n", std::to_string(app::selected_interface_addrs(st).size())}}));
  ImGui::Indent();
  ImGui::PushID("s3-mc-ifaces");
  const auto shown = app::bondable_addrs(st.local_addrs);
  for (const auto& a : shown) {
    const std::string text = a.addr.to_string();
    // The tick is derived from the stored selection on each frame, with the address text as the
    // key. The checkbox changes only the local copy, and set_interface carries the change into st.
    bool on = std::find(st.selected_ifaces.begin(), st.selected_ifaces.end(), text) != st.selected_ifaces.end();
    if (checkbox("s3.iface." + text, a.name + "  " + text, &on)) app::set_interface(st, text, on);
  }
  if (shown.empty()) weak_label(tr("settings.no_bondable_ifaces"));
  ImGui::PopID();
  ImGui::Unindent();
}

void search_sort(app::StoragePageState& st, const app::FrameInput& in, bool enabled) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // SetKeyboardFocusHere applies to the next widget, so it has to stand directly before the search
  // field.
  if (enabled && key_pressed(in, app::Key::F, true)) ImGui::SetKeyboardFocusHere();
  // Keeps 170 for the sort controls: 600 available gives a field of 430. The floor of 140 applies
  // below 310.
  ImGui::SetNextItemWidth(std::max(140.0f, avail - 170));
  ImGui::InputTextWithHint("##s3-search", tr_or("s3.search_placeholder", "Search files and folders").c_str(), &st.search_text);
  record_item("s3.search", st.search_text);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(tr_or("s3.sort_by", "Sort:").c_str());
  ImGui::SameLine();
  // Read once before either click is handled, so both headers are drawn from the same state in
  // this frame.
  const bool by_name = st.sort_key == app::SortKey::Name;
  const std::string name = tr_or("s3.column_name", "Name"), size = tr_or("s3.column_size", "Size");
  // Clicking the active column reverses the order. Switching to it starts with names ascending;
  // the size column starts descending, with the largest first. The explicit width matters because
  // an ImGui selectable otherwise takes the rest of the row.
  if (selectable("s3.sort_name", name, by_name, ImVec2(ImGui::CalcTextSize(name.c_str()).x, 0))) {
    if (by_name) st.sort_ascending = !st.sort_ascending;
    else st.sort_key = app::SortKey::Name, st.sort_ascending = true;
  }
  ImGui::SameLine();
  if (selectable("s3.sort_size", size, !by_name, ImVec2(ImGui::CalcTextSize(size.c_str()).x, 0))) {
    if (!by_name) st.sort_ascending = !st.sort_ascending;
    else st.sort_key = app::SortKey::Size, st.sort_ascending = false;
  }
}

// Fills the popup of one row. i is an index into st.listing, not the position on screen, and it
// must be in range because it is not checked here.
void row_actions(app::StoragePageState& st, size_t i, bool busy, Slot& act) {
  const storage::StorageEntry& e = st.listing[i];
  // Renaming and deleting also wait until no transfer is left, while downloading only needs the
  // page not to be busy. The tooltip text gives the user that reason.
  const bool ok = !busy && st.transfers.empty();
  const std::string pre = "s3.row." + std::to_string(i) + ".";
  const std::string why = tr_or("s3.finish_transfers_first", "Finish or cancel active transfers before changing stored items.");
  if (button(pre + "download", tr(e.is_folder ? "s3.download_folder" : "s3.download"), !busy)) {
    // The two actions are different types, so both branches are converted to the common action
    // type for the conditional to compile.
    act = e.is_folder ? app::StoragePageAction(sa::DownloadFolder{i}) : app::StoragePageAction(sa::DownloadObject{i});
    // A plain button does not close its popup the way a menu item does, so each action closes it
    // explicitly.
    ImGui::CloseCurrentPopup();
  }
  if (!e.is_folder) {
    if (button(pre + "rename", tr("s3.rename"), ok)) {
      act = sa::StartRename{i};
      ImGui::CloseCurrentPopup();
    }
    if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why.c_str());
  }
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
  if (button(pre + "delete", tr("common.delete"), ok)) {
    act = sa::AskDelete{i};
    ImGui::CloseCurrentPopup();
  }
  // The error colour is popped before the tooltip, which would otherwise be drawn in it too.
  ImGui::PopStyleColor();
  if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why.c_str());
}

// Draws a header line and a scrolling list with hand-placed columns. Clicks only fill act and the
// listing is not changed here, so the indices and entry references stay valid throughout the loop.
void object_table(app::StoragePageState& st, bool busy, Slot& act) {
  // The other columns take 340 and another 50 is left free. With 900 available the name column
  // gets 510, and the next ones start at 510, 600 and 750. The floor of 180 can make the table
  // wider than a narrow window.
  const float w = std::max(180.0f, ImGui::GetContentRegionAvail().x - 390);
  const float widths[] = {w, 90, 150, 100};
  const std::string heads[] = {tr_or("s3.column_name", "Name"), tr_or("s3.column_size", "Size"),
                               tr_or("s3.column_modified", "Modified"), tr_or("s3.column_actions", "Actions")};
  float x = ImGui::GetCursorPosX();
  for (int c = 0; c < 4; ++c) {
    ImGui::SetCursorPosX(x);
    ImGui::TextUnformatted(heads[c].c_str());
    if (c < 3) ImGui::SameLine();
    x += widths[c];
  }
  ImGui::Separator();
  const std::vector<size_t> rows = app::shown_rows(st);
  // Each row counts for 30, plus 8. Twenty rows ask for 608, but with 500 available the list gets
  // 492 and scrolls. Three rows would need 98 and still get the minimum of 160.
  ImGui::BeginChild("##s3-rows", ImVec2(0, std::max(160.0f, std::min(ImGui::GetContentRegionAvail().y - 8,
                                                                      30.0f * static_cast<float>(rows.size()) + 8))));
  for (size_t n = 0; n < rows.size(); ++n) {
    // n is the position on screen and i the index in the full listing. Filtering and sorting can
    // make them differ, so stripes use n and actions use i.
    const size_t i = rows[n];
    const storage::StorageEntry& e = st.listing[i];
    ImGui::PushID(static_cast<int>(n));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The stripe is added to the draw list before the row's content, so the text ends up on top of
    // it.
    if (n % 2 == 0)
      ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + ImGui::GetContentRegionAvail().x, p.y + 30),
                                                u32(visuals().faint));
    // Taken before anything is drawn in the row. The later columns are measured from it, so a long
    // name does not shift them.
    const float x0 = ImGui::GetCursorPosX() + 4;
    ImGui::SetCursorPosX(x0);
    const std::string shown = std::string(e.is_folder ? kFolderGlyph : kFileGlyph) + " " + e.name;
    if (e.is_folder) {
      ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
      if (button("s3.open." + std::to_string(i), shown, !busy)) act = sa::OpenFolder{e.name};
      ImGui::PopStyleColor();
    } else {
      ImGui::AlignTextToFramePadding();
      fitted_text(shown, widths[0] - 8);
    }
    ImGui::SameLine(x0 + widths[0]);
    ImGui::AlignTextToFramePadding();
    weak_label(e.is_folder ? "\u2014" : app::format_bytes_u(e.size));
    ImGui::SameLine(x0 + widths[0] + widths[1]);
    weak_label(app::modified_cell(e));
    ImGui::SameLine(x0 + widths[0] + widths[1] + widths[2]);
    const std::string menu = "s3.row." + std::to_string(i) + ".menu";
    // OpenPopup and BeginPopup must run in the same ID scope. The PushID above provides it, so all
    // rows can share the popup name and still open their own menu.
    if (button(menu, "\u2022\u2022\u2022")) ImGui::OpenPopup("##row-menu");
    if (ImGui::BeginPopup("##row-menu")) {
      row_actions(st, i, busy, act);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// Shown when the folder itself holds nothing. A search that hides every entry still leads to
// object_table, with no rows.
void empty_folder(bool busy, Slot& act) {
  ImGui::Dummy(ImVec2(0, 10));
  heading(tr("s3.empty"), 20);
  ImGui::Dummy(ImVec2(0, 4));
  weak_label(tr_or("s3.empty_body", "Upload a file or create a folder to get started."));
  ImGui::Dummy(ImVec2(0, 10));
  if (button("s3.empty.upload_file", tr("s3.upload_file"), !busy)) act = sa::UploadFile{};
  ImGui::SameLine();
  if (button("s3.empty.new_folder", tr("s3.new_folder"), !busy)) act = sa::StartNewFolder{};
}

// Shared by renaming and creating a folder. The caller passes both actions ready-made, and this
// row only chooses which one goes into act, by button or by key.
void name_row(const char* id, const std::string& label, std::string* text, bool focus_when_empty, const char* ok_id,
              const std::string& ok, const app::FrameInput& in, bool enabled, Slot& act, app::StoragePageAction confirm,
              app::StoragePageAction cancel) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  ImGui::SameLine();
  // Runs on each frame while the text is empty, so clearing the field brings the focus back to it.
  // Renaming passes false.
  if (focus_when_empty && text->empty()) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(240);
  ImGui::InputText((std::string("##") + id).c_str(), text);
  record_item(id, *text);
  // Enter and Escape end the editing of an ImGui text field, so in that frame it may no longer be
  // active. Accepting a field that was just deactivated keeps the key press from being lost. This
  // must be read before the next button becomes the last item.
  const bool typing = ImGui::IsItemActive() || ImGui::IsItemDeactivated();
  ImGui::SameLine();
  if (button(ok_id, ok)) act = confirm;
  ImGui::SameLine();
  if (button(std::string(id) + ".cancel", tr("common.cancel"))) act = cancel;
  // Keys count only while this field is being edited, so Enter pressed elsewhere on the page does
  // not confirm it.
  if (enabled && typing) {
    if (key_pressed(in, app::Key::Enter)) act = confirm;
    else if (key_pressed(in, app::Key::Escape)) act = cancel;
  }
}

}  // namespace

// Lays out the page from top to bottom and collects at most one action in act for the caller.
// Search and sort come before the table, so their changes are in st when the rows are picked in
// the same frame.
void object_browser(app::AppState& app, const app::FrameInput& in, bool enabled, Slot& act) {
  app::StoragePageState& st = app.storages;
  // Worked out once, so the parts of the page agree on what is disabled during this frame.
  const bool busy = busy_of(st);
  // ImGui adds the item spacing after the Dummy, so it is subtracted here. With a spacing of 6, a
  // Dummy of 2 gives a total gap of 8.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  breadcrumbs_row(st, busy, act);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  toolbar(app, busy, act);
  if (ImGui::CollapsingHeader(tr_or("s3.connection_settings", "Connection settings").c_str()))
    connection_settings(st, busy, act);
  ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
  search_sort(st, in, enabled);
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // While a listing is loading, the spinner replaces both the table and the empty message, so an
  // empty listing is not reported before the answer is in.
  if (st.busy_listing) {
    spinner(14);
    ImGui::SameLine();
    ImGui::TextUnformatted(tr("s3.listing").c_str());
  } else if (!st.listing.empty()) {
    object_table(st, busy, act);
  } else {
    empty_folder(busy, act);
  }
  if (st.renaming) {
    // The index is checked because it may no longer fit the current listing. The label then shows
    // an empty name instead of reading past the end.
    const std::string name = st.rename_index < st.listing.size() ? st.listing[st.rename_index].name : "";
    name_row("s3.rename_text", app::tr_fill("s3.rename_to", "", {{"name", name}}), &st.rename_text, false,
             "s3.rename_ok", tr("s3.rename"), in, enabled, act, sa::ConfirmRename{}, sa::CancelRename{});
  }
  if (st.new_folder_open)
    name_row("s3.new_folder_name", tr("s3.new_folder_label"), &st.new_folder_name, true, "s3.create_folder",
             tr("common.create"), in, enabled, act, sa::CreateFolder{}, sa::CancelNewFolder{});
  // F5 follows the same busy rule as the Refresh button. As the last step it replaces an action
  // stored earlier in this frame.
  if (enabled && !busy && key_pressed(in, app::Key::F5)) act = sa::Refresh{};
}

void transfer_rows(app::AppState& app, Slot& act) {
  app::StoragePageState& st = app.storages;
  // Cancelling all is offered from two transfers up; a single one has its own cancel button.
  if (st.transfers.size() >= 2) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(app::tr_fill("s3.transfers_n", "", {{"n", std::to_string(st.transfers.size())}}).c_str());
    ImGui::SameLine();
    if (button("s3.cancel_all", tr("s3.cancel_all"))) act = sa::CancelAllTransfers{};
  }
  // One time for the whole pass, so the rows are computed against the same moment.
  const app::Instant now = app.now();
  for (const auto& t : st.transfers) {
    const app::TransferRowView v = app::transfer_row_view(t, now);
    ImGui::PushID(static_cast<int>(v.id));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(v.title.c_str());
    const std::string cancel = tr("common.cancel");
    // Moves the cancel button to the right edge by subtracting its full width, which is the text
    // plus the padding on both sides.
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(cancel.c_str()).x -
                    ImGui::GetStyle().FramePadding.x * 2);
    // The action carries the transfer's id rather than its position, so it still names the same
    // transfer if the list changes before it is handled.
    if (button("s3.transfer." + std::to_string(v.id) + ".cancel", cancel)) act = sa::CancelTransfer{v.id};
    ImGui::ProgressBar(v.fraction, ImVec2(-1, 0), v.bar_text.c_str());
    weak_label(v.rate_line);
    for (const auto& line : v.iface_lines) weak_label(line);
    ImGui::PopID();
  }
}

// With no transfers it draws nothing, so no stray separator is left on the page.
void transfers_block(app::AppState& app, Slot& act) {
  if (app.storages.transfers.empty()) return;
  ImGui::Dummy(ImVec2(0, 12));
  ImGui::Separator();
  transfer_rows(app, act);
}

// ---------------------------------------------------------------- dialogs

namespace {

// Needs remove_pending_id to be set, since it is dereferenced without a check; page_dialog calls
// it only for the Remove case. p points into st.integrations and is used only during this call.
void dialog_buttons_remove(const app::StoragePageState& st, Slot& act) {
  const storage::Profile* p = nullptr;
  for (const auto& q : st.integrations)
    if (q.id == *st.remove_pending_id) p = &q;
  if (!p) return;
  ImGui::Dummy(ImVec2(400, 0));
  heading(p->name, 16);
  ImGui::TextUnformatted((app::provider_label(p->provider_id) + " \u00b7 " + p->bucket).c_str());
  ImGui::Dummy(ImVec2(0, 8));
  wrapped(tr_or("s3.remove_integration_body", "Files in the storage will not be deleted. The saved connection and its "
                                              "stored secret will be removed from this device."), 400);
  ImGui::Dummy(ImVec2(0, 12));
  if (danger_button("s3.remove_confirm", tr_or("s3.remove_integration_confirm", "Remove integration")))
    act = sa::ConfirmRemoveIntegration{};
  ImGui::SameLine();
  if (button("s3.dialog_cancel", tr("common.cancel"))) act = sa::CancelRemoveIntegration{};
}

}  // namespace

// Draws at most one dialog per frame, the one storage_dialog picks. Buttons store the answer in
// act and do not close the dialog themselves. Cases return early only before open is called, so
// each begin_dialog is matched by the end_dialog at the bottom.
void page_dialog(app::AppState& app, Slot& act) {
  app::StoragePageState& st = app.storages;
  const auto which = app::storage_dialog(st);
  if (!which) return;
  using D = app::StorageDialog;
  // ImGui builds an ID only from the part after the triple hash, so with these ids a translated or
  // changing title can keep the same window identity.
  auto open = [](const std::string& title, const char* id) {
    modal_layer("##dim_s3", 140);
    begin_dialog(title, id);
  };
  switch (*which) {
    case D::Remove: {
      bool exists = false;
      // The profile is looked up before opening, because the pending id may name one that is no
      // longer in the list. An empty dialog would otherwise appear.
      for (const auto& q : st.integrations) exists |= q.id == *st.remove_pending_id;
      if (!exists) return;
      open(tr("s3.remove_integration_title"), "###s3-remove-dialog");
      dialog_buttons_remove(st, act);
      break;
    }
    case D::Delete: {
      // An index beyond the current listing draws no dialog, which also protects the entry
      // reference taken next.
      if (st.delete_index >= st.listing.size()) return;
      const storage::StorageEntry& e = st.listing[st.delete_index];
      open(tr(e.is_folder ? "s3.delete_folder_title" : "s3.delete_object_title"), "###s3-delete-dialog");
      // The Dummy sets a minimum width equal to the wrap width of the text, so a short name does
      // not make the dialog narrower. The other dialogs do the same with their own widths.
      ImGui::Dummy(ImVec2(420, 0));
      heading(e.name, 16);
      // The full key is shown under the name, so entries with the same name in different folders
      // can be told apart before deleting.
      mono_text(e.key);
      ImGui::Dummy(ImVec2(0, 8));
      wrapped(e.is_folder ? tr_or("s3.delete_folder_body", "Every object under this folder prefix will be permanently "
                                                           "deleted. This cannot be undone.")
                          : tr_or("s3.delete_object_body", "This object will be permanently deleted. This cannot be undone."),
              420);
      ImGui::Dummy(ImVec2(0, 12));
      if (danger_button("s3.delete_confirm", tr("common.delete"))) act = sa::ConfirmDelete{};
      ImGui::SameLine();
      if (button("s3.dialog_cancel", tr("common.cancel"))) act = sa::CancelDelete{};
      break;
    }
    case D::Discard:
      open(tr("s3.unsaved_changes_title"), "###s3-discard-dialog");
      ImGui::Dummy(ImVec2(380, 0));
      wrapped(tr_or("s3.unsaved_changes_body", "Changes to this connection have not been saved."), 380);
      ImGui::Dummy(ImVec2(0, 12));
      if (button("s3.discard", tr_or("s3.discard_changes", "Discard changes"))) act = sa::DiscardChanges{};
      ImGui::SameLine();
      if (button("s3.keep_editing", tr_or("s3.keep_editing", "Keep editing"))) act = sa::KeepEditing{};
      break;
    case D::RemoteConflict: {
      // pending_upload is dereferenced unchecked, so storage_dialog may report this case only
      // while it holds a value. The same goes for pending_download in the local conflict.
      const app::PendingUpload& up = *st.pending_upload;
      open(tr("s3.remote_conflict_title"), "###s3-remote-conflict-dialog");
      ImGui::Dummy(ImVec2(420, 0));
      heading(up.remote_name, 16);
      wrapped(tr_or("s3.remote_conflict_body", "Replace the remote item, keep both with a numbered name, or cancel the "
                                               "upload."), 420);
      if (up.is_folder)
        weak_label(tr_or("s3.replace_folder_hint", "Replacing a folder merges its contents and replaces files with "
                                                   "matching names."));
      ImGui::Dummy(ImVec2(0, 12));
      // The button ids are the same as in the local conflict dialog. They do not collide because
      // only one case runs per frame, but the actions differ and must stay on the remote side
      // here.
      if (button("s3.keep_both", tr_or("s3.keep_both", "Keep both"))) act = sa::KeepBothRemote{};
      ImGui::SameLine();
      if (danger_button("s3.replace", tr_or("s3.replace", "Replace"))) act = sa::ReplaceRemote{};
      ImGui::SameLine();
      if (button("s3.dialog_cancel", tr("common.cancel"))) act = sa::CancelUpload{};
      break;
    }
    case D::LocalConflict: {
      const app::DownloadRequest& d = *st.pending_download;
      open(tr("s3.local_conflict_title"), "###s3-download-conflict-dialog");
      ImGui::Dummy(ImVec2(440, 0));
      heading(d.name, 16);
      // Shows the full target path, since the name alone does not say which local item would be
      // replaced.
      mono_text(d.target.string());
      wrapped(tr_or("s3.local_conflict_body", "Replace the local item, keep both with a numbered name, or cancel the "
                                              "download."), 440);
      if (d.is_folder)
        weak_label(tr_or("s3.replace_local_folder_hint", "Replacing a folder merges its contents and replaces files "
                                                         "with matching names."));
      ImGui::Dummy(ImVec2(0, 12));
      if (button("s3.keep_both", tr_or("s3.keep_both", "Keep both"))) act = sa::KeepBothLocal{};
      ImGui::SameLine();
      if (danger_button("s3.replace", tr_or("s3.replace", "Replace"))) act = sa::ReplaceLocal{};
      ImGui::SameLine();
      if (button("s3.dialog_cancel", tr("common.cancel"))) act = sa::CancelDownload{};
      break;
    }
  }
  // Shared end for the cases that opened a dialog; a new case has to reach it with break.
  end_dialog();
}

}  // namespace vorna::gui::storage_page
