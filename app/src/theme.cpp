/*
 * Decides between dark and light and derives the colours for that choice. The decision feeds the
 * palette, and the two colour helpers work from the finished palette, so they follow the mode
 * without knowing it. Nothing is stored here; the caller keeps the last decision and passes it
 * back in.
 */
#include "vorna/app/theme.hpp"

#include <cmath>

namespace vorna::app {

// An explicit theme wins over the system, and last_dark counts only when neither gives an answer.
// The match is exact, so a theme of "Dark" falls through to the system's setting.
bool decide_dark(std::string_view theme, OsTheme os, bool last_dark) {
  if (theme == "dark") return true;
  if (theme == "light") return false;
  if (os == OsTheme::Dark) return true;
  if (os == OsTheme::Light) return false;
  return last_dark;
}

// Both branches must set the same fields, since one left out would keep its default in that mode
// only. Alpha is not given here and comes from Rgba itself.
Visuals visuals_for(bool dark) {
  Visuals v;
  v.dark = dark;
  if (dark) {
    v.text = {241, 241, 241};
    v.panel = {32, 32, 32};
    v.window = {43, 43, 43};
    v.window_border = {60, 60, 60};
    v.selection = {0, 120, 212};
    v.hyperlink = {99, 162, 255};
    v.faint = {50, 50, 50};
    v.extreme = {31, 31, 31};
    v.code = {31, 31, 31};
    v.cursor = {192, 222, 255};
    v.noninteractive = {8, 1, {58, 58, 58}, 1, {140, 140, 140}, {43, 43, 43}, {27, 27, 27}, 0};
    v.inactive = {5, 1, {69, 69, 69}, 1, {180, 180, 180}, {60, 60, 60}, {55, 55, 55}, 0};
    v.hovered = {5, 1, {96, 165, 250}, 1.5f, {240, 240, 240}, {70, 70, 70}, {64, 64, 64}, 1};
    v.active = {5, 1, {255, 255, 255}, 2, {255, 255, 255}, {55, 55, 55}, {55, 55, 55}, 1};
    v.open = {5, 1, {60, 60, 60}, 1, {210, 210, 210}, {27, 27, 27}, {45, 45, 45}, 0};
  } else {
    v.text = {27, 32, 40};
    v.panel = {243, 246, 251};
    v.window = {255, 255, 255};
    v.window_border = {190, 190, 190};
    v.selection = {0, 95, 184};
    v.hyperlink = {0, 103, 192};
    v.faint = {244, 246, 250};
    v.extreme = {255, 255, 255};
    v.code = {238, 242, 247};
    v.cursor = {0, 83, 125};
    v.noninteractive = {8, 1, {224, 228, 234}, 1, {80, 80, 80}, {255, 255, 255}, {248, 248, 248}, 0};
    v.inactive = {5, 1, {202, 209, 218}, 1, {60, 60, 60}, {230, 230, 230}, {251, 252, 254}, 0};
    v.hovered = {5, 1, {0, 95, 184}, 1.5f, {0, 0, 0}, {220, 220, 220}, {234, 240, 248}, 1};
    v.active = {5, 1, {0, 0, 0}, 2, {0, 0, 0}, {165, 165, 165}, {165, 165, 165}, 1};
    v.open = {5, 1, {160, 160, 160}, 1, {0, 0, 0}, {220, 220, 220}, {220, 220, 220}, 0};
  }
  return v;
}

Rgba weak_text_color(const Visuals& v) {
  const Rgba c = v.text, t = v.noninteractive.weak_fill;
  auto mix = [&](uint8_t a, uint8_t b) -> uint8_t {
    // Each half is rounded down before adding, which keeps the sum within a byte: 241 and 27 give
    // 120 + 13 = 133.
    if (c.a >= 170) return static_cast<uint8_t>(a / 2 + b / 2);
    if (c.a == 0) return static_cast<uint8_t>(a / 2);
    return static_cast<uint8_t>(a / 2 + b / (510 / c.a));
  };
  Rgba out{mix(c.r, t.r), mix(c.g, t.g), mix(c.b, t.b), c.a};
  if (c.a > 0 && c.a < 170) out.a = static_cast<uint8_t>(c.a / 2);
  return out;
}

std::array<float, 4> clear_color(const Visuals& v) {
  // Turns an sRGB byte into linear light, with the usual constants scaled to 0..255; 32 becomes
  // about 0.014. Alpha is not gamma-coded, so it is only divided by 255.
  auto lin = [](uint8_t c) -> float {
    float x = c;
    return c <= 10 ? x / 3294.6f : std::pow((x + 14.025f) / 269.025f, 2.4f);
  };
  return {lin(v.panel.r), lin(v.panel.g), lin(v.panel.b), v.panel.a / 255.0f};
}

}  // namespace vorna::app
