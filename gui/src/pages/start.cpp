// The Start overlay: the running-transfer and VPN cards, the welcome, three action cards that
// rearrange with the width, how a transfer goes, tips, and the footer.
#include <algorithm>
#include <cmath>

#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/start.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// Amber of the warning sign in the VPN card, held as an app::Rgba so it converts through vec4 like
// the theme colours do.
constexpr app::Rgba kWarnGlyph{230, 170, 0};

// Moves the cursor so that `points` of space follow the last item (its spacing included).
void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - ImGui::GetStyle().ItemSpacing.y); }

ImU32 dimmed() { return u32(app::weak_text_color(visuals())); }

// The font is pushed only around this one text, so callers need no cleanup. TextUnformatted takes
// the string as it is, so a percent sign in a translation is not read as a format.
void bold_text(const std::string& text, float size) {
  ImGui::PushFont(fonts().bold(size));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

// Centring works only for text that fits on one line. Text 300 wide in 500 available is indented
// by 100, while text wider than the space is drawn wrapped and left-aligned, since a centred
// offset would be negative.
void centred_dimmed(const std::string& text, float size = 15) {
  ImGui::PushFont(fonts().at(size));
  const float avail = ImGui::GetContentRegionAvail().x;
  const float w = ImGui::CalcTextSize(text.c_str()).x;
  if (w <= avail) {
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) / 2);
    ImGui::TextColored(vec4(app::weak_text_color(visuals())), "%s", text.c_str());
  } else {
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopFont();
}

// A row that continues on the next line when the item does not fit.
void wrap_same_line(float next_width, float spacing) {
  // SameLine has to come first, because the space left on the row can only be measured with the
  // cursor already there. If next_width does not fit, NewLine ends that row and the caller's item
  // starts below.
  ImGui::SameLine(0, spacing);
  if (ImGui::GetContentRegionAvail().x < next_width) ImGui::NewLine();
}

void link(app::AppState& app, const char* id, const std::string& label, const char* url) {
  if (clickable_text(id, label, 15, u32(visuals().hyperlink))) app::open_link(app, url);
}

void bullet(const std::string& text) {
  ImGui::PushFont(fonts().at(14));
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  ImGui::TextWrapped("\u2022 %s", text.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Draws the dot, the label and the buttons on one row. Clicks are kept in locals and applied after
// end_card, so the overlay or dialog state changes once the card is complete.
void session_running_card(app::AppState& app) {
  begin_card("##start_session", 12);
  ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetFrameHeight();
  ImGui::Dummy(ImVec2(11, h));
  // The dot has radius 4.5 around x + 5.5, which leaves one unit on each side of the 11-wide
  // Dummy. Half the frame height lines it up with the framed text beside it.
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + h / 2), 4.5f, u32(app::kGreen), 16);
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("start.session_running").c_str());
  ImGui::SameLine();
  const bool open = button("start.open_activity", app::tr("activity.open"));
  bool stop = false;
  // The stop button exists only when start_stop_label gives a label. Without one, stop stays false
  // and the row ends after the open button.
  if (const auto label = app::start_stop_label(app)) {
    ImGui::SameLine();
    stop = button("start.stop", *label);
  }
  end_card();
  record_item("start.card.session", app::tr("start.session_running"));
  if (open) app::open_overlay(app, app::Overlay::Activity);
  // Stop does not end the session here. It only raises the confirmation dialog.
  if (stop) app.dialog = app::Dialog::StopConfirm;
  gap(10);
}

void vpn_card(app::AppState& app, const std::string& name) {
  begin_card("##start_vpn", 12);
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(vec4(kWarnGlyph), "\u26A0");
  ImGui::SameLine();
  const std::string line = app::fill_placeholders(app::tr("start.vpn_detected"), {{"name", name}});
  // A button is as wide as its text plus the padding on both sides. The width is worked out
  // beforehand because the message, drawn first, must wrap early enough to leave room for it.
  const float dismiss_w = ImGui::CalcTextSize(app::tr("common.dismiss").c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  // With 500 available and a button 70 wide, the message wraps 418 from the cursor, leaving a gap
  // of 12. The floor of 80 keeps some width for the text in a very narrow window.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(80.0f, ImGui::GetContentRegionAvail().x - dismiss_w - 12));
  ImGui::TextUnformatted(line.c_str());
  ImGui::PopTextWrapPos();
  ImGui::SameLine();
  const bool dismiss = button("start.vpn_dismiss", app::tr("common.dismiss"));
  ImGui::PushFont(fonts().at(13));
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  ImGui::TextWrapped("%s", app::tr("start.vpn_detected_body").c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  end_card();
  record_item("start.card.vpn", line);
  if (dismiss) app.vpn_note_dismissed = true;
  gap(10);
}

// Icon and title are centred as one block: 36 for the icon, 12 of space, then the text. Both are
// painted through the draw list, which does not move the layout cursor, so a Dummy of the same
// size reserves the room.
void title_row(app::AppState& app, FrameEnv& env) {
  const std::string title = app::tr("start.title");
  ImFont* f = fonts().bold(28);
  const ImVec2 tsz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, title.c_str());
  const float w = 36 + 12 + tsz.x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // The offset is kept at zero or above, so a title wider than the window starts at the left edge
  // instead of being pushed out of it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - w) / 2));
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float h = std::max(36.0f, tsz.y);
  ImGui::Dummy(ImVec2(w, h));
  record_item("start.title", title);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const uint64_t icon = app_icon_texture(app, env.textures);
  // The icon is centred in the row height. With a row 44 high it spans 4 to 40, and the text is
  // offset by half its own leftover height in the same way.
  dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(icon)), ImVec2(p.x, p.y + (h - 36) / 2),
               ImVec2(p.x + 36, p.y + (h + 36) / 2));
  dl->AddText(f, f->FontSize, ImVec2(p.x + 48, p.y + (h - tsz.y) / 2), u32(visuals().text), title.c_str());
}

// One entry of the card row. The id names both the ImGui scope and the recorded item, the two keys
// are translated while drawing, and page is what a click returns.
struct ActionCard {
  const char* id;
  Icon icon;
  const char* title_key;
  const char* caption_key;
  app::Page page;
};
// The order here is the display order. action_cards uses the literal 3 for the layout and the
// loop, so a new entry needs both changed.
constexpr ActionCard kActionCards[] = {
    {"start.card.send", Icon::Send, "lan.send", "start.send_caption", app::Page::Send},
    {"start.card.receive", Icon::Receive, "lan.receive", "start.receive_caption", app::Page::Receive},
    {"start.card.request", Icon::Request, "request.title", "request.caption", app::Page::Request},
};

// The caption wrapped to the width, each line centred.
void centred_wrapped(ImDrawList* dl, const std::string& text, float size, float centre_x, float top, float width,
                     ImU32 col) {
  ImFont* f = fonts().at(size);
  const char* s = text.c_str();
  const char* end = s + text.size();
  float y = top;
  while (s < end) {
    // Returns where the line starting at s has to end. The scale of 1 matches the drawing below,
    // which uses the font at its own size.
    const char* cut = f->CalcWordWrapPositionA(1.0f, s, end, width);
    // If not even one character fits, one byte is taken anyway. Without this step s would not
    // advance and the loop would never end.
    if (cut == s) cut = s + 1;
    const ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s, cut);
    dl->AddText(f, f->FontSize, ImVec2(std::round(centre_x - sz.x / 2), y), col, s, cut);
    y += f->FontSize + 2;
    // Blanks and line breaks at the cut are skipped, so the next line is centred on its visible
    // text.
    s = cut;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
}

// Returns the page of the card clicked in this frame, or nothing. It does not act on the click;
// start_overlay does that.
std::optional<app::Page> action_cards() {
  const float w = ImGui::GetContentRegionAvail().x;
  const app::StartCardsLayout l = app::start_cards_layout(w, 3);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const app::Visuals& v = visuals();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  std::optional<app::Page> clicked;
  for (size_t i = 0; i < 3; ++i) {
    const ActionCard& c = kActionCards[i];
    const ImVec2 a(origin.x + l.left[i], origin.y + l.top[i]);
    const ImVec2 b(a.x + l.card_width, a.y + l.card_height);
    // Cards are placed at absolute positions from the layout, not by the cursor flow. The
    // invisible button goes first, so its hover state is known before the card is painted.
    ImGui::SetCursorScreenPos(a);
    ImGui::PushID(c.id);
    if (ImGui::InvisibleButton("##card", ImVec2(l.card_width, l.card_height))) clicked = c.page;
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    record_item(c.id, app::tr(c.title_key));
    hand_cursor_when_hovered();
    const app::WidgetLook& look = hovered ? v.hovered : v.inactive;
    dl->AddRectFilled(a, b, u32(look.weak_fill), 8);
    dl->AddRect(a, b, u32(look.border), 8, 0, 1.4f);
    const float cx = a.x + l.card_width / 2;
    draw_icon(dl, c.icon, ImVec2(cx, a.y + 46), 34, u32(v.hyperlink));
    text_centred(dl, app::tr(c.title_key), 19, ImVec2(cx, a.y + 86), u32(v.text));
    // The 28 taken off the width leaves a margin of 14 on each side, so a card 240 wide wraps its
    // caption at 212. The caption's height is not reported back, so card_height has to leave room
    // for it.
    centred_wrapped(dl, app::tr(c.caption_key), 13, cx, a.y + 104, l.card_width - 28, dimmed());
  }
  const float height = l.top.back() + l.card_height;
  // The loop leaves the cursor at the last card. Going back to the origin and reserving the whole
  // grid puts the following content below the lowest row.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(w, height));
  record_item("start.cards", std::to_string(l.columns));
  return clicked;
}

void howto_card(app::AppState& app, float width) {
  begin_card("##start_howto", 14, width);
  bold_text(app::tr("start.how_title"), 16);
  wrap_same_line(ImGui::CalcTextSize(app::tr("start.how_link").c_str()).x, 6);
  link(app, "start.how_link", app::tr("start.how_link"), app::kTutorialUrl);
  // The cursor already includes the item spacing, so a small gap can pull it up: with a spacing of
  // 4, gap(2) moves back by 2.
  gap(2);
  bullet(app::tr("start.step1"));
  bullet(app::tr("start.step2"));
  bullet(app::tr("start.step3"));
  // The link continues behind the third step if there is room, otherwise it starts a new line.
  ImGui::SameLine(0, 4);
  if (ImGui::GetContentRegionAvail().x < ImGui::CalcTextSize(app::tr("start.more_link").c_str()).x) ImGui::NewLine();
  link(app, "start.more_link", app::tr("start.more_link"), app::kSecurityUrl);
  end_card();
  record_item("start.card.howto", app::tr("start.how_title"));
}

void tips_card(app::AppState& app, float width) {
  begin_card("##start_tips", 14, width);
  bold_text(app::tr("start.tips_title"), 16);
  wrap_same_line(ImGui::CalcTextSize(app::tr("start.tips_link").c_str()).x, 6);
  link(app, "start.tips_link", app::tr("start.tips_link"), app::kTipsUrl);
  gap(2);
  for (const char* k : {"start.vpn_note", "start.tip_transport", "start.tip_vizezaradare", "start.tip_tests",
                        "start.tip_firewall", "start.tip_compress"})
    bullet(app::tr(k));
  end_card();
  record_item("start.card.tips", app::tr("start.tips_title"));
}

void info_cards(app::AppState& app) {
  const float w = ImGui::GetContentRegionAvail().x;
  if (!app::start_info_side_by_side(w)) {
    howto_card(app, w);
    gap(12);
    tips_card(app, w);
    return;
  }
  // The 28 is the gutter between the columns. A width of 828 gives two columns of 400, the second
  // starting 428 from the left.
  const float col = (w - 28) / 2;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  howto_card(app, col);
  // Relies on the card being the last item when howto_card returns, so this must be read before
  // anything else is drawn.
  const float left_end = ImGui::GetItemRectMax().y;
  ImGui::SetCursorScreenPos(ImVec2(start.x + col + 28, start.y));
  tips_card(app, col);
  const float right_end = ImGui::GetItemRectMax().y;
  // Layout continues under the taller card. The empty Dummy registers the moved cursor as an item
  // of full width.
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(left_end, right_end)));
  ImGui::Dummy(ImVec2(w, 0));
}

void start_footer(app::AppState& app) {
  // The checkbox edits the setting in place; nothing is saved from here.
  checkbox("start.show_at_startup", app::tr("start.show_at_startup"), &app.settings.show_start_page);
  firewall_indicator(app);
}

}  // namespace

void start_overlay(app::AppState& app, FrameEnv& env, bool session_active) {
  // The footer height is set aside before the scroll area opens, so the checkbox and firewall
  // indicator stay visible while the content scrolls.
  const float footer = ImGui::GetFrameHeightWithSpacing() + 8;
  const float height = ImGui::GetContentRegionAvail().y - footer;
  ImGui::BeginChild("##start_scroll", ImVec2(0, -footer));
  if (session_active) session_running_card(app);
  if (const auto vpn = app::vpn_card_adapter(app)) vpn_card(app, *vpn);
  // The space above the title is 5 percent of the scroll area: 30 for a height of 600, but never
  // below 6.
  gap(std::max(6.0f, height * 0.05f));
  title_row(app, env);
  centred_dimmed(app::tr("start.tagline"));
  gap(20);
  const std::optional<app::Page> card = action_cards();
  if (card) {
    std::optional<std::string_view> clip;
    // The clipboard is read only after a click on the receive card, with no session running and an
    // output folder set. In other cases, or when ImGui returns null, clip stays empty.
    const bool may_paste = *card == app::Page::Receive && !session_active && !app.settings.out_dir.empty();
    // clip is a view of the clipboard text, not a copy, so it must not be kept beyond this use.
    if (const char* text = may_paste ? ImGui::GetClipboardText() : nullptr) clip = text;
    app::start_card_clicked(app, *card, session_active, clip);
  }
  gap(10);
  centred_dimmed(app::tr("start.drop_hint"));
  gap(16);
  info_cards(app);
  ImGui::EndChild();
  start_footer(app);
}

}  // namespace vorna::gui
