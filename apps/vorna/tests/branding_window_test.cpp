// The Branding section in the real window against the Nubra test server: the brand name saved
// with Return and shown in the header preview, a picture chosen through the desktop's chooser
// (offered PNG, JPEG and WebP only), its crop square made smaller by dragging a corner, which
// changes the encoded logo, the logo saved, and Escape dropping a crop while the settings stay.
// Screenshots in English, German and Ukrainian.
#include <gtest/gtest.h>

#include <random>

#include "fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "window_harness.hpp"

extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace vorna::windowtest {
namespace {

using cloud::test::Json;

// An opaque RGB photograph stand-in: noise, so that its 512-pixel PNG does not fit in 512 KiB.
void write_noise_png(const fs::path& p, int side) {
  std::mt19937 gen(3);
  std::vector<uint8_t> px(static_cast<size_t>(side) * side * 3);
  for (auto& b : px) b = static_cast<uint8_t>(gen());
  int len = 0;
  unsigned char* png = stbi_write_png_to_mem(px.data(), side * 3, side, side, 3, &len);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<char*>(png), len);
  std::free(png);
}

std::vector<double> rect(const nlohmann::json& j, const std::string& id) {
  auto r = rect_of(j, id);
  return r ? r->get<std::vector<double>>() : std::vector<double>{};
}

std::string tr_in(const std::string& lang, const char* key) {
  app::set_language(lang);
  std::string t = app::tr(key);
  app::set_language("en");
  return t;
}

class WindowBranding : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowBranding, NameSavedCornerDragChangesTheLogoAndEscapeDropsTheCrop) {
  const std::string lang = GetParam();
  cloud::test::NubraServer server{{"--plain"}};
  Desktop d;
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  setenv("VORNA_CLOUD_URL", server.base().c_str(), 1);
  setenv("VORNA_CREDENTIAL_STORE", "file", 1);
  const fs::path logo = d.dir / "photo.png";
  write_noise_png(logo, 800);
  // The chooser stand-in notes how it was asked and always answers with the photograph.
  const fs::path picker = d.dir / "picker.sh", asked = d.dir / "picker.args";
  write_text(picker, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + asked.string() + "\"\nprintf '%s\\n' \"" + logo.string() + "\"\n");
  fs::permissions(picker, fs::perms::owner_all);
  setenv("VORNA_GUI_PICKER", picker.c_str(), 1);
  const std::string settings = R"({"security_profile":"standard","show_start_page":false,"language":")" + lang + R"("})";
  DrivenWindow w(d, x, settings, "settings", "vorna-brand-" + lang);
  w.v->send("cloud-token nubra-token");
  ASSERT_TRUE(w.click("settings.section.2"));
  ASSERT_TRUE(w.shows("brand.name")) << w.state()["widgets"].dump();
  EXPECT_EQ(label(w.state(), "brand.name_count"), "0 / 60");
  EXPECT_TRUE(w.shows("brand.save_name", false)) << "nothing changed yet";
  EXPECT_TRUE(w.shows("brand.no_logo"));
  w.shot("branding-1-" + lang);

  // Return saves the changed name; the preview follows it.
  ASSERT_TRUE(w.type_into("brand.name", "Acme Ltd", 1, true));
  ASSERT_TRUE(w.until([&](auto& j) { return label(j, "brand.notice") == tr_in(lang, "brand.name_saved"); }))
      << label(w.state(), "brand.error");
  EXPECT_EQ(label(w.state(), "brand.preview_name"), "Acme Ltd");
  EXPECT_EQ(label(w.state(), "brand.name_count"), "8 / 60");

  // The chosen photograph: at first the whole of its shorter side, encoded at 512 pixels.
  ASSERT_TRUE(w.click("brand.choose_logo"));
  ASSERT_TRUE(w.until([](auto& j) { return has_widget(j, "brand.encoded"); }));
  EXPECT_EQ(read_text(asked), "--file-selection\n--file-filter=PNG / JPEG / WebP | *.png *.jpg *.jpeg *.webp\n");
  const nlohmann::json before = w.state();
  const std::string first = label(before, "brand.encoded_bytes");
  EXPECT_NE(label(before, "brand.encoded").find("JPEG 512\u00d7512"), std::string::npos) << label(before, "brand.encoded");

  // The bottom-right corner pulled 200 points up and left: the square shrinks about its
  // top-left corner, and the new encode is a smaller PNG.
  const std::vector<double> corner = rect(before, "brand.crop_corner.3"), top_left = rect(before, "brand.crop_corner.0");
  ASSERT_EQ(corner.size(), 4u);
  const auto g = x.geometry(w.w);
  const int cx = g.x + int((corner[0] + corner[2]) / 2), cy = g.y + int((corner[1] + corner[3]) / 2);
  // A whole frame begun after the step: the frame under way when it came may have read the
  // pointer before it, and the next step would then move the press away from the corner.
  auto frame_after = [&](const std::vector<std::string>& cmd) {
    const int f0 = w.state().value("frames", 0);
    run(d, cmd);
    return w.until([&](auto& j) { return j.value("frames", 0) >= f0 + 2; });
  };
  ASSERT_TRUE(frame_after({"xdotool", "mousemove", "--sync", std::to_string(cx), std::to_string(cy)}));
  ASSERT_TRUE(frame_after({"xdotool", "mousedown", "1"}));
  ASSERT_TRUE(frame_after({"xdotool", "mousemove", "--sync", std::to_string(cx - 200), std::to_string(cy - 200)}));
  ASSERT_TRUE(frame_after({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(w.until([&](auto& j) {
    const std::string b = label(j, "brand.encoded_bytes");
    return b != "<none>" && b != first;
  })) << label(w.state(), "brand.encoded");
  const nlohmann::json after = w.state();
  const std::string encoded = label(after, "brand.encoded");
  EXPECT_NE(encoded.find("PNG 300\u00d7300"), std::string::npos) << encoded << ": 200 points are 500 of the photograph's pixels";
  EXPECT_EQ(rect(after, "brand.crop_corner.0"), top_left) << "the opposite corner stays";
  const std::vector<double> square = rect(after, "brand.crop_square");
  ASSERT_EQ(square.size(), 4u);
  EXPECT_NEAR(square[2] - square[0], 120, 1) << "300 of 800 pixels on a 320-point canvas";
  w.shot("branding-2-crop-" + lang);

  // Saved, the panel closes and the box and the preview show the stored logo.
  ASSERT_TRUE(w.click("brand.save_logo"));
  ASSERT_TRUE(w.until([&](auto& j) { return label(j, "brand.notice") == tr_in(lang, "brand.logo_saved"); }))
      << label(w.state(), "brand.error");
  ASSERT_TRUE(w.until([](auto& j) { return has_widget(j, "brand.logo_shown") && has_widget(j, "brand.preview_logo"); }));
  EXPECT_FALSE(has_widget(w.state(), "brand.crop_canvas"));
  EXPECT_NE(label(w.state(), "brand.logo_stored").find("PNG"), std::string::npos) << label(w.state(), "brand.logo_stored");
  w.shot("branding-3-saved-" + lang);

  // Escape drops a new crop and leaves the settings open.
  ASSERT_TRUE(w.click("brand.choose_logo"));
  ASSERT_TRUE(w.until([](auto& j) { return has_widget(j, "brand.crop_canvas"); }));
  // One press (a held key could repeat and close the settings as well).
  run(d, {"xdotool", "key", "Escape"});
  ASSERT_TRUE(w.until([](auto& j) { return !has_widget(j, "brand.crop_canvas"); }));
  EXPECT_TRUE(has_widget(w.state(), "brand.name")) << "the settings stay";
  unsetenv("VORNA_CLOUD_URL");
  unsetenv("VORNA_CREDENTIAL_STORE");
  unsetenv("VORNA_GUI_PICKER");
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowBranding, ::testing::Values("en", "de", "uk"));

}  // namespace
}  // namespace vorna::windowtest
