// The conversation with the selected contact: header with its menu and Send files, the pinned
// message, the timeline, the offer cards, the running transfer, and the composer.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "pages/chat_parts.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

ImU32 weak() { return u32(app::weak_text_color(visuals())); }

void coloured(const std::string& text, ImU32 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// A button whose right edge sits `right` points left of the available area's end.
bool right_button(std::string_view id, const std::string& label, float right, bool small = false) {
  // Works out the width before drawing so the right edge can be fixed. With a 60 point label and a
  // frame padding of 8 the normal button counts 78 points and the small one 66.
  const float bw = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * (small ? 0.5f : 2.0f) + 2;
  // On a window too narrow for the label the offset becomes 0, which ImGui reads as directly after
  // the previous item, so the button is not pushed off to the left.
  ImGui::SameLine(std::max(0.0f, ImGui::GetWindowContentRegionMax().x - right - bw));
  // A quarter of the padding on each side adds up to the half counted in the width above; change
  // the two together.
  if (small) ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x / 4, 0));
  const bool hit = button(id, label);
  if (small) ImGui::PopStyleVar();
  return hit;
}

// The room a button takes including the gap beside it. Callers pass it as the right offset of the
// next button to the left, which makes the two sit side by side.
float label_width(const std::string& label) {
  return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetStyle().ItemSpacing.x;
}

// A framed group with 6 points inside on every side; buttons at its right end keep kPad off
// the frame.
constexpr float kPad = 6;
// Carries the corner from begin_group_frame to end_group_frame. There is one slot, so frames
// cannot be nested and each begin needs its end before the next begin.
ImVec2 g_frame_start;
void begin_group_frame() {
  g_frame_start = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(g_frame_start.x + kPad, g_frame_start.y + kPad));
  ImGui::BeginGroup();
}
// The group's rectangle gives the height, known once the content is drawn, while the width runs to
// the window's content edge however narrow the content is. An outline drawn last does not cover
// the content.
void end_group_frame() {
  ImGui::EndGroup();
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  const ImVec2 max(right, ImGui::GetItemRectMax().y + kPad);
  ImGui::GetWindowDrawList()->AddRect(g_frame_start, max, ImGui::GetColorU32(ImGuiCol_Border), 6);
  ImGui::SetCursorScreenPos(ImVec2(g_frame_start.x, max.y));
  // Submits an item at the moved cursor, so the layout counts the bottom padding and the next
  // widget starts below the frame.
  ImGui::Dummy(ImVec2(right - g_frame_start.x, 0));
}

// A contact that is not trusted sees the name and a menu with just the remove entry; presence,
// sending files and the chat menu need trust.
void header(app::AppState& app, const std::string& tag, const app::ConversationView& cv, app::ChatActions& actions) {
  ImGui::PushFont(fonts().at(17));
  ImGui::TextUnformatted(app::shown_tag(tag).c_str());
  ImGui::PopFont();
  if (cv.trusted) {
    ImGui::SameLine();
    coloured(app::tr(cv.online ? "chat.online" : "chat.offline"), cv.online ? kOnlineGreen : weak());
  }
  const std::string more = "\u22ee";
  const std::string attach = app::tr("chat.attach");
  const float more_w = label_width(more);
  // The test for trust comes first, so for other contacts the button is not even drawn. Its offset
  // leaves room for the menu button placed at the far right on the next line.
  if (cv.trusted && right_button("chat.attach", attach, more_w)) actions.push_back(app::chat_action::AttachFiles{tag});
  if (right_button("chat.more", more, 0)) ImGui::OpenPopup("##chat_more");
  if (ImGui::BeginPopup("##chat_more")) {
    if (cv.trusted) {
      chat_row_menu(app, tag);
      ImGui::Dummy(ImVec2(0, 3));
      ImGui::Separator();
      ImGui::Dummy(ImVec2(0, 3));
    }
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
    if (selectable("chat.remove", app::tr("chat.remove"), false)) {
      actions.push_back(app::chat_action::RemoveContact{tag});
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopStyleColor();
    ImGui::EndPopup();
  }
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
}

void pinned_bar(app::AppState& app, const std::string& tag, const app::ChatPref& pref) {
  if (pref.pinned_msg_id.empty()) return;
  pin_mark(13, weak());
  ImGui::SameLine();
  ImGui::PushFont(fonts().small);
  // The 40 points stay free for the small button at the end, which would otherwise lie over a long
  // message.
  const float room = ImGui::GetContentRegionAvail().x - 40;
  ImGui::PushStyleColor(ImGuiCol_Text, weak());
  fitted_text(app::clean_outside_text(pref.pinned_msg_body), room);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (right_button("chat.unpin_message", "\u2715", 0, true)) app::unpin_message(app.chat, tag);
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
}

// Incoming offers come first, then the outgoing one, then the running transfer, each in its own
// frame. Clicks are kept in flags and queued after the frame is closed.
void offer_cards(const app::ChatPaneView& view, app::ChatActions& actions) {
  for (size_t i = 0; i < view.incoming_offers.size(); ++i) {
    const signal::TagEvent& e = view.incoming_offers[i];
    begin_group_frame();
    // The inner group turns the title and the text below it into one item, so the buttons line up
    // with the top of the card instead of with its second line.
    ImGui::BeginGroup();
    ImGui::PushFont(fonts().at(16));
    ImGui::TextUnformatted(app::tr("chat.offer_card_incoming").c_str());
    ImGui::PopFont();
    ImGui::PushStyleColor(ImGuiCol_Text, weak());
    fitted_text(app::first_names_preview(e), ImGui::GetContentRegionAvail().x - 200);
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    const std::string accept = app::tr("chat.accept");
    // Accept is drawn first but sits rightmost. If its label takes 70 points with the gap, Decline
    // ends 76 points from the edge. The offer's id in both button ids keeps several cards apart.
    const bool acc = right_button("chat.offer_accept." + e.id, accept, kPad);
    const bool dec = right_button("chat.offer_decline." + e.id, app::tr("chat.decline"), kPad + label_width(accept));
    end_group_frame();
    if (acc) actions.push_back(app::chat_action::AcceptOffer{e});
    if (dec) actions.push_back(app::chat_action::DeclineOffer{e.id});
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (view.outgoing) {
    begin_group_frame();
    ImGui::BeginGroup();
    ImGui::PushFont(fonts().at(16));
    ImGui::TextUnformatted(app::tr("chat.offer_card_outgoing").c_str());
    ImGui::PopFont();
    coloured(view.outgoing->size_text + " \u2014 " +
                 app::tr(view.outgoing->accepted ? "chat.offer_accepted" : "chat.offer_waiting"),
             weak());
    ImGui::EndGroup();
    bool cancel = false;
    // An offer can be cancelled here until the other side has accepted it; after that the card
    // just shows the state.
    if (!view.outgoing->accepted) cancel = right_button("chat.offer_cancel", app::tr("common.cancel"), kPad);
    end_group_frame();
    if (cancel) actions.push_back(app::chat_action::CancelOffer{view.outgoing->offer_id});
    ImGui::Dummy(ImVec2(0, 4));
  }
  if (view.progress) {
    begin_group_frame();
    ImGui::PushFont(fonts().at(16));
    ImGui::TextUnformatted(app::tr("chat.transfer_active").c_str());
    ImGui::PopFont();
    ImGui::SameLine();
    coloured(view.progress->rate_text, weak());
    const bool open = right_button("chat.open_activity", app::tr("activity.open"), kPad, true);
    // The fraction is clamped to 0 to 1 before drawing, and the empty overlay replaces the
    // percentage ImGui would write on the bar.
    ImGui::ProgressBar(std::clamp(view.progress->fraction, 0.0f, 1.0f), ImVec2(ImGui::GetContentRegionAvail().x - kPad, 6), "");
    end_group_frame();
    if (open) actions.push_back(app::chat_action::OpenActivity{});
  }
}

void composer(app::AppState& app, const std::string& tag, app::ChatActions& actions) {
  // A reference into the stored entry: typing edits the draft in place, so each contact keeps its
  // own unfinished text and reply when another chat is selected.
  app::ChatEntry& e = app::chat_entry(app.chat, tag);
  if (e.reply_to) {
    ImGui::PushFont(fonts().small);
    ImGui::PushStyleColor(ImGuiCol_Text, weak());
    fitted_text("\u21a9 " + app::clean_outside_text(e.reply_to->second), ImGui::GetContentRegionAvail().x - 40);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    if (right_button("chat.reply_clear", "\u2715", 0, true)) e.reply_to.reset();
  }
  // The field leaves the Send button its label's width, whatever the language.
  const std::string send_label = app::tr("chat.send");
  const ImGuiStyle& style = ImGui::GetStyle();
  const float send_w = ImGui::CalcTextSize(send_label.c_str()).x + style.FramePadding.x * 2;
  // With 400 points available, a 60 point button and a gap of 8 the field gets 332; it does not
  // shrink below 60.
  ImGui::SetNextItemWidth(std::max(60.0f, ImGui::GetContentRegionAvail().x - send_w - style.ItemSpacing.x));
  const std::string hint = app::tr("chat.input_placeholder");
  const bool enter =
      ImGui::InputTextWithHint("##chat.input", hint.c_str(), &e.draft, ImGuiInputTextFlags_EnterReturnsTrue);
  record_item("chat.input", e.draft);
  // Enter ends the editing of an ImGui field. The offset of -1 gives the focus back to the field
  // just drawn, so the next message can be typed at once; it must stay before the next widget.
  if (enter) ImGui::SetKeyboardFocusHere(-1);
  ImGui::SameLine();
  const bool send = button("chat.send", send_label, !app::trimmed(e.draft).empty());
  if (enter || send) app::send_draft(app.chat, tag, app::chat_now(app), actions);
}

}  // namespace

// Draws from top to bottom and sizes the timeline first, so that the cards, the composer and the
// offline line fit below it. Timeline results are applied after it has been drawn.
void contacts_view(app::AppState& app, FrameEnv& env, float height, const app::ChatPaneView& view,
                   app::ChatActions& actions) {
  app::ChatState& chat = app.chat;
  if (!chat.selected) {
    ImGui::Dummy(ImVec2(0, 24));
    const std::string t = app::tr("chat.no_selection");
    ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(t.c_str()).x) / 2));
    coloured(t, weak());
    return;
  }
  // A copy, because the menus and message actions below work on the same chat state and may change
  // the selection while this frame still needs the tag.
  const std::string tag = *chat.selected;
  const app::ConversationView cv = app::conversation_view(chat, app.tags.tag.contacts);
  header(app, tag, cv, actions);
  pinned_bar(app, tag, cv.pref);
  // The reserve counts the rows below the timeline; the gaps between them come on top.
  const float gaps = ImGui::GetStyle().ItemSpacing.y * 3 + 6 +
                     (view.chat_support == 2 && !view.inbox_online ? ImGui::GetTextLineHeightWithSpacing() : 0.0f);
  const float h = app::timeline_height(ImGui::GetContentRegionAvail().y - gaps, app::conversation_reserve(chat, view));
  // Reset on each frame the chat is on screen, so a message that arrives while it is open does not
  // stay counted as unread.
  app::chat_entry(chat, tag).unread = 0;
  // Reads and clears the request in one step, so the timeline jumps once and can then be scrolled
  // freely.
  const bool scroll = std::exchange(chat.scroll_to_newest, false);
  const TimelineOut out = chat_timeline(app, env, h, cv.forward_targets, scroll);
  const int64_t now = app::chat_now(app);
  if (out.action) app::apply_message_action(chat, view.my_tag, *out.action, now, actions);
  // The action applied just before may have changed the selection, and older messages are wanted
  // just for the chat still shown.
  if (out.load_older && chat.selected == tag) app::load_older(chat, tag, actions);
  offer_cards(view, actions);
  ImGui::Dummy(ImVec2(0, 6));
  // The selection is tested again because the header menu and the message actions may have cleared
  // it since the top; the composer would then belong to no open chat.
  if (!chat.selected) return;
  if (cv.trusted)
    composer(app, tag, actions);
  else
    coloured(app::tr("chat.not_trusted_yet"), weak());
  if (view.chat_support == 2 && !view.inbox_online) coloured(app::tr("tag.inbox_offline"), weak());
  (void)height;
}

}  // namespace vorna::gui
