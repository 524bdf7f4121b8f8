#include "vorna/gui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_freetype.h>

namespace vorna::embedded {
extern const unsigned char dejavu_sans[];
extern const std::size_t dejavu_sans_size;
extern const unsigned char dejavu_sans_bold[];
extern const std::size_t dejavu_sans_bold_size;
extern const unsigned char dejavu_sans_mono[];
extern const std::size_t dejavu_sans_mono_size;
extern const unsigned char dejavu_sans_mono_bold[];
extern const std::size_t dejavu_sans_mono_bold_size;
}  // namespace vorna::embedded

namespace vorna::gui {

std::span<const uint8_t> builtin_font(bool bold) {
  if (bold) return {embedded::dejavu_sans_bold, embedded::dejavu_sans_bold_size};
  return {embedded::dejavu_sans, embedded::dejavu_sans_size};
}
std::span<const uint8_t> builtin_mono_font(bool bold) {
  if (bold) return {embedded::dejavu_sans_mono_bold, embedded::dejavu_sans_mono_bold_size};
  return {embedded::dejavu_sans_mono, embedded::dejavu_sans_mono_size};
}

namespace {

// Inclusive code point ranges.
constexpr ImWchar kRanges[][2] = {
    {0x0020, 0x007E},  // ASCII
    {0x00A0, 0x00FF},  // Latin-1
    {0x0100, 0x017F},  // Latin Extended-A (Polish, Czech, …)
    {0x0370, 0x03FF},  // Greek and Coptic
    {0x0400, 0x045F},  // Cyrillic
    {0x0490, 0x0491},  // Ukrainian Ґ ґ
    {0x1F00, 0x1FFF},  // Greek Extended (polytonic)
    {0x2010, 0x2027},  // dashes, quotes, bullet, ellipsis
    {0x2030, 0x203A},  // per mille, primes, angle quotes
    {0x20AC, 0x20AC},  // euro
    {0x2116, 0x2116},  // numero
    {0x2190, 0x21FF},  // arrows
    {0x2212, 0x2212},  // minus
    {0x221E, 0x221E},  // infinity
    {0x2248, 0x2248},  // almost equal
    {0x2260, 0x2265},  // not equal, less or equal, greater or equal
    {0x22EE, 0x22EE},  // vertical ellipsis (menu buttons)
    {0x2300, 0x2303},  // house
    {0x25A0, 0x25FF},  // geometric shapes
    {0x2600, 0x26FF},  // miscellaneous symbols
    {0x2700, 0x27BF},  // dingbats
    {0x27F0, 0x27FF},  // supplemental arrows (⟳)
    {0x2B00, 0x2BFF},  // symbols and arrows
};
// U+FFFD is left out on purpose: what cannot be shown (characters beyond 16 bits arrive as
// U+FFFD) draws as the one missing-glyph box.

template <size_t N>
ImFont* nearest(const std::vector<ImFont*>& fonts, const float (&sizes)[N], float size) {
  if (fonts.empty()) return ImGui::GetFont();
  size_t best = 0;
  for (size_t i = 1; i < fonts.size(); ++i)
    if (std::fabs(sizes[i] - size) < std::fabs(sizes[best] - size)) best = i;
  return fonts[best];
}

FontSet& current() {
  static FontSet f;
  return f;
}

}  // namespace

const std::vector<ImWchar>& glyph_ranges() {
  static const std::vector<ImWchar> r = [] {
    std::vector<ImWchar> v;
    for (const auto& p : kRanges) {
      v.push_back(p[0]);
      v.push_back(p[1]);
    }
    v.push_back(0);
    return v;
  }();
  return r;
}

bool in_glyph_ranges(char32_t cp) {
  for (const auto& p : kRanges)
    if (cp >= p[0] && cp <= p[1]) return true;
  return false;
}

ImFont* FontSet::at(float size) const { return nearest(by_size, kTextSizes, size); }
ImFont* FontSet::bold(float size) const { return nearest(bold_by_size, kBoldSizes, size); }

FontSet build_fonts(ImFontAtlas& atlas, float scale) {
  FontSet set;
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  atlas.TexDesiredWidth = 4096;
  std::vector<std::pair<ImFont*, int>> boxes;
  // One face at one size; `merge` adds its glyphs to the font added before it, where that font
  // has none of its own. The first face of a font gets the missing-glyph box.
  auto add = [&](std::span<const uint8_t> data, const char* name, float size, bool merge) {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    cfg.MergeMode = merge;
    std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f", name, size);
    const float px = std::round(size * scale);
    ImFont* f = atlas.AddFontFromMemoryTTF(const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()), px, &cfg,
                                           glyph_ranges().data());
    if (merge) return f;
    f->FallbackChar = kMissingGlyph;
    const int w = std::max(3, static_cast<int>(std::lround(px * 0.45f)));
    const int h = std::max(4, static_cast<int>(std::lround(px * 0.7f)));
    boxes.emplace_back(f, atlas.AddCustomRectFontGlyph(f, kMissingGlyph, w, h, static_cast<float>(w + 2),
                                                       ImVec2(1.0f, std::round(px * 0.22f))));
    return f;
  };
  for (float size : kTextSizes) set.by_size.push_back(add(builtin_font(), "dejavu", size, false));
  for (float size : kBoldSizes) {
    set.bold_by_size.push_back(add(builtin_font(true), "dejavu bold", size, false));
    add(builtin_font(), "dejavu", size, true);
  }
  set.mono = add(builtin_mono_font(false), "dejavu mono", kMonoSize, false);
  add(builtin_font(), "dejavu", kMonoSize, true);
  set.code = add(builtin_mono_font(true), "dejavu mono bold", kCodeSize, false);
  add(builtin_font(), "dejavu", kCodeSize, true);
  atlas.Build();
  unsigned char* pixels = nullptr;
  int tex_w = 0, tex_h = 0;
  atlas.GetTexDataAsAlpha8(&pixels, &tex_w, &tex_h);
  for (const auto& [font, id] : boxes) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(id);
    for (int y = 0; y < r->Height; ++y)
      std::fill_n(pixels + (r->Y + y) * tex_w + r->X, r->Width, static_cast<unsigned char>(0xFF));
  }
  set.body = set.at(15);
  set.small = set.at(13);
  set.heading = set.at(20);
  return set;
}

const FontSet& fonts() { return current(); }
void set_fonts(FontSet f) { current() = std::move(f); }

int count_missing_glyphs(const ImDrawData* data, const FontSet& fonts) {
  if (!data) return 0;
  std::vector<const ImFontGlyph*> boxes;
  std::vector<ImFont*> all = fonts.by_size;
  all.insert(all.end(), fonts.bold_by_size.begin(), fonts.bold_by_size.end());
  all.push_back(fonts.mono);
  all.push_back(fonts.code);
  for (ImFont* f : all)
    if (const ImFontGlyph* g = f ? f->FindGlyphNoFallback(kMissingGlyph) : nullptr) boxes.push_back(g);
  // A glyph quad is four vertices with the glyph's corners in order; neighbouring glyphs of the
  // atlas share corner coordinates, so both opposite corners must match.
  int n = 0;
  for (int l = 0; l < data->CmdListsCount; ++l) {
    const auto& vb = data->CmdLists[l]->VtxBuffer;
    for (int i = 0; i + 2 < vb.Size; ++i)
      for (const ImFontGlyph* g : boxes)
        if (vb[i].uv.x == g->U0 && vb[i].uv.y == g->V0 && vb[i + 2].uv.x == g->U1 && vb[i + 2].uv.y == g->V1) ++n;
  }
  return n;
}

}  // namespace vorna::gui
