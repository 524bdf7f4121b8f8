/*
 * Draws the small parts that ImGui pages are put together from: table heads, fitted text,
 * spinners, painted marks, toasts, choice rows and the send list. The helpers keep no state of
 * their own: places come from the ImGui cursor, motion from its clock, and clicks go out as return
 * values or through the caller's pointers. Painted marks also reserve their room with an item,
 * because draw-list calls don't move the cursor. table_columns() has to run before
 * table_header_row(), and traffic_readout_width() has to follow the layout of traffic_readout().
 */
#include "pieces.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "pages/pages.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void table_columns(const std::vector<std::string>& heads, const float* widths) {
  // The given widths include the cell padding, but ImGui's fixed column width doesn't, so it is
  // taken off: 100 with a padding of 4 on both sides becomes 92. `widths` needs at least as many
  // entries as `heads`.
  const float pad = 2 * ImGui::GetStyle().CellPadding.x;
  for (size_t i = 0; i < heads.size(); ++i)
    ImGui::TableSetupColumn(heads[i].c_str(), ImGuiTableColumnFlags_WidthFixed, std::max(1.0f, widths[i] - pad));
  ImGui::TableSetupScrollFreeze(0, 1);
}

// Shrinks first and cuts second. Text 100 wide in a width of 90 is drawn at 0.9; text 200 wide
// would need 0.45, stops at 0.75 and is still 150 wide, so the rest is left to fitted_text(). The
// window's scale ends at 1, whatever it was before.
void shrunk_text(const std::string& text, float width) {
  const float w = ImGui::CalcTextSize(text.c_str()).x;
  ImGui::SetWindowFontScale(w > width ? std::max(0.75f, width / w) : 1.0f);
  fitted_text(text, width);
  ImGui::SetWindowFontScale(1.0f);
}

void table_header_row(std::string_view id, const std::vector<std::string>& heads) {
  constexpr float kHead = kTableHeadLine, kSpacing = kTableHeadGap;
  ImGui::TableNextRow(ImGuiTableRowFlags_Headers);
  float top = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (!ImGui::TableNextColumn()) continue;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    top = at.y;
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, kHead));
    record_item(std::string(id) + "." + std::to_string(i), heads[i]);
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + std::floor((kHead - ImGui::GetTextLineHeight()) / 2)));
    ImGui::TextUnformatted(heads[i].c_str());
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + kHead));
    ImGui::Dummy(ImVec2(0, kSpacing));
  }
  if (const ImGuiTable* t = ImGui::GetCurrentTable()) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float y = std::floor(top + kHead + kSpacing / 2);
    // After the last cell the clip rectangle covers only that column. The table's outer rectangle
    // replaces it, with no intersection, so the line can cross all columns.
    dl->PushClipRect(t->OuterRect.Min, t->OuterRect.Max, false);
    dl->AddLine(ImVec2(t->WorkRect.Min.x, y), ImVec2(t->WorkRect.Max.x, y), ImGui::GetColorU32(ImGuiCol_Separator));
    dl->PopClipRect();
  }
}

void centre_next(float width) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, std::floor((ImGui::GetContentRegionAvail().x - width) / 2)));
}

bool refresh_glyph_button(std::string_view id, bool enabled, const std::string& tooltip) {
  ImGui::PushFont(fonts().at(16));
  const bool clicked = button(id, "\u27F3", enabled, ImVec2(32, 32));
  ImGui::PopFont();
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", tooltip.c_str());
  return clicked;
}

void mono_text(const std::string& text, bool wrap) {
  ImGui::PushFont(fonts().mono);
  if (wrap) ImGui::PushTextWrapPos(0);
  ImGui::TextUnformatted(text.c_str());
  if (wrap) ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

// A size of 0 or less means the frame height. The arc spans 4.2 of the circle's 6.28 radians and
// its start advances by 6 radians a second, so a turn takes a little over one second.
void spinner(float size) {
  if (size <= 0) size = ImGui::GetFrameHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const ImVec2 c(p.x + size / 2, p.y + size / 2);
  const float r = size / 2 - 2;
  const float start = static_cast<float>(ImGui::GetTime() * 6.0);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, start, start + 4.2f, 24);
  dl->PathStroke(u32(visuals().text), 0, std::max(1.5f, size / 8));
  animation_running();
}

ImVec2 dot_area(float line) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImRect area(ImVec2(p.x, p.y + (line - 11) / 2), ImVec2(p.x + 11, p.y + (line + 11) / 2));
  // The row keeps its height; the item (its hover and its place) is the 11 × 11 square.
  ImGui::ItemSize(ImVec2(11, line));
  ImGui::ItemAdd(area, 0);
  return area.GetCenter();
}

void status_dot(app::Rgba colour) {
  const ImVec2 c = dot_area(ImGui::GetFrameHeight());
  ImGui::GetWindowDrawList()->AddCircleFilled(c, 4.5f, u32(colour), 16);
}

void toast_entry(const std::string& title, const std::string& body) {
  ImGui::BeginGroup();
  const float x = ImGui::GetCursorPosX();
  ImGui::PushTextWrapPos(x + kToastTextWidth);
  ImGui::PushFont(fonts().bold());
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().active.fg));
  ImGui::TextUnformatted(title.c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  // The column is exactly as wide, however short the title.
  ImGui::SameLine(0, 0);
  // Fills the rest of the title's line up to the full width: a title that ends 120 after x gets a
  // filler of kToastTextWidth less 120.
  ImGui::Dummy(ImVec2(std::max(0.0f, x + kToastTextWidth - ImGui::GetCursorPosX()), 0));
  if (!body.empty()) {
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
    ImGui::TextUnformatted(body.c_str());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

// Only notes the index in *slot on a click and leaves it untouched otherwise, so the caller can
// finish drawing its toasts before it removes one.
bool toast_dismiss(size_t index, std::optional<size_t>* slot) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  const bool clicked = button("toast.close." + std::to_string(index), "\u2715", true, ImVec2(24, 24));
  ImGui::PopStyleVar();
  if (clicked) *slot = index;
  return clicked;
}

void loading_row() {
  spinner();
  ImGui::SameLine();
  ImGui::AlignTextToFramePadding();
  weak_label(app::tr("contacts.loading"));
}

namespace {
std::vector<ImVec2> chevron_points(bool down, ImVec2 c) {
  if (down) return {ImVec2(c.x - 3.5f, c.y - 3), ImVec2(c.x + 3.5f, c.y - 3), ImVec2(c.x, c.y + 4)};
  return {ImVec2(c.x - 3.5f, c.y + 3), ImVec2(c.x + 3.5f, c.y + 3), ImVec2(c.x, c.y - 4)};
}
}  // namespace

void paint_chevron(bool down, ImU32 colour) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 13));
  const std::vector<ImVec2> t = chevron_points(down, ImVec2(p.x + 5, p.y + 6.5f));
  ImGui::GetWindowDrawList()->AddTriangleFilled(t[0], t[1], t[2], colour);
}

// Adds up the same parts and gaps that traffic_readout() draws, so a change to one needs the same
// change in the other. With both rates 60 wide the sum is 200.
float traffic_readout_width(double recv_rate, double send_rate) {
  // Chevron, gap, rate, 8, chevron, gap, rate, 6, badge, 4, link mark.
  return 10 + 2 + ImGui::CalcTextSize(app::format_rate(recv_rate).c_str()).x + 8 + 10 + 2 +
         ImGui::CalcTextSize(app::format_rate(send_rate).c_str()).x + 6 + 16 + 4 + 22;
}

void traffic_readout(double recv_rate, double send_rate, uint64_t count) {
  const ImU32 text = u32(visuals().text);
  ImGui::BeginGroup();
  paint_chevron(true, text);
  ImGui::SameLine(0, 2);
  ImGui::TextUnformatted(app::format_rate(recv_rate).c_str());
  record_item("traffic.recv", app::format_rate(recv_rate));
  ImGui::SameLine(0, 8);
  paint_chevron(false, text);
  ImGui::SameLine(0, 2);
  ImGui::TextUnformatted(app::format_rate(send_rate).c_str());
  record_item("traffic.send", app::format_rate(send_rate));
  ImGui::SameLine(0, 6);
  // The count on a green disc.
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, 16));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(ImVec2(p.x + 8, p.y + 8), 8, u32(app::kGreen), 20);
  const std::string n = std::to_string(count);
  text_centred(dl, n, 11, ImVec2(p.x + 8, p.y + 8), IM_COL32_WHITE);
  record_item("traffic.count", n);
  ImGui::SameLine(0, 4);
  // Two rings joined by a line.
  p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(22, 14));
  record_item("traffic.link", "");
  const ImU32 ink = u32(visuals().text);
  const float y = p.y + 7;
  dl->AddCircle(ImVec2(p.x + 6, y), 4.3f, ink, 16, 1.7f);
  dl->AddCircle(ImVec2(p.x + 16, y), 4.3f, ink, 16, 1.7f);
  dl->AddLine(ImVec2(p.x + 6 + 4.3f, y), ImVec2(p.x + 16 - 4.3f, y), ink, 1.7f);
  ImGui::EndGroup();
}

bool copy_row(const std::string& name, const std::string& copy, const std::string& hover, float room) {
  std::string text = app::tr("conflict.copy_row");
  // {name} first, then {copy}, each once, so that a name holding "{copy}" stays as it is.
  if (size_t at = text.find("{name}"); at != std::string::npos) text.replace(at, 6, name);
  // Searching from the end finds the template's own {copy} behind an inserted name that contains
  // the same word. This relies on {copy} coming after {name} in the translated text.
  if (size_t at = text.rfind("{copy}"); at != std::string::npos) text.replace(at, 6, copy);
  const std::string shown = fit_text(text, room > 0 ? room : ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(shown.c_str());
  record_item("conflict.copy_row", shown);
  if (!hover.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover.c_str());
  // True when the text had to be shortened to fit the room.
  return shown != text;
}

namespace {
// Writes a value only when a choice other than the current one is clicked. If *value matches none
// of the choices, none is shown as selected.
void toggles(const char* id, uint8_t* value, std::initializer_list<std::pair<uint8_t, std::string>> choices) {
  bool first = true;
  for (const auto& [v, label] : choices) {
    if (!first) ImGui::SameLine();
    first = false;
    const bool on = *value == v;
    if (selectable(std::string(id) + "." + std::to_string(v), label, on, ImVec2(ImGui::CalcTextSize(label.c_str()).x + 12, 0)) &&
        !on)
      *value = v;
    if (on) record_item(std::string(id) + ".selected", label);
  }
}
}  // namespace

void codec_choice(uint8_t* codec) { toggles("compress.codec", codec, {{1, "zstd"}, {2, "lz4"}}); }

void level_choice(uint8_t* level) {
  toggles("compress.level", level, {{0, app::tr("common.fast")}, {1, app::tr("common.default")}, {2, app::tr("common.max")}});
}

void measuring_row() {
  // Half the free width less 60, about half of what the spinner and its text take. In a narrow
  // space the row starts at the left edge.
  const float blank = ImGui::GetContentRegionAvail().x / 2 - 60;
  if (blank > 0) {
    ImGui::Dummy(ImVec2(blank, 0));
    ImGui::SameLine(0, 0);
  }
  spinner(14);
  ImGui::SameLine();
  ImGui::TextUnformatted(app::tr("speedtest.running").c_str());
  record_item("speedtest.measuring", app::tr("speedtest.running"));
}

void send_list_rows(const std::vector<app::SendRowState>& rows, std::optional<uint64_t>* remove) {
  const float height = ImGui::GetFrameHeight();
  for (const app::SendRowState& r : rows) {
    // The row's index goes on the ID stack, so equal widget names in different rows don't clash.
    ImGui::PushID(static_cast<int>(r.row.index));
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    ImGui::Dummy(ImVec2(0, height));  // the row's least height; its contents may make it taller
    ImGui::SameLine(0, 0);
    ImGui::AlignTextToFramePadding();
    send_list_row(r, remove);
    ImGui::EndGroup();
    // The group is only as wide as its contents, so the registered area takes the full width from
    // `width` and just the bottom edge from the group. GetItemRectMax() means the group only
    // directly after EndGroup().
    widget_registry().add({"send_list.row." + std::to_string(r.row.index), r.row.name, start,
                           ImVec2(start.x + width, ImGui::GetItemRectMax().y), true});
    ImGui::PopID();
  }
}

}  // namespace vorna::gui
