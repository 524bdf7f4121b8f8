// The Request page's dialogs: the portal editor, the destination folder picker and the delete
// confirmations of a portal and of a received package. Each posts one page action.
#include <algorithm>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "dialogs/dialogs.hpp"
#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

using app::tr_or;
namespace ra = app::request_action;

constexpr const char* kPortalEditor = "###portal_editor";
constexpr const char* kPortalPicker = "###portal_picker";
constexpr const char* kPortalDelete = "###portal_delete";
constexpr const char* kPackageDelete = "###package_delete";

bool key(const app::FrameInput& in, app::Key k) {
  return std::any_of(in.keys.begin(), in.keys.end(), [k](const app::KeyPress& p) { return p.key == k && !p.ctrl; });
}

ImVec4 weak_col() { return vec4(app::weak_text_color(visuals())); }

// "12 / 100" after the field, on its row.
void counter(std::string_view id, std::string_view text, size_t max) {
  const size_t n = app::char_count(text);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, n > max ? vec4(visuals().error) : weak_col());
  ImGui::SetWindowFontScale(0.85f);
  const std::string shown = std::to_string(n) + " / " + std::to_string(max);
  ImGui::TextUnformatted(shown.c_str());
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopStyleColor();
  record_item(id, shown);
}

// A text edit that takes at most `max` characters (no bound: 0).
bool limited_field(const char* id, std::string* text, float width, const char* hint, size_t max, bool multiline,
                   bool password = false) {
  bool changed;
  ImGui::SetNextItemWidth(width);
  // The limit cuts the field's own buffer as text is typed or pasted: cutting only the stored
  // copy would leave the longer text in the field, written back at its next edit.
  ImGuiInputTextFlags flags = password ? ImGuiInputTextFlags_Password : 0;
  if (max) flags |= ImGuiInputTextFlags_CallbackEdit;
  ImGuiInputTextCallback limit = max ? keep_at_most_chars : nullptr;
  if (multiline) {
    changed = ImGui::InputTextMultiline(id, text, ImVec2(width, ImGui::GetTextLineHeight() * 3 + 8), flags, limit, &max);
  } else {
    changed = ImGui::InputTextWithHint(id, hint ? hint : "", text, flags, limit, &max);
  }
  if (max && app::char_count(*text) > max) *text = app::cut_chars(*text, max);
  record_item(std::string_view(id).substr(2), *text, !(ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled));
  return changed;
}

void label(const std::string& text) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.c_str());
  ImGui::TableNextColumn();
}

using Return = ReturnTarget<app::RequestAction>;

void portal_editor(app::RequestTabState& st, const app::FrameInput& in) {
  app::PortalForm& f = *st.form;
  const bool editing = f.edited_portal.has_value();
  bool open = true;
  modal_layer("##dim_portal", 140);
  begin_dialog(editing ? tr_or("request.dialog_edit_title", "Edit portal") : tr_or("request.dialog_new_title", "New portal"),
               kPortalEditor, &open);
  const bool fields = !st.picker && !f.busy;
  if (!fields) ImGui::BeginDisabled();
  if (ImGui::BeginTable("##portal_form", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(0, 0))) {
    label(tr_or("request.field_name", "Name"));
    if (st.pending_focus == 0) {
      ImGui::SetKeyboardFocusHere();
      st.pending_focus = 255;
    }
    // The window's text-edit width.
    limited_field("##portal.name", &f.name, 320, nullptr, app::kPortalNameMax, false);
    counter("portal.name.count", f.name, app::kPortalNameMax);
    label(tr_or("request.field_dest", "Destination folder"));
    limited_field("##portal.dest", &f.dest, 284, tr_or("request.field_dest_hint", "Requests/<name>").c_str(), 0, false);
    ImGui::SameLine();
    if (button("portal.pick", "\u2026", true, ImVec2(28, 0))) app::post_request_action(st, ra::OpenPicker{});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr_or("request.pick_folder", "Choose folder").c_str());
    label(tr_or("request.field_message", "Message"));
    limited_field("##portal.message", &f.message, 320, nullptr, app::kPortalMessageMax, true);
    f.message_focused = ImGui::IsItemActive();
    counter("portal.message.count", f.message, app::kPortalMessageMax);
    label("");
    checkbox("portal.require_email", tr_or("request.field_require_email", "Senders must give an e-mail address"),
             &f.require_email);
    label(tr_or("request.field_password", "Password"));
    if (f.remove_password) ImGui::BeginDisabled();
    limited_field("##portal.password", &f.password, 220,
                  (editing ? tr_or("cloud.keep_current", "(keep current)") : tr_or("cloud.optional", "optional")).c_str(),
                  0, false, true);
    if (f.remove_password) ImGui::EndDisabled();
    if (editing && f.edited_portal->has_password)
      checkbox("portal.remove_password", tr_or("cloud.remove_password", "Remove password"), &f.remove_password);
    label(tr_or("request.field_expiry", "Expires"));
    const auto rows = app::portal_expiry_rows(editing);
    const unsigned shown = std::min<unsigned>(f.expiry, static_cast<unsigned>(rows.size() - 1));
    ImGui::SetNextItemWidth(180);
    if (ImGui::BeginCombo("##portal.expiry", tr_or(rows[shown].key, rows[shown].english).c_str())) {
      for (unsigned i = 0; i < rows.size(); ++i)
        if (selectable("portal.expiry." + std::to_string(i), tr_or(rows[i].key, rows[i].english), i == shown))
          f.expiry = i;
      ImGui::EndCombo();
    }
    record_item("portal.expiry", tr_or(rows[shown].key, rows[shown].english));
    const std::string dflt = tr_or("request.default_hint", "blank = default");
    label(tr_or("request.field_max_package", "Max package size (GB)"));
    limited_field("##portal.max_package", &f.max_package_gb, 130, dflt.c_str(), 0, false);
    label(tr_or("request.field_daily_cap", "Daily cap (GB)"));
    limited_field("##portal.daily_cap", &f.daily_cap_gb, 130, dflt.c_str(), 0, false);
    label(tr_or("request.field_recipients", "Recipients"));
    limited_field("##portal.recipients", &f.recipients, 320,
                  tr_or("request.field_recipients_hint", "e-mail addresses, comma-separated").c_str(),
                  app::kPortalRecipientsMax, false);
    ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 320);
    ImGui::TextWrapped("%s", tr_or("request.recipients_note", "").c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::EndTable();
  }
  if (!fields) ImGui::EndDisabled();
  const std::optional<std::string> invalid = app::validate_portal_form(f);
  if (f.error) ImGui::TextColored(vec4(visuals().error), "%s", f.error->c_str());
  else if (invalid) ImGui::TextColored(vec4(visuals().error), "%s", invalid->c_str());
  else ImGui::TextColored(weak_col(), "%s", tr_or("request.form_help", "").c_str());
  ImGui::Dummy(ImVec2(0, 8));
  Return ret;
  const bool can_save = !invalid && !f.busy && !st.picker;
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button("portal.save", editing ? tr_or("common.save", "Save") : tr_or("request.create", "Create portal"), can_save))
    app::post_request_action(st, ra::SavePortal{});
  ImGui::PopStyleColor(2);
  if (f.busy) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  if (button("portal.cancel", tr_or("common.cancel", "Cancel"))) app::post_request_action(st, ra::CloseEditor{});
  ret.note(ra::CloseEditor{});
  end_dialog();
  if (!st.picker) {
    if (key(in, app::Key::Escape)) app::post_request_action(st, ra::CloseEditor{});
    else if (key(in, app::Key::Enter) && !f.message_focused)
      if (auto a = ret.pick(can_save ? std::optional<app::RequestAction>(ra::SavePortal{}) : std::nullopt))
        app::post_request_action(st, std::move(*a));
  }
  if (!open) app::post_request_action(st, ra::CloseEditor{});
}

void folder_picker(app::RequestTabState& st, const app::FrameInput& in) {
  app::DestinationPicker& p = *st.picker;
  bool open = true;
  begin_dialog(tr_or("request.pick_folder", "Choose folder"), kPortalPicker, &open);
  ImGui::Dummy(ImVec2(360, 0));
  if (p.path.empty()) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Cloud/");
  } else {
    if (button("picker.root", "Cloud/")) app::post_request_action(st, ra::PickerGo{""});
    std::string acc;
    size_t i = 0;
    while (i <= p.path.size()) {
      size_t j = p.path.find('/', i);
      if (j == std::string::npos) j = p.path.size();
      const std::string seg = p.path.substr(i, j - i);
      acc = acc.empty() ? seg : acc + "/" + seg;
      ImGui::SameLine(0, 2);
      if (j == p.path.size()) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(seg.c_str());
      } else {
        if (button("picker.crumb." + acc, seg)) app::post_request_action(st, ra::PickerGo{acc});
        ImGui::SameLine(0, 2);
        ImGui::TextColored(weak_col(), "/");
      }
      i = j + 1;
    }
  }
  ImGui::Separator();
  ImGui::BeginChild("##picker_list", ImVec2(360, 220), false);
  if (p.loading) {
    spinner(14);
    ImGui::SameLine();
    ImGui::TextColored(weak_col(), "%s", tr_or("s3.listing", "listing\u2026").c_str());
  } else if (p.error) {
    ImGui::TextColored(vec4(visuals().error), "%s", p.error->c_str());
  } else if (p.folders.empty()) {
    ImGui::TextColored(weak_col(), "%s", tr_or("request.pick_empty", "No sub-folders here").c_str());
  }
  Return ret;
  for (const std::string& name : p.folders) {
    const std::string sub = p.path.empty() ? name : p.path + "/" + name;
    if (button("picker.folder." + sub, "\u25B8 " + app::clean_outside_text(name)))
      app::post_request_action(st, ra::PickerGo{sub});
    ret.note(ra::PickerGo{sub});
  }
  ImGui::EndChild();
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button("picker.choose", tr_or("request.pick_this", "Choose this folder")))
    app::post_request_action(st, ra::PickThisFolder{});
  ImGui::PopStyleColor(2);
  ImGui::SameLine();
  if (button("picker.cancel", tr_or("common.cancel", "Cancel"))) app::post_request_action(st, ra::ClosePicker{});
  ret.note(ra::ClosePicker{});
  end_dialog();
  if (key(in, app::Key::Escape)) app::post_request_action(st, ra::ClosePicker{});
  else if (key(in, app::Key::Enter)) app::post_request_action(st, *ret.pick(ra::PickThisFolder{}));
  if (!open) app::post_request_action(st, ra::ClosePicker{});
}

void confirm(app::RequestTabState& st, const app::FrameInput& in, const std::string& title, const char* id,
             const std::string& body, uint8_t focus_value, app::RequestAction yes, app::RequestAction no,
             const char* wid) {
  bool open = true;
  modal_layer("##dim_portal_confirm", 140);
  begin_dialog(title, id, &open);
  wrapped(body, 420);
  ImGui::Dummy(ImVec2(0, 8));
  if (st.pending_focus == focus_value) {
    ImGui::SetKeyboardFocusHere();
    st.pending_focus = 255;
  }
  Return ret;
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
  const bool confirmed = button(std::string(wid) + ".delete", tr_or("common.delete", "Delete"));
  ImGui::PopStyleColor();
  ImGui::SameLine();
  const bool cancelled = button(std::string(wid) + ".cancel", tr_or("common.cancel", "Cancel"));
  ret.note(no);
  end_dialog();
  if (key(in, app::Key::Escape) || !open || cancelled) app::post_request_action(st, std::move(no));
  else if (confirmed) app::post_request_action(st, std::move(yes));
  else if (key(in, app::Key::Enter)) app::post_request_action(st, *ret.pick(std::move(yes)));
}

}  // namespace

void request_dialogs(app::AppState& app, const app::FrameInput& input) {
  app::RequestTabState& st = app.request_page;
  if (st.form) portal_editor(st, input);
  if (st.picker) folder_picker(st, input);
  if (st.portal_to_delete)
    confirm(st, input,
            app::tr_fill("request.delete_title", "Delete portal \u201C{name}\u201D?",
                         {{"name", app::clean_outside_text(st.portal_to_delete->name)}}),
            kPortalDelete, tr_or("request.delete_body", ""), 1, ra::ConfirmDeletePortal{}, ra::CancelDeletePortal{},
            "portal_delete");
  if (st.package_to_delete)
    confirm(st, input,
            app::tr_fill("request.pkg_delete_title", "Delete package \u201C{name}\u201D?",
                         {{"name", app::package_display_name(*st.package_to_delete)}}),
            kPackageDelete, tr_or("request.pkg_delete_body", ""), 2, ra::ConfirmDeletePackage{},
            ra::CancelDeletePackage{}, "package_delete");
}

}  // namespace vorna::gui
