#pragma once
// Fonts: DejaVu Sans with its bold face (and DejaVu Sans Mono for codes) built into the program, baked with FreeType at every size the screens
// use, over glyph ranges that cover the nine languages and the symbols the screens draw. A
// character outside them shows as a solid box (never as "?"), which tests can find in the
// draw data and in screenshots.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace vorna::gui {

// The bytes of the built-in fonts.
std::span<const uint8_t> builtin_font(bool bold = false);
std::span<const uint8_t> builtin_mono_font(bool bold);

// The code points baked into every size: ASCII, Latin-1, Latin Extended-A, Cyrillic, and the
// punctuation and symbols the tables and screens use. Zero-terminated pairs, as the atlas
// takes them.
const std::vector<ImWchar>& glyph_ranges();
bool in_glyph_ranges(char32_t cp);

// The code point whose glyph the atlas draws for characters it lacks: a solid box.
inline constexpr ImWchar kMissingGlyph = 0xE000;

// Text sizes baked into the atlas, in points.
inline constexpr float kTextSizes[] = {9, 11, 11.5f, 13, 14, 14.5f, 15, 16, 17, 18, 19, 20, 22, 24, 26, 28, 34};
// Sizes of the bold face: titles and warnings.
inline constexpr float kBoldSizes[] = {15, 16, 22, 28};

// The monospace faces: DejaVu Sans Mono, with DejaVu Sans behind it for what it lacks.
inline constexpr float kMonoSize = 15, kCodeSize = 34;

struct FontSet {
  std::vector<ImFont*> by_size;  // parallel to kTextSizes
  std::vector<ImFont*> bold_by_size;  // parallel to kBoldSizes
  ImFont* body = nullptr;        // 15
  ImFont* small = nullptr;       // 13
  ImFont* heading = nullptr;     // 20
  ImFont* mono = nullptr;        // 15, monospace
  ImFont* code = nullptr;        // 34, monospace bold: the security code
  // The baked font nearest to the size.
  ImFont* at(float size) const;
  // The bold face nearest to the size.
  ImFont* bold(float size = 15) const;
};

// Adds the sizes to the atlas (scaled by the pixel density), builds it with FreeType and
// paints the missing-glyph boxes. The atlas must be empty. Returns the fonts.
FontSet build_fonts(ImFontAtlas& atlas, float scale = 1.0f);

// The fonts the screens draw with; set once by the window or the headless driver.
const FontSet& fonts();
void set_fonts(FontSet f);

// How many glyph quads in the draw data show the missing-glyph box.
int count_missing_glyphs(const ImDrawData* data, const FontSet& fonts);

}  // namespace vorna::gui
