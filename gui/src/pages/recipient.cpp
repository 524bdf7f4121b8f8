// The Send page's "With a code" / "To a @tag" choice and, for a @tag, the recipient field with
// its list of contacts and recent tags, or the offer that waits for its answer.
#include <algorithm>

#include <imgui_internal.h>

#include "pages/chat_parts.hpp"
#include "pages/pages.hpp"
#include "screens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/activity.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kPopupHeight = 180;

void pending_offer_panel(app::AppState& app, const app::RecipientView& v) {
  spinner(14);
  ImGui::SameLine();
  ImGui::TextUnformatted(v.pending_line.c_str());
  record_item("send.offer_waiting", v.pending_line);
  weak_text(app::tr("offer.keep_open_note"));
  // The first operand decides whether the button is drawn at all, so an offer that cannot be
  // cancelled shows none.
  if (v.cancellable && button("send.cancel_offer", app::tr("offer.cancel"))) app::cancel_outgoing_offer(app);
}

// Draws from a view built before this call, so an edit or a pick made here shows in the note and
// the list with the next frame. The group makes field, note and list one item for the layout
// around it.
void recipient_field(app::AppState& app, const app::RecipientView& v, float width) {
  ImGui::BeginGroup();
  const float w = std::clamp(width, 240.0f, 420.0f);
  // A copy is edited, and a change goes through edit_recipient instead of being written to the
  // app's text directly.
  std::string text = app.tags.recipient_text;
  const std::string hint = app::tr("contacts.search_hint");
  if (text_field("send.recipient", &text, w, hint.c_str())) app::edit_recipient(app, std::move(text));
  // Has to be read before another widget is drawn, since it asks about the last item.
  const bool focused = ImGui::IsItemActive();
  if (v.busy) {
    ImGui::SameLine();
    spinner(14);
  }
  if (v.not_contact) {
    ImGui::PushFont(fonts().small);
    ImGui::PushStyleColor(ImGuiCol_Text, u32(v.picker.note_colour));
    ImGui::TextUnformatted(app::tr("contacts.not_contact_note").c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_item("send.not_contact", app::tr("contacts.not_contact_note"));
  }
  // Without a chosen target the list stays open when the field loses the focus, as it does when an
  // entry is clicked; with one it shows only while the field is active.
  if (v.has_suggestions && (focused || !app.tags.offer_target)) {
    begin_card("##recipient_popup", 6, w);
    // At most kPopupHeight, shrinking to the list as the frame before measured it.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID content_id = ImGui::GetID("##recipient_list_content");
    // The first frame has no measurement and takes 180; later a content of 90 gives 90 and one of
    // 400 gives 180.
    const float list_h = std::min(kPopupHeight, storage->GetFloat(content_id, kPopupHeight));
    // ImGui reads a height of 0 as "use the remaining space", hence the minimum of 1.
    ImGui::BeginChild("##recipient_list", ImVec2(w - 12, std::max(1.0f, list_h)), false);
    std::optional<std::string> picked;
    contact_picker(v.picker, &picked);
    // Measured before EndChild, after which the current window is the parent again. Storage and id
    // were taken in the parent, so the value is found there next frame.
    const ImGuiWindow* list = ImGui::GetCurrentWindow();
    const float content_h = list->DC.CursorMaxPos.y - list->DC.CursorStartPos.y;
    ImGui::EndChild();
    storage->SetFloat(content_id, content_h);
    record_item("send.recipient_list", "");
    end_card();
    if (picked) app::pick_recipient(app, *picked);
  }
  ImGui::EndGroup();
}

}  // namespace

// Both entries reflect the one flag send_to_tag, so exactly one is marked.
void offer_target_row(app::AppState& app, bool session_active) {
  if (!app::offer_target_shown(app)) return;
  if (session_active) ImGui::BeginDisabled();
  if (selectable("send.target_code", app::tr("offer.target_code"), !app.tags.send_to_tag, ImVec2(140, 0)))
    app::set_send_to_tag(app, false);
  ImGui::SameLine();
  if (selectable("send.target_tag", app::tr("offer.target_tag"), app.tags.send_to_tag, ImVec2(140, 0)))
    app::set_send_to_tag(app, true);
  if (session_active) ImGui::EndDisabled();
  ImGui::Dummy(ImVec2(0, 6));
}

void recipient_panel(app::AppState& app, float width) {
  heading(app::tr("offer.target_tag"), 16);
  if (const app::RecipientView v = app::recipient_view(app); v.pending) {
    pending_offer_panel(app, v);
    return;
  }
  // The view is built again after the upkeep, which may change the state it is made from.
  app::recipient_upkeep(app);
  recipient_field(app, app::recipient_view(app), width);
}

}  // namespace vorna::gui
