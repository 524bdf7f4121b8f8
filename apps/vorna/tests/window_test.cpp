// The real window on a virtual X server made for each test: size and icon, every page in
// several languages checked by pixels, the keyboard and the mouse through xdotool, the
// clipboard, a drop through XDND, a notification on a private session bus, the running marker.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorna/app/launch.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"
#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {


TEST(Window, OpensAtItsSizeWithTheIconAndKeepsItsMinimum) {
  Desktop d;
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w) << v.proc->transcript();
  ASSERT_TRUE(v.until([](auto&) { return true; }));
  auto g = x.geometry(*w);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 940);
  EXPECT_EQ(x.min_size_hint(*w), (std::pair<int, int>{900, 600}));

  // _NET_WM_ICON: width, height, then one ARGB value per pixel.
  auto icon = x.cardinals(*w, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 64 * 64);
  EXPECT_EQ(icon[0], 64u);
  EXPECT_EQ(icon[1], 64u);
  const auto want = app::app_icon_rgba();
  for (int i = 0; i < 64 * 64; ++i) {
    const uint8_t* p = &want[i * 4];
    const unsigned long argb = (unsigned long)p[3] << 24 | (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
    ASSERT_EQ(icon[2 + i], argb) << "pixel " << i;
  }

  XResizeWindow(x.display(), *w, 500, 400);
  XSync(x.display(), False);
  EXPECT_TRUE(eventually([&] {
    auto s = x.geometry(*w);
    return s.width == 900 && s.height == 600;
  })) << "shrunk below the minimum, the window comes back to 900 x 600";
}

// Every page value of VORNA_GUI_PAGE in one language, then the window's dialogs: the panel colour
// of the theme where the rail is empty, the status bar's colour, no missing-glyph box in the
// pixels or the draw data.
void every_page(const std::string& lang) {
  const char* pages[] = {"start", "send", "receive", "cloud", "storages", "request", "sync", "activity", "contacts",
                         "settings", "settings-connection", "settings-security", "speedtest", "speedtest-hardware"};
  Desktop d;
  for (const char* page : pages) {
    SCOPED_TRACE(lang + " " + page);
    Vorna v(d, settings_for(lang), std::string(page) == "start" ? "" : page, {}, std::string("vorna-") + page);
    ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; })) << v.proc->transcript();
    XConnection x(d.display);
    auto img = x.capture_root();
    ASSERT_TRUE(img);
    img->crop(0, 0, 1280, 940).write_png((shots_dir() / (lang + "-" + page + ".png")).string());
    EXPECT_EQ(v.state()["language"], lang);
    EXPECT_EQ(v.state()["missing_glyphs"], 0);
    EXPECT_EQ(img->at(30, 600), (Image::Px{32, 32, 32})) << "the rail's panel, dark";
    EXPECT_EQ(img->at(640, 936), (Image::Px{32, 32, 32})) << "the status bar's panel";
    EXPECT_EQ(img->at(1300, 500), (Image::Px{0, 0, 0})) << "outside the window: the bare screen";
    // A box is a solid block of the text colour about 7 x 10 pixels at the body size.
    EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty()) << "a missing-glyph box in the picture";
    v.proc->terminate();
    v.proc->wait_exit();
  }
  // The dialogs the test command opens, one after the other over the Settings page.
  const std::pair<const char*, int> dialogs[] = {{"connection", 2}, {"diag-clear", 4}, {"reset-profile", 3}, {"stop", 5}};
  Vorna v(d, settings_for(lang), "settings", {}, "vorna-dialogs");
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; })) << v.proc->transcript();
  XConnection x(d.display);
  for (const auto& [name, kind] : dialogs) {
    SCOPED_TRACE(lang + " dialog " + name);
    v.send(std::string("dialog ") + name);
    ASSERT_TRUE(v.until([kind = kind](auto& j) { return j.value("dialog", -1) == kind; })) << v.state().dump();
    // An idle window draws no frames: the same command again asks for the few a dialog takes to settle.
    for (int i = 0; i < 3; ++i) {
      const int f0 = v.state().value("frames", 0);
      v.send(std::string("dialog ") + name);
      ASSERT_TRUE(v.until([&](auto& j) { return j.value("frames", 0) > f0; }));
    }
    auto img = x.capture_root();
    ASSERT_TRUE(img);
    img->crop(0, 0, 1280, 940).write_png((shots_dir() / (lang + "-dialog-" + name + ".png")).string());
    EXPECT_EQ(v.state()["missing_glyphs"], 0);
    EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty()) << "a missing-glyph box in the picture";
  }
  v.proc->terminate();
  v.proc->wait_exit();
}

class WindowEveryPage : public ::testing::TestWithParam<std::string> {};
TEST_P(WindowEveryPage, InItsLanguage) { every_page(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Languages, WindowEveryPage,
                         ::testing::Values("en", "de", "fr", "es", "it", "pl", "sv", "uk", "ru"),
                         [](const auto& info) { return info.param; });

TEST(WindowPages, LightThemeAndTheBoxCheckFindsABox) {
  Desktop d;
  Vorna v(d, settings_for("en", "light"), "send");
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3 && !j.value("dark", true); }));
  XConnection x(d.display);
  auto img = x.capture_root();
  ASSERT_TRUE(img);
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "en-send-light.png").string());
  EXPECT_EQ(img->at(30, 600), (Image::Px{243, 246, 251})) << "the rail's panel, light";
  EXPECT_TRUE(img->solid_blocks({27, 32, 40}, 5, 8).empty());

  v.send("notify \xe6\x96\x87\xe4\xbb\xb6|x");  // two CJK characters: not baked
  ASSERT_TRUE(v.until([](auto& j) { return j.value("missing_glyphs", 0) == 2; })) << "the draw data sees two boxes";
  img = x.capture_root();
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "en-send-light-box.png").string());
  // The notice's title is drawn in the strong text colour, black in the light theme.
  EXPECT_FALSE(img->solid_blocks({0, 0, 0}, 5, 8).empty()) << "and so do the pixels";
}

TEST(WindowPages, FirstRunDialogDimsTheWholeWindow) {
  Desktop d;
  Vorna v(d, R"({"language":"de","show_start_page":false})");
  ASSERT_TRUE(v.until([&](auto& j) { return j.value("frames", 0) >= 3 && v.centre("security.continue").has_value(); }));
  XConnection x(d.display);
  auto img = x.capture_root();
  ASSERT_TRUE(img);
  img->crop(0, 0, 1280, 940).write_png((shots_dir() / "de-first-run-dialog.png").string());
  // Black at alpha 180 over the dark panel (32, 32, 32) leaves about 32 · 75 / 255 = 9.4.
  const Image::Px dim = img->at(30, 600);
  EXPECT_NEAR(dim.r, 9, 1);
  EXPECT_EQ(dim.r, dim.g);
  EXPECT_EQ(dim.g, dim.b);
  EXPECT_EQ(v.state()["missing_glyphs"], 0);
  EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty());
  // Escape leaves it; Continue closes it.
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  run(d, {"xdotool", "key", "Escape"});
  auto c = v.centre("security.continue");
  ASSERT_TRUE(c);
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(c->first), std::to_string(c->second), "click", "1"});
  EXPECT_TRUE(v.until([&](auto&) { return !v.centre("security.continue").has_value(); }));
  EXPECT_TRUE(eventually([&] { return x.capture_root()->at(30, 600) == Image::Px{32, 32, 32}; })) << "the layer is gone";
}

TEST(WindowInput, ShortcutsEscapeAndClicksThroughTheRealKeyboardAndMouse) {
  Desktop d;
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto&) { return true; }));
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  struct Step {
    const char* keys;
    const char* field;
    nlohmann::json want;
  };
  const Step steps[] = {
      {"ctrl+2", "page", 1},           {"ctrl+5", "activity_open", true}, {"Escape", "activity_open", false},
      {"ctrl+comma", "settings_open", true}, {"ctrl+1", "page", 0},       {"ctrl+1", "settings_open", false},
      {"ctrl+3", "page", 2},           {"ctrl+7", "contacts_open", true}, {"Escape", "contacts_open", false},
  };
  for (const Step& s : steps) {
    hold_keys(d, v, s.keys);
    EXPECT_TRUE(v.until([&](auto& j) { return j[s.field] == s.want; })) << s.keys << " " << s.field;
  }
  // Each click is taken in before the next one is aimed: the speed test's view changes what
  // lies under the pointer.
  struct Click {
    const char* id;
    bool (*done)(const nlohmann::json&);
  };
  const Click clicks[] = {
      {"nav.receive", [](const nlohmann::json& j) { return j["page"] == 1; }},
      {"nav.speedtest", [](const nlohmann::json& j) { return j.value("speedtest_open", false); }},
      {"nav.send", [](const nlohmann::json& j) { return j["page"] == 0 && !j.value("speedtest_open", true); }},
  };
  for (const Click& k : clicks) {
    ASSERT_TRUE(click_widget(d, x, v, *w, k.id)) << k.id;
    EXPECT_TRUE(v.until([&](auto& j) { return k.done(j); })) << k.id;
  }
}

// Files dragged over the Send page veil the window with the hint until the drag leaves; a
// file dropped through XDND joins the send list and the hint goes with the drop.
TEST(WindowInput, ADraggedFileShowsTheDropHintAndADroppedOneJoinsTheSendList) {
  Desktop d;
  const fs::path file = d.dir / "with space.txt";
  std::ofstream(file) << "dropped";
  Vorna v(d, kEnglish, "send");
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; }));
  const auto g = x.geometry(*w);
  auto rail = [&] {
    auto img = x.capture_root();
    return img ? img->at(g.x + 30, g.y + 600) : Image::Px{-1, -1, -1};
  };
  ASSERT_EQ(rail(), (Image::Px{32, 32, 32})) << "the rail's dark panel, no veil";

  ASSERT_TRUE(x.xdnd_enter(*w, g.x + 600, g.y + 400, testsupport::kHangBound)) << "the window takes file drags";
  ASSERT_TRUE(v.until([](auto& j) { return has_widget(j, "drop_hint"); })) << v.state().dump();
  EXPECT_EQ(label(v.state(), "drop_hint"), "Drop files or folders to add them");
  EXPECT_TRUE(eventually([&] { return rail().r < 20; })) << "the veil darkens the whole window";
  if (auto img = x.capture_root()) img->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / "drop-hint.png").string());

  x.xdnd_leave();
  EXPECT_TRUE(v.until([](auto& j) { return !has_widget(j, "drop_hint"); })) << "the hint goes when the drag leaves";
  EXPECT_TRUE(eventually([&] { return rail() == Image::Px{32, 32, 32}; }));
  EXPECT_TRUE(v.state()["send_list"].empty()) << "a drag that left adds nothing";

  std::string uri = "file://";
  for (char ch : file.string()) uri += ch == ' ' ? std::string("%20") : std::string(1, ch);
  ASSERT_TRUE(x.xdnd_drop(*w, g.x + 600, g.y + 400, uri + "\r\n", testsupport::kHangBound)) << "the window took the drop";
  EXPECT_TRUE(v.until([&](auto& j) {
    return j["send_list"].size() == 1 && j["send_list"][0] == file.string() && !has_widget(j, "drop_hint");
  })) << "dropped, the file is listed and the hint is gone: " << v.state().dump();
}

TEST(WindowNotify, ReachesThePrivateBusOnlyWhileUnfocused) {
  Desktop d(true);
  Vorna v(d, kEnglish);
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w);
  run(d, {"xdotool", "windowfocus", "--sync", std::to_string(*w)});
  ASSERT_TRUE(v.until([](auto& j) { return j.value("focused", false); }));
  v.send("notify Focused title|not for the desktop");
  ASSERT_TRUE(v.until([](auto& j) { return j["toasts"].size() == 1; }));

  x.focus_thief();
  ASSERT_TRUE(v.until([](auto& j) { return !j.value("focused", true); }));
  v.send("notify From Ana\xe2\x80\xae\xe2\x80\x8b|<b>two</b> & more");
  ASSERT_TRUE(eventually([&] { return d.monitor->out().find("From Ana") != std::string::npos; })) << d.monitor->out();
  ASSERT_TRUE(eventually([&] { return d.monitor->out().find("more") != std::string::npos; }));
  const std::string calls = d.monitor->out();
  EXPECT_NE(calls.find("member=Notify"), std::string::npos);
  EXPECT_NE(calls.find("string \"From Ana\""), std::string::npos) << "direction and zero-width marks dropped: " << calls;
  EXPECT_NE(calls.find("&lt;b&gt;two&lt;/b&gt; &amp; more"), std::string::npos) << "markup escaped for dunst";
  EXPECT_NE(calls.find("app.vorna.Vorna"), std::string::npos) << "the desktop entry names the sender";
  EXPECT_EQ(calls.find("Focused title"), std::string::npos) << "nothing while the window had the focus";
}

TEST(WindowMarker, ASecondLaunchHandsItsFilesToTheRunningWindow) {
  Desktop d;
  const fs::path file = d.dir / "handed over.txt";
  std::ofstream(file) << "from the second launch";
  Vorna first(d, kEnglish, "", {}, "first");
  ASSERT_TRUE(first.until([](auto&) { return true; }));
  Vorna second(d, kEnglish, "", {file.string()}, "second");
  EXPECT_EQ(second.proc->wait_exit_code(), 0) << second.proc->transcript();
  EXPECT_NE(second.proc->out().find("Vorna is already running: 1 file was added to its Send list."), std::string::npos)
      << second.proc->transcript();
  EXPECT_TRUE(first.until([&](auto& j) {
    return j["send_list"].size() == 1 && j["send_list"][0] == file.string() && j.value("page", -1) == 0;
  })) << first.state().dump();
  // A plain second launch only asks the window forward; it starts no second window.
  Vorna third(d, kEnglish, "", {}, "third");
  EXPECT_EQ(third.proc->wait_exit_code(), 0) << third.proc->transcript();
  EXPECT_NE(third.proc->out().find("its window was asked to come forward"), std::string::npos) << third.proc->transcript();
}

TEST(WindowIdle, DrawsNoFramesWhileNothingHappens) {
  Desktop d;
  Vorna v(d, kEnglish);
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; }));
  // Let the frames owed after start-up pass, then nothing may draw.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int before = v.state().value("frames", 0);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(v.state().value("frames", 0), before);
  v.send("notify Wake up|");
  EXPECT_TRUE(v.until([&](auto& j) { return j.value("frames", 0) > before; })) << "a request draws again";
}

TEST(WindowLaunch, AReceiveLinkOpensTheReceivePageWithTheCode) {
  Desktop d;
  const std::string code(30, 'K');
  Vorna v(d, kEnglish, "", {"--ignored", "vorna://r/" + code});
  EXPECT_TRUE(v.until([&](auto& j) { return j["page"] == 1 && j["code"] == code; })) << v.state().dump();
}




// The last record of a widget in the probe; none when the frame did not draw it.
std::optional<nlohmann::json> drawn(const nlohmann::json& j, const std::string& id) {
  std::optional<nlohmann::json> w;
  if (j.is_object() && j.contains("widgets"))
    for (auto& e : j["widgets"])
      if (e["id"] == id) w = e;
  return w;
}

// The cards no transfer between two windows reaches, put in place by the test commands and
// photographed: the Activity page's packages, cloud and storages cards in their order (the
// offer card belongs to a signed-in @tag account, drawn by the page tests),
// the start page's VPN card, the speed test's result cards and the Vizezaradare popup.
TEST(WindowCards, EachCardDrawnWhereItBelongs) {
  Desktop d;
  Vorna v(d, kEnglish, "send");
  XConnection x(d.display);
  auto w = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(w) << v.proc->transcript();
  ASSERT_TRUE(v.until([](auto& j) { return j.value("frames", 0) >= 3; }));
  auto photo = [&](const std::string& name) {
    const int f0 = v.state().value("frames", 0);
    (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    auto img = x.capture_root();
    ASSERT_TRUE(img);
    img->crop(0, 0, 1280, 940).write_png((shots_dir() / ("cards-" + name + ".png")).string());
    EXPECT_EQ(v.state()["missing_glyphs"], 0) << name;
    EXPECT_TRUE(img->solid_blocks({241, 241, 241}, 5, 8).empty()) << name << ": a missing-glyph box in the picture";
  };

  v.send("activity-cards");
  const std::vector<std::string> order = {"activity.card.packages", "activity.card.cloud", "activity.card.storages"};
  ASSERT_TRUE(v.until([&](auto& j) {
    for (const auto& id : order)
      if (!drawn(j, id)) return false;
    return true;
  })) << v.state().dump();
  {
    const auto j = v.state();
    double last = -1;
    for (const auto& id : order) {
      const double top = (*drawn(j, id))["rect"][1].get<double>();
      EXPECT_GT(top, last) << id << " comes after the card before it";
      last = top;
    }
    EXPECT_EQ((*drawn(j, "activity.package.0"))["label"], "Ana \u2014 Holiday photos");
    EXPECT_FALSE(drawn(j, "activity.card.empty"));
  }
  photo("activity");

  v.send("vpn-adapter Cloudflare WARP");
  ASSERT_TRUE(v.until([](auto& j) {
    auto c = drawn(j, "start.card.vpn");
    return c && (*c)["label"] == "VPN detected (Cloudflare WARP) \u2014 transfers may be slower.";
  })) << v.state().dump();
  photo("start-vpn");

  // The Vizezaradare popup opens with a click on the rates and closes with the next.
  auto click = [&](const std::string& id) { ASSERT_TRUE(click_widget(d, x, v, *w, id)) << id; };
  click("status.vizezaradare");
  ASSERT_TRUE(v.until([](auto& j) { return drawn(j, "status.vizezaradare_panel").has_value(); })) << v.state().dump();
  photo("vizezaradare-popup");
  click("status.vizezaradare");
  ASSERT_TRUE(v.until([](auto& j) { return !drawn(j, "status.vizezaradare_panel"); })) << v.state().dump();

  const std::pair<const char*, const char*> tests[] = {
      {"running", "speedtest.card.running"}, {"failed", "speedtest.card.failure"}, {"done", "speedtest.card.results"}};
  for (const auto& [state, card] : tests) {
    v.send(std::string("speedtest ") + state);
    ASSERT_TRUE(v.until([&](auto& j) { return drawn(j, card).has_value(); })) << state << v.state().dump();
    const auto options = drawn(v.state(), "speedtest.card.options");
    ASSERT_TRUE(options);
    EXPECT_EQ((*options)["enabled"], std::string(state) != "running") << state;
    photo(std::string("speedtest-") + state);
  }
}

}  // namespace
}  // namespace vorna::windowtest
