// The Contacts page: a notice while signed out, without a tag or on a server without chat;
// otherwise the chat list beside the conversation. The controls collect actions that are
// carried out once the whole page is drawn.
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "dialogs/dialogs.hpp"
#include "pages/chat_parts.hpp"
#include "pages/pages.hpp"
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

// The conversation beside the list takes what remains: the list's 250 plus two gaps of 6 and a 1
// point divider use 263 points, so an 800 point page leaves it 537.
constexpr float kListWidth = 250;
constexpr float kRowHeight = 34;

// Scales the theme colour's own alpha instead of replacing it, so a theme with translucent weak
// text stays translucent; an alpha of 255 at 0.6 becomes 153.
ImU32 weak_u32(float alpha = 1.0f) {
  app::Rgba c = app::weak_text_color(visuals());
  c.a = static_cast<uint8_t>(c.a * alpha);
  return u32(c);
}

void coloured(const std::string& text, ImU32 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

// A centred label and, when given, a button under it; true when the button was clicked.
bool centered_notice(const std::string& text, const std::string* button_text, const char* id) {
  ImGui::Dummy(ImVec2(0, 32));
  const float w = ImGui::GetContentRegionAvail().x;
  // Capping the width at the region makes the shift below zero for a long text, which then starts
  // at the left edge and wraps. A 200 point text in 600 points is moved right by 200.
  const float tw = std::min(ImGui::CalcTextSize(text.c_str()).x, w);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - tw) / 2);
  // The extra point keeps rounding from wrapping the last word of a text that just fits.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + tw + 1);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
  if (!button_text) return false;
  ImGui::Dummy(ImVec2(0, 10));
  const float bw = ImGui::CalcTextSize(button_text->c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - bw) / 2);
  return button(id, *button_text);
}

// The button ids carry the tag because several contacts can be waiting in the list at once, each
// with its own pair of buttons.
void pending_prompt(const std::string& tag, app::ChatActions& actions) {
  ImGui::Dummy(ImVec2(24, 0));
  ImGui::SameLine();
  weak_label(app::tr("chat.pending_in"));
  ImGui::SameLine();
  if (button("chat.accept_contact." + tag, app::tr("chat.accept"))) actions.push_back(app::chat_action::AcceptContact{tag});
  ImGui::SameLine();
  if (button("chat.decline_contact." + tag, app::tr("chat.decline")))
    actions.push_back(app::chat_action::DeclineContact{tag});
}

// One invisible button takes the mouse for the whole row and the visible parts are painted over it
// with the draw list. Clicks, the menu and the pending prompt are handled outside the visibility
// check, so scrolling a row out of sight changes its painting and not its layout.
void chat_list_row(app::AppState& app, const app::ChatListRow& r, app::ChatActions& actions) {
  const std::string id = "chat.row." + r.tag;
  // Taken before the button is submitted, because the button moves the cursor to the next line and
  // the painting needs the row's top left corner.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // ImGui does not accept an invisible button of zero width, hence the minimum of 1.
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const bool clicked = ImGui::InvisibleButton(("##" + id).c_str(), ImVec2(w, kRowHeight));
  record_item(id, "@" + r.tag);
  const bool hovered = ImGui::IsItemHovered();
  const bool trusted = r.state == account::ContactState::Trusted;
  // The popup attaches to the last submitted item, the row's button, so this must stay ahead of
  // anything else that submits an item. Contacts that are not trusted get no menu here.
  if (trusted && ImGui::BeginPopupContextItem(("##menu" + id).c_str())) {
    chat_row_menu(app, r.tag);
    ImGui::EndPopup();
  }
  // Painting is skipped for rows clipped away by the scrolling child.
  if (ImGui::IsItemVisible()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 q(p.x + w, p.y + kRowHeight);
    const app::Visuals& v = visuals();
    if (r.selected) {
      app::Rgba sel = v.selection;
      sel.a = static_cast<uint8_t>(sel.a / 4);
      dl->AddRectFilled(p, q, u32(sel), 6);
    } else if (hovered) {
      dl->AddRectFilled(p, q, ImGui::GetColorU32(ImGuiCol_FrameBgHovered), 6);
    }
    const ImVec2 dot(p.x + 12, p.y + kRowHeight / 2);
    switch (r.dot) {
      case app::ChatDot::Ring: dl->AddCircle(dot, 4, weak_u32(), 16, 1.2f); break;
      case app::ChatDot::Online: dl->AddCircleFilled(dot, 4, kOnlineGreen); break;
      case app::ChatDot::Offline: dl->AddCircleFilled(dot, 4, weak_u32(0.6f)); break;
    }
    ImFont* name_font = fonts().at(14);
    const std::string name = app::shown_tag(r.tag);
    const ImVec2 ns = name_font->CalcTextSizeA(name_font->FontSize, FLT_MAX, 0, name.c_str());
    // Keeps 60 points free at the right for a badge or the pending text, otherwise just a margin
    // of 8.
    const float right_room = (r.badge.empty() && r.state != account::ContactState::PendingOut) ? 8 : 60;
    // The 24 is the dot's column and the 36 covers the marks after the name: a gap of 6, pin 11,
    // gap 4 and mute 11 make 32. A 250 point row without a badge gives the name 182 points, with
    // one 130.
    const float name_max = std::max(0.0f, w - 24 - right_room - 36);
    ImGui::PushClipRect(ImVec2(p.x + 24, p.y), ImVec2(p.x + 24 + name_max, q.y), true);
    dl->AddText(name_font, name_font->FontSize, ImVec2(p.x + 24, p.y + (kRowHeight - ns.y) / 2),
                r.selected ? u32(v.selection_stroke) : u32(v.text), name.c_str());
    ImGui::PopClipRect();
    // A short name has its marks right behind it; a clipped name has them behind the clip edge.
    float x = p.x + 24 + std::min(ns.x, name_max) + 6;
    // The marks are drawn at the layout cursor, so it is moved for them and put back afterwards;
    // otherwise the next row would start beside the name instead of below this row.
    const ImVec2 saved = ImGui::GetCursorScreenPos();
    if (r.pinned) {
      ImGui::SetCursorScreenPos(ImVec2(x, p.y + (kRowHeight - 11) / 2));
      pin_mark(11, weak_u32());
      x += 11 + 4;
    }
    if (r.muted) {
      ImGui::SetCursorScreenPos(ImVec2(x, p.y + (kRowHeight - 11) / 2));
      muted_mark(11, weak_u32());
    }
    ImGui::SetCursorScreenPos(saved);
    if (!r.badge.empty()) {
      const ImVec2 c(q.x - 16, p.y + kRowHeight / 2);
      // A muted chat keeps its badge but in the weak colour, so it does not stand out like an
      // unmuted one.
      dl->AddCircleFilled(c, 9, r.muted ? weak_u32(0.55f) : u32(v.selection));
      text_centred(dl, r.badge, 10, c, IM_COL32(255, 255, 255, 255));
    }
    if (r.state == account::ContactState::PendingOut) {
      ImFont* f = fonts().at(11);
      const std::string t = app::tr("chat.pending_out");
      const ImVec2 ts = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.c_str());
      dl->AddText(f, f->FontSize, ImVec2(q.x - 8 - ts.x, p.y + (kRowHeight - ts.y) / 2), weak_u32(), t.c_str());
    }
  }
  // The highlight above was painted from r, which was built before this click, so a newly opened
  // chat is marked from the next frame on.
  if (clicked) app::open_chat(app.chat, r.tag, actions);
  // The prompt is made of ordinary widgets on a line below the row, which makes a pending contact
  // taller than kRowHeight.
  if (r.state == account::ContactState::PendingIn) {
    pending_prompt(r.tag, actions);
    ImGui::Dummy(ImVec2(0, 2));
  }
}

}  // namespace

// Shared by the context popup of a list row and the header's menu, and has to be called inside an
// open popup because it closes the current one. The labels follow the preference read at the
// start, so a pinned chat offers to unpin.
void chat_row_menu(app::AppState& app, const std::string& tag) {
  const app::ChatPref p = app::chat_pref(app.chat, tag);
  const int64_t now = app::chat_now(app);
  using C = app::ChatMenuChoice;
  // The choice is applied after the last entry is drawn, so no entry's label or colour changes
  // halfway through the menu.
  std::optional<C> choice;
  if (selectable("chat.menu.pin", app::tr(p.pinned ? "chat.unpin_chat" : "chat.pin_chat"), false)) choice = C::TogglePin;
  if (selectable("chat.menu.archive", app::tr(p.archived ? "chat.unarchive" : "chat.archive"), false))
    choice = C::ToggleArchive;
  if (selectable("chat.menu.mute", app::tr(p.muted ? "chat.unmute" : "chat.mute"), false)) choice = C::ToggleMute;
  ImGui::Dummy(ImVec2(0, 3));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 3));
  if (selectable("chat.menu.clear", app::tr("chat.clear_history"), false)) choice = C::ClearHistory;
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
  if (selectable("chat.menu.delete", app::tr("chat.delete_chat"), false)) choice = C::DeleteChat;
  ImGui::PopStyleColor();
  if (choice) {
    app::apply_chat_menu(app.chat, tag, *choice, now);
    ImGui::CloseCurrentPopup();
  }
}

// Draws the add field, its status line and then either a placeholder or the rows. Each way out has
// to end the child windows it began, or ImGui's window stack is left unbalanced.
void chat_list_column(app::AppState& app, const app::ChatPaneView& view, float height, app::ChatActions& actions) {
  app::ChatState& chat = app.chat;
  ImGui::BeginChild("##chat_list", ImVec2(kListWidth, height), false);
  // The "+" button and its gap keep their room (at least 34 points).
  const float plus_w = ImGui::CalcTextSize("+").x + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetStyle().ItemSpacing.x;
  // With a button and gap of 27 points the reserve is 34; with 40 points it is 42.
  const float field_w = ImGui::GetContentRegionAvail().x - std::max(34.0f, plus_w + 2);
  ImGui::SetNextItemWidth(field_w);
  const std::string hint = app::tr("chat.add_placeholder");
  const bool enter = ImGui::InputTextWithHint("##chat.add_input", hint.c_str(), &chat.add_input,
                                              ImGuiInputTextFlags_EnterReturnsTrue);
  record_item("chat.add_input", chat.add_input);
  ImGui::SameLine();
  const bool plus = button("chat.add", "+", !app::trimmed(chat.add_input).empty());
  // The flag lets the tooltip explain the button while it is greyed out for an empty field.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("chat.add_button").c_str());
  // Enter is not subject to the blank check that disables the button, so submit_add_contact also
  // receives blank input.
  if (plus || enter) app::submit_add_contact(chat, actions);
  if (chat.add_status) {
    ImGui::PushTextWrapPos(0);
    // The second member of the status pair chooses the colour: true for a warning, false for a
    // plain remark.
    coloured(chat.add_status->first, chat.add_status->second ? u32(visuals().warning) : weak_u32());
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, 6));
  const auto& contacts = app.tags.tag.contacts;
  // An empty list can mean that the contacts have not arrived yet, so the invitation to add
  // someone is held back while they load.
  if (contacts.empty()) {
    if (view.contacts_loading) {
      spinner(14);
      ImGui::SameLine();
      weak_label(app::tr("chat.history_loading"));
    } else {
      heading(app::tr("chat.empty_title"), 16);
      ImGui::Dummy(ImVec2(0, 4));
      weak_text(app::tr("chat.empty_body"));
    }
    ImGui::EndChild();
    return;
  }
  const app::ChatListView list = app::chat_list_view(chat, contacts);
  // The rows scroll in a child of their own, which keeps the add field and its status in place
  // above them.
  ImGui::BeginChild("##chat_rows", ImVec2(0, 0), false);
  if (!list.archived.empty()) {
    // The arrow points down when the group is open and right when closed, and the count is visible
    // either way; three archived chats end the label with (3).
    const std::string label = std::string(chat.archived_expanded ? "\u25be" : "\u25b8") + "  " +
                              app::tr("chat.archived_group") + " (" + std::to_string(list.archived.size()) + ")";
    ImGui::PushStyleColor(ImGuiCol_Text, weak_u32());
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(0, 0, 0, 0));
    // Toggled before the test below, so the group opens or closes in the same frame as the click.
    if (button("chat.archived_group", label)) chat.archived_expanded = !chat.archived_expanded;
    ImGui::PopStyleColor(2);
    if (chat.archived_expanded)
      for (const auto& r : list.archived) chat_list_row(app, r, actions);
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3));
  }
  for (const auto& r : list.active) chat_list_row(app, r, actions);
  ImGui::EndChild();
  ImGui::EndChild();
}

// Builds one view for the frame and passes one action list through all the parts it draws. Each
// mode draws its own content, while the banners and the delete dialog belong to every mode.
void contacts_overlay(app::AppState& app, FrameEnv& env) {
  page_banners(app, "contacts-banners");
  const app::ChatPaneView view = app::chat_pane_view(app);
  app::ChatActions actions;
  switch (view.mode) {
    case app::ChatPageMode::SignedOut: {
      const std::string b = app::tr("settings.sign_in");
      if (centered_notice(app::tr("chat.signin"), &b, "chat.sign_in")) actions.push_back(app::chat_action::SignIn{});
      break;
    }
    case app::ChatPageMode::NoTag: {
      const std::string b = app::tr("tag.claim_cta");
      if (centered_notice(app::tr("chat.claim_first"), &b, "chat.open_claim"))
        actions.push_back(app::chat_action::OpenClaim{});
      break;
    }
    case app::ChatPageMode::Unsupported: centered_notice(app::tr("chat.unsupported"), nullptr, ""); break;
    case app::ChatPageMode::Columns: {
      // Measured before the first column, because the list, the divider and the conversation share
      // this height.
      const float h = ImGui::GetContentRegionAvail().y;
      chat_list_column(app, view, h, actions);
      ImGui::SameLine(0, 6);
      const ImVec2 p = ImGui::GetCursorScreenPos();
      ImGui::GetWindowDrawList()->AddLine(p, ImVec2(p.x, p.y + h), ImGui::GetColorU32(ImGuiCol_Separator));
      // The draw list line takes no room in the layout; this dummy reserves its one point of width
      // and gives the following SameLine an item to continue from.
      ImGui::Dummy(ImVec2(1, h));
      ImGui::SameLine(0, 6);
      // The column is laid out to fit; the composer's refocus must not scroll it.
      ImGui::BeginChild("##conversation", ImVec2(0, h), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
      ImGui::SetScrollY(0);
      contacts_view(app, env, h, view, actions);
      ImGui::EndChild();
      break;
    }
  }
  delete_message_dialog(app, env.input, actions);
  // Comes last so that queued actions cannot alter the state while parts of the page are still
  // being drawn from it. The list is given up here and must not be used afterwards.
  app::run_chat_actions(app, std::move(actions));
}

}  // namespace vorna::gui
