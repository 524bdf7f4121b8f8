// The account on screen: the capped picture decode, the rail's account row and popup, and the
// Profile section in each account state.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdlib>

#include <webp/encode.h>

#include "gui_fixture.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/gui/frame.hpp"
#include "vorna/app/image.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"
#include "vorna/signal/limits.hpp"

// The prototype is written out by hand, so it has to match the definition that gets linked: with C
// linkage the name carries no parameter types, and a mismatch would link without an error.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace vorna::gui {
namespace {

// The Settings overlay at the branding section, with Ann signed in.
void open_branding_signed_in(testing::Window& w) {
  w.app().overlay = app::Overlay::Settings;
  w.app().settings_section = 2;
  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann";
    a.subject = "ann";
  });
}

// Every byte is 0x80, alpha included, so the picture is one flat colour and compresses to very
// little. That is what lets a test have a picture thousands of pixels wide in a small file.
std::string png(int w, int h) {
  // The cast comes first so that the whole product is computed in size_t rather than in int.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x80);
  int len = 0;
  // The encoder hands back a buffer the caller owns and writes its length to len. The bytes are
  // copied into the string before the buffer is freed, so the result does not depend on it.
  unsigned char* mem = stbi_write_png_to_mem(px.data(), w * 4, w, h, 4, &len);
  std::string out(reinterpret_cast<char*>(mem), static_cast<size_t>(len));
  std::free(mem);
  return out;
}

// The WebP twin of png(). The buffer comes from libwebp's own allocator, hence WebPFree rather
// than std::free.
std::string webp(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x40);
  uint8_t* mem = nullptr;
  size_t len = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &mem);
  std::string out(reinterpret_cast<char*>(mem), len);
  WebPFree(mem);
  return out;
}

// A view only: the string has to outlive the span. Callers here pass named strings or fields of a
// table that stays in scope, not temporaries.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each refused row with a real picture breaks one limit and keeps the others, so a failure names
// the check that went wrong. The last row is small enough for both caps and fails on its content
// alone.
TEST(AccountPictures, DecodeIsRefusedAboveTheByteAndPixelCaps) {
  struct Case {
    const char* what;
    std::string file;
    std::size_t max_bytes;
    int max_side;
    bool decoded;
  };
  // At 5000×1 the raw pixels come to 20,000 bytes, far below the 1 MiB byte cap, so only the side
  // cap of 4096 can turn this file away.
  const std::string wide_png = png(5000, 1);  // a tiny file with a wide picture
  const std::vector<Case> cases = {
      {"small PNG", png(64, 48), 1 << 20, 4096, true},
      {"small WebP", webp(32, 32), 1 << 20, 4096, true},
      {"PNG wider than the side cap", wide_png, 1 << 20, 4096, false},
      {"WebP taller than the side cap", webp(1, 4100), 1 << 20, 4096, false},
      {"PNG above the GPU's texture limit", png(64, 64), 1 << 20, 32, false},
      {"file above the byte cap", png(64, 64), 100, 4096, false},
      {"not a picture", "GIF89a....", 1 << 20, 4096, false},
  };
  for (const Case& c : cases) {
    auto img = app::decode_image_capped(bytes_of(c.file), c.max_bytes, c.max_side);
    EXPECT_EQ(img.has_value(), c.decoded) << c.what;
    // The result is four bytes a pixel whatever the source format: the 64×48 PNG has to give
    // 12,288 bytes.
    if (img) EXPECT_EQ(img->rgba.size(), static_cast<size_t>(img->width) * img->height * 4) << c.what;
  }
  // The control for the table above: the same file decodes without limits, so its refusal there
  // came from the side cap and not from a broken PNG.
  ASSERT_TRUE(app::decode_image(bytes_of(wide_png))) << "uncapped, the wide picture would decode";
}

// The picture the account task left in the slot becomes the avatar texture, once per file.
TEST(AccountPictures, TheSlotsFileBecomesTheAvatarTextureOnce) {
  testing::Window w;
  // Stands in for the GPU side: it stores nothing, counts the uploads and remembers the last
  // width. The constant 77 lets the test recognise the handle when avatar_texture passes it on.
  class Counting final : public Textures {
   public:
    uint64_t upload(std::string_view, std::span<const uint8_t>, int width, int) override {
      ++uploads;
      last_width = width;
      return 77;
    }
    void release(std::string_view) override {}
    // Lower than the 4096 side cap on purpose, so that the last step can tell the GPU's own limit
    // from the general one.
    int max_side() const override { return 2048; }
    int uploads = 0, last_width = 0;
  } tex;
  // Puts a file in the slot the way a finished download would. The serial goes up along with the
  // bytes, marking them as a new file; without a bump the texture made earlier is reused.
  auto put = [&](std::optional<std::string> file) {
    w.app().account_tasks.avatar->with([&](app::AvatarSlot& s) {
      s.bytes = std::move(file);
      ++s.serial;
    });
  };
  // An empty slot gives no texture and no upload, which is why the count below is 1 and not 2.
  EXPECT_FALSE(avatar_texture(w.app(), tex));
  put(png(40, 40));
  EXPECT_EQ(avatar_texture(w.app(), tex), 77u);
  // The second call finds the same serial and has to answer from the texture it already has.
  EXPECT_EQ(avatar_texture(w.app(), tex), 77u);
  EXPECT_EQ(tex.uploads, 1);
  EXPECT_EQ(tex.last_width, 40);
  put(png(3000, 2));  // within the 4096 cap, above this GPU's 2048
  // 3000 is above 2048, so nothing is uploaded. The earlier handle 77 is not returned either: a
  // new file that cannot be used does not leave the previous person's picture showing.
  EXPECT_FALSE(avatar_texture(w.app(), tex));
  EXPECT_EQ(tex.uploads, 1);
}

// One account state with what the popup has to show for it and what it must not. An empty label in
// shown asks only that the widget exists.
struct PopupCase {
  const char* what;
  app::AccountState account;
  std::vector<std::pair<std::string, std::string>> shown;  // id, label ("" any)
  std::vector<std::string> absent;
};

TEST(AccountPopup, EachAccountStateShowsItsLinesAndActions) {
  app::AccountState signed_in;
  signed_in.user = "Ann Lee <ann@x.org>";
  signed_in.subject = "ann";
  signed_in.plan = "premium";
  app::AccountState failed;
  failed.error = "the provider said no";
  app::AccountState busy;
  busy.busy = true;
  const std::vector<PopupCase> cases = {
      {"signed out", {}, {{"account.popup.sign_in", "Sign in"}}, {"account.popup.sign_out", "account.popup.twofa"}},
      {"signing in", busy, {{"account.popup.signing_in", "Signing in…"}}, {"account.popup.sign_in"}},
      {"failed", failed, {{"account.popup.sign_in", ""}, {"account.popup.error", "the provider said no"}}, {}},
      {"signed in",
       signed_in,
       {{"account.popup.avatar", "AL"},
        {"account.popup.name", "Ann Lee"},
        {"account.popup.email", "ann@x.org"},
        {"account.popup.plan", "Plan: premium · max unlimited"},
        {"account.manage_plan", "Manage plan →"},
        {"account.popup.twofa", ""},
        {"account.popup.sign_out", "Sign out"}},
       {"account.popup.sign_in", "account.popup.reset_profile"}},
  };
  for (const PopupCase& c : cases) {
    // A new window for each case, so no widget or account field carries over from the row before.
    testing::Window w;
    w.app().account->with([&](app::AccountState& a) { a = c.account; });
    // Draws the popup's body by itself in a 400×400 area, so the test need not open the popup from
    // the rail first.
    w.ui.frame_of([&] { account_popup_body(w.app(), nullptr); }, ImVec2(400, 400));
    for (const auto& [id, label] : c.shown) {
      const WidgetRecord* r = w.ui.widget(id);
      ASSERT_NE(r, nullptr) << c.what << ": " << id;
      if (!label.empty()) EXPECT_EQ(r->label, label) << c.what << ": " << id;
    }
    for (const auto& id : c.absent) EXPECT_EQ(w.ui.widget(id), nullptr) << c.what << ": " << id;
    // The labels hold characters outside ASCII, such as the ellipsis, the middle dot and the
    // arrow; the count shows that the loaded fonts cover them all.
    EXPECT_EQ(w.ui.missing_glyphs(), 0) << c.what;
  }
}

// Signed out, the rail row says so in full in every language: a translation longer than the row
// is drawn smaller, never cut, and the menu mark stays inside the row.
TEST(AccountPopup, TheSignedOutCaptionIsNeverCut) {
  for (const char* lang : {"en", "de", "ru", "uk"}) {
    SCOPED_TRACE(lang);
    // The language is set outside any window, so it is chosen before the window is built and put
    // back to English after the loop for the tests that follow.
    app::set_language(lang);
    testing::Window w;
    w.ui.frame();
    const WidgetRecord *row = w.ui.widget("nav.account"), *caption = w.ui.widget("nav.account.caption"),
                       *mark = w.ui.widget("nav.account.menu_mark");
    ASSERT_TRUE(row && caption && mark);
    // The record holds the text as drawn, cut if it was cut, so equality with the full translation
    // proves that nothing was dropped.
    EXPECT_EQ(caption->label, app::tr("settings.not_signed_in"));
    EXPECT_LE(mark->max.x, row->max.x);
  }
  app::set_language("en");
}

TEST(AccountPopup, TheRailRowTogglesThePopupAboveItAtLeast260Wide) {
  // Both forms of the rail are tried, since the popup keeps its minimum width even when the
  // collapsed row it hangs from is narrow.
  for (bool compact : {false, true}) {
    testing::Window w;
    w.app().nav_collapsed = compact;
    w.app().account->with([](app::AccountState& a) {
      a.user = "Ann Lee <ann@x.org>";
      a.subject = "ann";
    });
    w.ui.frame();
    const WidgetRecord* row = w.ui.widget("nav.account");
    ASSERT_NE(row, nullptr);
    // The row's own record keeps the whole user string even where the caption is shortened, so it
    // can be checked in the compact rail too.
    EXPECT_EQ(row->label, "Ann Lee <ann@x.org>");
    EXPECT_EQ(w.ui.widget("nav.account.avatar")->label, "AL");
    // "Ann Lee <ann@x" is exactly 14 characters, counting the spaces and the bracket. The
    // collapsed rail is left out of this check.
    if (!compact) EXPECT_EQ(w.ui.widget("nav.account.caption")->label, "Ann Lee <ann@x…") << "14 characters and the ellipsis";
    EXPECT_EQ(w.ui.widget("account.popup"), nullptr);
    ASSERT_TRUE(w.ui.click("nav.account"));
    w.ui.frame();
    const WidgetRecord* popup = w.ui.widget("account.popup");
    ASSERT_NE(popup, nullptr) << "compact " << compact;
    // The 1 taken off allows for rounding to whole pixels.
    EXPECT_GE(popup->max.x - popup->min.x, 260 - 1);
    EXPECT_GE(w.ui.widget("account.popup.sign_out")->max.x - w.ui.widget("account.popup.sign_out")->min.x, 260 - 1)
        << "the content, inside the popup's margins, is at least 260 wide";
    // The row is looked up again instead of using the pointer from before the click, so both
    // rectangles belong to the same frame.
    EXPECT_NEAR(popup->max.y, w.ui.widget("nav.account")->min.y, 1.5) << "the popup sits above the row";
    EXPECT_NEAR(popup->min.x, w.ui.widget("nav.account")->min.x, 1.5);
    // A click inside leaves it open; a click on the row closes it.
    ASSERT_TRUE(w.ui.click("account.popup.twofa"));
    w.ui.frame();
    EXPECT_NE(w.ui.widget("account.popup"), nullptr);
    // The row lies outside the popup, so this one click must not close the popup as an outside
    // click and then open it again through the row.
    ASSERT_TRUE(w.ui.click("nav.account"));
    w.ui.frame();
    EXPECT_EQ(w.ui.widget("account.popup"), nullptr);
  }
}

// The rail's foot ends 8 below the Settings entry with a separator 6 high; the menu mark is a
// triangle centred in its 10-point square; the popup's separators are 6 high; the account
// window's avatar is 36 across.
TEST(AccountLayout, RailFootMenuMarkSeparatorsAndAvatar) {
  testing::Window w;
  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann Lee <ann@x.org>";
    a.subject = "ann";
  });
  w.ui.frame();
  const WidgetRecord* settings = w.ui.widget("nav.settings");
  const WidgetRecord* sep = w.ui.widget("nav.foot_separator");
  ASSERT_NE(settings, nullptr);
  ASSERT_NE(sep, nullptr);
  EXPECT_NEAR(sep->min.y - settings->max.y, 8, 0.5);
  EXPECT_NEAR(sep->max.y - sep->min.y, 6, 0.5);

  const WidgetRecord* mark = w.ui.widget("nav.account.menu_mark");
  ASSERT_NE(mark, nullptr);
  EXPECT_NEAR(mark->max.x - mark->min.x, 10, 0.01);
  EXPECT_NEAR(mark->max.y - mark->min.y, 10, 0.01);
  const ImVec2 c = mark->centre();
  EXPECT_NEAR(c.y, w.ui.widget("nav.account")->centre().y, 0.5) << "on the row's middle";
  // The filled part of the triangle (its anti-aliased fringe left out) in the weak text colour.
  const ImU32 weak = u32(app::weak_text_color(visuals()));
  // The limits start out inverted. If no vertex matches, left stays above right and the assertion
  // after the loop fails instead of comparing meaningless positions.
  float left = FLT_MAX, right = -FLT_MAX, top = FLT_MAX;
  // The mark's widget record gives only its square, so the triangle itself is measured from the
  // vertices ImGui produced. Fringe vertices have the same colour with zero alpha, and comparing
  // the whole packed colour leaves them out.
  const ImDrawData* d = w.ui.draw_data();
  for (int l = 0; l < d->CmdListsCount; ++l)
    for (const ImDrawVert& v : d->CmdLists[l]->VtxBuffer)
      if (v.col == weak && v.pos.x >= mark->min.x && v.pos.x <= mark->max.x && v.pos.y >= mark->min.y &&
          v.pos.y <= mark->max.y) {
        left = std::min(left, v.pos.x);
        right = std::max(right, v.pos.x);
        top = std::min(top, v.pos.y);
      }
  ASSERT_LT(left, right) << "the triangle is drawn in the square";
  EXPECT_NEAR((left + right) / 2, c.x, 0.2) << "centred across";
  // ImGui pulls the filled vertices of an anti-aliased shape half a pixel inwards. An edge at c.y
  // - 2 therefore has its vertices at c.y - 1.5, which is where the 0.5 comes from.
  EXPECT_NEAR(top, c.y - 2 + 0.5, 0.3) << "its top edge 2 above the centre";

  // This frame holds only the popup's body, so the rail is measured before it and the account
  // window is drawn in full frames after it.
  w.ui.frame_of([&] { account_popup_body(w.app(), nullptr); }, ImVec2(400, 400));
  const WidgetRecord* popup_sep = w.ui.widget("account.popup.separator");
  ASSERT_NE(popup_sep, nullptr);
  EXPECT_NEAR(popup_sep->max.y - popup_sep->min.y, 6, 0.5);

  w.app().cloud_ui.status = app::CloudAccountStatus{"pro", 1 << 30, 0, 0, 0, 0, 0};
  w.app().dialog = app::Dialog::Account;
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* avatar = w.ui.widget("account.identity.avatar");
  ASSERT_NE(avatar, nullptr);
  EXPECT_NEAR(avatar->max.x - avatar->min.x, 36, 0.5);
}

TEST(ProfileSection, AccountBlockPlanLineAndTagSwitch) {
  testing::Window w;
  w.app().overlay = app::Overlay::Settings;
  w.app().settings_section = 1;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("settings.account.status"), nullptr);
  EXPECT_EQ(w.ui.widget("settings.account.status")->label, "\u26a0 Not signed in");
  EXPECT_NE(w.ui.widget("settings.account.sign_in"), nullptr);
  EXPECT_EQ(w.ui.widget("settings.account.plan"), nullptr) << "no plan known: no plan line";

  // The same window goes from signed out to signed in between two frames, which also shows that
  // the section reads the account state afresh on each draw.
  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann Lee <ann@x.org>";
    a.subject = "ann";
    a.plan = "basic";
  });
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("settings.account.status")->label, "Signed in: Ann Lee <ann@x.org>");
  ASSERT_NE(w.ui.widget("settings.account.plan"), nullptr);
  EXPECT_EQ(w.ui.widget("settings.account.plan")->label, "Plan: basic · max unlimited");
  EXPECT_NE(w.ui.widget("account.signin_methods"), nullptr);

  // The value is read first and only the change is checked, so the test does not depend on the
  // setting's default.
  const bool before = w.app().settings.tag_enabled;
  ASSERT_TRUE(w.ui.click("settings.tag_enabled"));
  w.ui.frame();
  EXPECT_NE(w.app().settings.tag_enabled, before);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
}

// The account block's error line says what it belongs to when hovered, signed in or not.
TEST(ProfileSection, TheErrorLineCarriesTheAccountTooltip) {
  for (bool signed_in : {false, true}) {
    testing::Window w;
    w.app().overlay = app::Overlay::Settings;
    w.app().settings_section = 1;
    w.app().account->with([&](app::AccountState& a) {
      // With user left empty the state is signed out but still carries an error, so the line has
      // to appear in both passes.
      if (signed_in) a.user = "Ann";
      a.error = "the provider said no";
    });
    w.ui.frame();
    const WidgetRecord* error = w.ui.widget("settings.account.error");
    ASSERT_NE(error, nullptr) << signed_in;
    // The position comes from the frame just drawn, and the tooltip can only show up in the next
    // one, once the mouse is over the line.
    w.ui.move_mouse(error->centre());
    w.ui.frame();
    ASSERT_NE(w.ui.widget("tooltip"), nullptr) << signed_in;
    EXPECT_EQ(w.ui.widget("tooltip")->label, "Account") << signed_in;
  }
}

// Without a logo the box says so: a translation longer than the box takes two lines inside it.
TEST(BrandingSection, TheNoLogoTextStaysInsideItsBox) {
  for (const char* lang : {"en", "de", "es", "ru", "uk"}) {
    app::set_language(lang);
    testing::Window w;
    open_branding_signed_in(w);
    // Together with the record below this stands for a finished fetch, so the section draws its
    // cards without asking the server.
    w.app().branding.requested = true;
    w.app().branding.record = cloud::Branding{true, "Acme", false, std::nullopt, std::nullopt, 7};
    w.ui.frame();
    const auto* r = w.ui.widget("brand.no_logo");
    ASSERT_NE(r, nullptr) << lang;
    // Guards the check that follows: an empty or unmeasured text would have a width near zero and
    // fit any box.
    EXPECT_GT(r->text_width, 16.0f) << lang;
    EXPECT_LE(r->text_width, r->max.x - r->min.x + 0.5f) << lang << ": " << r->label;
  }
  app::set_language("en");
}

// One window is taken through the whole life of the section, and each step builds on the state the
// last one left: signed out, signed in, name edited, logo loaded, picture cropped, and finally a
// plan without branding.
TEST(BrandingSection, CardsPreviewCropPanelAndLockedCard) {
  testing::Window w;
  w.app().overlay = app::Overlay::Settings;
  w.app().settings_section = 2;
  w.ui.frame();
  EXPECT_NE(w.ui.widget("brand.intro"), nullptr) << "the intro also above the sign-in prompt";
  EXPECT_NE(w.ui.widget("brand.sign_in"), nullptr) << "signed out: the sign-in prompt";
  EXPECT_FALSE(w.app().branding.loading) << "no fetch while signed out";

  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann";
    a.subject = "ann";
  });
  // A reference into the live state: whatever is written through it shows at the next frame, so
  // each edit below is followed by one.
  app::BrandingState& b = w.app().branding;
  b.requested = true;  // the record below stands for the fetch's
  const std::string logo = png(64, 64);
  // The record says a PNG logo exists, with its size, while logo_bytes is still empty. That gap is
  // the state in which the picture sign stands in for the logo.
  b.record = cloud::Branding{true, "Acme", true, std::string("image/png"), logo.size(), 7};
  b.name_edit = "  Acme ";
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.sign_in"), nullptr);
  ASSERT_NE(w.ui.widget("brand.name_count"), nullptr);
  // Two spaces, four letters and one space make 7: the counter does not trim, while the comparison
  // that enables Save does.
  EXPECT_EQ(w.ui.widget("brand.name_count")->label, "7 / 60") << "characters as typed";
  EXPECT_FALSE(w.ui.widget("brand.save_name")->enabled) << "the same name once trimmed";
  EXPECT_EQ(w.ui.widget("brand.preview_name")->label, "Acme");
  EXPECT_NE(w.ui.widget("brand.logo_picture_sign"), nullptr) << "a stored logo not loaded yet";
  EXPECT_NE(w.ui.widget("brand.preview_picture_sign"), nullptr);
  b.name_edit = "Acme Ltd";
  w.ui.frame();
  EXPECT_TRUE(w.ui.widget("brand.save_name")->enabled);
  EXPECT_EQ(w.ui.widget("brand.preview_name")->label, "Acme Ltd") << "the preview follows the field before a save";
  b.name_edit = " ";
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.preview_name")->label, "") << "blank: the hint";

  b.logo_bytes = logo;
  // The bytes alone are not enough: the serial tells the section that there is a new file to
  // decode.
  ++b.logo_serial;
  w.ui.frame();
  EXPECT_NE(w.ui.widget("brand.logo_shown"), nullptr) << "the stored logo is shown back";
  EXPECT_NE(w.ui.widget("brand.preview_logo"), nullptr);
  EXPECT_EQ(w.ui.widget("brand.logo_picture_sign"), nullptr);
  ASSERT_NE(w.ui.widget("brand.logo_stored"), nullptr);
  EXPECT_EQ(w.ui.widget("brand.logo_stored")->label, "Stored logo: PNG, " + app::format_bytes_u(logo.size()));
  EXPECT_EQ(w.ui.widget("brand.choose_logo")->label, "Replace…");
  EXPECT_NE(w.ui.widget("brand.remove_logo"), nullptr);
  b.logo_bytes = "not a picture";
  ++b.logo_serial;
  w.ui.frame();
  // The serial went up here as well, so the decode is tried and fails; the texture from the good
  // file stays in use.
  EXPECT_NE(w.ui.widget("brand.logo_shown"), nullptr) << "a file that does not decode keeps the logo shown";

  // A chosen picture: the canvas, Save disabled until the pause has passed and the square is encoded.
  app::LogoImage pic{600, 400, 3, std::vector<uint8_t>(600 * 400 * 3, 120)};
  ASSERT_TRUE(app::open_logo_crop(w.app(), pic));
  w.ui.frame();
  EXPECT_NE(w.ui.widget("brand.crop_canvas"), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_NE(w.ui.widget("brand.crop_corner." + std::to_string(i)), nullptr) << i;
  ASSERT_NE(w.ui.widget("brand.save_logo"), nullptr);
  // The test clock has not moved since the crop was opened, so the pause before encoding is still
  // running.
  EXPECT_FALSE(w.ui.widget("brand.save_logo")->enabled);
  w.fx.time->advance(app::kLogoEncodeDelay);
  // The square is encoded once the section is drawn; the repaint it asks for shows it.
  const int repaints = w.fx.repaint->now.load();
  // This frame does the encoding but was laid out without its result. The repaint counter was read
  // before it, so the rise proves that another frame was asked for; without that request the
  // result would wait for the next input.
  w.ui.frame();
  EXPECT_GT(w.fx.repaint->now.load(), repaints);
  w.ui.frame();
  ASSERT_NE(w.ui.widget("brand.encoded"), nullptr);
  // The largest square in a 600×400 picture is 400 on a side. Only the end of the label is
  // compared, as the byte size in front depends on the encoder.
  EXPECT_TRUE(w.ui.widget("brand.encoded")->label.ends_with(" · PNG 400×400")) << w.ui.widget("brand.encoded")->label;
  EXPECT_TRUE(w.ui.widget("brand.save_logo")->enabled);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
  ASSERT_TRUE(w.ui.click("brand.cancel_crop"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.crop_canvas"), nullptr);
  // Opens a second crop from the same picture, so that leaving by Escape is tested apart from the
  // Cancel button.
  ASSERT_TRUE(app::open_logo_crop(w.app(), pic));
  w.ui.frame();
  w.ui.press(app::KeyPress{app::Key::Escape});
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.crop_canvas"), nullptr) << "Escape drops the crop";
  EXPECT_EQ(w.app().overlay, app::Overlay::Settings) << "and leaves the settings open";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  // Only the permission is withdrawn; the stored name and logo stay in the record, and the editing
  // controls still have to go.
  b.record->allowed = false;
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.choose_logo"), nullptr) << "a plan without branding shows the locked card only";
  EXPECT_EQ(w.ui.widget("brand.name"), nullptr);
  ASSERT_TRUE(w.ui.click("brand.pricing"));
  // The fixture's desktop records the addresses it is asked to open, so no browser starts. Exactly
  // one entry means that the click was handled once.
  ASSERT_EQ(w.fx.desktop->opened.size(), 1u);
  EXPECT_EQ(w.fx.desktop->opened[0], app::kPricingPage);
}

// A square whose encode gives nothing to store says so beside the disabled Save, with no spinner.
TEST(BrandingSection, AFailedEncodeIsToldBesideTheDisabledSave) {
  testing::Window w;
  open_branding_signed_in(w);
  app::BrandingState& b = w.app().branding;
  b.requested = true;
  b.record = cloud::Branding{true, "Acme", false, {}, {}, 7};
  // A 64×64 picture with 3 channels needs 12,288 bytes and this one has 10, so the crop must not
  // open at all.
  EXPECT_FALSE(app::open_logo_crop(w.app(), app::LogoImage{64, 64, 3, std::vector<uint8_t>(10, 1)}))
      << "pixels that do not fill the picture are no picture";
  ASSERT_TRUE(app::open_logo_crop(w.app(), app::LogoImage{64, 64, 3, std::vector<uint8_t>(64 * 64 * 3, 1)}));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("brand.encode_failed"), nullptr) << "still preparing";
  // What an encode that gave nothing leaves: the pause over, no result.
  b.crop->changed_at.reset();
  w.ui.frame();
  ASSERT_NE(w.ui.widget("brand.encode_failed"), nullptr);
  EXPECT_EQ(w.ui.widget("brand.encode_failed")->label, app::tr("brand.encode_failed"));
  EXPECT_FALSE(w.ui.widget("brand.save_logo")->enabled);
}

// The own tag where the window shows it: the header's chip and the popup's button copy "@tag"
// and flash the copied notice; without a tag both offer "Choose your @tag…", which opens the
// claim dialog; the rail's caption and the popup's first line become the tag.
class OwnTag : public ::testing::Test {
 protected:
  // The order matters. The first frame loads the account's settings, so values written before it
  // could be replaced; the second lets the tag state take up the new server address, and only then
  // is the profile marked as loaded.
  void SetUp() override {
    core::set_active_account("ann");
    w.ui.frame();  // the account's settings loaded
    w.app().settings.signal = "ws://127.0.0.1:9/ws";
    w.app().settings.tag_enabled = false;  // no claim prompt of its own
    w.app().settings.security_profile = settings::SecurityLevel::Standard;  // no first-run dialog
    w.ui.frame();  // the tag state follows the server
    tag().profile_loaded = true;
  }
  // The active account is set outside the window and would outlive it, so it is cleared for the
  // tests that come after.
  void TearDown() override { core::set_active_account(std::nullopt); }
  // Gives the live state, not a copy: tests assign through it and draw a frame to see the effect.
  app::TagUiState& tag() { return w.app().tags.tag; }
  testing::Window w;
};

TEST_F(OwnTag, TheHeaderChipCopiesTheTagOrOffersTheChoice) {
  w.app().overlay.reset();
  w.app().page = app::Page::Send;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("header.choose_tag"), nullptr);
  EXPECT_EQ(w.ui.widget("header.choose_tag")->label, "Choose your @tag…");
  EXPECT_EQ(w.ui.widget("tag.chip"), nullptr);
  ASSERT_TRUE(w.ui.click("header.choose_tag"));
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kClaimDialog));
  // Withdraws the request the click made, so the claim dialog does not stay over the header for
  // the next step.
  tag().claim_requested = false;

  tag().my_tag = "ann_with_a_rather_long_tag";
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("header.choose_tag"), nullptr);
  const WidgetRecord* chip = w.ui.widget("tag.chip");
  ASSERT_NE(chip, nullptr);
  // The chip keeps 20 characters of the tag after the @ and adds an ellipsis; the tag itself has
  // 26.
  EXPECT_EQ(chip->label, "@ann_with_a_rather_lo\u2026");
  EXPECT_GT(chip->min.x, 640) << "at the right end of the header";
  ASSERT_TRUE(w.ui.click("tag.chip"));
  EXPECT_EQ(w.ui.clipboard(), "@ann_with_a_rather_long_tag") << "the whole tag, not the cut text";
  ASSERT_TRUE(w.app().flash_text);
  EXPECT_EQ(w.app().flash_text->text, "Tag copied to clipboard");
  EXPECT_EQ(w.ui.missing_glyphs(), 0);
}

TEST_F(OwnTag, ThePopupLeadsWithTheTagAndItsButtonCopiesIt) {
  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann Lee <ann@x.org>";
    a.subject = "ann";
  });
  w.ui.frame_of([&] { account_popup_body(w.app(), nullptr); }, ImVec2(400, 400));
  ASSERT_NE(w.ui.widget("account.popup.choose_tag"), nullptr);
  EXPECT_EQ(w.ui.widget("account.popup.tag"), nullptr);
  EXPECT_EQ(w.ui.widget("account.popup.tag_line"), nullptr);
  // The body is not part of the window's ordinary frame here, so click_in is given the function
  // that draws it and the click lands on the same layout.
  ASSERT_TRUE(w.ui.click_in("account.popup.choose_tag", [&] { account_popup_body(w.app(), nullptr); }, ImVec2(400, 400)));
  EXPECT_TRUE(tag().claim_requested);
  tag().claim_requested = false;

  tag().my_tag = "ann_1";
  // A full frame this time, because the caption and the avatar belong to the rail and not to the
  // popup's body.
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("nav.account.caption")->label, "@ann_1");
  EXPECT_EQ(w.ui.widget("nav.account.avatar")->label, "AL") << "the initials stay the name's";
  const auto body = [&] { account_popup_body(w.app(), nullptr); };
  w.ui.frame_of(body, ImVec2(400, 400));
  EXPECT_EQ(w.ui.widget("account.popup.choose_tag"), nullptr);
  ASSERT_NE(w.ui.widget("account.popup.tag_line"), nullptr);
  EXPECT_EQ(w.ui.widget("account.popup.tag_line")->label, "@ann_1");
  EXPECT_EQ(w.ui.widget("account.popup.name")->label, "Ann Lee");
  EXPECT_EQ(w.ui.widget("account.popup.email")->label, "ann@x.org");
  EXPECT_LT(w.ui.widget("account.popup.tag_line")->max.y, w.ui.widget("account.popup.email")->min.y);
  ASSERT_NE(w.ui.widget("account.popup.tag"), nullptr);
  EXPECT_EQ(w.ui.widget("account.popup.tag")->label, "@ann_1");
  ASSERT_TRUE(w.ui.click_in("account.popup.tag", body, ImVec2(400, 400)));
  EXPECT_EQ(w.ui.clipboard(), "@ann_1");
  ASSERT_TRUE(w.app().flash_text);
  EXPECT_EQ(w.app().flash_text->text, "Tag copied to clipboard");

  // Signed out: no tag button, whatever the tag state still holds.
  w.app().account->with([](app::AccountState& a) { a = {}; });
  w.ui.frame_of(body, ImVec2(400, 400));
  EXPECT_EQ(w.ui.widget("account.popup.tag"), nullptr);
  EXPECT_EQ(w.ui.widget("account.popup.choose_tag"), nullptr);
}

// The "Account & usage" window in English and German: the plan upper-cased with the largest
// file, storage and traffic with their bars (none for an unlimited cap, a sliver for a tiny
// use), the share links, the tag's copy control, and the choice of a tag that closes it.
TEST_F(OwnTag, TheAccountWindowShowsTheUsageAndCopiesTheTag) {
  struct Lang {
    const char* code;
    const char *plan, *storage, *traffic, *up_bar, *shares, *copied, *choose;
  } langs[] = {
      {"en", "Plan: BASIC \u00B7 Max file size: 2.0 GB", "Storage: 1 B / 1.0 TB",
       "Traffic (2026-12): \u2B06 2.5 GB / 10.0 GB \u00B7 \u2B07 0 B / unlimited", "\u2B06 2.5 GB \u00B7 25%",
       "Shared links (2)", "Tag copied to clipboard", "Choose your @tag\u2026"},
      {"de", "Tarif: BASIC \u00B7 Maximale Dateigr\u00F6\u00DFe: 2.0 GB", "Speicher: 1 B / 1.0 TB",
       "Datenvolumen (2026-12): \u2B06 2.5 GB / 10.0 GB \u00B7 \u2B07 0 B / unbegrenzt", "\u2B06 2.5 GB \u00B7 25%",
       "Geteilte Links (2)", "Tag in die Zwischenablage kopiert", "Deinen @tag w\u00E4hlen\u2026"},
  };
  // The largest file size in the plan line comes from these limits and not from the account status
  // below: 2,000,000,000 bytes reads as "2.0 GB", since the units are decimal.
  signal::set_limits_plan("basic", 2'000'000'000);
  w.app().account->with([](app::AccountState& a) {
    a.user = "Ann Lee <ann@x.org>";
    a.subject = "ann";
    a.plan = "basic";
  });
  // Used and cap come in pairs: 1 byte of 1 TB is stored, which is above zero but shows as
  // "<0.1%"; 2.5 of 10 GB sent gives 25%; the last pair is 0 received with a cap of 0, and a cap
  // of 0 means unlimited.
  w.app().cloud_ui.status = app::CloudAccountStatus{"basic", 1, 1'000'000'000'000, 2'500'000'000, 10'000'000'000, 0, 0,
                                                    "2026-12"};
  // Two default entries are enough, as the window's line is checked only for their number.
  w.app().shares.shares.resize(2);
  for (const Lang& l : langs) {
    app::set_language(l.code);
    tag().my_tag = "ann_1";
    // Each pass sets up again what the one before used up: the tag was removed and the dialog
    // closed. The old notice is dropped so that the German pass cannot be satisfied by the English
    // text.
    w.app().flash_text.reset();
    w.app().dialog = app::Dialog::Account;
    w.ui.frame();
    ASSERT_TRUE(w.ui.window_shown(kAccountWindow)) << l.code;
    auto label = [&](const char* id) {
      const WidgetRecord* r = w.ui.widget(id);
      return r ? r->label : std::string("<none>");
    };
    EXPECT_EQ(label("account.identity.name"), "Ann Lee") << l.code;
    EXPECT_EQ(label("account.plan"), l.plan) << l.code;
    EXPECT_EQ(label("account.storage"), l.storage) << l.code;
    EXPECT_EQ(label("account.storage_bar"), "<0.1%") << l.code;
    EXPECT_EQ(label("account.traffic"), l.traffic) << l.code;
    EXPECT_EQ(label("account.up_bar"), l.up_bar) << l.code;
    EXPECT_EQ(w.ui.widget("account.down_bar"), nullptr) << l.code << ": no bar for an unlimited cap";
    EXPECT_EQ(label("account.shares"), l.shares) << l.code;
    EXPECT_EQ(w.ui.widget("account.choose_tag"), nullptr) << l.code;
    ASSERT_TRUE(w.ui.click("account.identity.copy_tag")) << l.code;
    EXPECT_EQ(w.ui.clipboard(), "@ann_1") << l.code;
    ASSERT_TRUE(w.app().flash_text) << l.code;
    EXPECT_EQ(w.app().flash_text->text, l.copied) << l.code;

    // Removing the tag while the window is open has to swap the copy control for the offer to
    // choose one at the next frame.
    tag().my_tag.reset();
    w.ui.frame();
    EXPECT_EQ(w.ui.widget("account.identity.copy_tag"), nullptr) << l.code;
    EXPECT_EQ(label("account.choose_tag"), l.choose) << l.code;
    ASSERT_TRUE(w.ui.click("account.choose_tag")) << l.code;
    EXPECT_TRUE(tag().claim_requested) << l.code;
    EXPECT_FALSE(w.app().dialog) << l.code << ": the account window closes";
    tag().claim_requested = false;
    // Draws one frame with the dialog closed before the next language opens it again.
    w.ui.frame();
  }
  app::set_language("en");
  // The limits are set without reference to any window and would outlast this test, while others
  // expect the plan line to say "max unlimited".
  signal::clear_limits_plan();
}

TEST_F(OwnTag, TheProfileSectionShowsTheTagAndTheOfflineInbox) {
  w.app().overlay = app::Overlay::Settings;
  w.app().settings_section = 1;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("settings.tag_line"), nullptr);
  EXPECT_EQ(w.ui.widget("settings.tag_line")->label, "No tag claimed yet.");
  ASSERT_TRUE(w.ui.click("settings.choose_tag"));
  EXPECT_TRUE(tag().claim_requested);
  tag().claim_requested = false;
  tag().my_tag = "ann_1";
  // The inbox line needs both a claimed tag and this switch, which SetUp turned off. No
  // subscription is made in the test, so the line reports the inbox as offline.
  w.app().settings.tag_enabled = true;
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("settings.tag_line")->label, "Your tag: @ann_1");
  EXPECT_EQ(w.ui.widget("settings.choose_tag"), nullptr);
  ASSERT_NE(w.ui.widget("settings.inbox_offline"), nullptr) << "on, not subscribed";
  EXPECT_EQ(w.ui.widget("settings.inbox_offline")->label, "Inbox offline — reconnecting…");
}

}  // namespace
}  // namespace vorna::gui
