#pragma once
// Lookups into a headless frame's draw data: which colours and which fonts' glyphs were drawn
// where.
#include <cstring>
#include <optional>

#include <imgui.h>

#include "vorna/app/theme.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui::testing {

inline bool inside(const ImDrawVert& v, const WidgetRecord& r) {
  return v.pos.x >= r.min.x - 0.5f && v.pos.x <= r.max.x + 0.5f && v.pos.y >= r.min.y - 0.5f && v.pos.y <= r.max.y + 0.5f;
}

// Whether a vertex of exactly this opaque colour lies inside the rectangle.
inline bool drawn_in(const ImDrawData* dd, const WidgetRecord& r, app::Rgba c) {
  const ImU32 want = u32(c);
  for (int l = 0; l < dd->CmdListsCount; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.col == want && inside(v, r)) return true;
  return false;
}

// Whether the glyph of `c` in `font` was drawn inside the rectangle (in `colour` when given; by
// the window whose name holds `window` when given): each baked font has its glyphs at places
// of its own in the atlas.
inline bool glyph_drawn(const ImDrawData* dd, const WidgetRecord& r, const ImFont* font, ImWchar c,
                        std::optional<ImU32> colour = {}, const char* window = nullptr) {
  const ImFontGlyph* g = font->FindGlyphNoFallback(c);
  if (!g) return false;
  for (int l = 0; l < dd->CmdListsCount; ++l) {
    const char* owner = dd->CmdLists[l]->_OwnerName;
    if (window && (!owner || !std::strstr(owner, window))) continue;
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (v.uv.x == g->U0 && v.uv.y == g->V0 && inside(v, r) && (!colour || v.col == *colour)) return true;
  }
  return false;
}

}  // namespace vorna::gui::testing
