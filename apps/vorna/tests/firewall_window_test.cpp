// The firewall's screens in the real window. This platform has no per-program rules, so the
// window starts with nothing to show; a test command then puts the record where a probe on a
// system with such rules would leave it, and the banner, the start page's line and the
// firewall window follow, through the real mouse and keyboard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

std::string label_of(const nlohmann::json& j, const std::string& id) {
  for (auto& w : j["widgets"])
    if (w["id"] == id) return w.value("label", "");
  return "";
}

TEST(WindowFirewall, NothingHereThenBannerLineAndWindowFollowTheRecord) {
  Desktop d;
  Vorna v(d, settings_for("en"));
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("start_open", false); }));
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  auto shot = [&](const std::string& name) {
    const int f0 = v.state().value("frames", 0);
    (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto img = x.capture_root()) img->write_png((shots_dir() / ("firewall-" + name + ".png")).string());
  };
  auto click = [&](const std::string& id) { return click_widget(d, x, v, *w, id); };

  // This platform's probe: the firewall counts as off, nothing shows.
  const nlohmann::json first = v.state();
  EXPECT_EQ(label_of(first, "firewall.banner"), "");
  EXPECT_EQ(label_of(first, "firewall.indicator"), "");

  v.send("firewall missing");
  ASSERT_TRUE(v.until([](auto& j) { return label_of(j, "firewall.indicator") == "Firewall: exception needed"; }))
      << v.state().dump();
  EXPECT_EQ(label_of(v.state(), "firewall.banner"), "\u26A0 Windows Firewall is on \u2014 allow vorna to receive connections?");
  shot("1-prompt-and-red-line");

  ASSERT_TRUE(click("firewall.indicator"));
  ASSERT_TRUE(v.until([](auto& j) { return j.value("firewall_open", false); }));
  shot("2-window-rules-missing");
  // Adding goes to this platform's provider, which has no per-program rules: the failure
  // comes back in the window and the prompt stays.
  ASSERT_TRUE(click("firewall.add"));
  ASSERT_TRUE(v.until([](auto& j) { return !label_of(j, "firewall.message").empty(); })) << v.state().dump();
  EXPECT_EQ(label_of(v.state(), "firewall.message"),
            "Could not add firewall exception: this system's firewall has no per-program rules");
  shot("3-window-add-refused");
  run(d, {"xdotool", "key", "Escape"});
  ASSERT_TRUE(v.until([](auto& j) { return !j.value("firewall_open", true); }));
  EXPECT_FALSE(label_of(v.state(), "firewall.banner").empty()) << "the prompt wins over the failure";

  ASSERT_TRUE(click("firewall.dismiss"));
  ASSERT_TRUE(v.until([](auto& j) { return label_of(j, "firewall.banner").empty(); }));
  v.send("firewall ready");
  ASSERT_TRUE(v.until([](auto& j) { return label_of(j, "firewall.indicator") == "Firewall: ready"; }));
  shot("4-ready");
  EXPECT_EQ(v.state().value("missing_glyphs", -1), 0);
}

}  // namespace
}  // namespace vorna::windowtest
