// The @tag claim in the real window against the test server: an account without a tag gets
// the claim dialog; put off, the header offers "Choose your @tag…", which brings it back; a
// typed name is checked, Claim takes it and the header's chip shows the tag and copies it to
// the clipboard; in English, German and Ukrainian, each step on a screenshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"
#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {


class WindowTag : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowTag, AnAccountWithoutATagClaimsOne) {
  const std::string lang = GetParam();
  Desktop d;
  SignalServer server(d.dir.path(), {"--token", "tok-w=wendy"});
  const std::string settings = R"({"security_profile":"standard","show_start_page":false,"language":")" + lang +
                               R"(","signal":")" + server.url + R"("})";
  Vorna v(d, settings);
  // The account's own settings, as its profile folder holds them after a sign-in.
  fs::create_directories(v.home / "cfg" / "users" / "wendy");
  std::ofstream(v.home / "cfg" / "users" / "wendy" / "gui_settings.json") << settings;
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) > 1; }));
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  auto shot = [&](const std::string& name) {
    const int f0 = v.state().value("frames", 0);
    (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto img = x.capture_root()) img->write_png((shots_dir() / ("tag-" + lang + "-" + name + ".png")).string());
  };
  auto click = [&](const std::string& id) { return click_widget(d, x, v, *w, id); };

  v.send("tag-account wendy tok-w");
  ASSERT_TRUE(v.until([](auto& j) { return has_widget(j, "tag.claim") && has_widget(j, "tag.suggestion.0"); })) << v.state().dump();
  EXPECT_FALSE(enabled(v.state(), "tag.claim"));
  shot("1-claim-dialog");
  ASSERT_TRUE(click("tag.later"));
  ASSERT_TRUE(v.until([](auto& j) { return !has_widget(j, "tag.claim") && has_widget(j, "header.choose_tag"); }));
  shot("1b-put-off");
  ASSERT_TRUE(click("header.choose_tag"));
  ASSERT_TRUE(v.until([](auto& j) { return has_widget(j, "tag.claim"); })) << "the header's button brings the dialog back";

  ASSERT_TRUE(click("tag.claim_name"));
  run(d, {"xdotool", "type", "--delay", "30", "wendy_1"});
  ASSERT_TRUE(v.until([](auto& j) { return enabled(j, "tag.claim"); })) << v.state().dump();
  shot("2-available");
  ASSERT_TRUE(click("tag.claim"));
  ASSERT_TRUE(v.until([](auto& j) { return !has_widget(j, "tag.claim") && j.value("frames", 0) > 0; }));
  shot("3-claimed");
  ASSERT_TRUE(v.until([](auto& j) { return label(j, "tag.chip") == "@wendy_1"; })) << v.state().dump().substr(0, 3000);
  EXPECT_FALSE(has_widget(v.state(), "header.choose_tag"));
  set_clipboard(d, "something else");
  ASSERT_TRUE(eventually([&] { return clipboard(d) == "something else"; }));
  ASSERT_TRUE(click("tag.chip"));
  EXPECT_TRUE(eventually([&] { return clipboard(d) == "@wendy_1"; })) << clipboard(d);
  app::set_language(lang);
  const std::string copied = app::tr("tag.copy_toast");
  app::set_language("en");
  EXPECT_TRUE(v.until([&](auto& j) { return j.value("last_flash", "") == copied; })) << v.state().value("flash", "");
  shot("4-chip-copied");
  EXPECT_EQ(v.state().value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowTag, ::testing::Values("en", "de", "uk"));

}  // namespace
}  // namespace vorna::windowtest
