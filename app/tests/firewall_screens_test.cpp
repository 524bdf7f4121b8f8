// Every firewall state the screens show, reached through the Windows assistant over a
// scripted Windows and the test's clock: the probe, the prompt and Dismiss, a running add, its
// result for 5 seconds, a declined prompt, a removal and the checks that give up.
#include "vorna/app/screens/firewall.hpp"

#include <gtest/gtest.h>

#include "../../platform/tests/firewall_fake.hpp"
#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using platform::testing::ScriptedWindows;
using testing::AppFixture;

// A window whose firewall provider is the Windows assistant over `win`, probed afresh.
struct FirewallFixture {
  AppFixture f;
  std::shared_ptr<ScriptedWindows> win = std::make_shared<ScriptedWindows>();

  // `set` changes the scripted settings before the provider is built and the probe starts, so the
  // probe's first read already sees them.
  explicit FirewallFixture(std::function<void(ScriptedWindows&)> set) {
    set_language("en");
    set(*win);
    // The assistant's pauses pass on the test's clock.
    win->on_sleep = [t = f.time](std::chrono::milliseconds d) { t->advance(d); };
    f.app->firewall_provider = platform::windows_firewall(win);
    // A fresh status has probe_done false, so the wait below can only end on the probe started
    // here, not on a result recorded earlier.
    f.app->firewall->with([](FirewallStatus& s) { s = FirewallStatus{}; });
    start_firewall_probe(*f.app);
    // The ASSERT macros return from the enclosing function and cannot be used in a constructor, so
    // a probe that does not end is recorded as a failure and the test body still runs.
    EXPECT_TRUE(testsupport::eventually([&] { return status().probe_done; }));
  }
  FirewallStatus status() { return f.app->firewall->copy(); }
  // Useful only after a start call: with nothing running, busy is false and this returns true at
  // once. Tests read the outcome of a change after it.
  bool settled() {
    return testsupport::eventually([&] { return !status().busy; });
  }
};

// One profile switched on is enough for the firewall to count as on.
void firewall_on(ScriptedWindows& w) { w.set_local("PublicProfile", 1); }
void firewall_on_with_rules(ScriptedWindows& w) {
  firewall_on(w);
  // One rule per direction for the program is enough to be read as present, although an add ends
  // with four rules in the list.
  for (const char* dir : {"In", "Out"}) w.rules->push_back(ScriptedWindows::rule(dir, "6", ScriptedWindows::kExe));
}

TEST(FirewallScreens, ProbedStatesGiveTheirBannerAndIndicator) {
  struct Case {
    const char* what;
    void (*set)(ScriptedWindows&);
    FirewallBannerKind banner;
    std::optional<Rgba> indicator;
    const char* indicator_text;
  };
  const Case cases[] = {
      {"off", [](ScriptedWindows& w) { w.set_local("DomainProfile", 0); }, FirewallBannerKind::None, std::nullopt, ""},
      {"on, rules present", firewall_on_with_rules, FirewallBannerKind::None, kGreen, "Firewall: ready"},
      {"on, rules missing", firewall_on, FirewallBannerKind::Prompt, kRed, "Firewall: exception needed"},
  };
  for (const Case& c : cases) {
    // Each case gets its own window and scripted Windows, so rules from one row cannot leak into
    // the next.
    FirewallFixture fx(c.set);
    const FirewallBanner b = firewall_banner_view(*fx.f.app);
    EXPECT_EQ(b.kind, c.banner) << c.what;
    auto ind = firewall_indicator_view(fx.status());
    // This has to be an ASSERT: if a view appeared where the row expects none, the comparison
    // below would dereference an empty optional.
    ASSERT_EQ(ind.has_value(), c.indicator.has_value()) << c.what;
    if (ind) {
      EXPECT_EQ(ind->colour, *c.indicator) << c.what;
      EXPECT_EQ(ind->text, c.indicator_text) << c.what;
    }
  }
  // Before the probe has finished nothing shows, whatever the other flags say.
  FirewallStatus unprobed;
  // probe_done keeps its default here, so this is a status that would show red if the probe were
  // not checked first.
  unprobed.firewall_on = true;
  EXPECT_FALSE(firewall_indicator_view(unprobed));
}

TEST(FirewallScreens, DismissLastsWhileTheIndicatorStaysRed) {
  FirewallFixture fx(firewall_on);
  ASSERT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::Prompt);
  EXPECT_EQ(firewall_banner_view(*fx.f.app).text, "\u26A0 Windows Firewall is on \u2014 allow vorna to receive connections?");
  dismiss_firewall_prompt(*fx.f.app);
  // Hours pass to show that a dismissal does not run out the way a result message does.
  fx.f.time->advance(std::chrono::hours(5));
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::None);
  // The indicator is worked out from the status alone, where the firewall is still on and the
  // rules are still missing.
  EXPECT_EQ(firewall_indicator_view(fx.status())->colour, kRed);
}

TEST(FirewallScreens, AnAddRunsThenShowsItsResultForFiveSeconds) {
  FirewallFixture fx(firewall_on);
  // Parks the add at the elevation prompt. Without it the add could finish before the Adding and
  // Running views are read.
  fx.win->hold_elevation();
  const Instant started = fx.f.app->now();
  start_firewall_rule_add(*fx.f.app);
  ASSERT_TRUE(testsupport::eventually([&] { return fx.win->waiting_at_prompt(); }));
  // While the prompt is open: every screen shows the change running.
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::Adding);
  EXPECT_EQ(firewall_banner_view(*fx.f.app).text, "Adding firewall exception\u2026 approve the UAC prompt.");
  EXPECT_EQ(firewall_indicator_view(fx.status())->colour, kAmber);
  EXPECT_EQ(firewall_dialog_view(*fx.f.app, fx.status()).action, FirewallAction::Running);
  fx.win->release_elevation();
  ASSERT_TRUE(fx.settled());

  const FirewallStatus s = fx.status();
  EXPECT_TRUE(s.rules_present);
  EXPECT_EQ(s.message, "Firewall exception added.");
  EXPECT_EQ(s.message_time, started) << "the rules were there at the first check";
  EXPECT_EQ(s.last_add_at, started);
  EXPECT_EQ(fx.win->rule_list().size(), 4u);
  EXPECT_EQ(firewall_indicator_view(s)->text, "Firewall: ready");
  EXPECT_EQ(firewall_dialog_view(*fx.f.app, s).action, FirewallAction::Remove);

  // The clock has not moved since message_time, so the result is now exactly 5,000 ms old. The
  // extra millisecond below makes it 5,001 and ends it.
  fx.f.time->advance(std::chrono::seconds(5));
  FirewallBanner b = firewall_banner_view(*fx.f.app);
  EXPECT_EQ(b.kind, FirewallBannerKind::Message) << "5 s exactly still shows";
  EXPECT_EQ(b.text, "Firewall exception added.");
  fx.f.time->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::None);
  EXPECT_FALSE(fx.status().message) << "an expired result leaves the record";
}

TEST(FirewallScreens, ADeclinedPromptBringsThePromptBack) {
  FirewallFixture fx([](ScriptedWindows& w) {
    firewall_on(w);
    w.decline_elevation = true;
  });
  start_firewall_rule_add(*fx.f.app);
  ASSERT_TRUE(fx.settled());
  const FirewallStatus s = fx.status();
  EXPECT_FALSE(s.rules_present);
  EXPECT_EQ(s.message, "Could not add firewall exception: elevation was declined or failed");
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::Prompt) << "the prompt wins over the failure";
  EXPECT_EQ(firewall_dialog_view(*fx.f.app, s).message, s.message) << "the dialog shows it";
  // Dismissing takes away the prompt that outranked the failure. No time has passed, so the
  // message is still within its five seconds.
  dismiss_firewall_prompt(*fx.f.app);
  EXPECT_EQ(firewall_banner_view(*fx.f.app).text, *s.message) << "with the prompt dismissed the failure shows";
}

TEST(FirewallScreens, ChecksThatGiveUpTakeTheirTimeOnTheClock) {
  FirewallFixture fx([](ScriptedWindows& w) {
    firewall_on(w);
    // The elevated script runs but the rules never appear, so the add keeps checking until it
    // gives up.
    w.script_takes_effect = false;
  });
  const Instant started = fx.f.app->now();
  start_firewall_rule_add(*fx.f.app);
  ASSERT_TRUE(fx.settled());
  const FirewallStatus s = fx.status();
  EXPECT_EQ(s.message, "Could not add firewall exception: the firewall rule was not added");
  // The 3,250 ms are pauses that on_sleep adds to the test's clock, not real waiting. A failed add
  // records its time too, taken at the end of the checks; the successful add above shows the start
  // time only because it never paused.
  EXPECT_EQ(s.last_add_at, started + std::chrono::milliseconds(3250)) << "ten checks, then a last pause";
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::Prompt);
}

TEST(FirewallScreens, ARemovalClearsTheRulesAndLeavesTheAddTimeAlone) {
  FirewallFixture fx(firewall_on_with_rules);
  ASSERT_TRUE(fx.status().rules_present);
  const FirewallDialogView v = firewall_dialog_view(*fx.f.app, fx.status());
  EXPECT_EQ(v.firewall_line.colour, kGreen);
  EXPECT_EQ(v.rule_line.colour, kGreen);
  EXPECT_EQ(v.program, ScriptedWindows::kExe);
  EXPECT_EQ(v.action, FirewallAction::Remove);
  start_firewall_rule_remove(*fx.f.app);
  ASSERT_TRUE(fx.settled());
  const FirewallStatus s = fx.status();
  EXPECT_FALSE(s.rules_present);
  EXPECT_TRUE(fx.win->rule_list().empty());
  EXPECT_EQ(s.message, "Firewall exception removed.");
  EXPECT_TRUE(s.message_time);
  // No add has run in this fixture, so a time here could only have come from the removal.
  EXPECT_FALSE(s.last_add_at);
  const FirewallDialogView after = firewall_dialog_view(*fx.f.app, s);
  // The dialog marks missing rules amber, while the indicator shows red for the same state.
  EXPECT_EQ(after.rule_line.colour, kAmber);
  EXPECT_EQ(after.action, FirewallAction::Add);
  EXPECT_EQ(firewall_banner_view(*fx.f.app).kind, FirewallBannerKind::Prompt) << "the rules are missing again";
}

// This platform's provider: probed, off, nothing shown.
TEST(FirewallScreens, ThisPlatformShowsNothing) {
  // Uses the plain AppFixture because FirewallFixture would put the scripted Windows in place of
  // the platform's own provider.
  AppFixture f;
  f.app->firewall_provider = platform::platform_firewall();
  f.app->firewall->with([](FirewallStatus& s) { s = FirewallStatus{}; });
  start_firewall_probe(*f.app);
  ASSERT_TRUE(testsupport::eventually([&] { return f.app->firewall->copy().probe_done; }));
  EXPECT_FALSE(f.app->firewall->copy().firewall_on);
  EXPECT_EQ(firewall_banner_view(*f.app).kind, FirewallBannerKind::None);
  EXPECT_FALSE(firewall_indicator_view(f.app->firewall->copy()));
}

}  // namespace
}  // namespace vorna::app
