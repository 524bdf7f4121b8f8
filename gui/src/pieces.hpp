#pragma once
// Small pieces that several screens draw: the spinner and status dot, one toast's card
// content, the contact picker's loading row, the status bar's traffic readout, the conflict
// dialog's copy line, the compression toggles, the peer speed test's measuring row and the
// rows of the send list. None keeps state; what the user does goes back through the
// arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "vorna/app/screens/send.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/theme.hpp"

namespace vorna::gui {

// A turning arc of the given size (the frame height when 0); asks for the next frame.
// A text in the monospace face (codes, keys, paths); wrapped at the window's edge when asked.
void mono_text(const std::string& text, bool wrap = false);
void spinner(float size = 0);
// An 11 × 11 point item centred on a row `line` high; its centre, to draw a dot at.
ImVec2 dot_area(float line);
// A filled circle of radius 4.5 in an 11 × 11 box, centred on the row.
void status_dot(app::Rgba colour);

// One toast: the title in strong bold text and, when there is one, the body in weak text, in a
// column 256 points wide.
inline constexpr float kToastTextWidth = 256;
void toast_entry(const std::string& title, const std::string& body);
// The toast's "✕"; a click stores the index in *slot.
bool toast_dismiss(size_t index, std::optional<size_t>* slot);

// A table's fixed columns at their full widths: each one's cell padding comes out of its own
// width, so a row is as wide as the widths add up to. The first row stays in view.
void table_columns(const std::vector<std::string>& heads, const float* widths);
// The header row: its 24-point line and the 6 points under it.
constexpr float kTableHeadLine = 24, kTableHeadGap = 6;
constexpr float kTableHeadHeight = kTableHeadLine + kTableHeadGap;
// A table's header row, once its columns are set up: each text in a cell 24 points high
// (recorded as `{id}.{column}`), then a line across the table with 3 points either side.
void table_header_row(std::string_view id, const std::vector<std::string>& heads);
// Text in `width`: drawn smaller, down to three quarters of its size, when it does not fit,
// and only then cut with "…" (the whole text on hover).
void shrunk_text(const std::string& text, float width);
// "⟳" at text size 16 in a button at least 32 by 32 points, with its tooltip.
bool refresh_glyph_button(std::string_view id, bool enabled, const std::string& tooltip);

// The cursor moved right so that what follows, `width` wide, is centred in the room left.
void centre_next(float width);

// A spinner and "Loading…" in weak text.
void loading_row();

// ▼ receive rate, ▲ send rate, the green count badge and the link mark, 16 points tall.
void traffic_readout(double recv_rate, double send_rate, uint64_t count);
inline constexpr float kTrafficReadoutHeight = 16;
float traffic_readout_width(double recv_rate, double send_rate);
// Reserves 10 × 13 points and fills a triangle pointing down or up around their centre.
void paint_chevron(bool down, ImU32 colour);

// "{name} → saved as {copy}" on one line, cut with "…" at `room` (the space left when 0); the
// hover text as tooltip. True when it was cut.
bool copy_row(const std::string& name, const std::string& copy, const std::string& hover, float room = 0);

// zstd (1) and lz4 (2); a click on the other writes its value. The selected toggle is also
// recorded as "<id>.selected".
void codec_choice(uint8_t* codec);
// fast (0), default (1), max (2).
void level_choice(uint8_t* level);

// Blank space of half the width less 60, a 14-point spinner and "Measuring…".
void measuring_row();

// Return in a dialog presses the button that holds the keyboard focus, else the dialog's main
// one: Dear ImGui 1.86 presses a focused button on Space only. `note` goes right after each
// button with that button's action.
template <class Action>
struct ReturnTarget {
  std::optional<Action> focused;
  void note(Action a) {
    if (ImGui::IsItemFocused()) focused = std::move(a);
  }
  // The action Return takes: the focused button's, else `main` (none: Return does nothing).
  std::optional<Action> pick(std::optional<Action> main) { return focused ? std::move(focused) : std::move(main); }
};

// One row per entry of the send list, in order, each as wide as the space and at least the
// interaction height tall, the next under it; each row holds send_list_row of its entry.
void send_list_rows(const std::vector<app::SendRowState>& rows, std::optional<uint64_t>* remove);

}  // namespace vorna::gui
