// The Nubra page's modal dialogs: the folder picker of Move to / Copy to, the delete
// confirmation, the paste conflict, the upload overwrite question and the download conflict.
// Each draws while its request is pending and writes one action.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "pages/nubra_parts.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui::nubra_page {

using app::tr;
using app::tr_or;
namespace ca = app::cloud_action;

namespace {

// An empty path stands for the root and gets its translated label; otherwise the text after the
// last slash is returned, so "a/b" gives "b" and "a" comes back unchanged. A path ending in a
// slash would give an empty string.
std::string last_segment(const std::string& path) {
  if (path.empty()) return tr_or("cloud.root", "Cloud");
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes the focus once when the request names this widget.
void focus_if(app::CloudPageState& st, app::CloudFocus f) {
  // SetKeyboardFocusHere acts on the next widget submitted, so the call belongs directly before
  // that widget, with nothing focusable in between. Clearing the request makes it work once; left
  // in place, it would pull the focus back every frame. A request naming another widget stays
  // pending.
  if (st.focus_request != f) return;
  ImGui::SetKeyboardFocusHere();
  st.focus_request = app::CloudFocus::None;
}

// Folds the frame's key list into two flags, so several presses of one key in a frame count once.
// Modifiers are not looked at.
struct Keys {
  bool enter = false, escape = false;
};
Keys keys_of(const app::FrameInput& in) {
  Keys k;
  for (const auto& p : in.keys) {
    k.enter |= p.key == app::Key::Enter;
    k.escape |= p.key == app::Key::Escape;
  }
  return k;
}

using Return = ReturnTarget<app::CloudAction>;

// Starts the dimmed layer and then the dialog; every caller must reach end_dialog afterwards.
// ImGui takes a window's identity from the part of its name starting at "###", so the ids passed
// here keep the window the same while the title changes with names and counts. Callers start keep
// at true and treat false as Cancel.
void open(const std::string& title, const char* id, bool* keep) {
  modal_layer("##dim_nubra", 140);
  begin_dialog(title, id, keep);
}

// Draws one folder row and, when it is expanded, its children by recursion. Clicks only write
// actions; the tree itself is not changed here. Folders that are not expanded end the recursion,
// so the work grows with what is open.
void tree_node(app::CloudPageState& st, const std::string& path, const std::string& label, int depth) {
  app::FolderPicker& p = *st.picker;
  ImGui::PushID(path.c_str());
  // The extra 1 matters at depth 0, because ImGui replaces an indent of 0 with its default
  // spacing. Depth 2 gives 33. Unindent must be given the same value, or later rows drift
  // sideways.
  ImGui::Indent(depth * 16.0f + 1);
  const bool expanded = p.expanded.contains(path);
  if (button("cloud.picker_toggle", expanded ? "\u25BE" : "\u25B8", true, ImVec2(18, 20)))
    set_action(st, ca::PickerExpand{path});
  ImGui::SameLine();
  if (selectable("cloud.picker_node", "\u2750 " + label, p.destination == path)) set_action(st, ca::PickerSelect{path});
  ImGui::Unindent(depth * 16.0f + 1);
  // Popped before the recursion, so a child's ID is built from its own full path and not nested
  // under its parent's.
  ImGui::PopID();
  if (!expanded) return;
  auto it = p.children.find(path);
  // Both a missing entry and an entry without a value mean the listing has not arrived. A listing
  // that arrived empty passes this test and draws no rows.
  if (it == p.children.end() || !it->second) {
    // Lines the spinner up with the children's labels: one level deeper plus the 18-wide toggle,
    // which is 34 at depth 0.
    ImGui::Indent((depth + 1) * 16.0f + 18);
    spinner(12);
    ImGui::SameLine();
    weak_label(tr("s3.listing"));
    ImGui::Unindent((depth + 1) * 16.0f + 18);
    return;
  }
  // Iterating over a copy keeps the loop independent of the entry in p.children during the
  // recursion.
  const std::vector<std::string> kids = *it->second;
  for (const auto& k : kids) tree_node(st, app::cloud_path(path, k), k, depth + 1);
}

// The tree, the message line, the optional new-folder row and the buttons all work on st.picker,
// which must be set. Whether new_folder holds a value decides if its row is drawn.
void picker_dialog(app::CloudPageState& st, const Keys& k) {
  app::FolderPicker& p = *st.picker;
  const std::string what = p.items.size() == 1 ? p.items.front().name : app::items_label(p.items.size());
  bool keep = true;
  open(app::fill_placeholders(tr(p.move ? "cloud.picker_move_title" : "cloud.picker_copy_title"), {{"what", what}}),
       "###nubra-picker", &keep);
  ImGui::Dummy(ImVec2(440, 0));
  ImGui::BeginChild("##nubra-tree", ImVec2(440, 300), true);
  tree_node(st, "", tr_or("cloud.root", "Cloud"), 0);
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 6));
  const bool valid = app::destination_valid(p.items, p.destination, p.move);
  // An error wins over the reason why the destination is refused, and that reason is held back
  // while a folder is being created. The last branch draws an empty line, so the buttons below do
  // not jump when a message comes or goes.
  if (p.error) {
    ImGui::TextColored(kRed, "%s", p.error->c_str());
  } else if (!valid && !p.picker_mkdir_busy) {
    bool into = false;
    // The slash added to the item's path keeps siblings apart: for the folder "a/b", the
    // destinations "a/b" and "a/b/c" match, but "a/bc" does not. When no folder matches, the
    // message about the same folder is shown.
    for (const auto& it : p.items)
      into |= it.is_dir && (p.destination == it.path || p.destination.starts_with(it.path + "/"));
    weak_label(into ? tr("cloud.picker_into_itself") : tr("cloud.picker_same_folder"));
  } else {
    ImGui::TextUnformatted("");
  }
  bool field_focused = false;
  if (p.new_folder) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr("s3.new_folder_label").c_str());
    ImGui::SameLine();
    focus_if(st, app::CloudFocus::PickerNewFolder);
    ImGui::SetNextItemWidth(220);
    // The field edits the string inside the optional directly. With EnterReturnsTrue the call
    // reports Return and not each keystroke.
    if (ImGui::InputText("##nubra-picker-new", &*p.new_folder, ImGuiInputTextFlags_EnterReturnsTrue))
      set_action(st, ca::PickerCreateFolder{});
    // Return ends the editing in the same frame, so the second test covers the frame in which the
    // field is no longer active. Both ask about the last item and must come before another widget
    // is drawn.
    field_focused = ImGui::IsItemActive() || ImGui::IsItemDeactivatedAfterEdit();
    record_item("cloud.picker_new_name", tr("s3.new_folder_label"));
    ImGui::SameLine();
    if (button("cloud.picker_create", tr("common.create"))) set_action(st, ca::PickerCreateFolder{});
    ImGui::SameLine();
    if (button("cloud.picker_cancel_new", tr("common.cancel"))) set_action(st, ca::PickerCancelNewFolder{});
    ImGui::Dummy(ImVec2(0, 4));
  }
  // Used twice below: it enables the confirm button and decides whether Return has a default
  // action, so the keyboard cannot confirm what the button refuses.
  const bool can = valid && !p.picker_mkdir_busy;
  Return ret;
  focus_if(st, app::CloudFocus::PickerConfirm);
  if (button("cloud.picker_confirm",
             p.move ? tr_or("cloud.picker_move_here", "Move here") : tr_or("cloud.picker_copy_here", "Copy here"), can))
    set_action(st, ca::PickerConfirm{});
  if (p.picker_mkdir_busy) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  const bool can_new = !p.new_folder && !p.picker_mkdir_busy;
  if (button("cloud.picker_new_folder", tr("s3.new_folder"), can_new)) set_action(st, ca::PickerNewFolder{});
  // Noted only when the button is enabled, so Return gets no action from a disabled one.
  if (can_new) ret.note(ca::PickerNewFolder{});
  ImGui::SameLine();
  if (button("cloud.picker_cancel", tr("common.cancel"))) set_action(st, ca::PickerCancel{});
  ret.note(ca::PickerCancel{});
  // The new-folder row's field takes its own Return.
  if (k.enter && !field_focused && !p.new_folder)
    if (auto a = ret.pick(can ? std::optional<app::CloudAction>(ca::PickerConfirm{}) : std::nullopt)) set_action(st, std::move(*a));
  if (k.escape || !keep) set_action(st, ca::PickerCancel{});
  end_dialog();
}

// Exactly one entry gets a title with its name and a body for its kind; any other number, zero
// included, takes the counted wording, so entries[0] is read only when it exists.
void delete_dialog(app::CloudPageState& st, const Keys& k) {
  const auto& entries = st.pending_delete->entries;
  const bool one = entries.size() == 1;
  const std::string title = one ? app::fill_placeholders(tr("cloud.delete_title"), {{"name", entries[0].name}})
                                : app::fill_placeholders(tr("cloud.delete_n_title"), {{"n", std::to_string(entries.size())}});
  bool keep = true;
  open(title, "###nubra-delete", &keep);
  ImGui::Dummy(ImVec2(420, 0));
  if (one) {
    ImGui::TextWrapped("%s", tr(entries[0].is_dir ? "cloud.delete_folder_body" : "cloud.delete_file_body").c_str());
  } else {
    ImGui::TextWrapped("%s", tr("cloud.delete_n_body").c_str());
    // At most eight names are listed and an ellipsis marks the rest: 8 entries show no ellipsis,
    // 10 show eight names and the ellipsis.
    for (size_t i = 0; i < entries.size() && i < 8; ++i)
      ImGui::Text("%s %s", entries[i].is_dir ? "\u2750" : "\u25A4", entries[i].name.c_str());
    if (entries.size() > 8) ImGui::TextUnformatted("\u2026");
  }
  ImGui::Dummy(ImVec2(0, 8));
  focus_if(st, app::CloudFocus::Delete);
  Return ret;
  if (danger_button("cloud.delete_confirm", tr("common.delete"))) set_action(st, ca::ConfirmDelete{});
  ImGui::SameLine();
  if (button("cloud.delete_cancel", tr("common.cancel"))) set_action(st, ca::CancelDelete{});
  ret.note(ca::CancelDelete{});
  // The confirm button is not noted, because its action is the default handed to pick. With a
  // default given, the result is used without a check.
  if (k.enter) set_action(st, *ret.pick(ca::ConfirmDelete{}));
  if (k.escape || !keep) set_action(st, ca::CancelDelete{});
  end_dialog();
}

void conflict_dialog(app::CloudPageState& st, const Keys& k) {
  const auto& job = st.paste_conflict->job;
  // Returns before open, so no dialog is left without its end_dialog.
  if (job.items.empty()) return;
  const app::ClipItem& item = job.items.front();
  // The question concerns the first item of the job. A conflict target, when set, supplies the
  // name in place of the item's own.
  const std::string name = job.conflict_target ? last_segment(*job.conflict_target) : item.name;
  const std::string title = app::fill_placeholders(tr(item.is_dir ? "cloud.conflict_folder_title" : "cloud.conflict_file_title"),
                                                   {{"name", name}});
  bool keep = true;
  open(title, "###nubra-conflict", &keep);
  ImGui::Dummy(ImVec2(420, 0));
  ImGui::TextWrapped("%s", item.is_dir ? tr("cloud.conflict_folder_body").c_str()
                                       : app::fill_placeholders(tr("cloud.conflict_file_body"), {{"folder", last_segment(job.dest)}}).c_str());
  // Counts the items after the current one: a job of 3 reports 2.
  if (job.items.size() > 1)
    weak_label(app::fill_placeholders(tr("cloud.conflict_remaining"), {{"n", std::to_string(job.items.size() - 1)}}));
  ImGui::Dummy(ImVec2(0, 8));
  Return ret;
  focus_if(st, app::CloudFocus::ConflictFirst);
  // Folders are offered a merge and files a replacement, but both write the same
  // ConflictOverwrite.
  if (button("cloud.conflict_replace", item.is_dir ? tr("cloud.merge") : tr("cloud.download_replace")))
    set_action(st, ca::ConflictOverwrite{});
  ImGui::SameLine();
  if (button("cloud.conflict_keep_both", tr("cloud.download_keep_both"))) set_action(st, ca::ConflictKeepBoth{});
  ret.note(ca::ConflictKeepBoth{});
  ImGui::SameLine();
  if (button("cloud.conflict_skip", tr("cloud.skip"))) set_action(st, ca::ConflictSkip{});
  ret.note(ca::ConflictSkip{});
  ImGui::SameLine();
  if (button("cloud.conflict_cancel", tr("common.cancel"))) set_action(st, ca::ConflictCancel{});
  ret.note(ca::ConflictCancel{});
  if (k.enter) set_action(st, *ret.pick(ca::ConflictOverwrite{}));
  if (k.escape || !keep) set_action(st, ca::ConflictCancel{});
  end_dialog();
}

void overwrite_dialog(app::CloudPageState& st, const Keys& k) {
  bool keep = true;
  open(tr("cloud.overwrite_title"), "###nubra-overwrite", &keep);
  ImGui::Dummy(ImVec2(420, 0));
  ImGui::TextUnformatted(tr("cloud.overwrite_body").c_str());
  ImGui::Dummy(ImVec2(0, 4));
  // Lists every existing file without a limit; one without a modification time shows a dash for
  // the date.
  for (const auto& e : st.upload_conflict->existing)
    ImGui::TextUnformatted(app::fill_placeholders(tr("cloud.overwrite_item"),
                                                  {{"name", e.name},
                                                   {"size", app::format_bytes_u(e.size)},
                                                   {"date", e.modified ? app::format_date_time(*e.modified) : "\u2014"}})
                               .c_str());
  ImGui::Dummy(ImVec2(0, 8));
  focus_if(st, app::CloudFocus::Overwrite);
  if (button("cloud.overwrite_confirm", tr("cloud.overwrite_confirm"))) set_action(st, ca::ConfirmOverwrite{});
  ImGui::SameLine();
  if (button("cloud.overwrite_cancel", tr("common.cancel"))) set_action(st, ca::CancelOverwrite{});
  Return ret;
  ret.note(ca::CancelOverwrite{});
  if (k.enter) set_action(st, *ret.pick(ca::ConfirmOverwrite{}));
  if (k.escape || !keep) set_action(st, ca::CancelOverwrite{});
  end_dialog();
}

void download_conflict_dialog(app::CloudPageState& st, const Keys& k) {
  const auto& d = *st.download_conflict;
  bool keep = true;
  open(tr("cloud.download_conflict_title"), "###nubra-download-conflict", &keep);
  ImGui::Dummy(ImVec2(440, 0));
  ImGui::TextWrapped("%s", app::fill_placeholders(tr("cloud.download_conflict_body"), {{"name", d.entry.name}}).c_str());
  weak_text(d.target.string());
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::TextWrapped("%s", tr("cloud.download_conflict_question").c_str());
  ImGui::Dummy(ImVec2(0, 8));
  Return ret;
  // Replace is noted here, unlike the first button of the other dialogs, because the default for
  // Return is Keep both. The focus request likewise belongs to the second button.
  if (button("cloud.download_replace", tr("cloud.download_replace"))) set_action(st, ca::DownloadReplace{});
  ret.note(ca::DownloadReplace{});
  ImGui::SameLine();
  focus_if(st, app::CloudFocus::KeepBoth);
  if (button("cloud.download_keep_both", tr("cloud.download_keep_both"))) set_action(st, ca::DownloadKeepBoth{});
  ImGui::SameLine();
  if (button("cloud.download_cancel", tr("common.cancel"))) set_action(st, ca::CancelDownloadConflict{});
  ret.note(ca::CancelDownloadConflict{});
  if (k.enter) set_action(st, *ret.pick(ca::DownloadKeepBoth{}));
  if (k.escape || !keep) set_action(st, ca::CancelDownloadConflict{});
  end_dialog();
}

}  // namespace

// At most one dialog is drawn per frame, in this order of precedence. A lower request stays
// pending until those above it are gone, and the frame's Return and Escape reach only the dialog
// drawn.
void page_dialogs(app::AppState& app, const app::FrameInput& input) {
  app::CloudPageState& st = app.cloud_tab;
  const Keys k = keys_of(input);
  if (st.picker) picker_dialog(st, k);
  else if (st.pending_delete) delete_dialog(st, k);
  else if (st.paste_conflict) conflict_dialog(st, k);
  else if (st.upload_conflict) overwrite_dialog(st, k);
  else if (st.download_conflict) download_conflict_dialog(st, k);
}

}  // namespace vorna::gui::nubra_page
