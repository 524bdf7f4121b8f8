// The Settings page driven frame by frame without a screen: what the Connection rows show and
// write, the post-quantum row under its overrides, the address picker, the compression switch,
// the lock while a transfer runs, the Security section and the two confirmation dialogs.
#include <gtest/gtest.h>

#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/core/pq_mode.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/gui/fonts.hpp"

namespace vorna::gui {
namespace {

using app::Key;
using app::testing::plain;
using settings::CompressCodec;
using settings::PqPolicy;
using testing::Window;

// A window on the given section of the Settings page.
struct OnPage : Window {
  // Sections 3 and 4 are opened by their own page names; any other number opens plain "settings".
  explicit OnPage(uint8_t section, const settings::AppSettings& s = app::testing::AppFixture::with_level())
      : Window(s, section == 3 ? "settings-connection" : section == 4 ? "settings-security" : "settings") {
    // The number is set after the window is built, then a frame is drawn, so the widgets a test
    // asks for right after construction already belong to this section.
    app().settings_section = section;
    ui.frame();
  }
  std::string label(const char* id) {
    const WidgetRecord* r = ui.widget(id);
    return r ? r->label : "<none>";
  }
  // False means greyed or not drawn at all. A test that must tell the two apart also looks the
  // widget up or checks its label.
  bool enabled(const char* id) {
    const WidgetRecord* r = ui.widget(id);
    return r && r->enabled;
  }
  // Opens the combo, then clicks the entry whose id is the combo's id, a dot and the value:
  // "settings.transport" with "2" clicks "settings.transport.2". If the combo cannot be clicked,
  // the entry is not tried and the result is false.
  bool choose(const std::string& combo, const std::string& value) {
    return ui.click(combo) && ui.click(combo + "." + value);
  }
};

// The section list starts 176 points wide; dragging the splitter widens or narrows it within
// its bounds, and the width outlasts closing the overlay.
TEST(SettingsOverlay, TheSplitterSetsTheSectionListsWidth) {
  OnPage w(0);
  // Looks the widgets up anew on each call, so every width comes from the latest frame. The lambda
  // returns a value, which rules out ASSERT macros inside it; the explicit null check keeps a
  // missing widget from being dereferenced and gives 0, which fails the caller's comparison too.
  auto list_width = [&] {
    const WidgetRecord* list = w.ui.widget("settings.sections");
    const WidgetRecord* splitter = w.ui.widget("settings.splitter");
    const WidgetRecord* page = w.ui.widget("settings.section.0");
    EXPECT_TRUE(list && splitter && page);
    if (!list || !splitter || !page) return 0.0f;
    EXPECT_FLOAT_EQ(splitter->min.x, list->max.x) << "the splitter stands right of the list";
    EXPECT_LT(page->min.x, list->max.x) << "the sections are in the list";
    return list->max.x - list->min.x;
  };
  EXPECT_NEAR(list_width(), 176, 1);
  // The drags add up on one window: 176 + 60 gives 236, then 236 - 400 would be negative and stops
  // at 120, then 120 + 900 would be 1020 and stops at 360.
  ASSERT_TRUE(w.ui.drag("settings.splitter", ImVec2(60, 0)));
  EXPECT_NEAR(list_width(), 236, 1);
  ASSERT_TRUE(w.ui.drag("settings.splitter", ImVec2(-400, 0)));
  EXPECT_NEAR(list_width(), 120, 1) << "no narrower than its least width";
  ASSERT_TRUE(w.ui.drag("settings.splitter", ImVec2(900, 0)));
  EXPECT_NEAR(list_width(), 360, 1) << "no wider than its most";
  w.ui.press(plain(Key::Escape));
  EXPECT_FALSE(w.app().overlay);
  // The width was left at its upper bound, far from the starting 176, so a reopened overlay that
  // began afresh would be noticed.
  app::open_overlay(w.app(), app::Overlay::Settings);
  w.ui.frame();
  EXPECT_NEAR(list_width(), 360, 1);
}

// A strong label is the body font in the theme's strong text colour, not a larger size.
TEST(ConnectionSection, StrongLabelsInTheStrongColour) {
  app::set_language("en");
  OnPage w(3);
  w.ui.frame();
  const WidgetRecord* label = w.ui.widget("settings.route_policy_label");
  ASSERT_NE(label, nullptr);
  // The two checks belong together: the first finds the label's C in the body font and the strong
  // colour, the second makes sure the same letter is not drawn from the font for 16.
  EXPECT_TRUE(testing::glyph_drawn(w.ui.draw_data(), *label, fonts().body, 'C', u32(visuals().active.fg)));
  EXPECT_FALSE(testing::glyph_drawn(w.ui.draw_data(), *label, fonts().at(16), 'C'));
}

TEST(ConnectionSection, RoutePolicyShownFromTheFlagsAndWrittenBack) {
  // Three stored flags, the policy text they should show, the entry to pick next, and the three
  // flags expected after that pick.
  struct Case {
    bool relay, no_fallback, force_turn;
    const char* shown;
    const char* pick;
    bool relay_after, no_fallback_after, force_turn_after;
  };
  // Where two flags are set, one policy is still shown: TURN wins over relay, and relay wins over
  // no_fallback. The picks cover every entry: 0 clears all three flags, 1 sets only no_fallback, 2
  // only relay and 3 only force_turn.
  const Case cases[] = {
      {false, false, false, "Automatic \u2014 direct, then fallback", "1", false, true, false},
      {false, true, false, "Direct only \u2014 no relay", "2", true, false, false},
      {true, false, false, "Relay only", "3", false, false, true},
      {true, false, true, "TURN relay only", "0", false, false, false},
      {true, true, false, "Relay only", "1", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    settings::AppSettings s = app::testing::AppFixture::with_level();
    s.relay = c.relay, s.no_fallback = c.no_fallback, s.force_turn = c.force_turn;
    OnPage w(3, s);
    EXPECT_EQ(w.label("settings.route_policy"), c.shown);
    // True for the last two rows, whose two flags have to shrink to one before anything is picked.
    const bool reduced = c.relay && (c.no_fallback || c.force_turn);
    if (reduced) {
      // Drawn once: only the shown policy's flag is left, and the next save writes that.
      w.ui.frame();
      const settings::AppSettings saved = w.fx.stored();
      // With relay and force_turn set, the shown policy is TURN, so relay is saved as false; with
      // relay and no_fallback it is the relay policy, so relay stays true and no_fallback is
      // dropped. An empty optional equals neither value, so the flags must also have been written.
      EXPECT_EQ(saved.relay, !c.force_turn);
      EXPECT_EQ(saved.no_fallback, false);
    }
    ASSERT_TRUE(w.choose("settings.route_policy", c.pick));
    const settings::SettingsState& st = w.app().settings;
    // The pick reaches the settings state with the click itself; the stored copy is read only
    // after one more frame. Comparing all three flags at once shows that the old policy's flag was
    // cleared as well as the new one set.
    EXPECT_EQ((std::tuple{st.relay, st.no_fallback, st.force_turn}),
              (std::tuple{c.relay_after, c.no_fallback_after, c.force_turn_after}));
    w.ui.frame();
    const settings::AppSettings saved = w.fx.stored();
    EXPECT_EQ((std::tuple{*saved.relay, *saved.no_fallback, *saved.force_turn}),
              (std::tuple{c.relay_after, c.no_fallback_after, c.force_turn_after}));
  }
}

TEST(ConnectionSection, PostQuantumRowUnderTheLevel) {
  struct Case {
    const char* level;
    const char* stored;
    const char* shown;
    bool editable;
    const char* note;  // widget label or "<none>"
    bool warning;
  };
  // Under standard the row shows the stored value, and only "off" brings the warning. Under
  // paranoid the row reads Required whatever is stored: "require" leaves it editable, while "off"
  // greys it and gives no warning, since the level overrides it.
  const Case cases[] = {
      {"standard", "prefer", "On (recommended)", true, "<none>", false},
      {"standard", "off", "Off (not recommended)", true, "<none>", true},
      {"paranoid", "require", "Required \u2014 refuse sessions without it", true,
       "The Paranoid security profile always requires post-quantum encryption.", false},
      {"paranoid", "off", "Required \u2014 refuse sessions without it", false,
       "The Paranoid security profile always requires post-quantum encryption.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + c.stored);
    settings::AppSettings s = app::testing::AppFixture::with_level();
    s.security_profile = c.level;
    s.pq = c.stored;
    OnPage w(3, s);
    EXPECT_EQ(w.label("settings.pq"), c.shown);
    EXPECT_EQ(w.enabled("settings.pq"), c.editable);
    EXPECT_EQ(w.label("settings.pq_note"), c.note);
    EXPECT_EQ(w.ui.widget("settings.pq_off_warning") != nullptr, c.warning);
  }
  // Paranoid with "require" is editable once; the choice is kept but the row then shows the
  // level's value, greyed.
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.security_profile = "paranoid";
  s.pq = "require";
  OnPage w(3, s);
  ASSERT_TRUE(w.choose("settings.pq", "0"));
  w.ui.frame();
  // The choice and the mode in force part ways here: the setting keeps Prefer, while the process
  // still runs with Require because of the level.
  EXPECT_EQ(w.app().settings.pq, PqPolicy::Prefer);
  EXPECT_EQ(w.label("settings.pq"), "Required \u2014 refuse sessions without it");
  EXPECT_FALSE(w.enabled("settings.pq"));
  EXPECT_EQ(core::pq_mode(), static_cast<uint8_t>(PqPolicy::Require));
  // The level reaches process-wide state that outlives this window, so it is put back to Standard
  // for the tests that follow.
  w.app().process_settings.setters.set_security_level(settings::SecurityLevel::Standard);
}

TEST(ConnectionSection, AddressPickerListsTheBondableAddresses) {
  OnPage w(3);
  // Of eth0's two addresses only the IPv4 one is to be offered; wlan0 has only an IPv6 address, so
  // that one is. The entries for docker0 and lo differ in their last flags and are not offered.
  w.app().settings_page.local_ifaces = {
      {"eth0", "192.168.1.20", false, true, false}, {"eth0", "2001:db8::20", true, true, false},
      {"wlan0", "2001:db8:1::7", true, true, false}, {"docker0", "172.17.0.1", false, true, true},
      {"lo", "127.0.0.1", false, false, false}};
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("settings.iface.192.168.1.20"), nullptr) << "hidden while Vizezaradare is off";
  ASSERT_TRUE(w.ui.click("settings.vizezaradare"));
  EXPECT_EQ(w.app().settings.transport, settings::TransportChoice::Quic) << "Auto becomes QUIC";
  w.ui.frame();
  EXPECT_EQ(w.label("settings.iface.192.168.1.20"), "eth0  192.168.1.20");
  EXPECT_EQ(w.label("settings.iface.2001:db8:1::7"), "wlan0  2001:db8:1::7");
  for (const char* hidden : {"settings.iface.2001:db8::20", "settings.iface.172.17.0.1", "settings.iface.127.0.0.1"})
    EXPECT_EQ(w.ui.widget(hidden), nullptr) << hidden;
  EXPECT_EQ(w.ui.widget("settings.no_bondable_ifaces"), nullptr);
  // The selection keeps the order of the clicks, not that of the list: the IPv6 address comes
  // first although it is drawn from a later entry. A second click on an address takes it out and
  // leaves the other.
  ASSERT_TRUE(w.ui.click("settings.iface.2001:db8:1::7"));
  ASSERT_TRUE(w.ui.click("settings.iface.192.168.1.20"));
  EXPECT_EQ(w.app().settings.selected_ifaces, (std::vector<std::string>{"2001:db8:1::7", "192.168.1.20"}));
  ASSERT_TRUE(w.ui.click("settings.iface.2001:db8:1::7"));
  EXPECT_EQ(w.app().settings.selected_ifaces, std::vector<std::string>{"192.168.1.20"});

  // Only loopback is left, so the page says there is nothing to bind to, yet the earlier selection
  // is not pruned.
  w.app().settings_page.local_ifaces = {{"lo", "127.0.0.1", false, false, false}};
  w.ui.frame();
  EXPECT_NE(w.ui.widget("settings.no_bondable_ifaces"), nullptr);
  EXPECT_EQ(w.app().settings.selected_ifaces, std::vector<std::string>{"192.168.1.20"}) << "a vanished address stays";
}

TEST(ConnectionSection, CompressionSwitchAndItsChoices) {
  OnPage w(3);
  EXPECT_EQ(w.label("settings.compress"), "off");
  // The codec setting is Off, but the toggles still show the codec that switching on would give.
  EXPECT_EQ(w.label("compress.codec.selected"), "zstd");
  EXPECT_EQ(w.label("compress.level.selected"), "default");
  EXPECT_FALSE(w.enabled("compress.codec.2")) << "greyed while off";
  EXPECT_FALSE(w.enabled("compress.level.2"));
  (void)w.ui.click("compress.codec.2");
  EXPECT_EQ(w.app().settings.compress_codec, CompressCodec::Off) << "a greyed toggle changes nothing";
  ASSERT_TRUE(w.ui.click("settings.compress"));
  EXPECT_EQ(w.app().settings.compress_codec, CompressCodec::Zstd);
  w.ui.frame();
  EXPECT_TRUE(w.enabled("compress.codec.2"));
  ASSERT_TRUE(w.ui.click("compress.codec.2"));
  ASSERT_TRUE(w.ui.click("compress.level.2"));
  EXPECT_EQ(w.app().settings.compress_codec, CompressCodec::Lz4);
  EXPECT_EQ(w.app().settings.compress_level, settings::CompressLevel::Max);
  // Off replaces the codec in the settings, so the choice of lz4 has to be remembered apart from
  // it. Switching on again must bring back Lz4 and not the zstd of the first time.
  ASSERT_TRUE(w.ui.click("settings.compress"));
  w.ui.frame();
  EXPECT_EQ(w.app().settings.compress_codec, CompressCodec::Off);
  EXPECT_EQ(w.label("compress.codec.selected"), "lz4") << "the remembered codec, greyed";
  ASSERT_TRUE(w.ui.click("settings.compress"));
  EXPECT_EQ(w.app().settings.compress_codec, CompressCodec::Lz4);
  w.ui.frame();
  EXPECT_EQ(w.fx.stored().compress_codec, "lz4");
  EXPECT_EQ(w.fx.stored().compress_level, "max");
}

// A fractional limit is shown as it is, not rounded to a whole number that reads as none.
TEST(ConnectionSection, TheSpeedLimitShowsItsFraction) {
  OnPage w(3, app::testing::AppFixture::with_level());
  // Rounding to whole numbers would turn 0.4 into "0", and a fixed single decimal would turn 12
  // into "12.0"; the three values together exclude both formats.
  for (const auto& [mbps, shown] : {std::pair{0.4, "0.4"}, std::pair{12.0, "12"}, std::pair{2.5, "2.5"}}) {
    w.app().settings.bandwidth_mbps = mbps;
    w.ui.frame();
    EXPECT_EQ(w.label("settings.speed_limit"), shown);
  }
}

TEST(ConnectionSection, LockedWhileATransferRuns) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.relay = true;
  s.force_turn = true;
  OnPage w(3, s);
  EXPECT_EQ(w.ui.widget("settings.locked_during_transfer"), nullptr);
  EXPECT_TRUE(w.enabled("settings.transport"));
  // Both running phases must lock the page in the same way.
  for (uint8_t phase : {1, 2}) {
    w.fx.set_phase(phase);
    w.ui.frame();
    EXPECT_NE(w.ui.widget("settings.locked_during_transfer"), nullptr);
    for (const char* id : {"settings.route_policy", "settings.transport", "settings.cipher", "settings.pq",
                           "settings.allow_fanout", "settings.vizezaradare", "settings.speed_limit"})
      EXPECT_FALSE(w.enabled(id)) << id;
    EXPECT_FALSE(w.ui.click("settings.transport"));
    EXPECT_FALSE(w.app().settings.relay) << "the flags are still rewritten from the shown policy";
    EXPECT_TRUE(w.app().settings.force_turn);
  }
  // Back at phase 0 the same window accepts choices again, so the lock follows the phase and
  // leaves nothing behind.
  w.fx.set_phase(0);
  ASSERT_TRUE(w.choose("settings.transport", "2"));
  EXPECT_EQ(w.app().settings.transport, settings::TransportChoice::Https);
  ASSERT_TRUE(w.choose("settings.cipher", "3"));
  EXPECT_EQ(w.app().settings.cipher, settings::CipherChoice::ChaCha20);
}

TEST(GeneralSection, LanguageThemeAndUnits) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  // An unknown language code must fall back to English in the picker.
  s.language = "xx";
  OnPage w(0, s);
  EXPECT_EQ(w.label("settings.language"), "English");
  ASSERT_TRUE(w.ui.click("settings.theme.light"));
  EXPECT_EQ(w.app().settings.theme, "light");
  ASSERT_TRUE(w.ui.click("settings.speed.mbs"));
  EXPECT_TRUE(w.app().process_settings.speed_units_bytes.load());
  // A million bytes per second reads as 1.0 in MB/s. No frame is drawn between the click and this
  // call, because the formatter reads the process-wide unit.
  EXPECT_EQ(app::format_rate(1e6), "1.0 MB/s") << "every rate follows at once";
  ASSERT_TRUE(w.ui.click("settings.storage.mib"));
  w.ui.frame();
  EXPECT_EQ(w.fx.stored().speed_units, "mbs");
  EXPECT_EQ(w.fx.stored().storage_units, "mib");
  // The units are process-wide, so the test ends by choosing Mbps and MB for the tests after it.
  ASSERT_TRUE(w.ui.click("settings.speed.mbps"));
  ASSERT_TRUE(w.ui.click("settings.storage.mb"));
}

TEST(SecuritySection, LevelEnforceRowAndPrivacy) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  // With no level stored, drawing the Security section is enough to adopt the level it shows, and
  // the level dialog must not open on top of it.
  s.security_profile.reset();
  OnPage w(4, s);
  EXPECT_EQ(w.app().settings.security_profile, settings::SecurityLevel::Standard) << "the shown level is adopted";
  EXPECT_FALSE(w.ui.window_shown(kSecurityDialog));
  ASSERT_TRUE(w.ui.click("settings.enforce_verification"));
  EXPECT_TRUE(w.app().process_settings.enforce_verification.load());
  // The second click turns the flag off again. That makes the later check meaningful: paranoid
  // greys the row, but the flag must still be false.
  ASSERT_TRUE(w.ui.click("settings.enforce_verification"));
  ASSERT_TRUE(w.ui.click("settings.level.paranoid"));
  w.ui.frame();
  EXPECT_FALSE(w.enabled("settings.enforce_verification"));
  EXPECT_EQ(w.label("settings.enforce_note"), "settings.enforce_verification_locked");
  EXPECT_FALSE(w.app().process_settings.enforce_verification.load()) << "the flag itself is left";
  ASSERT_TRUE(w.ui.click("settings.level.standard"));
  w.ui.frame();
  EXPECT_TRUE(w.enabled("settings.enforce_verification"));

  // The first click turns usage sharing off, which greys the diagnostics switch without changing
  // its value; the second click turns it on again.
  ASSERT_TRUE(w.ui.click("settings.share_usage"));
  w.ui.frame();
  EXPECT_FALSE(w.enabled("settings.share_diagnostics"));
  EXPECT_TRUE(w.app().settings.share_diagnostics) << "keeps its value while greyed";
  ASSERT_TRUE(w.ui.click("settings.share_usage"));
  EXPECT_TRUE(w.app().process_settings.share_usage.load());
  w.app().process_settings.setters.set_security_level(settings::SecurityLevel::Standard);
}

TEST(SecuritySection, DiagnosticsSummaryAndTheClearDialog) {
  // The ledger is shared by the whole process, so records left by other tests would spoil the
  // empty summary and the count of 1 below.
  diag::LedgerBuffer::process().clear();
  OnPage w(4);
  EXPECT_EQ(w.label("settings.diagnostics_summary"), "Nothing recorded yet.");
  EXPECT_FALSE(w.enabled("settings.diagnostics_clear"));
  diag::ConnectRow r;
  r.ts = 1;
  ASSERT_TRUE(diag::ledger_append(diag::Row(r)));
  // The test clock is moved on before the frame that has to show the new record.
  w.fx.time->advance(std::chrono::seconds(3));
  w.ui.frame();
  // Only the start of the summary is compared; what follows the dot is left open.
  EXPECT_EQ(w.label("settings.diagnostics_summary").rfind("1 record(s) \u00B7 ", 0), 0u);
  ASSERT_TRUE(w.ui.click("settings.diagnostics_clear"));
  EXPECT_EQ(w.app().dialog, app::Dialog::DiagClear);
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kDiagClearDialog));
  EXPECT_EQ(w.ui.full_window_layers(), std::vector<uint8_t>{170});
  // The dialog is opened twice: Escape must close it and keep the record, and only the confirm
  // button may empty the ledger.
  w.ui.press(plain(Key::Escape));
  EXPECT_FALSE(w.app().dialog);
  EXPECT_EQ(diag::ledger_pending_count(), 1u) << "Escape deletes nothing";
  ASSERT_TRUE(w.ui.click("settings.diagnostics_clear"));
  ASSERT_TRUE(w.ui.click("diag_clear.confirm"));
  EXPECT_FALSE(w.app().dialog);
  EXPECT_EQ(diag::ledger_pending_count(), 0u);
  EXPECT_EQ(w.app().notices.back(), "Local diagnostics cleared.");
  w.ui.frame();
  EXPECT_EQ(w.label("settings.diagnostics_summary"), "Nothing recorded yet.");
}

TEST(ConnectionWindow, TransportRadiosAndOk) {
  Window w;
  w.app().dialog = app::Dialog::Connection;
  w.ui.frame();
  ASSERT_TRUE(w.ui.click("connection.transport.2"));
  EXPECT_EQ(w.app().settings.transport, settings::TransportChoice::Https);
  w.fx.set_phase(1);
  w.ui.frame();
  // The click's result is left unchecked; what counts is that the transport stays Https, the value
  // chosen before the session began.
  w.ui.click("connection.transport.0");
  EXPECT_EQ(w.app().settings.transport, settings::TransportChoice::Https) << "disabled while a session runs";
  w.fx.set_phase(0);
  ASSERT_TRUE(w.ui.click("connection.ok"));
  EXPECT_FALSE(w.app().dialog);
}

// A branding result is taken in by the next frame whatever the window shows: the record is
// there when the settings open, the success said as the short status text.
TEST(BrandingResults, DrainedEveryFrameWithTheSettingsClosed) {
  testing::Window w;
  app::set_language("en");
  ASSERT_FALSE(w.app().overlay);
  // Set as if a save were under way, so that the frame can be seen to end it when it takes the
  // result from the queue.
  w.app().branding.saving = true;
  w.app().branding.results->with([](std::vector<app::BrandingResult>& q) {
    q.push_back(app::LogoRemoved{cloud::Branding{.allowed = true, .name = "Studio"}});
  });
  w.ui.frame();
  ASSERT_TRUE(w.app().branding.record);
  EXPECT_EQ(w.app().branding.record->name, "Studio");
  EXPECT_FALSE(w.app().branding.saving);
  // A success goes to the short status text only; the notices must stay empty.
  ASSERT_TRUE(w.app().flash_text);
  EXPECT_EQ(w.app().flash_text->text, "Logo removed.");
  EXPECT_TRUE(w.app().notices.empty());
}

}  // namespace
}  // namespace vorna::gui
