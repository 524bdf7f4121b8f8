/*
 * Checks the app's window-independent state: how AppState is built from a start value and stored
 * settings, and how page switches, added paths and security choices change it. Most tests build an
 * AppFixture, act on its AppState through free functions such as set_page, and then read fields,
 * the settings file or the session policy. Hashing and the firewall probe finish in the
 * background, so their tests poll with a timeout rather than read once. The language and the
 * security policy are process-wide and outlive a fixture, so tests that change them also set them
 * again at their end.
 */
#include "vorna/app/state.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/session/security.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;

// regex_match must cover the whole string, so 30 characters of A-Z and 2-7 pass while 29, 31 or
// any lowercase letter fail.
bool is_base32_code(const std::string& s) { return std::regex_match(s, std::regex("[A-Z2-7]{30}")); }
// Eleven groups of letters each closed by a hyphen, then a last one without: twelve lowercase
// words in all.
bool is_word_code(const std::string& s) { return std::regex_match(s, std::regex("([a-z]+-){11}[a-z]+")); }

// One flag per overlay, so a whole expectation fits in one comparison and a wrongly open overlay
// shows up as well as a missing one. Rows fill it by position, so the order of the flags must
// match overlays().
struct Overlays {
  bool start, settings, activity, speedtest, contacts;
  bool operator==(const Overlays&) const = default;
};
// An empty optional equals none of the enum values, so a closed overlay gives five false flags;
// otherwise at most one flag is true.
Overlays overlays(const AppState& a) {
  return {a.overlay == Overlay::Start, a.overlay == Overlay::Settings, a.overlay == Overlay::Activity,
          a.overlay == Overlay::Speedtest, a.overlay == Overlay::Contacts};
}

// The value is matched without regard to case or surrounding blanks: "  Settings-SECURITY \t"
// opens Settings at section 4. An unknown or empty value falls back to Send with the start page
// over it.
TEST(AppState, StartPageFromTheEnvironmentTable) {
  struct Case {
    const char* value;
    Page page;
    Overlays open;
    uint8_t section;
    uint8_t tab;
    bool code_empty;
  };
  const Overlays none{false, false, false, false, false};
  const Overlays start{true, false, false, false, false};
  const Case cases[] = {
      {"send", Page::Send, none, 0, 0, false},
      {"receive", Page::Receive, none, 0, 0, true},
      {"cloud", Page::Cloud, none, 0, 0, false},
      {"storages", Page::Storages, none, 0, 0, false},
      {"s3", Page::Storages, none, 0, 0, false},
      {"request", Page::Request, none, 0, 0, false},
      {"sync", Page::Sync, none, 0, 0, false},
      {"activity", Page::Send, {false, false, true, false, false}, 0, 0, false},
      {"contacts", Page::Send, {false, false, false, false, true}, 0, 0, false},
      {"settings", Page::Send, {false, true, false, false, false}, 0, 0, false},
      {"settings-connection", Page::Send, {false, true, false, false, false}, 3, 0, false},
      {"  Settings-SECURITY \t", Page::Send, {false, true, false, false, false}, 4, 0, false},
      {"speedtest", Page::Send, {false, false, false, true, false}, 0, 0, false},
      {"speedtest-hardware", Page::Send, {false, false, false, true, false}, 0, 1, false},
      {"nonsense", Page::Send, start, 0, 0, false},
      {"", Page::Send, start, 0, 0, false},
  };
  // The start value is taken in while the app is built, so each row needs a fixture of its own.
  for (const Case& c : cases) {
    settings::AppSettings s = AppFixture::with_level();
    // With the start page enabled, the rows that name a page also prove that a recognised value
    // suppresses it.
    s.show_start_page = true;
    AppFixture f(s, std::string(c.value));
    EXPECT_EQ(f.app->page, c.page) << c.value;
    EXPECT_EQ(overlays(*f.app), c.open) << c.value;
    EXPECT_EQ(f.app->settings_section, c.section) << c.value;
    EXPECT_EQ(f.app->tools.selected_tab, c.tab) << c.value;
    EXPECT_EQ(f.app->code.empty(), c.code_empty) << c.value;
  }
}

TEST(AppState, BuiltFromTheStoredSettings) {
  settings::AppSettings s;
  s.show_start_page = false;
  s.gen_words = true;
  s.theme = "light";
  s.dark_mode = false;
  s.language = "de";
  AppFixture f(s);
  EXPECT_FALSE(f.app->overlay) << "start page off: the Send page shows directly";
  EXPECT_EQ(f.app->page, Page::Send);
  EXPECT_TRUE(is_base32_code(f.app->code)) << "the first code is made before the settings are read";
  EXPECT_EQ(f.app->settings.theme, "light");
  EXPECT_FALSE(f.app->settings.dark_mode);
  EXPECT_EQ(current_language(), "de");
  EXPECT_FALSE(f.app->settings.security_profile);
  // The language belongs to the process, not to the fixture; left at "de" it would reach later
  // tests that compare English texts.
  set_language("en");

  AppFixture shown(settings::AppSettings{});
  EXPECT_EQ(shown.app->overlay, Overlay::Start) << "the start page shows by default";
}

TEST(AppState, SetPageKeepsOrMakesTheCodeByTheTable) {
  AppFixture f;
  AppState& a = *f.app;
  const std::string first = a.code;

  open_overlay(a, Overlay::Settings);
  set_page(a, Page::Send);
  EXPECT_EQ(overlays(a), (Overlays{false, false, false, false, false})) << "same page: overlays close";
  EXPECT_EQ(a.code, first) << "same page: the code stays";

  // Entering Receive empties the code made for sending, so the return to Send has to make a new
  // one instead of bringing back the first.
  set_page(a, Page::Receive);
  EXPECT_TRUE(a.code.empty());
  set_page(a, Page::Send);
  EXPECT_TRUE(is_base32_code(a.code));
  EXPECT_NE(a.code, first);

  // Changing the code style does not convert an existing code. The word style shows only when Send
  // is entered with an empty code, which is why the code is cleared below before the switch.
  a.settings.gen_words = true;
  set_page(a, Page::Cloud);
  EXPECT_TRUE(is_base32_code(a.code)) << "other pages leave the code";
  set_page(a, Page::Receive);
  a.code.clear();
  set_page(a, Page::Send);
  EXPECT_TRUE(is_word_code(a.code)) << a.code;

  a.code = "typed";
  set_page(a, Page::Receive);
  a.code = "pasted code";
  set_page(a, Page::Send);
  EXPECT_EQ(a.code, "pasted code") << "entering Send keeps a code that is there";

  // From here the session counts as running, which turns off both rules above: Receive no longer
  // clears the code, and Send no longer fills an empty one.
  f.set_phase(2);
  a.chat.pending_delete = DeletePrompt{"bob", "m1", 0, true};
  set_page(a, Page::Receive);
  EXPECT_EQ(a.code, "pasted code") << "a running session's code is never touched";
  EXPECT_FALSE(a.chat.pending_delete) << "a page switch drops the pending delete";
  a.code.clear();
  set_page(a, Page::Send);
  EXPECT_TRUE(a.code.empty());
}

TEST(AppState, PageTitles) {
  AppFixture f;
  AppState& a = *f.app;
  struct Case {
    Page page;
    std::optional<Overlay> overlay;
    const char* want;
  };
  // Start is the one overlay here without a title of its own: over Receive the title stays
  // "Receive files", while the other four replace the page's title.
  const Case cases[] = {
      {Page::Send, std::nullopt, "Send files"},     {Page::Receive, std::nullopt, "Receive files"},
      {Page::Cloud, std::nullopt, "Nubra"},         {Page::Storages, std::nullopt, "Storages"},
      {Page::Request, std::nullopt, "Request files"}, {Page::Sync, std::nullopt, "Sync"},
      {Page::Cloud, Overlay::Settings, "Settings"}, {Page::Cloud, Overlay::Activity, "Activity"},
      {Page::Cloud, Overlay::Speedtest, "Speed test"}, {Page::Cloud, Overlay::Contacts, "Contacts"},
      {Page::Receive, Overlay::Start, "Receive files"},
  };
  for (const Case& c : cases) {
    // The page has to be set first, because set_page closes overlays. This also clears the overlay
    // of the previous row.
    set_page(a, c.page);
    if (c.overlay) open_overlay(a, *c.overlay);
    EXPECT_EQ(page_title(a), c.want);
  }
}

TEST(AppState, SettingsAreSavedOnlyWhenTheyChanged) {
  AppFixture f;
  const std::string text_before = f.stored_text();
  settings::save_gui_settings(f.app->settings, f.app->process_settings);
  EXPECT_EQ(f.stored_text(), text_before) << "unchanged settings are not written";
  f.app->settings.theme = "dark";
  settings::save_gui_settings(f.app->settings, f.app->process_settings);
  EXPECT_EQ(f.stored().theme, "dark");
  EXPECT_EQ(f.stored().security_profile, "standard") << "the other keys are kept";
  // With the file gone, a write would show by bringing it back. It stays away because the dark
  // theme was already saved by the call before.
  std::filesystem::remove(f.settings_file());
  settings::save_gui_settings(f.app->settings, f.app->process_settings);
  EXPECT_FALSE(std::filesystem::exists(f.settings_file())) << "saved once per change";
  // Nothing saves this change explicitly, and the file does not exist at this point, so the value
  // read back can only come from app_on_exit.
  f.app->settings.gen_words = true;
  app_on_exit(*f.app);
  EXPECT_EQ(f.stored().gen_words, true) << "the exit saves the last change";
}

TEST(AppState, FirewallProbeSettlesAsNotApplicable) {
  // Built through app_new directly, with the firewall probe left at its default. The directory and
  // the environment override are declared before the app, so they are destroyed after it and stay
  // valid while it shuts down.
  testsupport::TempDir dir;
  testsupport::ScopedEnv root("VORNA_CONFIG_ROOT", dir.path().string());
  AppDeps deps;
  auto repaint = std::make_shared<testing::CountingRepaint>();
  deps.repaint = repaint;
  deps.runtime_workers = 1;
  auto app = app_new(std::move(deps));
  ASSERT_TRUE(testsupport::eventually([&] { return app->firewall->copy().probe_done; }));
  EXPECT_FALSE(app->firewall->copy().firewall_on);
  // The probe ends without any user input, so it has to ask for a repaint itself for its result to
  // be drawn.
  EXPECT_TRUE(testsupport::eventually([&] { return repaint->now.load() > 0; }));
}

TEST(AppState, AddedPathsJoinTheSendListAndGetHashed) {
  testsupport::TempDir dir;
  const std::string a = dir.write("a.bin", std::string(5000, 'a'));
  std::filesystem::create_directories(dir.path() / "tree" / "sub");
  dir.write("tree/sub/b.txt", "bee");
  AppFixture f;
  // Three inputs with three outcomes: the file gives one entry, the folder is walked and gives its
  // single nested file, and the missing path gives a notice without stopping the others. That
  // makes two entries and one notice.
  add_send_paths(*f.app, {a, (dir.path() / "tree").string(), dir.file("missing")});
  ASSERT_EQ(f.app->send_list.size(), 2u);
  EXPECT_EQ(f.app->send_list[0].name, "a.bin");
  EXPECT_EQ(f.app->send_list[1].name, "b.txt") << "one entry per file";
  ASSERT_EQ(f.app->notices.size(), 1u);
  EXPECT_NE(f.app->notices[0].find("missing"), std::string::npos);
  // Hashing runs in the background. The size is tested first, so the two rows are indexed only
  // once they exist.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto rows = catalog::catalog_snapshot(*f.app->catalog);
    return rows.size() == 2 && !rows[0].pending && !rows[1].pending;
  }));
  auto rows = catalog::catalog_snapshot(*f.app->catalog);
  // The path starts at the added folder's own name, not at its parent or at its contents.
  EXPECT_EQ(rows[1].rel_path, "tree/sub/b.txt");
  EXPECT_FALSE(end_of_frame_repaint(*f.app)) << "hashing done: no timed repaint";
}

// The level, the verification switch and the post-quantum choice made in the window reach the
// sessions' policy, at start and when they are changed; a post-quantum change while a session
// runs under Require keeps Require until that session ends.
TEST(AppState, TheSecurityChoiceReachesTheSessionsPolicy) {
  // One policy object serves the whole process, so each fixture overwrites what the one before it
  // set, and the checks must follow the fixture they belong to.
  auto& gate = session::SecurityPolicy::process();
  namespace pq = core::pq;
  struct Case {
    const char* profile;
    bool enforce;
    uint8_t level;
    const char* pq_word;
    uint8_t pq_mode;
  } cases[] = {{"paranoid", false, session::kLevelParanoid, "off", pq::kOff},
               {"simple", true, session::kLevelSimple, "require", pq::kRequire},
               {"standard", false, session::kLevelStandard, "off", pq::kOff},
               {"standard", false, session::kLevelStandard, "prefer", pq::kPrefer}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.pq_word);
    settings::AppSettings s = AppFixture::with_level();
    s.security_profile = c.profile;
    s.enforce_verification = c.enforce;
    s.pq = c.pq_word;
    AppFixture fx(s);
    EXPECT_EQ(gate.security_level(), c.level);
    EXPECT_EQ(gate.enforce_verification(), c.enforce);
    EXPECT_EQ(gate.pq_setting(), c.pq_mode);
    // Paranoid overrides the stored choice without changing it: in the first row the setting reads
    // Off while the effective mode is Require.
    EXPECT_EQ(gate.effective_pq_mode(), c.level == session::kLevelParanoid ? pq::kRequire : c.pq_mode);
  }
  AppFixture fx;
  choose_security_level(*fx.app, settings::SecurityLevel::Paranoid);
  EXPECT_EQ(gate.security_level(), session::kLevelParanoid);
  EXPECT_TRUE(gate.strict_security());
  choose_security_level(*fx.app, settings::SecurityLevel::Standard);
  EXPECT_FALSE(gate.strict_security());

  choose_pq(*fx.app, settings::PqPolicy::Require);
  {
    // The hold stands for a running session and is released at the end of this block. Until then
    // the stronger mode stays in effect although the setting already says Off; after it the
    // effective mode follows the setting.
    auto session = session::PqHold::acquire();
    ASSERT_EQ(session.mode(), pq::kRequire);
    choose_pq(*fx.app, settings::PqPolicy::Off);
    EXPECT_EQ(gate.pq_setting(), pq::kOff) << "the choice is stored at once";
    EXPECT_EQ(gate.effective_pq_mode(), pq::kRequire) << "not weaker while the session runs";
  }
  EXPECT_EQ(gate.effective_pq_mode(), pq::kOff);
  // Leaves the shared policy at Prefer rather than at the Off chosen above.
  choose_pq(*fx.app, settings::PqPolicy::Prefer);
}

}  // namespace
}  // namespace vorna::app
