// Every character the window can show is baked and has a glyph in the built-in font: the
// texts of the nine tables, the language names and the rail's glyph icons. Then every page,
// overlay and dialog, drawn in each language, shows no missing-glyph box and no widget whose
// text is wider than the widget (but for the known ones, declared per language and widget).
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fstream>
#include <map>
#include <set>
#include <span>
#include <sstream>

#include <nlohmann/json.hpp>

#include "gui_fixture.hpp"
#include "vorna/base/text.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/frame.hpp"

namespace vorna::gui {
namespace {

// Asks FreeType directly what a font file contains, while in_glyph_ranges tells what the window
// bakes; a character needs both to be shown. FreeType reads the bytes in place, so they must
// outlive the object. It owns both handles and must not be copied.
class FontFace {
 public:
  explicit FontFace(std::span<const uint8_t> data = builtin_font()) {
    FT_Init_FreeType(&lib_);
    FT_New_Memory_Face(lib_, data.data(), static_cast<FT_Long>(data.size()), 0, &face_);
  }
  // The face goes before the library, because closing the library also releases the faces still
  // open in it.
  ~FontFace() {
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  // FreeType answers index 0 for a character without a glyph.
  bool has(char32_t cp) const { return FT_Get_Char_Index(face_, cp) != 0; }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

// Collects the distinct characters of a UTF-8 string. A byte that does not decode counts as U+FFFD
// and moves on by one, so the loop ends on broken input too; newlines need no glyph and are left
// out. "a\nb" gives a and b, while "a\xFF" gives a and U+FFFD.
std::set<char32_t> characters(std::string_view s) {
  std::set<char32_t> out;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8::decode(s, i, cp);
    if (n == 0) {
      out.insert(0xFFFD);
      ++i;
      continue;
    }
    if (cp != '\n') out.insert(cp);
    i += n;
  }
  return out;
}

TEST(Glyphs, TablesAndLanguageNamesAreBakedAndInTheFont) {
  FontFace font;
  for (const app::Language& lang : app::builtin_languages()) {
    const app::TextTable t = app::parse_table(lang.table_json);
    // An empty table would contribute no characters, and the language would then pass without its
    // texts being checked.
    ASSERT_FALSE(t.empty()) << lang.code;
    // One set per language, so a character used in many texts is reported once.
    std::set<char32_t> chars = characters(lang.display_name);
    for (const auto& [k, v] : t)
      for (char32_t c : characters(v)) chars.insert(c);
    for (char32_t c : chars) {
      EXPECT_TRUE(in_glyph_ranges(c)) << lang.code << ": U+" << std::hex << uint32_t(c) << " is outside the baked ranges";
      EXPECT_TRUE(font.has(c)) << lang.code << ": U+" << std::hex << uint32_t(c) << " has no glyph in the font";
    }
  }
  for (char32_t c : {U'\u2302', U'\u2B06', U'\u2B07', U'\u2601', U'\u21BB', U'\u2195', U'\u26A1', U'\u2699', U'\u2715',
                     U'\u2026', U'\u00AB', U'\u00BB', U'\u2022', U'\u00D7'}) {
    EXPECT_TRUE(in_glyph_ranges(c) && font.has(c)) << "icon U+" << std::hex << uint32_t(c);
  }
}

TEST(Glyphs, EveryGreekLetterTheFontHasIsBaked) {
  FontFace font;
  int baked = 0;
  for (char32_t c = 0x0370; c <= 0x1FFF; ++c) {
    // Jumps over the blocks in between from inside the body, so U+1F00 itself is tested in this
    // same pass. The loop covers 0370 to 03FF and 1F00 to 1FFF.
    if (c == 0x0400) c = 0x1F00;  // Greek and Coptic, then Greek Extended
    if (!font.has(c)) continue;
    EXPECT_TRUE(in_glyph_ranges(c)) << "U+" << std::hex << uint32_t(c);
    ++baked;
  }
  // The loop skips what the font lacks, so a font without Greek would pass it unchecked; the count
  // prevents that.
  EXPECT_GT(baked, 300) << "the font's Greek";
  for (char32_t c : {U'\u03B1', U'\u03A9', U'\u03AC', U'\u1F00'}) EXPECT_TRUE(font.has(c) && in_glyph_ranges(c));
}

// The monospace faces keep one advance for every character, and what DejaVu Sans Mono lacks
// comes from DejaVu Sans instead of the box.
TEST(Glyphs, MonospaceFacesAreEvenAndFallBackOnTheProportionalFont) {
  // Nothing below uses w directly. It is created first so that a window has drawn a frame before
  // fonts() is read.
  testing::Window w;
  const FontFace mono(builtin_mono_font(false)), sans;
  char32_t borrowed = 0;
  // Finds the first baked character that the proportional font has and the monospace one lacks,
  // then stops. It is the sample for the fallback check below.
  for (char32_t c = 0x20; c < 0x2C00 && !borrowed; ++c)
    if (in_glyph_ranges(c) && sans.has(c) && !mono.has(c)) borrowed = c;
  ASSERT_NE(borrowed, 0u) << "the mono face lacks none of the baked characters the sans face has";
  for (ImFont* f : {fonts().mono, fonts().code}) {
    ASSERT_NE(f, nullptr);
    // The NoFallback lookup returns null for an absent character instead of a substitute. The box
    // is looked up once so that a glyph can be told from it by its address.
    const ImFontGlyph* box = f->FindGlyphNoFallback(kMissingGlyph);
    ASSERT_NE(box, nullptr);
    float advance = 0;
    for (char32_t c : {U'0', U'7', U'W', U'i', U'-'}) {
      const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(c));
      ASSERT_NE(g, nullptr) << uint32_t(c);
      // The first character, 0, sets the advance that the others must match exactly; W and i would
      // differ most in a proportional face.
      if (advance == 0) advance = g->AdvanceX;
      EXPECT_EQ(g->AdvanceX, advance) << "U+" << std::hex << uint32_t(c);
    }
    const ImFontGlyph* g = f->FindGlyphNoFallback(static_cast<ImWchar>(borrowed));
    EXPECT_TRUE(g && g != box) << "U+" << std::hex << uint32_t(borrowed);
  }
  EXPECT_GT(fonts().code->FontSize, fonts().mono->FontSize);
}

// Every size the screens ask for is baked as it is, not drawn at the nearest other one; the bold
// face is a face of its own, wider than the regular one.
TEST(Glyphs, SizesAndBoldFaceBakedAsAsked) {
  testing::Window w;
  for (float size : {14.0f, 19.0f, 28.0f, 13.0f, 34.0f}) EXPECT_FLOAT_EQ(fonts().at(size)->FontSize, size) << size;
  for (float size : {15.0f, 16.0f, 22.0f, 28.0f}) {
    ImFont* bold = fonts().bold(size);
    ASSERT_NE(bold, nullptr);
    EXPECT_FLOAT_EQ(bold->FontSize, size) << size;
    // Sharing one ImFont for both faces would satisfy the size check, so the addresses are
    // compared as well.
    EXPECT_NE(bold, fonts().at(size));
    const ImFontGlyph* b = bold->FindGlyphNoFallback('W');
    const ImFontGlyph* r = fonts().at(size)->FindGlyphNoFallback('W');
    ASSERT_TRUE(b && r);
    EXPECT_GT(b->AdvanceX, r->AdvanceX) << size;
    // U+0416 is a Cyrillic capital letter; finding only the box would mean that the bold face
    // covers less than the texts need.
    const ImFontGlyph* cyr = bold->FindGlyphNoFallback(0x0416);
    EXPECT_TRUE(cyr && cyr != bold->FindGlyphNoFallback(kMissingGlyph)) << "Cyrillic in bold too";
  }
}

TEST(Glyphs, MissingCharactersShowAsBoxesThatTheCheckFinds) {
  testing::Window w;
  w.ui.frame();
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  // The words in Latin script add nothing to the count: two CJK characters and one emoji make 3.
  app::notify(w.app(), w.ui, "\u6587\u4EF6 from \U0001F600", "", app::ShowActivity{});
  w.ui.frame();
  w.ui.frame();  // a new auto-sized window is measured in its first frame and drawn in the next
  EXPECT_EQ(w.ui.missing_glyphs(), 3) << "two CJK characters and the emoji (beyond 16 bits) are boxes";
}

TEST(Glyphs, NoPageOrOverlayShowsABoxInAnyLanguage) {
  // One state to draw. show starts from the reset done in the loop; a window name is given where a
  // dialog must appear, since a dialog that never opened would have no boxes and no overflows to
  // find.
  struct View {
    const char* name;
    void (*show)(app::AppState&);
    const char* window = nullptr;  // the dialog's window, which must be drawn
  };
  const View views[] = {
      {"send", [](app::AppState& a) { app::set_page(a, app::Page::Send); }},
      {"receive", [](app::AppState& a) { app::set_page(a, app::Page::Receive); }},
      {"cloud", [](app::AppState& a) { app::set_page(a, app::Page::Cloud); }},
      {"storages", [](app::AppState& a) { app::set_page(a, app::Page::Storages); }},
      {"request", [](app::AppState& a) { app::set_page(a, app::Page::Request); }},
      {"sync", [](app::AppState& a) { app::set_page(a, app::Page::Sync); }},
      {"start", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Start); }},
      {"settings", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Settings); }},
      {"settings-connection",
       [](app::AppState& a) {
         app::open_overlay(a, app::Overlay::Settings);
         a.settings_section = 3;
       }},
      {"settings-security",
       [](app::AppState& a) {
         app::open_overlay(a, app::Overlay::Settings);
         a.settings_section = 4;
       }},
      {"settings-1", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Settings), a.settings_section = 1; }},
      {"settings-2", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Settings), a.settings_section = 2; }},
      {"settings-5", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Settings), a.settings_section = 5; }},
      {"settings-6", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Settings), a.settings_section = 6; }},
      {"activity", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Activity); }},
      {"speedtest", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Speedtest); }},
      {"speedtest-hardware",
       [](app::AppState& a) {
         app::open_overlay(a, app::Overlay::Speedtest);
         a.tools.selected_tab = 1;
       }},
      {"contacts", [](app::AppState& a) { app::open_overlay(a, app::Overlay::Contacts); }},
      {"first-run dialog", [](app::AppState& a) { a.settings.security_profile.reset(); }, kSecurityDialog},
      {"stop dialog", [](app::AppState& a) { a.dialog = app::Dialog::StopConfirm; }, kStopDialog},
      {"connection window", [](app::AppState& a) { a.dialog = app::Dialog::Connection; }, kConnectionWindow},
      {"account window",
       [](app::AppState& a) {
         // The account window gets an account to describe; the loop clears the status again before
         // the next view.
         a.cloud_ui.status = app::CloudAccountStatus{"pro", 1 << 30, 0, 0, 0, 0, 0};
         a.dialog = app::Dialog::Account;
       },
       kAccountWindow},
      {"firewall dialog", [](app::AppState& a) { a.dialog = app::Dialog::Firewall; }, kFirewallWindow},
      {"reset dialog", [](app::AppState& a) { a.dialog = app::Dialog::ResetProfile; }, kResetProfileDialog},
      {"diagnostics clear dialog", [](app::AppState& a) { a.dialog = app::Dialog::DiagClear; }, kDiagClearDialog},
      {"security-code dialog",
       [](app::AppState& a) {
         a.incoming->with([](std::vector<app::SasRequest>& q) {
           // The changed key brings up the longer form of the dialog, with its warning and the
           // Abort and Trust buttons.
           q.push_back(app::SasRequest{.code = "12345678", .peer_tag = "kite", .key_changed = true});
         });
       },
       kSasDialog},
      {"offer dialog",
       [](app::AppState& a) {
         signal::TagEvent e;
         e.kind = "offer";
         e.id = "o1";
         e.from = "kite";
         e.files = {{"report.pdf", 1536}, {"photo.jpg", 2048}, {"notes.txt", 12}, {"data.csv", 99}};
         // The sum of the four sizes above: 1536 + 2048 + 12 + 99 = 3695.
         e.total_bytes = 3695;
         a.offers.incoming.push_back(e);
       },
       kOfferDialog},
      {"unfinished downloads dialog",
       [](app::AppState& a) {
         a.unfinished.prompt = std::vector<app::UnfinishedRow>{{"a.bin", "/nowhere/a.bin.vorna", "/nowhere/a.bin.vorna-resume", 4, 10}};
       },
       kUnfinishedDialog},
  };
  // Known overflows: language → widget id → what is cut.
  std::ifstream f(std::string(VORNA_REPO_ROOT) + "/app/i18n/lint_declared.json");
  ASSERT_TRUE(f) << "lint_declared.json";
  std::stringstream ss;
  ss << f.rdbuf();
  // A file without an "overflows" entry declares none, so each overflow found is then a failure.
  const nlohmann::json known = nlohmann::json::parse(ss.str()).value("overflows", nlohmann::json::object());
  std::map<std::string, std::string> found;  // "lang widget" → where and how much
  testing::Window w;
  w.app().session->with([](app::SessionShared& s) { s.sas_code = "1234 5678"; });
  app::notify(w.app(), w.ui, app::tr("notif.connection"), "", app::ShowActivity{});
  for (const app::Language& lang : app::builtin_languages()) {
    w.app().settings.language = std::string(lang.code);
    // The setting and the active language change together, so that drawing from either gives the
    // same language.
    app::set_language(lang.code);
    for (const View& v : views) {
      // Each view starts without the previous one's dialogs. Left in place, the security-code
      // prompt would keep the offer dialog behind it, and an unset profile would bring back the
      // first-run dialog.
      w.app().settings.security_profile = settings::SecurityLevel::Standard;
      w.app().dialog.reset();
      w.app().incoming->with([](std::vector<app::SasRequest>& q) { q.clear(); });
      w.app().offers.incoming.clear();
      w.app().unfinished.prompt.reset();
      w.app().cloud_ui.status.reset();
      v.show(w.app());
      w.ui.frame();
      // A dialog new in this view is only measured in the first frame.
      w.ui.frame();
      EXPECT_EQ(w.ui.missing_glyphs(), 0) << lang.code << " " << v.name;
      if (v.window) EXPECT_TRUE(w.ui.window_shown(v.window)) << lang.code << " " << v.name << " is not drawn";
      for (const WidgetRecord& r : overflowing_widgets(widget_registry())) {
        // The language is tested first because the JSON object is const, and indexing a const
        // object with an absent key is not allowed.
        if (known.contains(lang.code) && known[std::string(lang.code)].contains(r.id)) continue;
        std::ostringstream how;
        how << v.name << ": \"" << r.label << "\" needs " << r.text_width << " of " << (r.max.x - r.min.x);
        // emplace keeps the first sighting, so a widget that overflows in ten views is listed once
        // per language, with the first view's name.
        found.emplace(std::string(lang.code) + " " + r.id, how.str());
      }
    }
  }
  // Reported after the loops and without stopping, so a single run lists all of the undeclared
  // overflows.
  for (const auto& [what, how] : found) ADD_FAILURE() << what << " (" << how << ") is wider than its widget";
  // The language is shared by the whole process; later tests compare English texts.
  app::set_language("en");
}

}  // namespace
}  // namespace vorna::gui
