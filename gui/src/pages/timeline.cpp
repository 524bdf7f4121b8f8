// The selected chat's messages: bubbles (own on the right), time stamps, the undelivered mark,
// the older-messages button, and each bubble's menu.
#include <algorithm>

#include "pages/chat_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kGap = 6;
// Space between the bubble's edge and its text. It counts twice in the bubble's size and once in
// the text's position, so a change here moves both together.
const ImVec2 kInner(10, 6);

ImU32 weak() { return u32(app::weak_text_color(visuals())); }

ImU32 own_fill() {
  const app::Rgba s = visuals().selection;
  return IM_COL32(app::dim_channel(s.r), app::dim_channel(s.g), app::dim_channel(s.b), app::dim_channel(s.a));
}

// Measures with the given font without pushing it; a wrap of 0 means no wrapping. The font, its
// size and the wrap width must match those given to AddText() later, or the text won't fill the
// bubble measured for it.
ImVec2 text_size(ImFont* f, const std::string& t, float wrap) {
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, wrap, t.c_str());
}

void centred_button_row(const std::string& label, bool* clicked) {
  const float bw = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetContentRegionAvail().x - bw) / 2));
  *clicked = button("chat.load_older", label);
}

// One message's row; the menu's choice, when one was made.
std::optional<app::MessageAction> message_row(app::AppState& app, const app::ChatMessage& m, size_t index, float width,
                                              const std::vector<std::string>& forward, int64_t now, FrameEnv& env) {
  // Stays empty unless a menu entry needs the caller to act. Copying is done right here through
  // env.host and returns no action.
  std::optional<app::MessageAction> out;
  const app::BubbleText text = app::bubble_text(m.body);
  // Long messages wrap at 72 % of the row, but never below 120: a row 500 wide gives 360, and one
  // 150 wide would give 108 and gets 120.
  const float max_w = std::max(0.72f * width, 120.0f);
  ImFont* body = fonts().body;
  ImFont* quote_font = fonts().at(12);
  const ImVec2 rest_sz = text_size(body, text.rest, max_w);
  const ImVec2 quote_sz = text.quote ? text_size(quote_font, *text.quote, max_w) : ImVec2(0, 0);
  const float content_w = std::min(max_w, std::max(rest_sz.x, quote_sz.x));
  const float spacing = text.quote ? 2.0f : 0.0f;
  // The wider of the two texts sets the width, their heights add up. A body of 80 × 16 under a
  // quote of 120 × 13 makes a bubble 140 wide and 16 + 13 + 2 + 12 = 43 high.
  const ImVec2 bubble(content_w + kInner.x * 2, rest_sz.y + quote_sz.y + spacing + kInner.y * 2);
  const std::string time = app::message_time_text(m.ts, now);
  ImFont* small = fonts().at(10);
  const ImVec2 time_sz = time.empty() ? ImVec2(0, 0) : text_size(small, time, 0);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float right = origin.x + width;
  const float bx = m.out ? right - kGap - bubble.x : origin.x + kGap;
  const ImVec2 bmin(bx, origin.y), bmax(bx + bubble.x, origin.y + bubble.y);
  const std::string id = "chat.msg." + std::to_string(index);
  ImGui::SetCursorScreenPos(bmin);
  // Everything painted through the draw list is invisible to ImGui's item logic, so this button
  // gives the bubble its area for the mouse. The context menu below attaches to the last item, so
  // no other item may come in between.
  ImGui::InvisibleButton(("##" + id).c_str(), bubble);
  record_item(id, text.rest);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bmin, bmax, m.out ? own_fill() : u32(visuals().faint), 10);
  float y = bmin.y + kInner.y;
  if (text.quote) {
    dl->AddText(quote_font, quote_font->FontSize, ImVec2(bmin.x + kInner.x, y), weak(), text.quote->c_str(), nullptr,
                max_w);
    y += quote_sz.y + spacing;
  }
  // A failed message is shown as failed even when it is also pending.
  const ImU32 col = m.failed ? u32(visuals().error) : m.pending ? weak() : u32(visuals().text);
  dl->AddText(body, body->FontSize, ImVec2(bmin.x + kInner.x, y), col, text.rest.c_str(), nullptr, max_w);
  if (m.failed) {
    const float mid = y + rest_sz.y / 2;
    dl->AddLine(ImVec2(bmin.x + kInner.x, mid), ImVec2(bmin.x + kInner.x + rest_sz.x, mid), col, 1);
  }
  if (ImGui::BeginPopupContextItem(("##menu" + id).c_str())) {
    using K = app::MessageAction::Kind;
    if (selectable("chat.reply", app::tr("chat.reply"), false)) out = app::MessageAction{K::Reply, index, ""};
    if (selectable("chat.pin_message", app::tr("chat.pin_message"), false))
      out = app::MessageAction{K::PinMessage, index, ""};
    // Copies the body as stored, not text.rest, which is only the part drawn below the quote.
    if (selectable("chat.copy_text", app::tr("chat.copy_text"), false)) env.host.set_clipboard(m.body);
    if (ImGui::BeginMenu(app::tr("chat.forward").c_str())) {
      for (const auto& t : forward)
        if (selectable("chat.forward." + t, app::shown_tag(t), false)) out = app::MessageAction{K::Forward, index, t};
      ImGui::EndMenu();
    }
    record_item("chat.forward", app::tr("chat.forward"));
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, 3));
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
    if (selectable("chat.delete_message", app::tr("chat.delete_message"), false))
      out = app::MessageAction{K::Delete, index, ""};
    ImGui::PopStyleColor();
    ImGui::EndPopup();
  }
  // The time stamp and the undelivered mark beside the bubble, toward the middle.
  float tx = m.out ? bmin.x - 4 - time_sz.x : bmax.x + 4;
  if (!time.empty()) dl->AddText(small, small->FontSize, ImVec2(tx, bmin.y), weak(), time.c_str());
  if (m.failed) {
    // The mark sits beyond the time stamp as seen from the bubble. For an own bubble starting at
    // 454 with a stamp 30 wide, the stamp starts at 420 and the mark at 410, where the 6 is room
    // for the "!" itself.
    const float fx = m.out ? tx - 4 - 6 : tx + time_sz.x + 4;
    ImGui::SetCursorScreenPos(ImVec2(fx, bmin.y));
    ImGui::PushFont(small);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().error));
    ImGui::TextUnformatted("!");
    ImGui::PopStyleColor();
    ImGui::PopFont();
    record_item("chat.failed." + std::to_string(index), "!");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("chat.send_failed_hint").c_str());
  }
  // The stamp and the mark have moved the cursor, so it is put back to the row's left edge below
  // the bubble before the next row.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, bmax.y));
  ImGui::Dummy(ImVec2(width, 0));
  return out;
}

}  // namespace

TimelineOut chat_timeline(app::AppState& app, FrameEnv& env, float height, const std::vector<std::string>& forward,
                          bool scroll_to_newest) {
  TimelineOut out;
  const std::string tag = *app.chat.selected;
  app::ChatEntry& e = app::chat_entry(app.chat, tag);
  // The tag is part of the child's id, so ImGui keeps a separate scroll position for each chat.
  // app.chat.selected must be set before the call.
  ImGui::BeginChild(("##timeline." + tag).c_str(), ImVec2(0, height), false);
  // Read before the messages are laid out, when the scroll range is still that of the previous
  // frame. A view that was at the end then follows a new message, while one scrolled up stays put:
  // of a range of 400, 399.5 counts as the end and 300 doesn't.
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  ImGui::Dummy(ImVec2(0, 4));
  if (e.history_loading) {
    ImGui::SetCursorPosX((ImGui::GetContentRegionAvail().x - 16) / 2);
    spinner(16);
    record_item("chat.history_spinner", "");
  } else if (e.has_more) {
    centred_button_row(app::tr("chat.load_older"), &out.load_older);
  }
  const float width = ImGui::GetContentRegionAvail().x;
  const int64_t now = app::chat_now(app);
  for (size_t i = 0; i < e.messages.size(); ++i) {
    // The action goes back to the caller with the message's index instead of being carried out
    // here, so it can't change the list while this loop walks it.
    if (auto a = message_row(app, e.messages[i], i, width, forward, now, env)) out.action = std::move(a);
    ImGui::Dummy(ImVec2(0, 2));
  }
  ImGui::Dummy(ImVec2(0, 4));
  if (scroll_to_newest || at_end) ImGui::SetScrollHereY(1.0f);
  ImGui::EndChild();
  return out;
}

void pin_mark(float size, ImU32 colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float r = size * 0.28f;
  // The head's centre lies one radius plus 1 below the top. At size 16 the radius is 4.48, the
  // centre is at 5.48, and the needle runs from 9.96 down to 16.
  const ImVec2 head(p.x + size * 0.5f, p.y + r + 1);
  dl->AddCircleFilled(head, r, colour);
  dl->AddLine(ImVec2(head.x, head.y + r), ImVec2(head.x, p.y + size), colour, 1.4f);
  ImGui::Dummy(ImVec2(size, size));
}

void muted_mark(float size, ImU32 colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float s = size;
  const ImVec2 pts[] = {{p.x, p.y + s * 0.35f},        {p.x + s * 0.25f, p.y + s * 0.35f},
                        {p.x + s * 0.5f, p.y + s * 0.1f}, {p.x + s * 0.5f, p.y + s * 0.9f},
                        {p.x + s * 0.25f, p.y + s * 0.65f}, {p.x, p.y + s * 0.65f}};
  dl->AddConvexPolyFilled(pts, 6, colour);
  dl->AddLine(ImVec2(p.x + s * 0.62f, p.y + s * 0.32f), ImVec2(p.x + s, p.y + s * 0.68f), colour, 1.2f);
  dl->AddLine(ImVec2(p.x + s * 0.62f, p.y + s * 0.68f), ImVec2(p.x + s, p.y + s * 0.32f), colour, 1.2f);
  ImGui::Dummy(ImVec2(size, size));
}

}  // namespace vorna::gui
