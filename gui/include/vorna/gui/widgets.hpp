#pragma once
// Widgets every screen shares. Each clickable one records its stable id, label, rectangle and
// whether it was enabled in the widget registry of the frame, so that a test (or a script
// driving the real window) can click it by id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "vorna/app/format.hpp"
#include "vorna/app/host.hpp"

namespace vorna::gui {

struct WidgetRecord {
  std::string id;
  std::string label;
  ImVec2 min, max;
  bool enabled = true;
  // How far the label's text reaches from the widget's left edge where it does not fit (a
  // button's left padding and the text); 0 where the widget draws no text of its own. More than
  // the widget's width means the text is cut or runs out of the widget.
  float text_width = 0;
  // The toolkit's identities of the item and its window (0: the item takes no focus).
  ImGuiID item = 0, window = 0;
  ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};

class WidgetRegistry {
 public:
  void begin_frame() { items_.clear(); }
  void add(WidgetRecord r) { items_.push_back(std::move(r)); }
  const std::vector<WidgetRecord>& items() const { return items_; }
  // The last record with that id in the frame; null when none was drawn.
  const WidgetRecord* find(std::string_view id) const;

 private:
  std::vector<WidgetRecord> items_;
};
WidgetRegistry& widget_registry();

// Records the last item drawn (its rectangle) under the id.
void record_item(std::string_view id, std::string_view label, bool enabled = true, float text_width = 0);
// Records a combo box just drawn whose closed box shows `shown`: its room is the box less its
// padding and arrow.
void record_combo(std::string_view id, const std::string& shown, bool enabled = true);
// The recorded widgets of the frame whose text is wider than the widget.
std::vector<WidgetRecord> overflowing_widgets(const WidgetRegistry& registry);

// Per-frame services for widgets: the host (repaints) and whether an animation still runs.
void begin_widget_frame(app::WindowHost* host);
app::WindowHost* widget_host();
// An animation wants the next frame soon.
void animation_running();
bool take_animation_request();

// A pointing hand over the last item while it is hovered.
void hand_cursor_when_hovered();
// Makes the last item (a group, a label) one clickable thing: an invisible button over its
// rectangle that keeps the layout, with the pointing hand and the keyboard's focus frame. True
// on its click, keyboard activation included.
bool clickable_item(std::string_view id);
// The last item's tooltip while it is hovered, also recorded under the id "tooltip".
void item_tooltip(const std::string& text);
// A horizontal separator that takes `spacing` points of height, its line in the middle.
void spaced_separator(std::string_view id, float spacing);

// Recorded widgets. The visible label may be translated; the id stays the same.
bool button(std::string_view id, const std::string& label, bool enabled = true, ImVec2 size = ImVec2(0, 0));
bool checkbox(std::string_view id, const std::string& label, bool* value, bool enabled = true);
bool selectable(std::string_view id, const std::string& label, bool selected, ImVec2 size = ImVec2(0, 0));
bool radio(std::string_view id, const std::string& label, bool active);
// A switch with its label beside it, vertically centred on the switch.
bool labelled_switch(std::string_view id, const std::string& label, bool* value);
// A label that acts as a button (strong text at the given size).
bool clickable_text(std::string_view id, const std::string& text, float size, ImU32 colour);
bool text_field(std::string_view id, std::string* text, float width, const char* hint = nullptr);
// An edit callback (with ImGuiInputTextFlags_CallbackEdit) that keeps the field's own buffer,
// pasted text included, to at most `*static_cast<const size_t*>(UserData)` characters: what
// was typed or pasted past the limit is dropped, the text before it stays.
int keep_at_most_chars(ImGuiInputTextCallbackData* data);
// The transfer code's box: as many rows as the code needs in `width` (1 to 4); read-only its
// text can be selected; editable it shows `hint` dimmed while empty and not being typed in.
bool code_box(std::string_view id, std::string* code, float width, bool read_only, const std::string& hint);

// Icons of the rail: glyphs of the built-in font where it has one, drawn shapes otherwise
// (the toolkit's 16-bit characters cannot reach the icons above U+FFFF).
enum class Icon : uint8_t { Start, Contacts, Send, Receive, Request, Cloud, Sync, Storages, Activity, Speedtest, Settings, NoEntry, Picture };
void draw_icon(ImDrawList* dl, Icon icon, ImVec2 centre, float size, ImU32 colour);

// Draws text of a baked size centred on a point.
void text_centred(ImDrawList* dl, std::string_view text, float size, ImVec2 centre, ImU32 colour);
// The text broken at spaces into lines no wider than `width`, each centred, the block centred
// on `centre`; the widest line's width.
float text_centred_wrapped(ImDrawList* dl, std::string_view text, float size, ImVec2 centre, float width, ImU32 colour);

// `enabled` is only what the registry records; a disabled scope around it does the locking.
bool toggle_switch(std::string_view id, bool* value, bool mirrored, bool enabled = true);
bool tab_strip(std::string_view id, const std::string& label, bool selected, ImU32 underline);
bool nav_button(std::string_view id, bool collapsed, bool selected, Icon icon, const std::string& label);
void nav_count_badge(ImDrawList* dl, ImVec2 min, ImVec2 max, uint64_t count, bool collapsed);
void nav_green_dot(ImDrawList* dl, ImVec2 min, ImVec2 max, bool collapsed);
bool shield_icon(std::string_view id, ImU32 fill);
void avatar_badge(float size, std::string_view initials, ImU32 fill);

// Dial maths of the gauge: the position of a rate on its logarithmic 0…1 scale, the angle of a
// position, and the tick labels for a full scale.
float gauge_position(double rate, float full_scale, app::RateUnit unit);
float gauge_angle(float position);
std::vector<std::string> gauge_tick_labels(float full_scale);
// The smallest of 1000, 10,000, 100,000 and 1,000,000 whose 98 % is not below the value.
float gauge_full_scale(double rate, app::RateUnit unit);
void speed_gauge(double rate, bool highlight, float width, float full_scale, bool show_value);
void arc_stroke(ImDrawList* dl, ImVec2 c, float r, float start, float sweep, float fraction, float width, ImU32 col);

// Indentation of the folder label of a file row: 12 points per level, at most 6 levels; none
// for a bare name.
std::optional<float> path_dir_indent(std::string_view rel_path);
void path_dir_label(std::string_view rel_path);
// The longest start of the text that fits the width with "…" after it, cut between code
// points; the text itself when it fits.
std::string fit_text(std::string_view text, float max_width);
// The text cut with "…" to fit the width (the whole text on hover); true when it was cut.
bool fitted_text(std::string_view text, float max_width);

}  // namespace vorna::gui
