// The Storages page: heading, the integration list, the editor or the selected integration's
// pane, the page lines and its dialog; the frame's one action is applied after drawing.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "pages/pages.hpp"
#include "pages/storage_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/base/text.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace sp = storage_page;
namespace sa = app::storage_action;
using app::tr;
using app::tr_or;

namespace storage_page {

// Scans the frame's key events for a match. With ctrl set, the event must carry Ctrl; without it
// the modifier is ignored, so asking for plain Escape also accepts Ctrl+Escape.
bool key_pressed(const app::FrameInput& in, app::Key key, bool ctrl) {
  for (const auto& k : in.keys)
    if (k.key == key && (!ctrl || k.ctrl)) return true;
  return false;
}

// The three colour pushes must stay equal to the count given to PopStyleColor, and the pop comes
// after the button so that only this button is red.
bool danger_button(const char* id, const std::string& label) {
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(180 / 255.0f, 48 / 255.0f, 58 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(200 / 255.0f, 60 / 255.0f, 70 / 255.0f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool clicked = button(id, label);
  ImGui::PopStyleColor(3);
  return clicked;
}

}  // namespace storage_page

namespace {

constexpr float kListWidth = 220, kCollapsedWidth = 30, kField = 360;

ImU32 colour_of(const app::ProviderColour& c, int alpha) { return IM_COL32(c.r, c.g, c.b, alpha); }

// True only when no storage operation is busy and the transfer list is empty; integration_menu
// uses it to gate Edit and Remove.
bool idle(const app::StoragePageState& st) { return !app::storage_any_busy(st) && st.transfers.empty(); }

// Returns a pointer into st.integrations, or null when nothing is selected or the id is no longer
// in the list. The pointer lasts only while the vector is unchanged, and content_column relies on
// it pointing into that vector to work out the index.
const storage::Profile* selected_profile(const app::StoragePageState& st) {
  if (!st.selected_id) return nullptr;
  for (const auto& p : st.integrations)
    if (p.id == *st.selected_id) return &p;
  return nullptr;
}

// A small line drawing per kind inside the provider tile.
void provider_icon(ImDrawList* dl, ImVec2 c, storage::StorageKind kind, ImU32 col) {
  // All shapes are drawn around the centre c and reach at most about 9 px from it, so they stay
  // inside the 34 px tile, whose half width is 17.
  const float w = 1.5f;
  switch (kind) {
    case storage::StorageKind::S3:  // a bucket
      dl->AddLine(ImVec2(c.x - 8, c.y - 6), ImVec2(c.x - 5, c.y + 8), col, w);
      dl->AddLine(ImVec2(c.x + 8, c.y - 6), ImVec2(c.x + 5, c.y + 8), col, w);
      dl->AddLine(ImVec2(c.x - 5, c.y + 8), ImVec2(c.x + 5, c.y + 8), col, w);
      dl->AddLine(ImVec2(c.x - 8, c.y - 6), ImVec2(c.x + 8, c.y - 6), col, w);
      break;
    case storage::StorageKind::AzureBlob:  // a triangle of blobs
      dl->AddTriangle(ImVec2(c.x, c.y - 8), ImVec2(c.x - 8, c.y + 7), ImVec2(c.x + 8, c.y + 7), col, w);
      break;
    case storage::StorageKind::Gcs:  // a hexagon
      dl->AddNgon(c, 8, col, 6, w);
      break;
    case storage::StorageKind::LocalMount:  // a drive
      dl->AddRect(ImVec2(c.x - 9, c.y - 5), ImVec2(c.x + 9, c.y + 5), col, 2, 0, w);
      dl->AddCircleFilled(ImVec2(c.x + 5, c.y), 1.5f, col);
      break;
    default:  // a cloud outline
      dl->AddCircle(ImVec2(c.x - 4, c.y + 1), 5, col, 12, w);
      dl->AddCircle(ImVec2(c.x + 3, c.y - 2), 6, col, 12, w);
      dl->AddLine(ImVec2(c.x - 8, c.y + 6), ImVec2(c.x + 9, c.y + 6), col, w);
      break;
  }
}

// Draws one card by hand: tile, icon, state dot and a two-line selectable. A click only fills the
// slot with the card's index; the selection itself changes when storages_page applies the action
// after drawing.
void integration_card(app::StoragePageState& st, size_t i, sp::Slot& act) {
  const storage::Profile& p = st.integrations[i];
  // The ids are optionals, and an empty optional never equals a string, so with nothing selected,
  // connected or connecting all three flags are false.
  const bool selected = st.selected_id == p.id;
  const bool connected = st.connected_id == p.id, connecting = st.connecting_id == p.id;
  const std::string id = "s3.card." + std::to_string(i);
  ImGui::PushID(id.c_str());
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 7));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The highlight lies behind the card, but its height is known only once the text has been laid
  // out. The contents therefore go to channel 1 first, and the background is added to channel 0
  // later.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + 8, start.y + 7));
  const ImVec2 tile = ImGui::GetCursorScreenPos();
  // Reserves the tile's space as a layout item, since draw list shapes take none; the SameLine
  // further down puts the text beside it.
  ImGui::Dummy(ImVec2(34, 34));
  const app::ProviderColour pc = app::provider_colour(p.provider_id);
  dl->AddRectFilled(tile, ImVec2(tile.x + 34, tile.y + 34), colour_of(pc, 41), 8);
  dl->AddRect(tile, ImVec2(tile.x + 34, tile.y + 34), colour_of(pc, 128), 8, 0, 1);
  const storage::ProviderPreset* preset = storage::find_provider(p.provider_id);
  // A provider id without a preset gets the Other kind, which falls to the cloud in
  // provider_icon's default case.
  provider_icon(dl, ImVec2(tile.x + 17, tile.y + 17), preset ? preset->kind : storage::StorageKind::Other,
                colour_of(pc, 255));
  if (connected || connecting) {
    const ImVec2 dot(tile.x + 32, tile.y + 32);
    // A disc in the window's background colour goes under the state dot. With radii 6 and 4.2 it
    // leaves a 1.8 px ring that separates the dot from the tile's corner.
    dl->AddCircleFilled(dot, 6, ImGui::GetColorU32(ImGuiCol_WindowBg), 16);
    dl->AddCircleFilled(dot, 4.2f, connected ? IM_COL32(55, 170, 95, 255) : IM_COL32(220, 160, 60, 255), 16);
  }
  ImGui::SameLine(0, 8);
  const std::string text = p.name + "\n" + app::provider_label(p.provider_id) + " \u00b7 " + p.bucket;
  ImGui::PushStyleColor(ImGuiCol_Header, ImVec4(0, 0, 0, 0));
  // While the editor is open the cards are drawn disabled, so the selection cannot be changed from
  // here under an unsaved form.
  if (!st.form) {
    // The 58 px are 8 left of the tile, 34 for the tile, 8 between tile and text and 8 at the
    // right. In the 220 px list that gives 162, so the minimum of 170 applies.
    if (selectable(id, text, false, ImVec2(std::max(170.0f, width - 58), 42))) act = sa::SelectIntegration{i};
  } else {
    ImGui::BeginDisabled();
    selectable(id, text, false, ImVec2(std::max(170.0f, width - 58), 42));
    ImGui::EndDisabled();
  }
  ImGui::PopStyleColor();
  // The bottom is the text's lower edge plus the same 7 px used above the tile, so the highlight
  // grows with the text.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 7);
  dl->ChannelsSetCurrent(0);
  if (selected) dl->AddRectFilled(start, end, u32(visuals().selection), 6);
  // The merge puts channel 0 under channel 1. It must happen before the next card splits the same
  // draw list again.
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y + 4));
  // Moving the cursor alone does not extend a window's content size; the empty item makes ImGui
  // count this position, so the last card's lower edge can be scrolled to.
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopStyleVar();
  ImGui::PopID();
}

// Draws either the narrow strip with its expand button or the full list. EndChild is called on
// both paths, because ImGui needs it whatever BeginChild returned.
void integration_list(app::StoragePageState& st, float height, sp::Slot& act) {
  ImGui::BeginChild("##s3-list", ImVec2(st.list_collapsed ? kCollapsedWidth : kListWidth, height), false);
  if (st.list_collapsed) {
    if (button("s3.expand_list", "\u203A", true, ImVec2(26, 30))) st.list_collapsed = false;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("s3.integrations").c_str());
    ImGui::EndChild();
    return;
  }
  ImGui::AlignTextToFramePadding();
  heading(tr("s3.integrations"), 15);
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 26);
  // The child was already opened at its full width, so the rest of the list is still drawn in this
  // frame and the narrow strip appears in the next.
  if (button("s3.collapse_list", "\u2039", true, ImVec2(26, 0))) st.list_collapsed = true;
  ImGui::Dummy(ImVec2(0, 8));
  if (st.integrations.empty()) {
    ImGui::PushTextWrapPos(0);
    weak_text(tr("s3.empty_integrations"));
    ImGui::PopTextWrapPos();
  } else {
    // The cards have a child window of their own, so they scroll while the heading and the
    // collapse button stay in place.
    ImGui::BeginChild("##s3-cards");
    for (size_t i = 0; i < st.integrations.size(); ++i) integration_card(st, i, act);
    ImGui::EndChild();
  }
  ImGui::EndChild();
}

// What a password field shows of its text: one '*' per character.
std::string masked(const std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, which leaves one count per
  // code point. For "é", the bytes C3 A9, C3 is counted and A9 is not, giving a single star.
  const auto chars = std::count_if(text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; });
  return std::string(static_cast<size_t>(chars), '*');
}

// Draws one input bound directly to a form field and marks the form changed on an edit. The secret
// flag also sets secret_entered, which tells a newly typed secret from one left untouched while
// editing.
void text_row(const char* id, std::string* value, const char* hint, bool password, app::IntegrationForm& f,
              bool secret = false) {
  ImGui::SetNextItemWidth(kField);
  const std::string label = std::string("##") + id;
  const ImGuiInputTextFlags flags = password ? ImGuiInputTextFlags_Password : 0;
  const bool edited = hint ? ImGui::InputTextWithHint(label.c_str(), hint, value, flags)
                           : ImGui::InputText(label.c_str(), value, flags);
  // A password is passed on only as stars, so its text does not reach record_item.
  record_item(id, password ? masked(*value) : *value);
  if (edited) {
    f.changed = true;
    if (secret) f.secret_entered = true;
  }
}

void field_label(const std::string& text, bool required) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted((required ? text + " *" : text).c_str());
}

void google_sign_in_row(app::IntegrationForm& f, sp::Slot& act) {
  // During a sign-in the spinner replaces the button, so a second sign-in cannot be started from
  // this row.
  if (f.signing_in) {
    spinner(14);
    ImGui::SameLine();
    ImGui::TextUnformatted(tr_or("s3.gdrive_waiting", "Waiting for the browser sign-in\u2026").c_str());
    return;
  }
  // An existing integration counts as signed in even though no secret was entered in this form. A
  // new one needs a secret that is both marked as entered and not empty; until then the button
  // offers the first sign-in.
  const bool signed_in = f.editing_id || (f.secret_entered && !f.secret.empty());
  if (button("s3.gdrive_signin", signed_in ? tr_or("s3.gdrive_reconnect", "Re-connect Google account")
                                           : tr_or("s3.gdrive_signin", "Sign in with Google")))
    act = sa::GoogleSignIn{};
  // For this provider access_key holds the account's email; a blank one leaves the line out.
  if (signed_in && !utf8::trim_space(f.access_key).empty())
    ImGui::TextColored(sp::kGreen, "%s", app::tr_fill("s3.gdrive_connected_as", "Connected as {email}", {{"email", f.access_key}}).c_str());
}

void editor_fields(app::IntegrationForm& f, sp::Slot& act) {
  // The row set is taken once, before the provider combo. Picking another provider below therefore
  // changes which rows appear from the next frame on.
  const app::EditorRows rows = app::editor_rows(f.provider_id);
  const bool is_new = !f.editing_id;
  // The flag is read again after the table to end the disabled block, so nothing in between may
  // change f.testing, or BeginDisabled and EndDisabled would no longer pair up.
  if (f.testing) ImGui::BeginDisabled();
  if (ImGui::BeginTable("##s3-editor", 2, ImGuiTableFlags_SizingFixedFit)) {
    auto row = [](const std::string& label, bool required) {
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      field_label(label, required);
      ImGui::TableSetColumnIndex(1);
    };
    row(tr("s3.name"), true);
    // A one-shot request: it moves the focus to the name field drawn next and is cleared at once,
    // since otherwise the field would take the focus back in each frame.
    if (f.focus_name) {
      ImGui::SetKeyboardFocusHere();
      f.focus_name = false;
    }
    text_row("s3.form.name", &f.name, nullptr, false, f);
    row(tr("s3.provider"), true);
    const storage::ProviderPreset* cur = storage::find_provider(f.provider_id);
    ImGui::SetNextItemWidth(kField);
    if (ImGui::BeginCombo("##s3-provider", cur ? std::string(cur->label).c_str() : "Amazon S3",
                          ImGuiComboFlags_HeightLargest)) {
      for (const storage::ProviderPreset* p : app::offered_providers()) {
        // The selectable stands first in the condition so that it is drawn for each provider.
        // Picking the current provider again changes nothing and posts no action.
        if (selectable("s3.provider." + std::string(p->id), std::string(p->label), cur == p) && cur != p) {
          f.provider_id = std::string(p->id);
          f.changed = true;
          act = sa::ProviderChanged{};
        }
      }
      ImGui::EndCombo();
    }
    record_item("s3.form.provider", cur ? std::string(cur->label) : "Amazon S3");
    if (rows.endpoint) {
      row(tr("s3.endpoint"), rows.endpoint_required);
      const std::string hint = rows.endpoint_required ? tr_or("s3.endpoint_hint", "https://minio.example.com:9000")
                                                      : tr("s3.endpoint_hint_aws");
      text_row("s3.form.endpoint", &f.endpoint, hint.c_str(), false, f);
    }
    if (rows.region) {
      row(tr("s3.region"), false);
      text_row("s3.form.region", &f.region, "us-east-1", false, f);
    }
    // With a Google account the sign-in row takes the place of the bucket field.
    if (rows.google_account) {
      row(tr_or("s3.gdrive_account", "Google account"), is_new);
      google_sign_in_row(f, act);
    } else {
      row(rows.bucket_label, true);
      // The local case is recognised by the label's exact text, so this literal must stay the same
      // as the label editor_rows supplies for a folder; otherwise the path hint disappears.
      const bool local = rows.bucket_label == "Folder path";
      text_row("s3.form.bucket", &f.bucket, local ? "C:/data or /mnt/nas/share" : nullptr, false, f);
    }
    row(tr("s3.prefix"), false);
    text_row("s3.form.prefix", &f.prefix, tr("s3.prefix_hint").c_str(), false, f);
    if (rows.access_key_label) {
      row(*rows.access_key_label, true);
      text_row("s3.form.access_key", &f.access_key, nullptr, false, f);
    }
    if (rows.secret_label) {
      // The secret is marked as required only for a new integration; an existing one shows a hint
      // about it instead.
      row(*rows.secret_label, is_new);
      const std::string hint = is_new ? "" : tr("s3.secret_hint_edit");
      if (rows.secret_multiline) {
        if (ImGui::InputTextMultiline("##s3.form.secret", &f.secret, ImVec2(kField, 90))) {
          f.changed = true;
          f.secret_entered = true;
        }
        record_item("s3.form.secret", "");
        // The multi-line input has no hint parameter, so the edit hint is shown below the box
        // instead of inside it.
        if (!is_new) weak_label(hint);
      } else {
        text_row("s3.form.secret", &f.secret, hint.c_str(), true, f, true);
      }
    }
    if (rows.options) {
      row(tr("s3.options"), false);
      if (checkbox("s3.form.path_style", tr("s3.path_style"), &f.path_style)) f.changed = true;
      if (checkbox("s3.form.allow_http", tr("s3.allow_http"), &f.allow_http)) f.changed = true;
      // The option is tested first, so the checkbox is not drawn at all for providers without a
      // checksum setting.
      if (rows.checksum_option && checkbox("s3.form.checksum", tr("s3.checksum"), &f.checksum)) f.changed = true;
    }
    ImGui::EndTable();
  }
  if (f.testing) ImGui::EndDisabled();
}

// Requires st.form to be set, which content_column checks before the call. The fields write
// straight into the form and validation runs after them, so the Save button reflects what was
// typed in the same frame.
void integration_editor(app::StoragePageState& st, const app::FrameInput& in, bool enabled, sp::Slot& act) {
  app::IntegrationForm& f = *st.form;
  heading(f.editing_id ? tr("s3.edit_integration") : tr("s3.new_integration"), 20);
  weak_label(tr_or("s3.required_hint", "Fields marked with * are required."));
  ImGui::Dummy(ImVec2(0, 10));
  editor_fields(f, act);
  // The preset is looked up after the fields because the combo may just have changed the provider
  // id.
  const storage::ProviderPreset* p = storage::find_provider(f.provider_id);
  if (p && p->kind == storage::StorageKind::GoogleDrive) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
    weak_text(tr_or("s3.gdrive_hint", "vorna sees only the files it uploaded to your Drive (plus files you explicitly "
                                      "open to it) \u2014 never the rest of your Drive."));
    ImGui::PopTextWrapPos();
  }
  if (f.allow_http) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::PushStyleColor(ImGuiCol_Border, sp::kAmber);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
    const std::string warning = tr_or("s3.http_warning", "Unencrypted HTTP can expose credentials and file contents. "
                                                         "Use it only for a trusted local endpoint.");
    const ImVec2 pad = ImGui::GetStyle().WindowPadding;
    // The text is measured at the width it will wrap to inside the box, and the height adds both
    // paddings and a 1 px border on each side. With 8 px padding it wraps at 504, and text 32 px
    // tall gives a box of 50.
    const float text_h = ImGui::CalcTextSize(warning.c_str(), nullptr, false, 520 - 2 * pad.x).y;
    ImGui::BeginChild("##s3-http-warning", ImVec2(520, text_h + 2 * pad.y + 2), true, ImGuiWindowFlags_NoScrollbar);
    ImGui::PushStyleColor(ImGuiCol_Text, sp::kAmber);
    ImGui::TextWrapped("%s", warning.c_str());
    ImGui::PopStyleColor();
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
  }
  const std::optional<std::string> invalid = app::validate_integration(f);
  ImGui::Dummy(ImVec2(0, 12));
  if (button("s3.save", tr("common.save"), !invalid && !f.testing)) act = sa::SaveIntegration{};
  // Hover tests normally ignore disabled items; the flag keeps the shortcut tooltip available
  // while Save is greyed out.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr_or("s3.save_shortcut", "Save connection (Ctrl+Enter)").c_str());
  ImGui::SameLine();
  if (button("s3.cancel_editor", tr("common.cancel"))) act = sa::CloseEditor{};
  ImGui::SameLine();
  // Testing does not depend on validation, only on no other test running.
  if (button("s3.test_connection", tr("s3.test_connection"), !f.testing)) act = sa::TestConnection{};
  if (f.testing) {
    ImGui::SameLine();
    spinner(14);
  }
  if (f.test_state == app::TestState::Reachable) {
    ImGui::SameLine();
    ImGui::TextColored(sp::kGreen, "%s", tr("s3.reachable").c_str());
  } else if (f.test_state == app::TestState::Failed) {
    ImGui::SameLine();
    ImGui::TextColored(sp::kRed, "%s", tr("s3.failed").c_str());
  }
  if (invalid) {
    ImGui::Dummy(ImVec2(0, 4));
    weak_label(*invalid);
  }
  if (f.error) {
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleColor(ImGuiCol_Text, sp::kRed);
    ImGui::TextWrapped("%s", f.error->c_str());
    ImGui::PopStyleColor();
  }
  // Keys come from the frame input and not from widgets, so a disabled page does not block them by
  // itself and the enabled flag has to. Escape is checked first and wins if both keys arrive in
  // one frame.
  if (enabled) {
    if (sp::key_pressed(in, app::Key::Escape)) act = sa::CloseEditor{};
    else if (!invalid && sp::key_pressed(in, app::Key::Enter, true)) act = sa::SaveIntegration{};
  }
}

// Edit and Remove carry the integration's index in their actions. While work is in progress they
// stay visible but disabled, with a tooltip that gives the reason.
void integration_menu(app::StoragePageState& st, size_t index, sp::Slot& act) {
  const bool ok = idle(st);
  if (button("s3.more", "\u2022\u2022\u2022")) ImGui::OpenPopup("##s3-integration-menu");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("common.more_actions").c_str());
  if (ImGui::BeginPopup("##s3-integration-menu")) {
    const std::string why = tr_or("s3.finish_transfers_first_integration", "Finish or cancel active transfers before changing this integration.");
    if (button("s3.edit", tr("common.edit"), ok)) {
      act = sa::EditIntegration{index};
      ImGui::CloseCurrentPopup();
    }
    if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why.c_str());
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(200 / 255.0f, 70 / 255.0f, 70 / 255.0f, 1));
    if (button("s3.remove", tr_or("s3.remove_integration", "Remove"), ok)) {
      act = sa::AskRemoveIntegration{index};
      ImGui::CloseCurrentPopup();
    }
    // The red is popped before the tooltip so that its text keeps the normal colour. Popping
    // submits no item, so the hover test below still refers to the Remove button.
    ImGui::PopStyleColor();
    if (!ok && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", why.c_str());
    ImGui::EndPopup();
  }
}

// Places the buttons from right to left: right starts at the content edge and moves left by each
// width. With an edge of 800, a 30 px menu button starts at 770, and an 80 px Disconnect with 8 px
// spacing starts at 682.
void integration_header(app::StoragePageState& st, const storage::Profile& p, size_t index, sp::Slot& act) {
  const float top = ImGui::GetCursorPosY();
  ImGui::BeginGroup();
  heading(p.name, 20);
  weak_label(app::provider_label(p.provider_id) + " \u00b7 " + p.bucket);
  ImGui::EndGroup();
  const bool connected = st.connected_id == p.id, connecting = st.connecting_id == p.id;
  float right = ImGui::GetContentRegionMax().x;
  const ImGuiStyle& style = ImGui::GetStyle();
  auto width_of = [&](const std::string& s) { return ImGui::CalcTextSize(s.c_str()).x + style.FramePadding.x * 2; };
  // Used only for measuring, so it must match the label integration_menu gives its button.
  const std::string more = "\u2022\u2022\u2022";
  right -= width_of(more);
  ImGui::SetCursorPos(ImVec2(right, top + 6));
  integration_menu(st, index, act);
  if (connected) {
    const std::string t = tr("common.disconnect");
    right -= width_of(t) + style.ItemSpacing.x;
    ImGui::SetCursorPos(ImVec2(right, top + 6));
    if (button("s3.disconnect", t, !st.busy_object_op)) act = sa::Disconnect{};
  } else if (connecting) {
    const std::string t = tr("common.cancel"), note = tr("s3.connecting");
    // Room for the Cancel button, the 16 px spinner and the note, with three gaps: after the
    // button, after the spinner and before the menu button.
    right -= width_of(t) + 16 + ImGui::CalcTextSize(note.c_str()).x + style.ItemSpacing.x * 3;
    ImGui::SetCursorPos(ImVec2(right, top + 6));
    // Cancelling an attempt posts the same action as closing an established connection.
    if (button("s3.cancel_connect", t)) act = sa::Disconnect{};
    ImGui::SameLine();
    spinner(16);
    ImGui::SameLine();
    weak_label(note);
  } else {
    const std::string t = tr("common.connect");
    right -= width_of(t) + style.ItemSpacing.x;
    ImGui::SetCursorPos(ImVec2(right, top + 6));
    ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
    if (button("s3.connect", t)) act = sa::OpenIntegration{index};
    ImGui::PopStyleColor();
  }
  // The buttons were placed by absolute position and may leave the cursor beside the title; this
  // puts the following content at least 48 px below the header's top.
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + 48));
}

void connection_summary(const storage::Profile& p) {
  ImGui::TextUnformatted(tr_or("s3.connection_not_active", "Not connected").c_str());
  ImGui::Dummy(ImVec2(0, 8));
  const std::pair<std::string, std::string> rows[] = {{tr("s3.endpoint"), p.endpoint},
                                                     {app::bucket_label(p.provider_id), p.bucket},
                                                     {tr("s3.region"), p.region},
                                                     {tr("s3.prefix"), p.prefix}};
  int shown = 0;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  if (ImGui::BeginTable("##s3-summary", 2, ImGuiTableFlags_SizingFixedFit)) {
    for (const auto& [label, value] : rows) {
      // Values made up only of whitespace are skipped as well, so a region of two spaces gets no
      // row and does not count as shown.
      if (utf8::trim_space(value).empty()) continue;
      ++shown;
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      weak_label(label);
      ImGui::TableSetColumnIndex(1);
      ImGui::TextUnformatted(value.c_str());
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  if (shown == 0)
    weak_label(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
}

// Picks the pane in a fixed order: the open editor, then the no-selection hint, then the selected
// integration as browser, progress or summary. Each early return closes the child first, since a
// missing EndChild would break ImGui's window stack.
void content_column(app::AppState& app, const app::FrameInput& in, bool enabled, float height, sp::Slot& act) {
  app::StoragePageState& st = app.storages;
  ImGui::BeginChild("##s3-content", ImVec2(0, height), false);
  if (st.form) {
    integration_editor(st, in, enabled, act);
    ImGui::EndChild();
    return;
  }
  const storage::Profile* p = selected_profile(st);
  if (!p) {
    ImGui::Dummy(ImVec2(0, 48));
    heading(tr_or("s3.no_selection", "Select an integration"), 20);
    weak_label(tr_or("s3.no_selection_hint", "Choose a saved connection on the left, or create a new one."));
    ImGui::EndChild();
    return;
  }
  // The pointer's offset from the start of the vector is the index the actions need; the third
  // entry gives 2.
  const size_t index = static_cast<size_t>(p - st.integrations.data());
  integration_header(st, *p, index, act);
  ImGui::Dummy(ImVec2(0, 8));
  // A matching connected id is not enough; the browser also needs the open client. Without one the
  // pane falls through to the branches below.
  if (st.connected_id == p->id && st.open_client) {
    sp::object_browser(app, in, enabled, act);
  } else if (st.connecting_id == p->id) {
    spinner(18);
    ImGui::SameLine();
    ImGui::TextUnformatted(tr_or("s3.switching_connection", "Opening this storage connection\u2026").c_str());
    weak_label(tr_or("s3.switching_connection_hint", "File actions are unavailable until the connection is ready."));
    ImGui::Dummy(ImVec2(0, 8));
    if (button("s3.cancel_opening", tr("common.cancel"))) act = sa::Disconnect{};
  } else {
    connection_summary(*p);
  }
  // Reached in all three states of a selected integration, so its block is drawn even when that
  // integration is not connected.
  sp::transfers_block(app, act);
  ImGui::EndChild();
}

// Searches by the given id and not by the selection, so the missing bucket's message does not
// depend on which card is selected.
std::string bucket_of(const app::StoragePageState& st, const std::optional<std::string>& id) {
  if (id)
    for (const auto& p : st.integrations)
      if (p.id == *id) return p.bucket;
  return "";
}

}  // namespace

// Draws the transfer rows without the rest of the page, so it needs a slot of its own and applies
// the action itself once the rows are done.
void storage_transfer_rows(app::AppState& app) {
  sp::Slot act;
  sp::transfer_rows(app, act);
  if (act) app::apply_storage_action(app, std::move(*act));
}

// Loads state and drains finished results before anything is drawn, so the whole frame shows one
// state. The slot holds a single action, and a later writer replaces an earlier one.
void storages_page(app::AppState& app, const app::FrameInput& input) {
  app::storage_page_load(app);
  app::StoragePageState& st = app.storages;
  app::drain_storage_results(app);
  app::storage_busy_repaint(app);
  // Taken once per frame, so that BeginDisabled and EndDisabled below always agree.
  const bool locked = app::storage_page_locked(st);
  sp::Slot act;

  if (locked) ImGui::BeginDisabled();
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  heading(tr("nav.connections"), 26);
  {
    const std::string label = tr("s3.new_integration_button");
    const float w = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(ImGui::GetContentRegionMax().x - w);
    if (button("s3.new", label, !st.form)) act = sa::NewIntegration{};
  }
  ImGui::Dummy(ImVec2(0, 2));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 4));
  if (st.load_error) ImGui::TextColored(sp::kRed, "\u26A0 %s", st.load_error->c_str());
  // Leaves 58 px under the columns for the page lines, but never goes below 280: 900 px available
  // give 842, while 300 would give 242 and are raised to 280.
  const float height = std::max(280.0f, ImGui::GetContentRegionAvail().y - 58);
  integration_list(st, height, act);
  ImGui::SameLine();
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  ImGui::SameLine();
  content_column(app, input, !locked, height, act);
  if (st.missing_bucket_id) {
    ImGui::Dummy(ImVec2(0, 6));
    const std::string bucket = bucket_of(st, st.missing_bucket_id);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(sp::kAmber, "%s", app::tr_fill("s3.bucket_missing", "", {{"bucket", bucket}}).c_str());
    ImGui::SameLine();
    if (button("s3.create_bucket", app::tr_fill("s3.create_bucket", "", {{"bucket", bucket}}), !st.busy_bucket))
      act = sa::CreateBucket{};
    if (st.busy_bucket) {
      ImGui::SameLine();
      spinner(14);
    }
  }
  if (st.status) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::PushStyleColor(ImGuiCol_Text, sp::kGreen);
    ImGui::TextWrapped("%s", st.status->c_str());
    ImGui::PopStyleColor();
  }
  if (st.error) {
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::AlignTextToFramePadding();
    ImGui::PushStyleColor(ImGuiCol_Text, sp::kRed);
    // Wraps 80 px before the edge to leave room for the dismiss button on the same line.
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 80);
    ImGui::TextWrapped("\u2715 %s", st.error->c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (ImGui::SmallButton(tr("s3.dismiss").c_str())) act = sa::DismissError{};
    record_item("s3.dismiss", tr("s3.dismiss"));
  }
  if (locked) ImGui::EndDisabled();
  // Drawn after EndDisabled, so the lock on the page does not disable the dialog's own buttons.
  sp::page_dialog(app, act);
  // Checked even while the page is locked. If there is something to cancel, it replaces any action
  // already in the slot, including the editor's own reaction to Escape.
  if (sp::key_pressed(input, app::Key::Escape))
    if (auto cancel = app::storage_escape_action(st)) act = std::move(*cancel);
  // Applied only after drawing, because an action may change the integrations that the card
  // indices and the selected profile's pointer refer to.
  if (act) app::apply_storage_action(app, std::move(*act));
  app::storage_settings_back(app);
}

}  // namespace vorna::gui
