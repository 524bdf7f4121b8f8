// The firewall banner, the start page's firewall line and the firewall window, drawn frame by
// frame over the Windows assistant on a scripted Windows and the test's clock.
#include <gtest/gtest.h>

#include "../../platform/tests/firewall_fake.hpp"
#include "gui_fixture.hpp"
#include "vorna/app/screens/firewall.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::gui {
namespace {

using app::testing::plain;
using platform::testing::ScriptedWindows;
using testing::Window;

// Joins a headless window to the Windows firewall provider over a scripted system. The set
// function runs before the probe starts, so the first probe result already reflects the scripted
// state.
struct FirewallWindow {
  Window w;
  std::shared_ptr<ScriptedWindows> win = std::make_shared<ScriptedWindows>();
  explicit FirewallWindow(const std::function<void(ScriptedWindows&)>& set, bool start_page = false)
      : w(settings_with_start(start_page)) {
    set(*win);
    w.app().firewall_provider = platform::windows_firewall(win);
    // Window has drawn a frame by now, so the record starts over from its defaults; a probe_done
    // left from earlier would end the wait below too soon.
    w.app().firewall->with([](app::FirewallStatus& s) { s = app::FirewallStatus{}; });
    app::start_firewall_probe(w.app());
    // The probe finishes on its own time, so the constructor waits for it and then draws a frame.
    // The tests can look up widgets at once.
    EXPECT_TRUE(testsupport::eventually([&] { return w.app().firewall->copy().probe_done; }));
    w.ui.frame();
  }
  // Static because the initializer of w calls it before the rest of the object exists.
  static settings::AppSettings settings_with_start(bool on) {
    settings::AppSettings s = app::testing::AppFixture::with_level();
    s.show_start_page = on;
    return s;
  }
  // An empty string means that no banner was drawn, so comparing with "" checks its absence.
  std::string banner() {
    const WidgetRecord* r = w.ui.widget("firewall.banner");
    return r ? r->label : "";
  }
  // Waits for the running add or remove but draws nothing. Draw a frame after it before reading
  // widgets, or they still show the state from before.
  bool settle() {
    return testsupport::eventually([&] { return !w.app().firewall->copy().busy; });
  }
};

// The firewall is on and the rule list stays empty, which is the state that asks for an exception.
void on_without_rules(ScriptedWindows& s) { s.set_local("DomainProfile", 1); }

TEST(FirewallBanner, PromptOnEveryPageUntilDismissed) {
  FirewallWindow f(on_without_rules);
  const std::string prompt = app::tr("firewall.prompt");
  for (const char* nav : {"nav.receive", "nav.cloud", "nav.activity", "nav.settings", "nav.send"}) {
    ASSERT_TRUE(f.w.ui.click(nav)) << nav;
    EXPECT_EQ(f.banner(), prompt) << nav;
    EXPECT_NE(f.w.ui.widget("firewall.banner_add"), nullptr) << nav;
  }
  ASSERT_TRUE(f.w.ui.click("firewall.dismiss"));
  // The click's own frames may still hold the banner, so its absence is checked after one more.
  f.w.ui.frame();
  EXPECT_EQ(f.banner(), "");
  EXPECT_TRUE(f.w.app().firewall->copy().prompt_dismissed);
  EXPECT_EQ(f.w.ui.missing_glyphs(), 0);
}

TEST(FirewallBanner, AddShowsTheSpinnerThenTheResultForFiveSeconds) {
  FirewallWindow f(on_without_rules);
  // Keeps the add waiting at the elevation prompt, so that the state in between lasts long enough
  // to be drawn. It must be released before settle(), which would otherwise wait for an add that
  // cannot end.
  f.win->hold_elevation();
  ASSERT_TRUE(f.w.ui.click("firewall.banner_add"));
  ASSERT_TRUE(testsupport::eventually([&] { return f.win->waiting_at_prompt(); }));
  for (int i = 0; i < 3; ++i) {
    f.w.ui.frame();
    EXPECT_EQ(f.banner(), app::tr("firewall.adding")) << "every frame while the add runs";
    EXPECT_EQ(f.w.ui.widget("firewall.banner_add"), nullptr) << "no second add offered";
  }
  f.win->release_elevation();
  ASSERT_TRUE(f.settle());
  // Throws away the requests gathered so far; the next call then returns those of the one frame
  // that draws the result.
  f.w.ui.take_repaints();
  f.w.ui.frame();
  EXPECT_EQ(f.banner(), "Firewall exception added.");
  const auto r = f.w.ui.take_repaints();
  EXPECT_NE(std::find(r.delays.begin(), r.delays.end(), app::milliseconds(1000)), r.delays.end())
      << "the line asks for a frame to go on time";
  // One millisecond past the five seconds. The clock is the test's own, so nothing sleeps here.
  f.w.fx.time->advance(std::chrono::milliseconds(5001));
  f.w.ui.frame();
  EXPECT_EQ(f.banner(), "");
}

TEST(FirewallIndicator, ColoursFollowTheStateAndAClickOpensTheWindow) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*set)(ScriptedWindows&);
    const char* text;  // empty: no indicator
  };
  const Case cases[] = {
      {"off", [](ScriptedWindows& s) { s.set_policy("StandardProfile", 0); }, ""},
      {"on, rules missing", on_without_rules, "Firewall: exception needed"},
      {"on, rules present",
       [](ScriptedWindows& s) {
         on_without_rules(s);
         s.rules->push_back(ScriptedWindows::rule("In", "17", "%ProgramFiles%\\Vorna\\vorna.exe"));
       },
       "Firewall: ready"},
  };
  for (const Case& c : cases) {
    // The indicator belongs to the start page's footer, hence the start page is switched on.
    FirewallWindow f(c.set, true);
    const WidgetRecord* ind = f.w.ui.widget("firewall.indicator");
    if (!*c.text) {
      EXPECT_EQ(ind, nullptr) << c.what;
      EXPECT_EQ(f.w.ui.widget("status.firewall"), nullptr) << c.what << ": no shield either";
      continue;
    }
    ASSERT_NE(ind, nullptr) << c.what;
    EXPECT_EQ(ind->label, c.text) << c.what;
    const WidgetRecord* box = f.w.ui.widget("start.show_at_startup");
    ASSERT_NE(box, nullptr);
    EXPECT_NEAR(ind->centre().y, box->centre().y, 2) << c.what << ": in the footer's row";
    EXPECT_GT(ind->max.x, 1280 - 40) << c.what << ": at the footer's right edge";
    ASSERT_TRUE(f.w.ui.click("firewall.indicator")) << c.what;
    EXPECT_EQ(f.w.app().dialog, app::Dialog::Firewall) << c.what;
    // Compares the full window name, translated title included.
    EXPECT_TRUE(f.w.ui.window_shown((app::tr("firewall.modal_title") + kFirewallWindow).c_str())) << c.what;
  }
}

TEST(FirewallDialog, AddRemoveAndEscape) {
  FirewallWindow f(on_without_rules);
  f.w.app().dialog = app::Dialog::Firewall;
  f.w.ui.frame();
  // The first frame measures the new window and the second draws it at its size.
  f.w.ui.frame();
  ASSERT_NE(f.w.ui.widget("firewall.add"), nullptr);
  EXPECT_EQ(f.w.ui.widget("firewall.remove"), nullptr);
  EXPECT_EQ(f.w.ui.widget("firewall.on_line")->label, app::tr("firewall.enabled_line"));
  EXPECT_EQ(f.w.ui.widget("firewall.rule_line")->label, app::tr("firewall.rule_line_absent"));
  // Equality with a single element also rules out a second dim layer on top of the first.
  EXPECT_EQ(f.w.ui.full_window_layers(), std::vector<uint8_t>{170});

  f.win->hold_elevation();
  ASSERT_TRUE(f.w.ui.click("firewall.add"));
  ASSERT_TRUE(testsupport::eventually([&] { return f.win->waiting_at_prompt(); }));
  f.w.ui.frame();
  EXPECT_NE(f.w.ui.widget("firewall.running"), nullptr);
  EXPECT_EQ(f.w.ui.widget("firewall.add"), nullptr);
  f.win->release_elevation();
  ASSERT_TRUE(f.settle());
  f.w.ui.take_repaints();
  f.w.ui.frame();
  // The result makes the window taller: the frame that gives it its new size is asked for.
  auto has_16 = [](const HeadlessDriver::Repaints& r) {
    return std::find(r.delays.begin(), r.delays.end(), app::milliseconds(16)) != r.delays.end();
  };
  EXPECT_TRUE(has_16(f.w.ui.take_repaints()));
  f.w.ui.frame();
  // A window that kept asking for 16 ms frames after reaching its size would never let the program
  // go idle.
  EXPECT_FALSE(has_16(f.w.ui.take_repaints())) << "settled: no more frames asked for";
  EXPECT_EQ(f.w.ui.widget("firewall.rule_line")->label, app::tr("firewall.rule_line_present"));
  EXPECT_EQ(f.w.ui.widget("firewall.message")->label, "Firewall exception added.");

  // Elevation is no longer held, so the remove runs through without a release.
  ASSERT_TRUE(f.w.ui.click("firewall.remove"));
  ASSERT_TRUE(f.settle());
  f.w.ui.frame();
  EXPECT_EQ(f.w.ui.widget("firewall.message")->label, "Firewall exception removed.");
  EXPECT_NE(f.w.ui.widget("firewall.add"), nullptr);
  // Looks at the scripted system's own rules, so a message that claims success without removing
  // the rule does not pass.
  EXPECT_TRUE(f.win->rule_list().empty());

  // Escape closes without touching the record; so does the title bar's close button.
  const app::FirewallStatus before = f.w.app().firewall->copy();
  f.w.ui.press(plain(app::Key::Escape));
  EXPECT_FALSE(f.w.app().dialog);
  const app::FirewallStatus after = f.w.app().firewall->copy();
  EXPECT_EQ(after.message, before.message);
  EXPECT_EQ(after.rules_present, before.rules_present);
  f.w.app().dialog = app::Dialog::Firewall;
  f.w.ui.frame();
  ASSERT_TRUE(f.w.ui.click("firewall.title_close"));
  EXPECT_FALSE(f.w.app().dialog);
}

}  // namespace
}  // namespace vorna::gui
