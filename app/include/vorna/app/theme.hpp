#pragma once
// The visual style: the dark or light decision of each frame and the colour values of both
// looks, as plain data that the window maps onto the toolkit's style.
#include <array>
#include <cstdint>
#include <string_view>

namespace vorna::app {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// Fixed status colours.
inline constexpr Rgba kAmber{220, 170, 30};
inline constexpr Rgba kGreen{60, 180, 75};
inline constexpr Rgba kRed{210, 70, 70};
inline constexpr Rgba kGrey{160, 160, 160};
// The fill of a button that stops or deletes something.
inline constexpr Rgba kDangerFill{185, 45, 55};

struct WidgetLook {
  float radius = 0;
  float border_width = 1;
  Rgba border;
  float fg_width = 1;
  Rgba fg;
  Rgba fill;
  Rgba weak_fill;
  float expansion = 0;
};

struct Visuals {
  bool dark = true;
  Rgba text;
  Rgba panel;
  Rgba window;
  float window_border_width = 1;
  Rgba window_border;
  float window_radius = 8;
  float menu_radius = 8;
  Rgba shadow{0, 0, 0, 40};
  Rgba selection;
  float selection_stroke_width = 1.5f;
  Rgba selection_stroke{255, 255, 255};
  Rgba hyperlink;
  Rgba faint;
  Rgba extreme;
  Rgba code;
  Rgba warning{157, 93, 0};
  Rgba error{196, 43, 28};
  float cursor_width = 2;
  Rgba cursor;
  float resize_corner = 12, clip_margin = 3;
  WidgetLook noninteractive, inactive, hovered, active, open;
};

enum class OsTheme : uint8_t { Unknown, Dark, Light };

// "dark" and "light" (exactly) decide; anything else follows the system, and keeps the last
// decision while the system reports nothing.
bool decide_dark(std::string_view theme, OsTheme os, bool last_dark);

Visuals visuals_for(bool dark);

// The text colour mixed with the non-interactive weak fill.
Rgba weak_text_color(const Visuals& v);

// The panel fill in linear light (r, g, b) and alpha, for a framebuffer that converts to sRGB.
std::array<float, 4> clear_color(const Visuals& v);

}  // namespace vorna::app
