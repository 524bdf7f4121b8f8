/*
 * Draws the shared controls on top of Dear ImGui and enters them in a registry of what was drawn.
 * begin_widget_frame() has to run before the controls of a frame, as it sets the host, clears the
 * animation flag and starts the registry anew. A control typically submits one toolkit item, often
 * an invisible button with its own drawing over it, and then calls record_item(), which reads the
 * toolkit's last item; drawing through a draw list in between does no harm, while submitting
 * another item would. A control that is still moving raises a flag, which take_animation_request()
 * collects.
 */
#include "vorna/gui/widgets.hpp"

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstring>
#include <numbers>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"

namespace vorna::gui {

namespace {
app::WindowHost* g_host = nullptr;
bool g_animating = false;
constexpr float kPi = std::numbers::pi_v<float>;
// Seconds for a full run of a switch, about 83 ms.
constexpr float kAnimationTime = 1.0f / 12.0f;

ImU32 weak_text() { return u32(app::weak_text_color(visuals())); }
}  // namespace

// Searches from the newest record back, so of several with the same id the last one added is
// found. The pointer leads into items_: use it before the registry changes.
const WidgetRecord* WidgetRegistry::find(std::string_view id) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it)
    if (it->id == id) return &*it;
  return nullptr;
}

WidgetRegistry& widget_registry() {
  static WidgetRegistry r;
  return r;
}

// Call it right after the item: rectangle and ID are those of the last item submitted, and the
// window is the current one.
void record_item(std::string_view id, std::string_view label, bool enabled, float text_width) {
  widget_registry().add(WidgetRecord{std::string(id), std::string(label), ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                     enabled, text_width, ImGui::GetItemID(), ImGui::GetCurrentWindow()->ID});
}

// The room a combo needs is its text, the padding on both sides and the square arrow button, which
// is as wide as a frame is high. Text of 80, padding of 12 and a frame height of 30 make 80 + 24 +
// 30 = 134.
void record_combo(std::string_view id, const std::string& shown, bool enabled) {
  record_item(id, shown, enabled,
              ImGui::CalcTextSize(shown.c_str()).x + ImGui::GetStyle().FramePadding.x * 2 + ImGui::GetFrameHeight());
}

// Lists the records whose text needs more than their rectangle offers. A text_width of 0 can't
// exceed any width, so controls that pass 0 are left out of the check.
std::vector<WidgetRecord> overflowing_widgets(const WidgetRegistry& registry) {
  std::vector<WidgetRecord> out;
  // Half a point for the rounding of item sizes.
  for (const WidgetRecord& r : registry.items())
    if (r.text_width > r.max.x - r.min.x + 0.5f) out.push_back(r);
  return out;
}

// The host is only pointed to, so it has to outlive its use through widget_host().
void begin_widget_frame(app::WindowHost* host) {
  g_host = host;
  g_animating = false;
  widget_registry().begin_frame();
}
app::WindowHost* widget_host() { return g_host; }
void animation_running() { g_animating = true; }
// Reads and clears in one step, so a request is reported once; a control that is still moving
// raises it again when it is next drawn.
bool take_animation_request() { return std::exchange(g_animating, false); }

void hand_cursor_when_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// Lays a button over the item just submitted, which may be a whole group. Afterwards the button is
// the last item, so a following record_item() or hover test refers to it.
bool clickable_item(std::string_view id) {
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  // Put back where the item was, the button takes the same place in the row.
  ImGui::SetCursorScreenPos(min);
  // The toolkit asserts on an invisible button of zero size, hence at least 1 in each direction.
  const bool clicked =
      ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
  // An invisible button draws nothing, so the keyboard focus frame has to be drawn here.
  ImGui::RenderNavHighlight(ImRect(min, max), ImGui::GetItemID());
  hand_cursor_when_hovered();
  return clicked;
}

// All tooltips share one id; find() gives the one recorded last.
void item_tooltip(const std::string& text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::SetTooltip("%s", text.c_str());
  record_item("tooltip", text);
}

void spaced_separator(std::string_view id, float spacing) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy(ImVec2(w, spacing));
  // Snapped to a fixed fraction of a pixel, so the line does not shift against the pixel grid with
  // the cursor's position: p.y = 100 and a spacing of 9 give floor(104.5) + 0.5 = 104.5.
  const float y = std::floor(p.y + spacing / 2) + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, y), ImVec2(p.x + w, y), ImGui::GetColorU32(ImGuiCol_Separator));
  record_item(id, "");
}

namespace {
// The toolkit shows only what comes before "###" and builds the ID from the rest, so a label may
// change, for instance with the language, without the widget losing its state.
std::string labelled(std::string_view id, const std::string& label) { return label + "###" + std::string(id); }
}  // namespace

bool button(std::string_view id, const std::string& label, bool enabled, ImVec2 size) {
  if (!enabled) ImGui::BeginDisabled();
  bool clicked = ImGui::Button(labelled(id, label).c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  // A label that does not fit centred starts after the left padding and is cut at the frame.
  record_item(id, label, enabled, ImGui::GetStyle().FramePadding.x + ImGui::CalcTextSize(label.c_str()).x);
  if (enabled) hand_cursor_when_hovered();
  return clicked && enabled;
}

bool checkbox(std::string_view id, const std::string& label, bool* value, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  // The toolkit flips *value itself; the result only says that it did.
  bool changed = ImGui::Checkbox(labelled(id, label).c_str(), value);
  if (!enabled) ImGui::EndDisabled();
  record_item(id, label, enabled);
  if (enabled) hand_cursor_when_hovered();
  return changed && enabled;
}

bool selectable(std::string_view id, const std::string& label, bool selected, ImVec2 size) {
  bool clicked = ImGui::Selectable(labelled(id, label).c_str(), selected, 0, size);
  // There is no enabled parameter here: the state comes from a BeginDisabled() around the call,
  // which the toolkit notes in the item's flags.
  record_item(id, label, (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0, ImGui::CalcTextSize(label.c_str()).x);
  hand_cursor_when_hovered();
  return clicked;
}

bool radio(std::string_view id, const std::string& label, bool active) {
  bool clicked = ImGui::RadioButton(labelled(id, label).c_str(), active);
  record_item(id, label);
  hand_cursor_when_hovered();
  return clicked;
}

// Only the switch reacts to clicks; the label is plain text beside it, and the record belongs to
// the switch.
bool labelled_switch(std::string_view id, const std::string& label, bool* value) {
  const float y = ImGui::GetCursorPosY();
  bool changed = toggle_switch(id, value, false);
  ImGui::SameLine();
  // Centres the text on the switch's height of 22: a line height of 14 moves it down by 4.
  ImGui::SetCursorPosY(y + (22 - ImGui::GetTextLineHeight()) / 2);
  ImGui::TextUnformatted(label.c_str());
  return changed;
}

bool clickable_text(std::string_view id, const std::string& text, float size, ImU32 colour) {
  ImFont* font = fonts().at(size);
  // Pushed so that CalcTextSize measures with the same font that AddText draws with below.
  ImGui::PushFont(font);
  ImVec2 sz = ImGui::CalcTextSize(text.c_str());
  // Taken before the button moves the cursor on, since the text is drawn over the button.
  ImVec2 pos = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(std::max(sz.x, 1.0f), std::max(sz.y, 1.0f)));
  ImGui::GetWindowDrawList()->AddText(font, font->FontSize, pos, colour, text.c_str());
  ImGui::PopFont();
  record_item(id, text);
  hand_cursor_when_hovered();
  return clicked;
}

bool text_field(std::string_view id, std::string* text, float width, const char* hint) {
  ImGui::SetNextItemWidth(width);
  std::string name = "##" + std::string(id);
  // These overloads take a std::string and resize it while the user types, so *text is already up
  // to date on return.
  bool changed = hint ? ImGui::InputTextWithHint(name.c_str(), hint, text) : ImGui::InputText(name.c_str(), text);
  record_item(id, *text);
  return changed;
}

// Edit callback that limits a field to a number of characters, not bytes. UserData must point to a
// size_t that lives as long as the field's call. With a limit of 5, typing X into "abcde" after
// "ab" gives "abXcde": the excess is 1, the cursor stands at byte 3, and the X at byte 2 is
// deleted.
int keep_at_most_chars(ImGuiInputTextCallbackData* data) {
  const size_t max = *static_cast<const size_t*>(data->UserData);
  std::string_view text(data->Buf, static_cast<size_t>(data->BufTextLen));
  const size_t count = app::char_count(text);
  if (count <= max) return 0;
  // What was just typed or pasted ends at the cursor: the excess goes from there, so the text
  // that was already in the field stays whole.
  size_t excess = count - max;
  const size_t end = std::min(static_cast<size_t>(std::max(data->CursorPos, 0)), text.size());
  size_t start = end;
  // Each round steps back over one whole UTF-8 character: bytes of the form 10xxxxxx continue a
  // character, so the inner loop goes on to its first byte and no character is cut in half.
  for (; excess > 0 && start > 0; --excess) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  if (start < end) data->DeleteChars(static_cast<int>(start), static_cast<int>(end - start));
  // Too few characters stood before the cursor, so the end of the text goes as well. With a limit
  // of 3 and the cursor after the "a" of "abcdef", the first pass removes "a" and this one cuts
  // "bcdef" to "bcd". The view is taken again because DeleteChars has changed the buffer.
  if (excess > 0) {
    text = std::string_view(data->Buf, static_cast<size_t>(data->BufTextLen));
    const size_t keep = app::cut_chars(text, max).size();
    data->DeleteChars(static_cast<int>(keep), static_cast<int>(text.size() - keep));
  }
  return 0;
}

namespace {

// The toolkit's own copy keys of a text field: Ctrl+C, or Ctrl+Insert.
bool copy_shortcut_pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  const bool shortcut = (io.ConfigMacOSXBehaviors ? io.KeySuper : io.KeyCtrl) && !io.KeyAlt && !io.KeyShift;
  const bool ctrl_only = io.KeyCtrl && !io.KeyShift && !io.KeyAlt && !io.KeySuper;
  // KeyMap turns a toolkit key into the backend's index; a key without a mapping is negative and
  // must not reach IsKeyPressed.
  const auto pressed = [&](ImGuiKey key) { return io.KeyMap[key] >= 0 && ImGui::IsKeyPressed(io.KeyMap[key]); };
  return (shortcut && pressed(ImGuiKey_C)) || (ctrl_only && pressed(ImGuiKey_Insert));
}

}  // namespace

// An edit box as tall as the wrapped code needs. Read-only, it shows a local copy with line breaks
// put in and leaves *code alone, so the result can be true only for an editable box.
bool code_box(std::string_view id, std::string* code, float width, bool read_only, const std::string& hint) {
  const int rows = app::code_box_rows(*code, width);
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec2 size(width, static_cast<float>(rows) * ImGui::GetTextLineHeight() + 2 * pad.y + 2);
  const std::string name = "##" + std::string(id);
  bool changed = false;
  if (read_only) {
    std::string shown = app::code_box_lines(*code, width - 2 * pad.x);
    ImGui::InputTextMultiline(name.c_str(), &shown, size, ImGuiInputTextFlags_ReadOnly);
    // The line breaks are only the box's: what the toolkit just copied out of it goes without them.
    if (ImGui::IsItemActive() && copy_shortcut_pressed()) {
      const char* copied = ImGui::GetClipboardText();
      std::string text = copied ? copied : "";
      std::erase(text, '\n');
      // The clipboard is rewritten only if breaks were removed and the rest occurs in the code;
      // other contents stay untouched. If "ABCDEF" is shown as "ABC" over "DEF", copying from C to
      // D yields "CD". An empty clipboard stops at the first test, before strlen sees a null
      // pointer.
      if (!text.empty() && text.size() != std::strlen(copied) && code->find(text) != std::string::npos)
        ImGui::SetClipboardText(text.c_str());
    }
  } else {
    // Return ends the edit (a code has no line breaks) and white space never enters the box.
    const auto no_space = [](ImGuiInputTextCallbackData* data) -> int {
      // A result other than 0 makes the toolkit drop the character. Besides ASCII white space this
      // covers the no-break, the ideographic and the typographic spaces.
      const ImWchar c = data->EventChar;
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x00A0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A);
    };
    changed = ImGui::InputTextMultiline(name.c_str(), code, size,
                                        ImGuiInputTextFlags_CtrlEnterForNewLine | ImGuiInputTextFlags_CallbackCharFilter,
                                        no_space);
    // Drawn by hand over the empty box in the text colour at 60 % of its opacity, and gone as soon
    // as the box is being edited.
    if (code->empty() && !ImGui::IsItemActive() && !hint.empty()) {
      ImVec4 dim = ImGui::GetStyleColorVec4(ImGuiCol_Text);
      dim.w *= 0.6f;
      const ImVec2 at(ImGui::GetItemRectMin().x + pad.x, ImGui::GetItemRectMin().y + pad.y);
      ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(dim), hint.c_str());
    }
  }
  record_item(id, *code);
  return changed;
}

void text_centred(ImDrawList* dl, std::string_view text, float size, ImVec2 centre, ImU32 colour) {
  ImFont* f = fonts().at(size);
  const char* b = text.data();
  // A string_view need not end in a zero byte, so both ends are passed on. Rounding the position
  // to whole pixels keeps the glyphs sharp.
  const char* e = b + text.size();
  ImVec2 sz = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, b, e);
  dl->AddText(f, f->FontSize, ImVec2(std::round(centre.x - sz.x / 2), std::round(centre.y - sz.y / 2)), colour, b, e);
}

// Breaks the text at spaces, centres each line and the block as a whole, and returns the width of
// the widest line, 0 for an empty text.
float text_centred_wrapped(ImDrawList* dl, std::string_view text, float size, ImVec2 centre, float width,
                           ImU32 colour) {
  ImFont* f = fonts().at(size);
  auto measure = [&](std::string_view t) { return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, t.data(), t.data() + t.size()).x; };
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    // The longest run of whole words from `start` that fits; a word longer than the width alone.
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Adds one word at a time while the line still fits. With room for five equal letters, "aa bb
    // cc" first ends at 2, then at 5; going on to 8 is too wide, so the line is "aa bb" and the
    // next one starts at 6.
    for (size_t next = end; next < text.size();) {
      size_t after = text.find(' ', next + 1);
      if (after == std::string_view::npos) after = text.size();
      if (measure(text.substr(start, after - start)) > width) break;
      end = next = after;
    }
    lines.push_back(text.substr(start, end - start));
    // Skips the space at the break, which would otherwise push the next line off centre.
    start = end < text.size() ? end + 1 : end;
  }
  float widest = 0;
  const float line_h = f->FontSize;
  // Half the block lies above the centre: three lines of 16 around 100 start at 76.
  float y = centre.y - line_h * static_cast<float>(lines.size()) / 2;
  for (std::string_view l : lines) {
    const float w = measure(l);
    widest = std::max(widest, w);
    dl->AddText(f, f->FontSize, ImVec2(std::round(centre.x - w / 2), std::round(y)), colour, l.data(), l.data() + l.size());
    y += line_h;
  }
  return widest;
}

// Draws an icon around the centre c. Some are characters and depend on the font having them; the
// others are built from shapes in fractions of size, so they scale with it.
void draw_icon(ImDrawList* dl, Icon icon, ImVec2 c, float size, ImU32 col) {
  const float s = size;
  auto glyph = [&](const char* utf8) { text_centred(dl, utf8, size, c, col); };
  switch (icon) {
    case Icon::Start: glyph("\u2302"); return;
    case Icon::Send: glyph("\u2B06"); return;
    case Icon::Receive: glyph("\u2B07"); return;
    case Icon::Cloud: glyph("\u2601"); return;
    case Icon::Sync: glyph("\u21BB"); return;
    case Icon::Activity: glyph("\u2195"); return;
    case Icon::Speedtest: glyph("\u26A1"); return;
    case Icon::Settings: glyph("\u2699"); return;
    case Icon::Contacts: {
      // Two people: heads and shoulders.
      const float r = s * 0.14f;
      for (float dx : {-0.18f, 0.18f}) {
        dl->AddCircleFilled(ImVec2(c.x + s * dx, c.y - s * 0.16f), r, col, 16);
        // Screen y grows downwards, so the arc from pi to 2 pi is the upper half of the circle and
        // forms the shoulders.
        dl->PathArcTo(ImVec2(c.x + s * dx, c.y + s * 0.32f), s * 0.2f, kPi, 2 * kPi, 12);
        dl->PathFillConvex(col);
      }
      return;
    }
    case Icon::Request: {
      // An inbox tray with an arrow into it.
      const float w = s * 0.38f, t = std::max(1.5f, s * 0.09f);
      // The stroke never gets thinner than 1.5: at size 15, 0.09 * 15 = 1.35 is raised to 1.5,
      // while size 20 gives 1.8.
      dl->AddLine(ImVec2(c.x - w, c.y + s * 0.05f), ImVec2(c.x - w, c.y + s * 0.38f), col, t);
      dl->AddLine(ImVec2(c.x - w, c.y + s * 0.38f), ImVec2(c.x + w, c.y + s * 0.38f), col, t);
      dl->AddLine(ImVec2(c.x + w, c.y + s * 0.38f), ImVec2(c.x + w, c.y + s * 0.05f), col, t);
      dl->AddLine(ImVec2(c.x, c.y - s * 0.4f), ImVec2(c.x, c.y + s * 0.12f), col, t);
      dl->AddTriangleFilled(ImVec2(c.x - s * 0.17f, c.y - s * 0.02f), ImVec2(c.x + s * 0.17f, c.y - s * 0.02f),
                            ImVec2(c.x, c.y + s * 0.2f), col);
      return;
    }
    case Icon::Storages: {
      // A box with a lid.
      const float w = s * 0.38f, t = std::max(1.5f, s * 0.09f);
      dl->AddRect(ImVec2(c.x - w, c.y - s * 0.12f), ImVec2(c.x + w, c.y + s * 0.38f), col, 1.5f, 0, t);
      dl->AddRectFilled(ImVec2(c.x - w - s * 0.05f, c.y - s * 0.36f), ImVec2(c.x + w + s * 0.05f, c.y - s * 0.14f), col, 1.5f);
      dl->AddLine(ImVec2(c.x - s * 0.12f, c.y + s * 0.06f), ImVec2(c.x + s * 0.12f, c.y + s * 0.06f), col, t);
      return;
    }
    case Icon::Picture: {
      // A framed landscape: sun and two hills.
      const float w = s * 0.42f, h = s * 0.34f, t = std::max(1.5f, s * 0.07f);
      dl->AddRect(ImVec2(c.x - w, c.y - h), ImVec2(c.x + w, c.y + h), col, s * 0.06f, 0, t);
      dl->AddCircleFilled(ImVec2(c.x + w * 0.45f, c.y - h * 0.4f), s * 0.08f, col, 12);
      dl->AddTriangleFilled(ImVec2(c.x - w * 0.8f, c.y + h * 0.75f), ImVec2(c.x - w * 0.2f, c.y - h * 0.25f),
                            ImVec2(c.x + w * 0.4f, c.y + h * 0.75f), col);
      dl->AddTriangleFilled(ImVec2(c.x + w * 0.05f, c.y + h * 0.75f), ImVec2(c.x + w * 0.45f, c.y + h * 0.15f),
                            ImVec2(c.x + w * 0.85f, c.y + h * 0.75f), col);
      return;
    }
    case Icon::NoEntry: {
      // This sign keeps its own red and white and ignores col.
      dl->AddCircleFilled(c, s * 0.42f, IM_COL32(210, 70, 70, 255), 24);
      dl->AddRectFilled(ImVec2(c.x - s * 0.26f, c.y - s * 0.07f), ImVec2(c.x + s * 0.26f, c.y + s * 0.07f),
                        IM_COL32(255, 255, 255, 255));
      return;
    }
  }
}

bool toggle_switch(std::string_view id, bool* value, bool mirrored, bool enabled) {
  const ImVec2 size(40, 22);
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), size);
  // Flipped before the record is made, so the registry and the drawing below show the new state in
  // the same frame.
  if (clicked) *value = !*value;
  record_item(id, *value ? "on" : "off", enabled);
  hand_cursor_when_hovered();
  // A switch scrolled out of view still returns its click but is not drawn, and its animation
  // waits until it is visible again.
  if (!ImGui::IsItemVisible()) return clicked;

  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID sid = ImGui::GetItemID();
  // The position of the knob is kept in the window's storage under the item's ID. It starts at the
  // current value, so a switch seen for the first time stands still.
  float& t = *st->GetFloatRef(sid, *value ? 1.0f : 0.0f);
  const float target = *value ? 1.0f : 0.0f;
  if (t != target) {
    // The step follows the frame time: at 60 frames a second it is 0.2, so a full run takes about
    // five frames. min and max stop exactly at the target, which ends the animation.
    const float step = ImGui::GetIO().DeltaTime / kAnimationTime;
    t = target > t ? std::min(target, t + step) : std::max(target, t - step);
    animation_running();
  }
  // A cubic curve from 0 to 1: halfway, u = -0.5 and how_on = 1 - 0.125 = 0.875. Switching on
  // therefore starts fast and slows towards the end, and switching off runs the same curve
  // backwards.
  const float u = t - 1.0f;
  const float how_on = 1.0f + u * u * u;
  const app::Visuals& v = visuals();
  const app::WidgetLook& look = ImGui::IsItemActive() ? v.active : (ImGui::IsItemHovered() ? v.hovered : v.inactive);
  const float r = size.y / 2;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 q(p.x + size.x, p.y + size.y);
  dl->AddRectFilled(p, q, u32(*value ? v.selection : look.fill), r);
  dl->AddRect(p, q, u32(look.border), r, 0, look.border_width);
  const float left = p.x + r, right = q.x - r;
  // Mirrored, the on position is at the left end.
  const float x = mirrored ? right + (left - right) * how_on : left + (right - left) * how_on;
  dl->AddCircleFilled(ImVec2(x, p.y + r), 0.72f * r, IM_COL32_WHITE, 24);
  dl->AddCircle(ImVec2(x, p.y + r), 0.72f * r, IM_COL32(175, 175, 175, 255), 24, 1.0f);
  return clicked;
}

bool tab_strip(std::string_view id, const std::string& label, bool selected, ImU32 underline) {
  // Pushed only so that the drawing below picks the colour up through the style; it has to be
  // popped again before returning.
  ImGui::PushStyleColor(ImGuiCol_Text, selected ? vec4(visuals().text) : vec4(app::weak_text_color(visuals())));
  ImVec2 pos = ImGui::GetCursorScreenPos();
  ImVec2 sz = ImGui::CalcTextSize(label.c_str());
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), sz);
  ImGui::GetWindowDrawList()->AddText(pos, ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
  ImGui::PopStyleColor();
  record_item(id, label);
  hand_cursor_when_hovered();
  if (selected) {
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    // The line lies 4 below the item's rectangle and takes no room in the layout, so the caller
    // has to leave space for it.
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y + 4), ImVec2(b.x, b.y + 4), underline, 2.5f);
  }
  return clicked;
}

// One entry of the navigation, as wide as the room left and 34 high. The button comes first, and
// everything drawn over it afterwards submits no further item, so the hover tests still refer to
// it.
bool nav_button(std::string_view id, bool collapsed, bool selected, Icon icon, const std::string& label) {
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(w, 34));
  // Expanded, the label starts 38 points in, after the icon; collapsed, it shows as a tooltip.
  // A label longer than the room left is drawn up to 15 % smaller.
  ImFont* f = fonts().at(14.5f);
  float size = f->FontSize;
  ImVec2 sz = f->CalcTextSizeA(size, FLT_MAX, 0, label.c_str());
  if (const float room = w - 38 - 4; sz.x > room && sz.x > 0) {
    // Takes whichever size is larger, the one that fits or 85 %. A label 150 wide with room for
    // 120 would need 80 %, so it stops at 85 % and remains 127.5 wide.
    size = std::max(size * room / sz.x, size * 0.85f);
    sz = f->CalcTextSizeA(size, FLT_MAX, 0, label.c_str());
  }
  // The width includes the 38 points before the label, so a label still too long at 85 % turns up
  // in overflowing_widgets(). Collapsed, no label is drawn and 0 skips that check.
  record_item(id, label, true, collapsed ? 0 : 38 + sz.x);
  hand_cursor_when_hovered();
  const app::Visuals& v = visuals();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 q(p.x + w, p.y + 34);
  const float cy = p.y + 17;
  if (selected) {
    dl->AddRectFilled(p, q, u32(v.hovered.weak_fill), 5);
    // A bar 3 wide and 16 high at the left edge marks the current entry.
    dl->AddRectFilled(ImVec2(p.x, cy - 8), ImVec2(p.x + 3, cy + 8), u32(v.selection), 2);
  } else if (ImGui::IsItemHovered()) {
    dl->AddRectFilled(p, q, u32(v.faint), 5);
  }
  if (collapsed) {
    draw_icon(dl, icon, ImVec2((p.x + q.x) / 2, cy), 17, u32(v.text));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", label.c_str());
  } else {
    draw_icon(dl, icon, ImVec2(p.x + 12 + 7.5f, cy), 15, u32(v.text));
    dl->AddText(f, size, ImVec2(p.x + 38, std::round(cy - sz.y / 2)), u32(v.text), label.c_str());
  }
  return clicked;
}

namespace {
// Places a marker up and to the right of the icon that nav_button() draws in the same rectangle.
// Expanded, the icon's centre is 19.5 from the left and the marker's 26; collapsed, the marker is
// 10 right of the middle. Both offsets have to follow if the icon moves.
ImVec2 marker_centre(ImVec2 min, ImVec2 max, bool collapsed) {
  float cx = collapsed ? (min.x + max.x) / 2 + 10 : min.x + 26;
  return ImVec2(cx, (min.y + max.y) / 2 - 9);
}
}  // namespace

// From 10 on the badge reads "9+", as the circle has no room for more. A count of 0 would be drawn
// too, so the caller decides whether to show a badge.
void nav_count_badge(ImDrawList* dl, ImVec2 min, ImVec2 max, uint64_t count, bool collapsed) {
  ImVec2 c = marker_centre(min, max, collapsed);
  dl->AddCircleFilled(c, 7, u32(visuals().selection), 20);
  text_centred(dl, count >= 10 ? "9+" : std::to_string(count), 9, c, IM_COL32_WHITE);
}

void nav_green_dot(ImDrawList* dl, ImVec2 min, ImVec2 max, bool collapsed) {
  dl->AddCircleFilled(marker_centre(min, max, collapsed), 4, u32(app::kGreen), 16);
}

bool shield_icon(std::string_view id, ImU32 fill) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  bool clicked = ImGui::InvisibleButton(std::string(id).c_str(), ImVec2(14, 16));
  record_item(id, "shield");
  hand_cursor_when_hovered();
  const float l = p.x + 1, r = p.x + 13, t = p.y + 1, b = p.y + 15;
  const float cx = (l + r) / 2, cy = (t + b) / 2, h = (b - t) / 2;
  // The points run clockwise on the screen, the order the toolkit expects for smooth edges of
  // filled shapes. The sides go straight down to just below the middle, 9.4 under p.y, and meet in
  // the tip at 15.
  ImVec2 pts[5] = {{l, t}, {r, t}, {r, cy + 0.2f * h}, {cx, b}, {l, cy + 0.2f * h}};
  ImGui::GetWindowDrawList()->AddConvexPolyFilled(pts, 5, fill);
  return clicked;
}

void avatar_badge(float size, std::string_view initials, ImU32 fill) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  ImVec2 c(p.x + size / 2, p.y + size / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, size / 2, fill, 24);
  // The text size follows the badge: 40 across asks for 16.8.
  text_centred(dl, initials, 0.42f * size, c, IM_COL32_WHITE);
}

// Maps a rate in bytes per second to 0..1 on a logarithmic scale, so slow rates still move the
// needle visibly. In bits, 12.5e6 bytes per second are 100 million bits; with a full scale of
// 1000, x = 100 and the position is ln(101) / ln(1001), about 0.67.
float gauge_position(double rate, float full_scale, app::RateUnit unit) {
  const double v = (unit == app::RateUnit::Bytes ? rate : 8 * rate) / 1e6;
  const double e = full_scale / 1000.0;
  double x = v / e;
  if (!(x > 0)) x = 0;  // NaN and negatives count as 0
  double p = std::log(x + 1) / std::log(1001.0);
  return static_cast<float>(std::clamp(p, 0.0, 1.0));
}

// Position 0 is at 210 degrees, the middle at 90 and the end at -30: 240 degrees clockwise from
// lower left to lower right. Angles count upwards as in mathematics, so the drawing code subtracts
// the sine from y.
float gauge_angle(float position) { return (210.0f - 240.0f * position) * kPi / 180.0f; }

namespace {
// Ticks on a scale of 0 to 1000, stretched by the labels to the real full scale. speed_gauge()
// pairs them with the labels by index.
constexpr float kTicks[] = {0, 1, 5, 10, 50, 100, 250, 500, 1000};
}  // namespace

// Returns one label for each tick, in the same order. A full scale of 10000 multiplies by 10: tick
// 50 reads "500", tick 100 "1k" and tick 250 "2.5k".
std::vector<std::string> gauge_tick_labels(float full_scale) {
  const float e = full_scale / 1000.0f;
  std::vector<std::string> out;
  for (float t : kTicks) {
    const double u = static_cast<double>(t) * e;
    if (t == 0) {
      out.push_back("0");
    } else if (u >= 1000) {
      const double k = u / 1000;
      out.push_back((k == std::floor(k) ? app::fixed(k, 0) : app::fixed(k, 1)) + "k");
    } else {
      out.push_back(app::fixed(u, 0));
    }
  }
  return out;
}

// The value is compared in single precision: a rate a hair above a limit that rounds to it fits.
float gauge_full_scale(double rate, app::RateUnit unit) {
  const auto v = static_cast<float>((unit == app::RateUnit::Bytes ? rate : 8 * rate) / 1e6);
  // Each scale is left 2 % before its end, so the needle does not rest against the stop: 980 still
  // uses 1000, while 985 moves on to 10000.
  if (v <= 980.0f) return 1000.0f;
  if (v <= 9800.0f) return 10000.0f;
  if (v <= 98000.0f) return 100000.0f;
  return 1000000.0f;
}

// Strokes the first part of an arc, clockwise from start. The 65 points are spread over the part
// that is drawn, so a short piece is as smooth as a full one.
void arc_stroke(ImDrawList* dl, ImVec2 c, float r, float start, float sweep, float fraction, float width, ImU32 col) {
  const float f = std::clamp(fraction, 0.0f, 1.0f);
  for (int i = 0; i <= 64; ++i) {
    float t = std::clamp(i / 64.0f * f, 0.0f, 1.0f);
    // The last point is set to the exact end, so that it meets the round cap the caller puts
    // there.
    if (i == 64) t = f;
    const float a = start - t * sweep;
    dl->PathLineTo(ImVec2(c.x + r * std::cos(a), c.y - r * std::sin(a)));
  }
  dl->PathStroke(col, 0, width);
}

void speed_gauge(double rate, bool highlight, float width, float full_scale, bool show_value) {
  // All measures below are for a gauge 300 wide and 210 high and are scaled by s.
  const float s = width / 300.0f;
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 210 * s));
  const ImVec2 c(p.x + width / 2, p.y + 130 * s);
  const float R = 105 * s, H = 11 * s;
  const app::Visuals& v = visuals();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const app::RateUnit unit = app::UnitChoices::process().rate.load();
  const float pos = gauge_position(rate, full_scale, unit);
  const float start = gauge_angle(0), sweep = 240.0f * kPi / 180.0f;
  auto at = [&](float a, float rho) { return ImVec2(c.x + rho * std::cos(a), c.y - rho * std::sin(a)); };
  // The full track comes first and the filled part over it. The stroke has flat ends, so circles
  // of the same thickness round them off.
  arc_stroke(dl, c, R, start, sweep, 1, H, u32(v.inactive.border));
  dl->AddCircleFilled(at(start, R), H / 2, u32(v.inactive.border));
  dl->AddCircleFilled(at(gauge_angle(1), R), H / 2, u32(v.inactive.border));
  // Below half a percent nothing is filled, as the two caps alone would show as a blob at the
  // start.
  if (pos > 0.005f) {
    arc_stroke(dl, c, R, start, sweep, pos, H, u32(v.selection));
    dl->AddCircleFilled(at(start, R), H / 2, u32(v.selection));
    dl->AddCircleFilled(at(gauge_angle(pos), R), H / 2, u32(v.selection));
  }
  const auto labels = gauge_tick_labels(full_scale);
  for (size_t i = 0; i < std::size(kTicks); ++i) {
    // The same curve as in gauge_position(), so the needle points at a tick when the rate reaches
    // its value.
    const float a = gauge_angle(std::log(kTicks[i] + 1) / std::log(1001.0f));
    dl->AddLine(at(a, R - 8 * s), at(a, R + 2 * s + H / 2), weak_text(), 1.5f);
    text_centred(dl, labels[i], std::max(11 * s, 8.0f), at(a, R - 22 * s), weak_text());
  }
  const ImU32 needle = highlight ? u32(v.selection) : u32(v.text);
  // The quarter turn gives the direction across the needle, used for the two corners of its base,
  // 3.5 units to each side of the centre. The hub drawn afterwards covers that base.
  const float a = gauge_angle(pos), perp = a + kPi / 2;
  ImVec2 tip = at(a, R - 30 * s);
  ImVec2 b1(c.x + 3.5f * s * std::cos(perp), c.y - 3.5f * s * std::sin(perp));
  ImVec2 b2(c.x - 3.5f * s * std::cos(perp), c.y + 3.5f * s * std::sin(perp));
  dl->AddTriangleFilled(tip, b1, b2, needle);
  dl->AddCircleFilled(c, 7 * s, needle, 20);
  dl->AddCircleFilled(c, 2.6f * s, u32(v.window), 12);
  // Stands 196 units down, in the gap below the arc, whose ends lie at 130 + 105 / 2 = 182.5.
  if (show_value)
    text_centred(dl, app::format_rate(rate), std::max(24 * s, 13.0f), ImVec2(c.x, p.y + 210 * s - 14 * s), u32(v.text));
}

// 12 points for each slash up to the last one, at most 72: "a/b/c.txt" has two and gives 24.
// Without a slash there is no directory and no value.
std::optional<float> path_dir_indent(std::string_view rel) {
  size_t i = rel.rfind('/');
  if (i == std::string_view::npos) return std::nullopt;
  const auto n = std::count(rel.begin(), rel.begin() + static_cast<std::ptrdiff_t>(i) + 1, '/');
  return static_cast<float>(std::min<std::ptrdiff_t>(n, 6) * 12);
}

void path_dir_label(std::string_view rel) {
  auto indent = path_dir_indent(rel);
  if (!indent) return;
  const std::string dir(rel.substr(0, rel.rfind('/') + 1));
  if (*indent > 0) {
    ImGui::Dummy(ImVec2(*indent, 0));
    // Zero spacing, so the text starts exactly at the indent.
    ImGui::SameLine(0, 0);
  }
  ImGui::TextUnformatted(dir.c_str());
}

// Returns the text unchanged if it fits, otherwise a shortened start with an ellipsis. If there is
// not even room for the ellipsis, that is still what comes back.
std::string fit_text(std::string_view text, float max_width) {
  if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= max_width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  const float room = max_width - ImGui::CalcTextSize(kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
  // A binary search over byte positions: the first lo bytes are known to fit, and hi is the upper
  // bound still in question.
  size_t lo = 0, hi = text.size();
  while (lo < hi) {
    // Rounded up so that lo can advance: with lo = 3 and hi = 4, rounding down would try 3 again
    // for ever.
    size_t mid = (lo + hi + 1) / 2;
    while (mid > 0 && mid < text.size() && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
    // Stepping back to the start of a character may end at lo or before it. That would not move
    // the search on, so it stops with the start known to fit.
    if (mid <= lo) break;
    if (ImGui::CalcTextSize(text.data(), text.data() + mid).x <= room) lo = mid;
    else hi = mid - 1;
  }
  while (lo > 0 && lo < text.size() && (static_cast<unsigned char>(text[lo]) & 0xC0) == 0x80) --lo;
  return std::string(text.substr(0, lo)) + std::string(kEllipsis);
}

// Shows the shortened text, offers the full one as a tooltip only where something was cut, and
// returns whether it was.
bool fitted_text(std::string_view text, float max_width) {
  const std::string shown = fit_text(text, max_width);
  ImGui::TextUnformatted(shown.c_str());
  const bool cut = shown != text;
  if (cut && ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", static_cast<int>(text.size()), text.data());
  return cut;
}

}  // namespace vorna::gui
