// The Request page: the header's two tabs, the sub-pages (portals and received packages) with
// their toolbars, tables and empty cards, the sign-in, status and plan panels and the message
// banners. Dialogs are in dialogs/portal_dialogs.cpp.
#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

using app::tr;
using app::tr_or;
namespace ra = app::request_action;

// The heading text style's size.
constexpr float kHeadingSize = 20;

// These three read visuals() at each call and hold no colour of their own, so every frame draws
// with whatever visuals() returns then.
ImVec4 error_col() { return vec4(visuals().error); }
ImVec4 warning_col() { return vec4(visuals().warning); }
ImVec4 weak_col() { return vec4(app::weak_text_color(visuals())); }

// Widgets post their action here while the page is being drawn. show_request_tab calls
// apply_request_action after the page and the dialogs, so no click is carried out inside the loop
// that drew its button.
void post(app::RequestTabState& st, app::RequestAction a) { app::post_request_action(st, std::move(a)); }

// The next cell, its content of `own` height centred in a row `row` high.
void cell(float row, float own) {
  // The column step has to come first, since it moves the cursor to the new cell's top and the
  // shift is added to that. For a row of 40 and content of 22 the shift is 9; for 37 it is 7.5,
  // floored to 7 to stay on a whole point.
  ImGui::TableNextColumn();
  if (row > own) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::floor((row - own) / 2));
}

// The text stays the last ImGui item on return, because popping a colour adds none. The count
// cells rely on this when they test for hover right after the call.
void weak_cell(const std::string& text, float width, bool tooltip = false) {
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  fitted_text(text, width - 8);
  ImGui::PopStyleColor();
  // The text goes through "%s" so that a percent sign in a path or an address is not read as a
  // format.
  if (tooltip && !text.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// A date and time in its column, smaller when it does not fit at the body size.
void date_cell(const std::string& text, float width) {
  // Takes the same 8 points off the column as weak_cell, so that neighbouring columns do not
  // touch.
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  shrunk_text(text, width - 8);
  ImGui::PopStyleColor();
}

bool refresh_button(const char* id, bool enabled) {
  return refresh_glyph_button(id, enabled, tr_or("request.refresh", "Refresh"));
}

// One button of a banner. The action is built along with the label each frame and reaches the page
// only if the button is pressed; banner copies it then, as its list is const.
struct BannerButton {
  const char* id;
  std::string label;
  app::RequestAction action;
};

// The message line's frame: its tint behind a left-to-right row of the text and the buttons,
// which follow the text on its line while they fit and wrap below it otherwise; 6 points after.
void banner(app::RequestTabState& st, const char* id, ImVec4 tint, ImVec4 colour, const std::string& text,
            const std::vector<BannerButton>& buttons) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // The frame's height is known only after the text and buttons are laid out, yet the fill must
  // lie behind them. So they are drawn first into channel 1, the fill goes into channel 0 later,
  // and the merge puts channel 0 underneath.
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Leaves 6 points on each side: a banner 600 wide has 588 for its content.
  const float width = ImGui::GetContentRegionAvail().x, inner = width - 12;
  const ImGuiStyle& style = ImGui::GetStyle();
  float buttons_w = 0;
  // Adds up what each button will take on the text's line: the gap before it, its label and its
  // padding on both sides. With a spacing of 8 and a padding of 4, labels of 40 and 50 need 56 +
  // 66 = 122, so in 588 points a text of up to 466 keeps the buttons beside it.
  for (const BannerButton& b : buttons)
    buttons_w += style.ItemSpacing.x + ImGui::CalcTextSize(b.label.c_str()).x + 2 * style.FramePadding.x;
  const bool one_line = ImGui::CalcTextSize(text.c_str()).x + buttons_w <= inner;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 6, start.y + 6));
  ImGui::BeginGroup();
  // The cursor already stands 6 points in, so this wraps the text 6 points short of the right
  // edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
  // Lowers the text by the frame padding, so that it lines up with the buttons that may follow on
  // its line.
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
  record_item(id, text);
  for (size_t i = 0; i < buttons.size(); ++i) {
    // Only the first button can drop below the text. The later ones join the one before them, so
    // the buttons stay in one row in either layout.
    if (one_line || i > 0) ImGui::SameLine();
    if (button(buttons[i].id, buttons[i].label)) post(st, buttons[i].action);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // After EndGroup the last item is the whole group, so its lower edge covers wrapped text and
  // buttons alike. Read before EndGroup, it would belong to the last widget alone.
  const ImVec2 end(start.x + width, ImGui::GetItemRectMax().y + 6);
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, ImGui::GetColorU32(tint), 8);
  dl->ChannelsMerge();
  // The cursor is put under the fill, not under the group, which ends 6 points higher. The Dummy
  // that follows makes the gap and, being an item, lets the window's content size take in the
  // moved cursor.
  ImGui::SetCursorScreenPos(ImVec2(start.x, end.y));
  ImGui::Dummy(ImVec2(0, 6));
}

// Needs st.error to be set, since it is dereferenced here; message_line tests it first. The tint's
// alpha of 24 in 255 lets the page show through.
void error_banner(app::RequestTabState& st) {
  banner(st, "request.error", ImVec4(196 / 255.f, 43 / 255.f, 28 / 255.f, 24 / 255.f), error_col(),
         "\u2715 " + *st.error,
         {{"request.error_retry", tr_or("request.retry", "Retry"), ra::Retry{}},
          {"request.error_dismiss", tr_or("common.dismiss", "Dismiss"), ra::Dismiss{}}});
}

void warning_banner(app::RequestTabState& st) {
  banner(st, "request.warning", ImVec4(157 / 255.f, 93 / 255.f, 0, 28 / 255.f), warning_col(),
         "\u26A0 " + *st.warning, {{"request.warning_dismiss", tr_or("common.dismiss", "Dismiss"), ra::Dismiss{}}});
}

// An empty button list leaves buttons_w at 0, so the notice is laid out by its text alone and
// offers nothing to press.
void notice_banner(app::RequestTabState& st) {
  banner(st, "request.notice", ImVec4(60 / 255.f, 160 / 255.f, 90 / 255.f, 20 / 255.f), vec4(visuals().text),
         "\u2713 " + *st.notice, {});
}

// At most one line: the error, else the warning, else the notice.
void message_line(app::RequestTabState& st) {
  // The chain also guards the dereferences in the three banners: each is called only when its own
  // text is set. A warning that is hidden by an error shows once the error is gone.
  if (st.error) error_banner(st);
  else if (st.warning) warning_banner(st);
  else if (st.notice) notice_banner(st);
}

// ---------------------------------------------------------------- portals

void portal_row_menu(app::RequestTabState& st, const app::Portal& p) {
  // Must be the same string that portals_table gives to OpenPopup, and both must run under the
  // same PushID. ImGui hashes the name with the ID stack, so a difference in either would leave
  // the menu closed.
  const std::string id = "##portal_menu_" + p.token;
  // EndPopup belongs only to a BeginPopup that returned true, hence the early return.
  if (!ImGui::BeginPopup(id.c_str())) return;
  // Draws one entry and, on a click, posts its action and closes the menu. The portal's token is
  // added to the widget name, so the same entry has a different name for each portal.
  auto item = [&](const char* wid, const std::string& label, app::RequestAction a) {
    if (selectable(std::string(wid) + "." + p.token, label, false)) {
      post(st, std::move(a));
      ImGui::CloseCurrentPopup();
    }
  };
  item("request.menu_copy", tr_or("request.copy_link", "Copy link"), ra::CopyLink{p.url});
  item("request.menu_open", tr_or("request.open_page", "Open page"), ra::OpenPage{p.url});
  item("request.menu_send", tr_or("request.send_request", "Send upload request"), ra::SendRequest{p.token});
  ImGui::Separator();
  item("request.menu_edit", tr_or("common.edit", "Edit"), ra::EditPortal{p.token});
  item("request.menu_duplicate", tr_or("request.duplicate", "Duplicate"), ra::Duplicate{p.token});
  // The action carries the wanted state rather than a flip, so applying it twice would still ask
  // for the same state.
  if (p.enabled) item("request.menu_disable", tr_or("request.disable", "Disable"), ra::SetEnabled{p.token, false});
  else item("request.menu_enable", tr_or("request.enable", "Enable"), ra::SetEnabled{p.token, true});
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, error_col());
  item("request.menu_delete", tr_or("common.delete", "Delete"), ra::DeletePortal{p.token});
  ImGui::PopStyleColor();
  ImGui::EndPopup();
}

void portals_table(app::AppState& app) {
  app::RequestTabState& st = app.request_page;
  const bool busy = app::request_busy(st);
  // Read once, so that all rows are judged against the same moment.
  const int64_t now = app::unix_now(app);
  // The fixed columns (714) and the scroll bar leave the rest to the name.
  const float name_w = std::max(ImGui::GetContentRegionAvail().x - 738, 160.0f);
  // One width per heading, in the same order, and as many as the 9 given to BeginTable. With 1000
  // points available the name gets 262. With 800 it is held at 160, the columns add up to 874 and
  // the table scrolls sideways.
  const float widths[] = {44, name_w, 100, 100, 150, 140, 80, 40, 60};
  const std::vector<std::string> heads = {tr_or("request.col_enabled", "On"),       tr_or("request.col_name", "Name"),
                               tr_or("request.col_created", "Created"),  tr_or("request.col_expires", "Expires"),
                               tr_or("request.col_dest", "Destination folder"),
                               tr_or("request.col_recipients", "Recipients"),
                               tr_or("request.col_packages", "Packages"), "",
                               tr_or("cloud.column_actions", "Actions")};
  // Fixed sizing keeps the widths as given instead of stretching them over the table, which is
  // what makes the sideways scroll possible in a narrow window.
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX;
  // Takes the height left on the page less 12, but at least 180. With 150 left the table is still
  // 180 high, and the surrounding child window scrolls.
  const float h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  if (!ImGui::BeginTable("##portals", 9, flags, ImVec2(0, h))) return;
  table_columns(heads, widths);
  table_header_row("request.head", heads);
  // Counts drawn rows, not list positions, so the stripes keep alternating when deleted portals
  // are skipped.
  int shown = 0;
  for (const app::Portal& p : st.portals) {
    if (p.revoked && !st.show_deleted) continue;
    ImGui::TableNextRow(0, 38);
    const float line = ImGui::GetTextLineHeightWithSpacing(), frame = ImGui::GetFrameHeight();
    // A portal with a state word needs two lines, the name and the word under it. With a frame of
    // 24 and a line of 20 the row is 24 without the word and 40 with it. Each cell below is given
    // this height to centre against.
    const float row_h = std::max(frame, app::portal_state_word(p, now).empty() ? line : 2 * line);
    if (shown++ % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, u32(visuals().faint));
    // Scopes the row's ImGui IDs by token. The scope has to stay open until after portal_row_menu,
    // so that the popup is opened and drawn under the same ID.
    ImGui::PushID(p.token.c_str());
    cell(row_h, 22);
    // The switch edits this copy, and the portal itself is left alone until the posted action is
    // applied. A revoked portal shows as off even where its enabled flag is still set.
    bool on = p.enabled && !p.revoked;
    if (toggle_switch("request.switch." + p.token, &on, false, !busy && !p.revoked))
      post(st, ra::SetEnabled{p.token, on});
    // Equal heights mean no shift: the cell starts at the row's top because the name may have the
    // state word below it.
    cell(row_h, row_h);
    {
      const std::string name = app::clean_outside_text(p.name);
      if (p.revoked) {
        ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
        // The start is noted before the text is drawn and the size read straight after it, so the
        // strike-through covers the text as drawn. For text 16 high at y 100 the line runs at y
        // 108.
        const ImVec2 a = ImGui::GetCursorScreenPos();
        fitted_text(name, name_w - 8);
        const ImVec2 sz = ImGui::GetItemRectSize();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, a.y + sz.y / 2), ImVec2(a.x + sz.x, a.y + sz.y / 2),
                                            u32(app::weak_text_color(visuals())));
        ImGui::PopStyleColor();
      } else {
        fitted_text(name, name_w - 8);
      }
      const std::string word = app::portal_state_word(p, now);
      if (!word.empty()) weak_cell(word, name_w);
    }
    cell(row_h, line);
    date_cell(app::format_date_time(p.created_at), 100);
    cell(row_h, line);
    // A portal without an expiry date gets the word "never" in place of a date.
    date_cell(p.expires_at ? app::format_date_time(*p.expires_at) : tr_or("cloud.expiry_never", "never"), 100);
    cell(row_h, line);
    weak_cell(p.dest_path, 150, true);
    cell(row_h, line);
    weak_cell(p.notify_emails, 140, true);
    cell(row_h, line);
    weak_cell(std::to_string(p.packages), 80);
    // The package count's tooltip gives their total size. It works on the text weak_cell has just
    // drawn, so nothing may be drawn between the two.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::format_bytes_capped(p.bytes).c_str());
    cell(row_h, frame);
    // The cell is entered even for a revoked portal and then left empty; without that step the
    // menu button would slip into the copy column.
    if (!p.revoked) {
      if (button("request.copy." + p.token, "\u2750")) post(st, ra::CopyLink{p.url});
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr_or("request.copy_link", "Copy link").c_str());
    }
    cell(row_h, frame);
    if (button("request.menu." + p.token, "\u2022\u2022\u2022", !busy && !p.revoked))
      ImGui::OpenPopup(("##portal_menu_" + p.token).c_str());
    // Called for each row in each frame, not just after a click: an ImGui popup stays open only
    // while it is submitted every frame.
    portal_row_menu(st, p);
    ImGui::PopID();
  }
  ImGui::EndTable();
}

void portals_empty_card(app::RequestTabState& st) {
  begin_card("##portals_empty", 24);
  heading(tr_or("request.empty_title", "Create your first portal"), 18);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  ImGui::TextWrapped("%s", tr_or("request.empty_body", "").c_str());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 14));
  // Two colours are pushed for the button, and PopStyleColor(2) has to take off both.
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (button("request.empty_new", tr_or("request.new_portal", "New portal"))) post(st, ra::NewPortal{});
  ImGui::PopStyleColor(2);
  end_card();
}

// The right end of the portals toolbar, right to left: Refresh, Show deleted and, while the
// list loads, the listing spinner.
void portals_toolbar_tail(app::RequestTabState& st, bool busy) {
  const std::string show = tr_or("request.show_deleted", "Show deleted");
  // The width the checkbox will take: its square box, the inner gap and the label. It is worked
  // out beforehand because the controls are placed from the right edge.
  const float cb = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(show.c_str()).x;
  // Leaves 32 points for Refresh and 8 for the gap before it. With the right edge at 900 and a
  // checkbox of 120, the checkbox starts at 740.
  float x = ImGui::GetContentRegionMax().x - 32 - 8 - cb;
  if (st.portals_loading) {
    const std::string listing = tr_or("s3.listing", "listing\u2026");
    // Steps further left by the spinner's 14, a gap of 6, the word and a gap of 8. From 740, with
    // a word 50 wide, the spinner starts at 662.
    x -= 14 + 6 + ImGui::CalcTextSize(listing.c_str()).x + 8;
    ImGui::SameLine(x);
    spinner(14);
    ImGui::SameLine();
    ImGui::TextColored(weak_col(), "%s", listing.c_str());
  }
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 32 - 8 - cb);
  // The checkbox flips a copy, as the action carries no value and the stored flag changes when the
  // action is applied. Writing the flag here as well would have it changed from two places.
  bool deleted = st.show_deleted;
  if (checkbox("request.show_deleted", show, &deleted)) post(st, ra::ToggleShowDeleted{});
  ImGui::SameLine();
  if (refresh_button("request.refresh", !busy)) post(st, ra::Refresh{});
}

// New portal, the "Send upload request" menu of the active portals, then the right end.
void portals_toolbar(app::AppState& app) {
  app::RequestTabState& st = app.request_page;
  const bool busy = app::request_busy(st);
  const int64_t now = app::unix_now(app);
  // Points into st.portals without copying, so the pointers are good only while that list is
  // unchanged; they are not kept after this call.
  std::vector<const app::Portal*> active;
  for (const auto& p : st.portals)
    if (app::portal_active(p, now)) active.push_back(&p);
  if (button("request.new_portal", tr_or("request.new_portal", "New portal"), !busy)) post(st, ra::NewPortal{});
  ImGui::SameLine();
  // Disabled when no portal is active, since the menu would have no entries.
  if (button("request.send_menu", tr_or("request.send_request", "Send upload request") + " \u25BE", !busy && !active.empty()))
    ImGui::OpenPopup("##send_request_menu");
  // A disabled item normally does not count as hovered. The flag lets the note show in that state
  // too.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
    ImGui::SetTooltip("%s", tr_or("request.send_request_note", "").c_str());
  if (ImGui::BeginPopup("##send_request_menu")) {
    for (const app::Portal* p : active)
      if (selectable("request.send." + p->token, app::clean_outside_text(p->name), false)) {
        // The action takes a copy of the token, so it does not depend on the pointer list once
        // this call has ended.
        post(st, ra::SendRequest{p->token});
        ImGui::CloseCurrentPopup();
      }
    ImGui::EndPopup();
  }
  portals_toolbar_tail(st, busy);
}

// The body of the closed-at-first "Not in this version" section.
void not_yet_notice() {
  ImGui::PushStyleColor(ImGuiCol_Text, weak_col());
  ImGui::TextWrapped("%s", tr_or("request.not_yet_body", "").c_str());
  ImGui::PopStyleColor();
}

void portals_subpage(app::AppState& app) {
  app::RequestTabState& st = app.request_page;
  portals_toolbar(app);
  ImGui::TextColored(weak_col(), "%s", tr_or("request.send_request_note", "").c_str());
  if (ImGui::CollapsingHeader(tr_or("request.not_yet_title", "Not in this version").c_str())) not_yet_notice();
  ImGui::Dummy(ImVec2(0, 6));
  // The empty card needs a finished load that found nothing; until then the table stands with its
  // headings alone. Hidden deleted portals still count as entries, so a list made up of them also
  // shows the headings and not the card.
  if (!st.portals_loaded || !st.portals.empty()) portals_table(app);
  else {
    ImGui::Dummy(ImVec2(0, 24));
    portals_empty_card(st);
  }
}

// ---------------------------------------------------------------- packages

void package_actions_menu(app::RequestTabState& st, const app::Package& p) {
  // Pairs with the name in package_actions_cell. Both run inside the PushID that package_rows sets
  // for the package.
  const std::string id = "##package_menu_" + p.id;
  if (!ImGui::BeginPopup(id.c_str())) return;
  // Offered only for a package with a non-empty path, which is tested before it is dereferenced
  // and then copied into the action.
  if (p.path && !p.path->empty() && selectable("request.pkg_open." + p.id, tr_or("request.pkg_open", "Open in Nubra"), false)) {
    post(st, ra::OpenInCloud{*p.path});
    ImGui::CloseCurrentPopup();
  }
  if (app::package_deletable(p)) {
    ImGui::PushStyleColor(ImGuiCol_Text, error_col());
    if (selectable("request.pkg_delete." + p.id, tr_or("common.delete", "Delete"), false)) {
      post(st, ra::DeletePackage{p.id});
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopStyleColor();
  }
  ImGui::EndPopup();
}

// The fixed columns after the sender's; their 620 points and 24 more leave the rest to it.
constexpr float kPackageColumns[] = {150, 80, 90, 110, 50, 80, 60};
// Together these give a row of at least 34 + 2 * 5 = 44 points; a sender cell of more lines makes
// it taller.
constexpr float kPackageRowCell = 34, kPackageRowMargin = 5;

void package_table_header(float sender_w) {
  // The sender's width takes the first place and the seven fixed ones follow. An index into
  // kPackageColumns is therefore one less than the table column: index 3 is the received date, the
  // fifth column.
  float widths[1 + std::size(kPackageColumns)] = {sender_w};
  std::copy(std::begin(kPackageColumns), std::end(kPackageColumns), widths + 1);
  const std::vector<std::string> heads = {tr_or("request.pkg_col_sender", "Sender"),    tr_or("request.pkg_col_package", "Package"),
                               tr_or("request.pkg_col_tag", "Tag"),          tr_or("request.pkg_col_status", "Status"),
                               tr_or("request.pkg_col_received", "Received"), tr_or("request.pkg_col_files", "Files"),
                               tr_or("request.pkg_col_size", "Size"),        tr_or("cloud.column_actions", "Actions")};
  table_columns(heads, widths);
  table_header_row("request.pkg_head", heads);
}

void package_sender_cell(const app::Package& p, float width) {
  // package_row counts the lines of this same function for the row's height, so the lines drawn
  // here and the space reserved for them agree.
  for (const auto& [text, subdued] : app::package_sender_lines(p)) {
    if (subdued) weak_cell(text, width);
    else fitted_text(text, width - 8);
  }
}

void package_name_cell(const app::Package& p) {
  // The blank test comes before the dereference, and a blank name is replaced by "(untitled)" so
  // that the row keeps something to read and to hover over.
  fitted_text(app::blank(p.package_name) ? tr_or("request.untitled", "(untitled)") : app::clean_outside_text(*p.package_name),
              kPackageColumns[0] - 8);
  if (!app::blank(p.message) && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", app::clean_outside_text(*p.message).c_str());
}

void package_status_cell(const app::Package& p) {
  // The plain text colour is the default, and the three statuses below replace it. A status that
  // is not listed here keeps it.
  ImVec4 c = vec4(visuals().text);
  if (p.status == app::PackageStatus::Uploading) c = warning_col();
  else if (p.status == app::PackageStatus::Abandoned) c = error_col();
  else if (p.status == app::PackageStatus::Other) c = weak_col();
  ImGui::TextColored(c, "%s", app::package_status_text(p.status).c_str());
  // The error's text does not fit the narrow column, so it is given as a tooltip on the status.
  if (p.error && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::clean_outside_text(*p.error).c_str());
}

void package_files_cell(const app::Package& p) {
  // The cell shows the package's own file count, while the tooltip has the count and size that
  // were declared for it, so the two can be compared.
  weak_cell(std::to_string(p.files), kPackageColumns[4]);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", app::tr_fill("request.pkg_declared", "Announced: {files} files, {size}",
                                         {{"files", std::to_string(p.declared_files)},
                                          {"size", app::format_bytes_capped(p.declared_bytes)}})
                                .c_str());
}

void package_actions_cell(app::RequestTabState& st, const app::Package& p, bool busy) {
  if (button("request.pkg_menu." + p.id, "\u2022\u2022\u2022", !busy)) ImGui::OpenPopup(("##package_menu_" + p.id).c_str());
  package_actions_menu(st, p);
}

// One package's eight cells, each centred in the row's height.
void package_row(app::RequestTabState& st, const app::Package& p, float sender_w, bool busy) {
  const float line = ImGui::GetTextLineHeightWithSpacing(), frame = ImGui::GetFrameHeight();
  // With a frame of 24 and a line of 20, three sender lines give 60 and a single line gives 24,
  // where the menu button is the tallest part.
  const float row_h = std::max(frame, static_cast<float>(app::package_sender_lines(p).size()) * line);
  cell(row_h, row_h);
  package_sender_cell(p, sender_w);
  cell(row_h, line);
  package_name_cell(p);
  cell(row_h, line);
  // A missing tag is drawn as empty text, so the column is still filled.
  weak_cell(p.tag ? app::clean_outside_text(*p.tag) : std::string(), kPackageColumns[1]);
  cell(row_h, line);
  package_status_cell(p);
  cell(row_h, line);
  // A package with no completion time shows its creation time in this column.
  date_cell(app::format_date_time(p.completed_at.value_or(p.created_at)), kPackageColumns[3]);
  cell(row_h, line);
  package_files_cell(p);
  cell(row_h, line);
  weak_cell(app::format_bytes_capped(p.bytes), kPackageColumns[5]);
  cell(row_h, frame);
  package_actions_cell(st, p, busy);
}

// Every package in list order, the even rows on the faint fill.
void package_rows(app::RequestTabState& st, float sender_w) {
  const bool busy = app::request_busy(st);
  int row = 0;
  for (const app::Package& p : st.packages) {
    ImGui::TableNextRow(0, kPackageRowCell + 2 * kPackageRowMargin);
    if (row++ % 2 == 0) ImGui::TableSetBgColor(ImGuiTableBgTarget_RowBg0, u32(visuals().faint));
    ImGui::PushID(p.id.c_str());
    package_row(st, p, sender_w, busy);
    ImGui::PopID();
  }
}

void packages_table(app::RequestTabState& st) {
  // The 644 is the 620 of the fixed columns and 24 more. With 1000 points available the sender
  // gets 356; with 780 the remainder of 136 is raised to 150.
  const float sender_w = std::max(ImGui::GetContentRegionAvail().x - 644, 150.0f);
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX;
  const float h = std::max(ImGui::GetContentRegionAvail().y - 12, 180.0f);
  // The column count comes from the width array, 1 + 7 = 8, so a width added there must be matched
  // by a heading and by a cell in package_row.
  if (!ImGui::BeginTable("##packages", static_cast<int>(1 + std::size(kPackageColumns)), flags, ImVec2(0, h))) return;
  package_table_header(sender_w);
  package_rows(st, sender_w);
  ImGui::EndTable();
}

// "⟳" at the toolbar's right end.
void packages_refresh_button(app::RequestTabState& st) {
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 32);
  if (refresh_button("request.pkg_refresh", !app::request_busy(st))) post(st, ra::Refresh{});
}

// The sub-page's heading, the listing spinner while a load runs, and Refresh.
void packages_toolbar(app::RequestTabState& st) {
  ImGui::AlignTextToFramePadding();
  heading(tr_or("request.tab_packages", "Received packages"), kHeadingSize);
  if (st.packages_loading) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    ImGui::TextColored(weak_col(), "%s", tr_or("s3.listing", "listing\u2026").c_str());
  }
  packages_refresh_button(st);
}

void packages_subpage(app::RequestTabState& st) {
  packages_toolbar(st);
  ImGui::Dummy(ImVec2(0, 4));
  // The same rule as for portals: the empty card waits for a finished load, so a first load in
  // progress is not reported as "no packages".
  if (!st.packages_loaded || !st.packages.empty()) packages_table(st);
  else {
    ImGui::Dummy(ImVec2(0, 24));
    begin_card("##packages_empty", 24);
    const std::string none = tr_or("request.pkg_none", "No packages received yet.");
    // Centring needs the width before the text is drawn, hence the measurement first.
    centre_next(ImGui::CalcTextSize(none.c_str()).x);
    weak_text(none);
    record_item("request.pkg_none", none);
    end_card();
  }
}

// Signed out, or the service refused the account's sign-in: why, and the ways on.
void signin_panel(app::RequestTabState& st, bool signed_in) {
  ImGui::Dummy(ImVec2(0, 32));
  ImGui::Dummy(ImVec2(0, 24));
  heading(tr_or("request.signin_needed", "Sign in to your vorna account to request files."), kHeadingSize);
  // request_page_body comes here either signed out or with the session rejected, so signed_in
  // being true means a rejected session. That case gets the explanation and a Retry; the sign-in
  // button is there in both.
  if (signed_in) {
    ImGui::Dummy(ImVec2(0, 8));
    weak_text(tr_or("request.session_rejected", ""));
  }
  ImGui::Dummy(ImVec2(0, 12));
  if (signed_in) {
    if (button("request.signin_retry", tr_or("request.retry", "Retry"))) post(st, ra::Retry{});
    ImGui::SameLine();
  }
  if (button("request.signin", tr_or("cloud.signin_button", "Sign in"))) post(st, ra::SignIn{});
}

// The account's status not known yet: the Nubra page's connecting row, and a failed load's
// text with Retry.
void status_pending_panel(app::RequestTabState& st) {
  ImGui::Dummy(ImVec2(0, 24));
  begin_card("##request_status", 6);
  cloud_connecting_row();
  // The message line is not drawn while the status is unknown, so a failed load has to show its
  // error here, with its own Retry.
  if (st.error) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(error_col(), "\u2715 %s", st.error->c_str());
    ImGui::SameLine();
    if (button("request.status_retry", tr_or("request.retry", "Retry"))) post(st, ra::Retry{});
  }
  end_card();
}

void plan_locked_card(app::AppState& app) {
  ImGui::Dummy(ImVec2(0, 24));
  begin_card("##request_locked", 18);
  heading(tr_or("request.locked_title", "Request-files portals need a paid plan"), kHeadingSize);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 560);
  ImGui::TextWrapped("%s", tr_or("request.locked_body", "").c_str());
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 8));
  // Opens the pricing page at once through open_link, unlike the page's buttons, which post an
  // action.
  if (clickable_text("request.pricing", tr_or("request.pricing_link", "See plans \u2192"), 0, u32(visuals().selection)))
    app::open_link(app, app::kPricingPage);
  end_card();
}

// The Portals and Received packages tabs, the second with the count of new packages.
void request_tab_header(app::RequestTabState& st) {
  const ImU32 underline = u32(visuals().selection);
  // The single flag packages_tab decides both tabs, so exactly one of them is drawn as selected.
  if (tab_strip("request.tab_portals", tr_or("request.tab_portals", "Portals"), !st.packages_tab, underline))
    post(st, ra::ShowPortals{});
  ImGui::SameLine(0, 18);
  // With three new packages the label reads "Received packages (3 new)"; with none the plain label
  // is used, not a zero.
  const std::string pk = st.new_package_ids.empty()
                             ? tr_or("request.tab_packages", "Received packages")
                             : app::tr_fill("request.tab_packages_new", "Received packages ({n} new)",
                                            {{"n", std::to_string(st.new_package_ids.size())}});
  if (tab_strip("request.tab_packages", pk, st.packages_tab, underline)) post(st, ra::ShowPackages{});
}

// The header, then one of: the sign-in panel, the status panel, the locked card, or the message
// line over the selected sub-page.
void request_page_body(app::AppState& app, bool signed_in) {
  app::RequestTabState& st = app.request_page;
  request_tab_header(st);
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, 6));
  // The order of the tests matters. A rejected session comes first, so that a status loaded
  // earlier cannot hide the sign-in panel, and the missing status comes before the plan test,
  // which dereferences it.
  if (!signed_in || st.session_rejected) signin_panel(st, signed_in);
  else if (!st.status) status_pending_panel(st);
  else if (!app::plan_allows_portals(st.status->plan)) plan_locked_card(app);
  else {
    message_line(st);
    if (st.packages_tab) packages_subpage(st);
    else portals_subpage(app);
  }
}

}  // namespace

// Runs one frame in a fixed order: take in finished results, start loads that are due, draw the
// page, draw the dialogs, then apply the posted action and the navigation. The sign-in state and
// the server address are read once at the top and used for the whole frame.
void show_request_tab(app::AppState& app, const app::FrameInput& input) {
  app::RequestTabState& st = app.request_page;
  const bool signed_in = app::request_signed_in(app);
  const std::string server = app::request_server_address(app);
  // Before drawing, so that results which have arrived show in this frame.
  app::apply_request_results(app);
  app::request_auto_load(app, signed_in, server);

  // Kept in a variable so that BeginDisabled and EndDisabled stay paired, whatever happens to the
  // dialog state between them.
  const bool locked = app::request_dialog_open(st);
  if (locked) ImGui::BeginDisabled();
  ImGui::BeginChild("request-page");
  request_page_body(app, signed_in);
  ImGui::EndChild();
  if (locked) ImGui::EndDisabled();

  // Drawn after EndDisabled: inside the disabled block the dialogs would be locked together with
  // the page.
  request_dialogs(app, input);
  // Only now are the loops over portals and packages finished, so an action may change those lists
  // without disturbing an iteration.
  app::apply_request_action(app, widget_host(), server);
  app::apply_request_navigation(app);
}

}  // namespace vorna::gui
