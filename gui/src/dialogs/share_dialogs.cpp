// Share links in the window: the shares toolbar and table the Nubra page shows under its
// heading, and the share, edit-link and revoke dialogs. Each control posts one share action.
#include <algorithm>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "dialogs/dialogs.hpp"
#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/shares.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kShareRowHeight = 44;

using app::tr_or;
namespace sha = app::share_action;

constexpr const char* kShareDialog = "###share_dialog";
constexpr const char* kEditShareDialog = "###edit_share_dialog";
constexpr const char* kRevokeDialog = "###revoke_dialog";

ImVec4 weak_col() { return vec4(app::weak_text_color(visuals())); }
ImVec4 error_col() { return vec4(visuals().error); }

bool key(const app::FrameInput& in, app::Key k) {
  return std::any_of(in.keys.begin(), in.keys.end(), [k](const app::KeyPress& p) { return p.key == k && !p.ctrl; });
}

void post(app::SharesState& st, app::ShareAction a) { app::post_share_action(st, std::move(a)); }

using Return = ReturnTarget<app::ShareAction>;

void char_count_label(std::string_view text, size_t max) {
  const size_t n = app::char_count(app::trimmed(text));
  ImGui::PushStyleColor(ImGuiCol_Text, n > max ? error_col() : weak_col());
  ImGui::PushFont(fonts().at(11));
  ImGui::Text("%zu / %zu", n, max);
  ImGui::PopFont();
  ImGui::PopStyleColor();
}

bool field(const char* id, std::string* text, float width, const std::string& hint, bool multiline = false,
           bool password = false) {
  ImGui::SetNextItemWidth(width);
  bool changed;
  if (multiline) {
    changed = ImGui::InputTextMultiline(id, text, ImVec2(width, ImGui::GetTextLineHeight() * 3 + 8));
    // The toolkit's multi-line field has no hint of its own: drawn where the text would start.
    if (text->empty() && !ImGui::IsItemActive() && !hint.empty()) {
      const ImVec2 pad = ImGui::GetStyle().FramePadding, at = ImGui::GetItemRectMin();
      ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(at.x + pad.x, at.y + pad.y),
                                          ImGui::GetColorU32(weak_col()), hint.c_str(), nullptr, width - 2 * pad.x);
    }
  } else {
    changed = ImGui::InputTextWithHint(id, hint.c_str(), text, password ? ImGuiInputTextFlags_Password : 0);
  }
  record_item(std::string_view(id).substr(2), *text, !(ImGui::GetCurrentContext()->CurrentItemFlags & ImGuiItemFlags_Disabled));
  return changed;
}

std::string message_hint() { return tr_or("cloud.share_message_hint", "A note for the recipient (optional)"); }

// The two-column form: columns 16 points apart, rows 10 apart.
bool begin_form(const char* id) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 5));
  const bool open = ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX);
  ImGui::PopStyleVar();
  return open;
}

void row(const std::string& label) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  ImGui::TableNextColumn();
}

void expiry_combo(const char* id, unsigned* choice, bool editing) {
  const auto rows = app::share_expiry_rows(editing);
  const unsigned shown = std::min<unsigned>(*choice, static_cast<unsigned>(rows.size() - 1));
  ImGui::SetNextItemWidth(180);
  const std::string cur = tr_or(rows[shown].key, rows[shown].english);
  if (ImGui::BeginCombo(id, cur.c_str())) {
    for (unsigned i = 0; i < rows.size(); ++i)
      if (selectable(std::string(id + 2) + "." + std::to_string(i), tr_or(rows[i].key, rows[i].english), i == shown))
        *choice = i;
    ImGui::EndCombo();
  }
  record_item(std::string_view(id).substr(2), cur);
}

void share_dialog(app::SharesState& st, const app::FrameInput& in) {
  app::ShareForm& f = *st.form;
  bool open = true;
  modal_layer("##dim_share", 140);
  begin_dialog(app::tr_fill("cloud.share_title", "Share \u201C{name}\u201D", {{"name", app::clean_outside_text(f.item_name)}}),
               kShareDialog, &open);
  if (!f.created) {
    if (begin_form("##share_form")) {
      row(tr_or("cloud.package_name", "Package name"));
      if (st.focus_request == 0) {
        ImGui::SetKeyboardFocusHere();
        st.focus_request = 255;
      }
      field("##share.name", &f.name, 260, f.item_name);
      char_count_label(f.name, app::kShareNameMax);
      row(tr_or("cloud.share_message", "Message"));
      field("##share.message", &f.message, 260, message_hint(), true);
      f.message_focused = ImGui::IsItemActive();
      char_count_label(f.message, app::kShareMessageMax);
      row(tr_or("cloud.share_password", "Password"));
      field("##share.password", &f.password, 220, tr_or("cloud.optional", "optional"), false, true);
      row(tr_or("cloud.share_expiry", "Expires"));
      expiry_combo("##share.expiry", &f.expiry, false);
      row(tr_or("cloud.share_max_dl", "Download limit"));
      if (field("##share.limit", &f.limit, 100, tr_or("cloud.unlimited", "unlimited"))) {
        if (app::parse_share_limit(f.limit)) f.error.reset();
        else f.error = app::share_limit_error();
      }
      ImGui::EndTable();
    }
    const auto text_error = app::validate_share_texts(f.name, f.message);
    if (f.error) ImGui::TextColored(error_col(), "%s", f.error->c_str());
    else if (text_error) ImGui::TextColored(error_col(), "%s", text_error->c_str());
    else ImGui::TextColored(weak_col(), "%s", tr_or("cloud.share_limit_help", "Blank means unlimited downloads.").c_str());
    ImGui::Dummy(ImVec2(0, 8));
    const bool can = !f.busy && app::share_form_valid(f);
    Return ret;
    if (button("share.create", tr_or("cloud.share_create", "Create link"), can)) post(st, sha::CreateShare{});
    if (f.busy) {
      ImGui::SameLine();
      spinner(14);
    }
    ImGui::SameLine();
    if (button("share.cancel", tr_or("common.cancel", "Cancel"))) post(st, sha::CloseShareDialog{});
    ret.note(sha::CloseShareDialog{});
    if (key(in, app::Key::Escape)) post(st, sha::CloseShareDialog{});
    else if (key(in, app::Key::Enter) && !f.message_focused)
      if (auto a = ret.pick(can ? std::optional<app::ShareAction>(sha::CreateShare{}) : std::nullopt)) post(st, std::move(*a));
  } else {
    ImGui::TextUnformatted(tr_or("cloud.share_created", "Link created \u2014 anyone with it can download:").c_str());
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::TextUnformatted(f.created->url.c_str());
    record_item("share.url", f.created->url);
    ImGui::Dummy(ImVec2(0, 8));
    if (button("share.copy", tr_or("cloud.copy", "Copy"))) post(st, sha::CopyUrl{f.created->url});
    ImGui::SameLine();
    if (button("share.email", tr_or("cloud.email", "\u2709 Email\u2026"))) post(st, sha::MailLink{});
    ImGui::SameLine();
    if (button("share.close", tr_or("common.close", "Close"))) post(st, sha::CloseShareDialog{});
    if (key(in, app::Key::Escape) || key(in, app::Key::Enter)) post(st, sha::CloseShareDialog{});
  }
  end_dialog();
  if (!open) post(st, sha::CloseShareDialog{});
}

void edit_dialog(app::SharesState& st, const app::FrameInput& in) {
  app::EditShareForm& f = *st.edit;
  bool open = true;
  modal_layer("##dim_share", 140);
  begin_dialog(tr_or("cloud.edit_share", "Edit link"), kEditShareDialog, &open);
  ImGui::TextColored(weak_col(), "%s", app::clean_outside_text(f.share.path).c_str());
  ImGui::TextUnformatted(app::share_access_text(f.share).c_str());
  ImGui::Dummy(ImVec2(0, 6));
  const std::string keep = tr_or("cloud.keep_current", "(keep current)");
  if (begin_form("##edit_share_form")) {
    row(tr_or("cloud.package_name", "Package name"));
    if (st.focus_request == 1) {
      ImGui::SetKeyboardFocusHere();
      st.focus_request = 255;
    }
    field("##edit_share.name", &f.name, 260, tr_or("cloud.package_name_hint", "the file or folder name"));
    char_count_label(f.name, app::kShareNameMax);
    row(tr_or("cloud.share_message", "Message"));
    field("##edit_share.message", &f.message, 260, message_hint(), true);
    f.message_focused = ImGui::IsItemActive();
    char_count_label(f.message, app::kShareMessageMax);
    row(tr_or("cloud.share_password", "Password"));
    if (f.remove_password) ImGui::BeginDisabled();
    field("##edit_share.password", &f.password, 220, keep, false, true);
    if (f.remove_password) ImGui::EndDisabled();
    if (f.share.has_password) {
      row("");
      checkbox("edit_share.remove_password", tr_or("cloud.remove_password", "Remove password"), &f.remove_password);
    }
    row(tr_or("cloud.share_expiry", "Expires"));
    expiry_combo("##edit_share.expiry", &f.expiry, true);
    row(tr_or("cloud.share_max_dl", "Download limit"));
    if (field("##edit_share.limit", &f.limit, 100, keep)) {
      if (app::parse_edit_limit(f.limit)) f.error.reset();
      else f.error = app::edit_limit_help();
    }
    ImGui::EndTable();
  }
  const auto text_error = app::validate_share_texts(f.name, f.message);
  if (f.error) ImGui::TextColored(error_col(), "%s", f.error->c_str());
  else if (text_error) ImGui::TextColored(error_col(), "%s", text_error->c_str());
  else ImGui::TextColored(weak_col(), "%s", app::edit_limit_help().c_str());
  ImGui::Dummy(ImVec2(0, 8));
  Return ret;
  const bool can = !f.busy && app::edit_form_valid(f);
  if (button("edit_share.save", tr_or("common.save", "Save"), can)) post(st, sha::SaveShareEdit{});
  if (f.busy) {
    ImGui::SameLine();
    spinner(14);
  }
  ImGui::SameLine();
  if (button("edit_share.cancel", tr_or("common.cancel", "Cancel"))) post(st, sha::CancelShareEdit{});
  ret.note(sha::CancelShareEdit{});
  end_dialog();
  if (key(in, app::Key::Escape) || !open) post(st, sha::CancelShareEdit{});
  else if (key(in, app::Key::Enter) && !f.message_focused)
    if (auto a = ret.pick(can ? std::optional<app::ShareAction>(sha::SaveShareEdit{}) : std::nullopt)) post(st, std::move(*a));
}

void revoke_dialog(app::SharesState& st, const app::FrameInput& in) {
  bool open = true;
  modal_layer("##dim_share", 140);
  begin_dialog(tr_or("cloud.revoke_confirm_title", "Revoke shared link?"), kRevokeDialog, &open);
  std::string path = tr_or("cloud.this_item", "this item");
  for (const auto& s : st.shares)
    if (s.token == *st.pending_revoke) path = app::clean_outside_text(s.path);
  wrapped(app::tr_fill("cloud.revoke_confirm_body",
                       "People with the link to \u201C{path}\u201D will no longer be able to download it.", {{"path", path}}),
          420);
  ImGui::Dummy(ImVec2(0, 8));
  if (st.focus_request == 5) {
    ImGui::SetKeyboardFocusHere();
    st.focus_request = 255;
  }
  Return ret;
  ImGui::PushStyleColor(ImGuiCol_Button, error_col());
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button("revoke.confirm", tr_or("cloud.share_revoke", "Revoke"))) post(st, sha::ConfirmRevoke{});
  ImGui::PopStyleColor(2);
  ImGui::SameLine();
  if (button("revoke.cancel", tr_or("common.cancel", "Cancel"))) post(st, sha::CancelRevoke{});
  ret.note(sha::CancelRevoke{});
  end_dialog();
  if (key(in, app::Key::Escape) || !open) post(st, sha::CancelRevoke{});
  else if (key(in, app::Key::Enter)) post(st, *ret.pick(sha::ConfirmRevoke{}));
}

void share_menu(app::SharesState& st, const app::ShareInfo& s) {
  const std::string id = "##share_menu_" + s.token;
  if (!ImGui::BeginPopup(id.c_str())) return;
  auto item = [&](const char* wid, const std::string& label, app::ShareAction a) {
    if (selectable(std::string(wid) + "." + s.token, label, false)) {
      post(st, std::move(a));
      ImGui::CloseCurrentPopup();
    }
  };
  if (!s.revoked) item("share.menu_open", tr_or("cloud.share_open", "Open"), sha::OpenUrl{s.url});
  item("share.menu_copy", tr_or("cloud.copy", "Copy"), sha::CopyUrl{s.url});
  if (!s.revoked) {
    item("share.menu_edit", tr_or("cloud.edit_share", "Edit link"), sha::EditShare{s.token});
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, error_col());
    item("share.menu_revoke", tr_or("cloud.share_revoke", "Revoke"), sha::AskRevoke{s.token});
    ImGui::PopStyleColor();
  }
  ImGui::EndPopup();
}

}  // namespace

void shares_toolbar(app::AppState& app) {
  app::SharesState& st = app.shares;
  if (refresh_glyph_button("shares.refresh", !st.busy, tr_or("common.refresh", "Refresh"))) post(st, sha::ShowShares{});
  ImGui::SameLine();
  checkbox("shares.show_revoked", tr_or("cloud.show_revoked", "Show revoked"), &st.show_revoked);
}

void shares_table(app::AppState& app, float item_width) {
  app::SharesState& st = app.shares;
  const int64_t now = app::unix_now(app);
  // Access and Expiry are 120 and 130 wide unless a text of theirs needs more (as translations
  // do); the item column then gives up the difference, down to 180.
  constexpr float kCellInset = 8;
  auto text_w = [](const std::string& t) { return ImGui::CalcTextSize(t.c_str()).x + kCellInset; };
  app::ShareInfo with_password, without;
  with_password.has_password = true;
  float access_w = std::max({120.0f, text_w(app::share_access_text(with_password)), text_w(app::share_access_text(without))});
  float expiry_w = 130;
  for (const app::ShareInfo& s : st.shares)
    if (!s.revoked || st.show_revoked) expiry_w = std::max(expiry_w, text_w(app::share_expiry_text(s, now)));
  item_width = std::max(180.0f, item_width - (access_w - 120) - (expiry_w - 130));
  const float widths[] = {item_width, access_w, 120, expiry_w, 44, 85};
  const std::vector<std::string> heads = {
      tr_or("cloud.column_shared_item", "Shared item"), tr_or("cloud.column_access", "Access"),
      tr_or("cloud.column_downloads", "Downloads"),     tr_or("cloud.column_expiry", "Expiry"),
      "",                                               tr_or("cloud.column_actions", "Actions")};
  // At most the remaining height less 12 (never below 180); a short list takes only its rows.
  const float most = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  const auto listed = std::count_if(st.shares.begin(), st.shares.end(),
                                    [&](const app::ShareInfo& s) { return !s.revoked || st.show_revoked; });
  const ImGuiStyle& style = ImGui::GetStyle();
  const float head = kTableHeadHeight + style.ItemSpacing.y + 2 * style.CellPadding.y;
  const float h = std::min(most, head + static_cast<float>(listed) * (kShareRowHeight + style.CellPadding.y) + 2);
  if (!ImGui::BeginTable("##shares", 6, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY, ImVec2(0, h))) return;
  widget_registry().add({"shares.table", "", ImGui::GetCursorScreenPos(),
                         ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + h), false});
  table_columns(heads, widths);
  table_header_row("shares.head", heads);
  int shown = 0;
  for (const app::ShareInfo& s : st.shares) {
    if (s.revoked && !st.show_revoked) continue;
    ImGui::TableNextRow(0, kShareRowHeight);
    if (shown++ % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, u32(visuals().faint));
    ImGui::PushID(s.token.c_str());
    ImGui::TableNextColumn();
    fitted_text(app::share_item_label(s), item_width - 8);
    ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
    ImGui::PushFont(fonts().at(11.5f));
    fitted_text(app::clean_outside_text(s.path) + " \u00B7 " +
                    app::tr_fill("cloud.share_created_on", "created {date}", {{"date", app::format_date_time(s.created_at)}}),
                item_width + 500);
    ImGui::PopFont();
    ImGui::PopStyleColor();
    ImGui::TableNextColumn();
    fitted_text(app::share_access_text(s), access_w - kCellInset);
    ImGui::TableNextColumn();
    fitted_text(app::share_downloads_text(s), 120 - kCellInset);
    ImGui::TableNextColumn();
    fitted_text(app::share_expiry_text(s, now), expiry_w - kCellInset);
    ImGui::TableNextColumn();
    if (button("shares.copy." + s.token, "\u2750")) post(st, sha::CopyUrl{s.url});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr_or("cloud.copy", "Copy").c_str());
    ImGui::TableNextColumn();
    if (button("shares.menu." + s.token, "\u2022\u2022\u2022")) ImGui::OpenPopup(("##share_menu_" + s.token).c_str());
    share_menu(st, s);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void share_dialogs(app::AppState& app, const app::FrameInput& input) {
  app::SharesState& st = app.shares;
  app::apply_share_results(app);
  if (st.form) share_dialog(st, input);
  if (st.edit) edit_dialog(st, input);
  if (st.pending_revoke) revoke_dialog(st, input);
  app::apply_share_action(app, widget_host(), app::request_server_address(app));
  if (st.reload && !st.busy) {
    st.reload = false;
    app::spawn_list_shares(app, app::request_server_address(app));
  }
}

}  // namespace vorna::gui
