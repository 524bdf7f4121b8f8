// The window driven frame by frame without a screen: the rail, shortcuts, Escape and dialogs.
#include <gtest/gtest.h>

#include <cfloat>
#include <regex>

#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "../../app/tests/unanswered_receive.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/gui/fonts.hpp"

namespace vorna::gui {
namespace {

using app::Key;
using app::Overlay;
using app::Page;
using app::testing::ctrl;
using app::testing::plain;
using testing::Window;

// The pages come first and must stay in the order of app::Page, because view() casts one to the
// other. The overlays after them are mapped by name.
enum class View { Send, Receive, Cloud, Storages, Request, Sync, Start, Settings, Activity, Speedtest, Contacts };

// Reduces the state to the one view the user sees: an open overlay hides the page, so it is looked
// at first. With Activity open over Send the answer is Activity.
View view(const app::AppState& a) {
  if (!a.overlay) return static_cast<View>(a.page);
  switch (*a.overlay) {
    case app::Overlay::Start: return View::Start;
    case app::Overlay::Settings: return View::Settings;
    case app::Overlay::Activity: return View::Activity;
    case app::Overlay::Speedtest: return View::Speedtest;
    case app::Overlay::Contacts: return View::Contacts;
  }
  // Reached only for an overlay value that the switch does not list.
  return static_cast<View>(a.page);
}

TEST(Rail, ClickingEachEntryShowsItsView) {
  struct Case {
    const char* id;
    View want;
  };
  // One window walks through the whole table, so each click starts from the view of the row
  // before. Reordering rows changes which transitions are covered.
  const Case cases[] = {
      {"nav.receive", View::Receive},   {"nav.request", View::Request},     {"nav.cloud", View::Cloud},
      {"nav.sync", View::Sync},         {"nav.storages", View::Storages},   {"nav.activity", View::Activity},
      {"nav.speedtest", View::Speedtest}, {"nav.contacts", View::Contacts}, {"nav.settings", View::Settings},
      {"nav.send", View::Send},         {"nav.start", View::Start},
  };
  settings::AppSettings s = app::testing::AppFixture::with_level();
  // nav.start is drawn only with this setting, and the last row clicks it.
  s.show_start_page = true;
  Window w(s);
  for (const Case& c : cases) {
    ASSERT_TRUE(w.ui.click(c.id)) << c.id;
    EXPECT_EQ(view(w.app()), c.want) << c.id;
    EXPECT_NE(w.ui.widget(c.id), nullptr) << c.id << " still drawn";
  }
}

TEST(Rail, CodeFieldFollowsPageSwitches) {
  Window w;
  // Kept to tell two cases apart: closing an overlay leaves the code alone, while going to Receive
  // and back makes a new one.
  const std::string first = w.app().code;
  ASSERT_TRUE(w.ui.click("nav.settings"));
  ASSERT_TRUE(w.ui.click("nav.send"));
  EXPECT_EQ(view(w.app()), View::Send) << "the entry of the shown page closes the overlay";
  EXPECT_EQ(w.app().code, first) << "and keeps the code";
  ASSERT_TRUE(w.ui.click("nav.receive"));
  EXPECT_TRUE(w.app().code.empty());
  ASSERT_TRUE(w.ui.click("nav.send"));
  // Thirty characters from A to Z and 2 to 7, the Base32 alphabet, which leaves out 0, 1, 8 and 9.
  EXPECT_TRUE(std::regex_match(w.app().code, std::regex("[A-Z2-7]{30}")));
  EXPECT_NE(w.app().code, first);
}

TEST(Rail, StartEntryOnlyWithTheStartPageSetting) {
  Window off;
  EXPECT_EQ(off.ui.widget("nav.start"), nullptr);
  EXPECT_EQ(view(off.app()), View::Send);
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.show_start_page = true;
  Window on(s);
  EXPECT_NE(on.ui.widget("nav.start"), nullptr);
  EXPECT_EQ(view(on.app()), View::Start);
}

TEST(Rail, MarkersForUnreadOffersAndRunningSessions) {
  Window w;
  // Chats belong to a signed-in account; nobody answers at the signaling address.
  core::set_active_account("acct");
  w.ui.frame();  // the account's settings loaded
  // Set only after the frame above, since loading the account's settings would replace an address
  // set earlier.
  w.app().settings.signal = "ws://127.0.0.1:9/ws";
  w.ui.frame();
  w.app().chat.entries["a"].unread = 12;
  w.app().tags.tag.unseen_offers = 3;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("nav.contacts.badge"), nullptr);
  // Counts above nine are shortened: 12 unread messages read "9+", while the 3 offers below are
  // shown as they are.
  EXPECT_EQ(w.ui.widget("nav.contacts.badge")->label, "9+");
  EXPECT_EQ(w.ui.widget("nav.receive.badge")->label, "3");
  w.app().chat.entries["a"].unread = 0;
  // Lives until the end of the test, so the checks below all run beside a receive.
  app::testing::UnansweredReceive receiving(w.fx, false);
  w.fx.set_phase(2);
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("nav.contacts.badge"), nullptr) << "a count of 0 shows no badge";
  EXPECT_NE(w.ui.widget("nav.receive.dot"), nullptr) << "a running receive shows the green dot";
  // Away from the Receive page, offers still to see keep their badge beside the dot.
  app::set_page(w.app(), app::Page::Send);
  w.app().tags.tag.unseen_offers = 2;
  w.ui.frame();
  EXPECT_NE(w.ui.widget("nav.receive.dot"), nullptr);
  ASSERT_NE(w.ui.widget("nav.receive.badge"), nullptr);
  EXPECT_EQ(w.ui.widget("nav.receive.badge")->label, "2");
  EXPECT_EQ(w.ui.widget("nav.send.dot"), nullptr);
  // The active account is shared by the whole process, so it is cleared for the tests that follow.
  core::set_active_account(std::nullopt);
}

// While a receive runs, the Send page's header is its title alone; the receive's own page
// shows its stop button alone.
TEST(PageHeader, OnlyTheTitleWhileTheOtherKindOfSessionRuns) {
  Window w;
  EXPECT_NE(w.ui.widget("header.send"), nullptr) << "no session: the switch";
  app::testing::UnansweredReceive receiving(w.fx);
  w.ui.frame();
  // The window opened on Send; starting the receive brought its page up by itself.
  ASSERT_EQ(view(w.app()), View::Receive);
  EXPECT_EQ(w.ui.widget("header.send"), nullptr);
  EXPECT_NE(w.ui.widget("transfer.stop"), nullptr);
  EXPECT_NE(w.ui.widget("nav.receive.dot"), nullptr);
  ASSERT_TRUE(w.ui.click("nav.send"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("header.send"), nullptr);
  EXPECT_EQ(w.ui.widget("header.receive"), nullptr);
  EXPECT_EQ(app::page_title(w.app()), "Send files");
  EXPECT_NE(w.ui.widget("nav.receive.dot"), nullptr) << "the dot follows the session, not the page";
}

// The header row holds the switch and the page's shortcut, or Stop alone while the page's
// transfer runs; the body's start button comes at least 10 points below it.
TEST(PageHeader, TheRowHoldsTheSwitchAndThePagesShortcut) {
  struct Case {
    const char* name;
    Page page;
    uint8_t running;  // kKindNone: nothing runs
    const char* in_row;
    const char* label;
    const char* below;  // none while a transfer runs
  };
  const Case cases[] = {
      {"send, idle", Page::Send, app::kKindNone, "send.start", "Send and copy code", "send.send"},
      {"receive, idle", Page::Receive, app::kKindNone, "receive.paste_start", "Paste code and receive", "receive.start"},
      {"send, sending", Page::Send, app::kKindSend, "transfer.stop", "Stop hosting", nullptr},
      {"receive, receiving", Page::Receive, app::kKindReceive, "transfer.stop", "Disconnect", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w;
    // The labels are compared as English text, and the language may have been changed by an
    // earlier test.
    app::set_language("en");
    w.app().page = c.page;
    if (c.running != app::kKindNone) {
      // The kind says whose transfer it is and phase 2 says that it runs. Stop is expected on the
      // page only with both in place.
      w.app().last_kind = c.running;
      w.fx.set_phase(2);
    }
    w.ui.frame();
    const WidgetRecord* sw = w.ui.widget("header.receive");
    const WidgetRecord* item = w.ui.widget(c.in_row);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->label, c.label);
    if (c.running != app::kKindNone) {
      EXPECT_EQ(sw, nullptr) << "no switch while the transfer runs";
      EXPECT_EQ(w.ui.widget("header.send"), nullptr);
      sw = item;
    } else {
      ASSERT_NE(sw, nullptr);
      // The switch is measured by its Receive half: the shortcut shares its top edge and starts to
      // the right of it.
      EXPECT_FLOAT_EQ(item->min.y, sw->min.y) << "on the switch's row";
      EXPECT_GT(item->min.x, sw->max.x);
    }
    // The three buttons exclude each other, so the two not expected in this case must be absent.
    for (const char* other : {"send.start", "receive.paste_start", "transfer.stop"})
      if (std::string_view(other) != c.in_row) EXPECT_EQ(w.ui.widget(other), nullptr) << other;
    if (c.below) {
      const WidgetRecord* start = w.ui.widget(c.below);
      ASSERT_NE(start, nullptr);
      EXPECT_GE(start->min.y, sw->max.y + 10) << "the body starts under the header";
    } else {
      // With a transfer running, neither start button may be left in the body.
      EXPECT_EQ(w.ui.widget("send.send"), nullptr);
      EXPECT_EQ(w.ui.widget("receive.start"), nullptr);
    }
  }
}

// The status strip: its margin of 2 and a gap of 3 above the row and the same under it.
TEST(StatusStrip, ThreePointGapsAroundTheRow) {
  Window w;
  w.ui.frame();
  const WidgetRecord* panel = w.ui.widget("status.panel");
  const WidgetRecord* row = w.ui.widget("status.row");
  ASSERT_TRUE(panel && row);
  // Measured from panel edge to row edge: 2 of margin and 3 of gap make 5 points, with half a
  // point allowed for rounding.
  EXPECT_NEAR(row->min.y - panel->min.y, 2 + 3, 0.5);
  EXPECT_NEAR(panel->max.y - row->max.y, 3 + 2, 0.5);
  EXPECT_FLOAT_EQ(panel->max.y, 940) << "along the window's bottom edge";
}

TEST(Rail, CollapsedRailKeepsEveryEntryClickable) {
  Window w;
  ASSERT_TRUE(w.ui.click("nav.rail_menu"));
  EXPECT_TRUE(w.app().nav_collapsed);
  // The click was laid out with the wide rail; the narrow positions exist only after another
  // frame.
  w.ui.frame();
  const WidgetRecord* r = w.ui.widget("nav.cloud");
  ASSERT_NE(r, nullptr);
  EXPECT_LE(r->max.x, 58) << "the collapsed rail is 58 points wide";
  ASSERT_TRUE(w.ui.click("nav.cloud"));
  EXPECT_EQ(view(w.app()), View::Cloud);
  // The collapsed rail is opened again through a different widget than the one that closed it.
  ASSERT_TRUE(w.ui.click("nav.rail_icon"));
  w.ui.frame();
  EXPECT_GT(w.ui.widget("nav.cloud")->max.x, 150);
}

TEST(ShortcutFrames, TableDrivenFrameByFrame) {
  struct Step {
    std::vector<app::KeyPress> keys;
    View want;
  };
  // The steps share one window, so a wanted view can depend on the rows before. Ctrl+6 opens
  // Speedtest over the Request page, and Escape uncovers Request again. Ctrl+2 and Ctrl+5 in one
  // frame end at Receive, not Activity. The last two rows change nothing: 5 without Ctrl and
  // Ctrl+9 both leave Storages shown.
  const Step steps[] = {
      {{ctrl(Key::Comma)}, View::Settings},
      {{ctrl(Key::Digit1)}, View::Send},
      {{ctrl(Key::Digit5)}, View::Activity},
      {{ctrl(Key::Digit8)}, View::Request},
      {{ctrl(Key::Digit6)}, View::Speedtest},
      {{plain(Key::Escape)}, View::Request},
      {{ctrl(Key::Digit2), ctrl(Key::Digit5)}, View::Receive},
      {{ctrl(Key::Digit7)}, View::Contacts},
      {{ctrl(Key::Digit3)}, View::Cloud},
      {{ctrl(Key::Digit4)}, View::Storages},
      {{plain(Key::Digit5)}, View::Storages},
      {{ctrl(Key::Digit9)}, View::Storages},
  };
  Window w;
  for (size_t i = 0; i < std::size(steps); ++i) {
    // The keys go in through one FrameInput so that a step with two shortcuts delivers both in the
    // same frame.
    app::FrameInput in;
    in.keys = steps[i].keys;
    w.ui.frame(in);
    EXPECT_EQ(view(w.app()), steps[i].want) << "step " << i;
  }
}

TEST(Dialogs, EscapeGoesToTheDialogBeforeTheOverlay) {
  Window w;
  // Ctrl+5 opens the Activity overlay, which gives Escape two things it could close.
  w.ui.press(ctrl(Key::Digit5));
  w.app().dialog = app::Dialog::StopConfirm;
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kStopDialog));
  auto layers = w.ui.full_window_layers();
  EXPECT_NE(std::find(layers.begin(), layers.end(), 170), layers.end()) << "the dim layer at alpha 170";
  w.ui.press(plain(Key::Escape));
  EXPECT_FALSE(w.app().dialog) << "Escape cancels the confirmation";
  EXPECT_EQ(w.app().overlay, app::Overlay::Activity) << "and leaves the overlay behind it";
  // The same key now reaches the overlay, as no dialog is left in front of it.
  w.ui.press(plain(Key::Escape));
  EXPECT_NE(w.app().overlay, app::Overlay::Activity);
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kStopDialog));
  EXPECT_TRUE(w.ui.full_window_layers().empty());
}

TEST(Dialogs, FirstRunSecurityLevelIsChosenThroughItsDialog) {
  // Plain settings carry no security profile, which is what opens this dialog. The with_level()
  // settings used elsewhere keep it away.
  settings::AppSettings s;
  s.language = "en";
  s.show_start_page = false;
  Window w(s);
  EXPECT_TRUE(w.ui.window_shown(kSecurityDialog));
  auto layers = w.ui.full_window_layers();
  EXPECT_NE(std::find(layers.begin(), layers.end(), 180), layers.end()) << "the first-run dialog dims at 180";
  w.ui.press(plain(Key::Escape));
  EXPECT_TRUE(w.ui.window_shown(kSecurityDialog)) << "Escape does nothing here";
  // The click may report either result; the test fails only if the settings overlay really opened
  // behind the dialog.
  ASSERT_FALSE(w.ui.click("nav.settings") && w.app().overlay == app::Overlay::Settings) << "the layer takes the clicks";
  ASSERT_TRUE(w.ui.click("security.paranoid"));
  ASSERT_TRUE(w.ui.click("security.continue"));
  EXPECT_EQ(w.app().settings.security_profile, settings::SecurityLevel::Paranoid);
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kSecurityDialog));
  // Reads the saved settings back, so a choice held only in memory would not pass.
  EXPECT_EQ(w.fx.stored().security_profile, "paranoid") << "saved in the frame that chose it";
}

TEST(Dialogs, SecurityCodeRequestsAreAnsweredOneAtATime) {
  Window w;
  std::vector<bool> answers;
  // Neither request sets a waiting function, and one without it counts as still waiting.
  w.app().incoming->with([&](std::vector<app::SasRequest>& q) {
    q.push_back(app::SasRequest{"1111 2222", "sending", {}, {}, [&](bool ok) { answers.push_back(ok); }});
    q.push_back(app::SasRequest{"3333 4444", "receiving", {}, {}, [&](bool ok) { answers.push_back(ok); }});
  });
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kSasDialog));
  ASSERT_TRUE(w.ui.click("sas.accept"));
  // No frame is drawn by hand between the two clicks: the first answer already brought up the
  // second request, which receives the rejection.
  ASSERT_TRUE(w.ui.click("sas.reject"));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kSasDialog));
}

// A request whose session stopped waiting (gave up, reconnected, ended) is dropped unseen, so the
// live one behind it is the one shown and answered.
TEST(Dialogs, ARequestWhoseSessionGaveUpIsDroppedUnseen) {
  Window w;
  std::vector<std::string> answered;
  // Captured by reference, so the test can end this session's wait while its code is on screen.
  bool first_waits = true;
  w.app().incoming->with([&](std::vector<app::SasRequest>& q) {
    app::SasRequest dead{"11112222", "sending", {}, {}, [&](bool) { answered.push_back("dead"); }};
    dead.waiting = [] { return false; };
    app::SasRequest later{"55556666", "sending", {}, {}, [&](bool) { answered.push_back("later"); }};
    later.waiting = [&] { return first_waits; };
    app::SasRequest live{"33334444", "receiving", {}, {}, [&](bool) { answered.push_back("live"); }};
    live.waiting = [] { return true; };
    // Order matters here: the ended request stands first and the live one last, so the live code
    // can appear only after both others are dropped.
    q.push_back(std::move(dead));
    q.push_back(std::move(later));
    q.push_back(std::move(live));
  });
  w.ui.frame();
  ASSERT_NE(w.ui.widget("sas.code"), nullptr);
  // The second request's code in the very first frame shows that the ended one before it was
  // passed over.
  EXPECT_EQ(w.ui.widget("sas.code")->label, "55556666");
  // That session gives up while its code is shown: the next frame shows the live one.
  first_waits = false;
  w.ui.frame();
  w.ui.frame();
  ASSERT_NE(w.ui.widget("sas.code"), nullptr);
  EXPECT_EQ(w.ui.widget("sas.code")->label, "33334444");
  ASSERT_TRUE(w.ui.click("sas.accept"));
  EXPECT_EQ(answered, std::vector<std::string>{"live"}) << "no answer goes to a session that stopped waiting";
  // Dropped requests leave the queue like the answered one; none stays behind to come up again.
  EXPECT_TRUE(w.app().incoming->copy().empty());
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kSasDialog));
}

// The shown request's session gives up between the frame that drew it and the press: the
// answer reaches no one, not the request behind it that the user never saw.
TEST(Dialogs, AnAnswerToARequestThatGaveUpMeanwhileGoesNowhere) {
  Window w;
  std::vector<std::string> answered;
  bool shown_waits = true;
  w.app().incoming->with([&](std::vector<app::SasRequest>& q) {
    app::SasRequest shown{"11112222", "sending", {}, {}, [&](bool) { answered.push_back("shown"); }};
    shown.waiting = [&] { return shown_waits; };
    // The ids tell the two requests apart, so an answer meant for 1 cannot be handed to 2.
    shown.id = 1;
    app::SasRequest next{"33334444", "receiving", {}, {}, [&](bool) { answered.push_back("next"); }};
    next.waiting = [] { return true; };
    next.id = 2;
    q.push_back(std::move(shown));
    q.push_back(std::move(next));
  });
  // The test calls the functions directly instead of clicking. A click draws frames, and a frame
  // would drop the ended request before the answer is given. The copy taken here plays the part of
  // what the user saw.
  const std::optional<app::SasRequest> head = app::waiting_sas_request(w.app());
  ASSERT_TRUE(head);
  shown_waits = false;
  app::answer_sas_request(w.app(), *head, true);
  EXPECT_TRUE(answered.empty());
  // Request 1 is gone although its responder never ran, and request 2 is untouched.
  ASSERT_EQ(w.app().incoming->copy().size(), 1u);
  EXPECT_EQ(w.app().incoming->copy().front().code, "33334444") << "still asked, on the next frame";
}

// The warnings' titles, the sync line and the not-post-quantum line are in the bold face; the
// warnings in red.
TEST(Dialogs, SecurityCodeWarningsInBold) {
  // With all three flags off, the request gets the line about post-quantum protection, so the last
  // row needs no flag of its own.
  struct Case {
    const char* what;
    bool key_changed, key_missing, for_sync;
    const char* id;
    float size;
    bool red;
  } cases[] = {
      {"key changed", true, false, false, "sas.warning", 16, true},
      {"key missing", false, true, false, "sas.warning", 16, true},
      {"sync run", false, false, true, "sas.for_sync", 15, false},
      {"not post-quantum", false, false, false, "sas.pq_off", 15, true},
  };
  for (const Case& c : cases) {
    Window w;
    w.app().incoming->with([&](std::vector<app::SasRequest>& q) {
      app::SasRequest r{"00421337", "receiving", std::string("kite"), std::string("KEY")};
      r.responder = [](bool) {};
      r.key_changed = c.key_changed;
      r.key_missing = c.key_missing;
      r.for_sync = c.for_sync;
      q.push_back(std::move(r));
    });
    w.ui.move_mouse(ImVec2(2, 2));  // no tooltip over the lines
    w.ui.frame();
    // Two frames, as the dialog takes its final size only in the second and the line's rectangle
    // has to match what was drawn.
    w.ui.frame();
    const WidgetRecord* line = w.ui.widget(c.id);
    ASSERT_NE(line, nullptr) << c.what;
    // The sync line is not a warning, so its glyph is accepted in whatever colour it has.
    const std::optional<ImU32> colour = c.red ? std::optional<ImU32>(u32(app::kRed)) : std::nullopt;
    // Finds the letter s by its place in the font atlas, which differs between the bold and the
    // regular face. Limiting the search to the dialog's own window matters because text behind it
    // can lie inside the same rectangle.
    EXPECT_TRUE(testing::glyph_drawn(w.ui.draw_data(), *line, fonts().bold(c.size), 's', colour, kSasDialog)) << c.what;
    // The counterpart: the same letter at the same size in the regular face must not be there, so
    // a line drawn partly in each face fails.
    EXPECT_FALSE(testing::glyph_drawn(w.ui.draw_data(), *line, fonts().at(c.size), 's', {}, kSasDialog)) << c.what;
  }
}

// A changed key shows Abort (which Enter presses) and Trust new key instead of the plain pair.
TEST(Dialogs, AChangedKeyIsAskedWithAbortAndTrust) {
  Window w;
  std::vector<bool> answers;
  // Queues one request with a changed key and draws it. The second call comes after the first
  // request is answered, so the dialog shows one request at a time.
  auto ask = [&](std::string code, std::string key) {
    w.app().incoming->with([&](std::vector<app::SasRequest>& q) {
      app::SasRequest r{std::move(code), "receiving", std::string("kite"), std::move(key)};
      r.responder = [&](bool ok) { answers.push_back(ok); };
      r.key_changed = true;
      q.push_back(std::move(r));
    });
    w.ui.frame();
  };
  ask("00421337", "KEY");
  EXPECT_EQ(w.ui.widget("sas.reject"), nullptr);
  ASSERT_NE(w.ui.widget("sas.abort"), nullptr);
  ASSERT_NE(w.ui.widget("sas.code"), nullptr);
  EXPECT_EQ(w.ui.widget("sas.code")->label, "00421337") << "the leading zeros stay";
  EXPECT_EQ(w.ui.widget("sas.accept")->label, "Trust new key");
  ASSERT_TRUE(w.ui.click("sas.abort"));
  EXPECT_EQ(answers, std::vector<bool>{false});

  // Return right after it opens aborts too.
  ask("11223344", "KEY2");
  ASSERT_NE(w.ui.widget("sas.abort"), nullptr);
  // No focus is moved beforehand: Enter must fall on Abort by default, so that a hasty key press
  // does not accept a new key.
  w.ui.press(plain(Key::Enter));
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_TRUE(w.app().incoming->copy().empty());
}

// The offer dialog waits behind a security-code prompt; Escape answers it with Later.
TEST(Dialogs, AnIncomingOfferWaitsForTheSecurityCodeAndEscapeMeansLater) {
  Window w;
  signal::TagEvent e;
  e.kind = "offer";
  e.id = "o1";
  e.from = "kite";
  e.files = {{"report.pdf", 1536}};
  e.total_bytes = 1536;
  w.app().offers.incoming.push_back(e);
  // The offer was queued first, so the order of arrival does not decide which dialog is shown.
  w.app().incoming->with([&](std::vector<app::SasRequest>& q) { q.push_back(app::SasRequest{"12345678"}); });
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kSasDialog));
  EXPECT_FALSE(w.ui.window_shown(kOfferDialog));
  // Removed without an answer; the offer needs only the queue to be empty to come forward.
  w.app().incoming->with([&](std::vector<app::SasRequest>& q) { q.clear(); });
  w.ui.frame();
  EXPECT_TRUE(w.ui.window_shown(kOfferDialog));
  // Makes sure that the offer itself is on screen before Escape is pressed.
  ASSERT_NE(w.ui.widget("offer.accept"), nullptr);
  w.ui.press(plain(Key::Escape));
  EXPECT_TRUE(w.app().offers.incoming.empty());
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kOfferDialog));
}

TEST(StatusBar, StateTextsByPhasePageAndSync) {
  struct Case {
    uint8_t phase;
    Page page;
    bool sync;
    const char* want;
  };
  // The text depends on more than the phase. Phase 2 reads as hosting on Send but as connected on
  // Receive, a sync in its phase 2 reads as connected although the session is at 0, and the
  // unknown phase 9 falls back to idle.
  const Case cases[] = {
      {0, Page::Send, false, "Idle"},         {1, Page::Send, false, "Connecting"},
      {2, Page::Send, false, "Hosting \u2014 share the code"}, {2, Page::Receive, false, "Connected"},
      {0, Page::Send, true, "Connected"},     {3, Page::Send, false, "Disconnected"},
      {4, Page::Send, false, "Error \u2716"}, {9, Page::Send, false, "Idle"},
  };
  for (const Case& c : cases) {
    Window w;
    app::set_page(w.app(), c.page);
    w.fx.set_phase(c.phase);
    if (c.sync) w.app().sync_run = app::SyncRunView{.phase = 2, .connection_text = "P2P"};
    w.ui.frame();
    ASSERT_NE(w.ui.widget("status.state"), nullptr);
    EXPECT_EQ(w.ui.widget("status.state")->label, c.want) << int(c.phase);
  }
}

TEST(StatusBar, SecurityCodeCopiesAndVerifiedPeersShowNoCode) {
  Window w;
  w.app().session->with([](app::SessionShared& s) {
    s.phase = 2;
    s.sas_code = "4711 0815";
  });
  w.ui.frame();
  ASSERT_NE(w.ui.widget("status.sas"), nullptr);
  ASSERT_TRUE(w.ui.click("status.sas"));
  EXPECT_EQ(w.ui.clipboard(), "4711 0815");
  ASSERT_TRUE(w.app().flash_text);
  EXPECT_EQ(w.app().flash_text->text, "Copied to clipboard");
  const app::Instant first = w.app().flash_text->set_at;
  // Moves the test's clock on, since two clicks at the same instant would give equal times and the
  // comparison below could not tell a renewed text from the old one.
  w.fx.time->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(w.ui.click("status.sas"));
  EXPECT_GT(w.app().flash_text->set_at, first) << "a second click renews the flash text";

  // The phase and the code stay as they were; the verified peer alone must hide the code.
  w.app().session_pending->with([](app::SessionPending& p) {
    p.tag = "ana";
    p.verified = true;
  });
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("status.sas"), nullptr);
  w.fx.set_phase(0);
  // The verified peer is cleared as well, so that the idle phase is the only reason left for
  // showing no code.
  w.app().session_pending->with([](app::SessionPending& p) { p = {}; });
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("status.sas"), nullptr) << "no code block while idle";
}

TEST(StatusBar, RouteAndQuantumChipsOpenTheConnectionWindow) {
  Window w;
  ASSERT_TRUE(w.ui.click("status.route"));
  EXPECT_EQ(w.app().dialog, app::Dialog::Connection);
  w.ui.frame();  // the click ends with the release, the window comes the frame after
  EXPECT_TRUE(w.ui.window_shown(kConnectionWindow));
  // Escape closes the window here and its OK button does so below, which covers both ways out.
  w.ui.press(plain(Key::Escape));
  EXPECT_FALSE(w.app().dialog);
  ASSERT_TRUE(w.ui.click("status.pq"));
  EXPECT_EQ(w.app().dialog, app::Dialog::Connection);
  ASSERT_TRUE(w.ui.click("connection.ok"));
  EXPECT_FALSE(w.app().dialog);
}

// Each chip opens its window on the click, not the press; the keyboard reaches it and Space
// opens it too; the pointer is a hand over it.
TEST(StatusBar, ChipsOpenOnTheClickAndFromTheKeyboard) {
  struct Case {
    const char* id;
    app::Dialog want;
  };
  for (const Case c : {Case{"status.route", app::Dialog::Connection}, Case{"status.pq", app::Dialog::Connection},
                       Case{"status.cloud", app::Dialog::Account}}) {
    SCOPED_TRACE(c.id);
    Window w;
    w.app().cloud_ui.status = app::CloudAccountStatus{"pro", 1 << 30, 0, 0, 0, 0, 0};
    // Press and release are separate calls so that the state in between can be checked: the cursor
    // has changed and no dialog is open yet.
    ASSERT_TRUE(w.ui.hold(c.id));
    EXPECT_EQ(w.ui.mouse_cursor(), ImGuiMouseCursor_Hand);
    EXPECT_FALSE(w.app().dialog) << "not on the press";
    w.ui.release();
    EXPECT_EQ(w.app().dialog, c.want);
    w.app().dialog.reset();
    // Takes the pointer out of the window, so that neither a hover nor a leftover click can be
    // what opens the dialog the second time.
    w.ui.move_mouse(ImVec2(-1, -1));
    w.ui.frame();
    ASSERT_TRUE(w.ui.activate(c.id));
    EXPECT_EQ(w.app().dialog, c.want) << "Space on the focused chip";
  }
}

// The toast card is framed like a popup: the style's shadow, 4 points down and 16 wide.
TEST(Toasts, CardsCarryThePopupShadow) {
  Window w;
  app::notify(w.app(), w.ui, "Message", "from @bob", app::OpenChat{"bob"});
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* card = w.ui.widget("toast.0");
  ASSERT_NE(card, nullptr);
  // The limits start at the opposite extremes, so the first matching vertex replaces them. If none
  // matches they stay there and the checks below fail.
  float top = FLT_MAX, bottom = -FLT_MAX, left = FLT_MAX;
  const ImDrawData* d = w.ui.draw_data();
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    // The shadow lies outside the card, so it is looked for in the whole draw list of the toast
    // window. The owner's name may be null.
    if (std::string_view(list->_OwnerName ? list->_OwnerName : "") != "##toasts") continue;
    for (const ImDrawVert& v : list->VtxBuffer) {
      // The low 24 bits hold the colour and the top 8 the alpha, so this keeps black vertices that
      // are at least partly visible.
      if ((v.col & 0x00FFFFFF) != 0 || (v.col >> 24) == 0) continue;  // black and not a clear fringe
      top = std::min(top, v.pos.y);
      bottom = std::max(bottom, v.pos.y);
      left = std::min(left, v.pos.x);
    }
  }
  // The outermost ring reaches 15.5 points past the frame (its filled part half a point less).
  EXPECT_NEAR(bottom - card->max.y, 4 + 15, 1.0);
  // The downward shift of 4 takes away above what it adds below: 15 - 4 = 11 points over the card
  // against 15 + 4 = 19 under it. The sides keep the full 15.
  EXPECT_NEAR(card->min.y - top, 15 - 4, 1.0);
  EXPECT_NEAR(card->min.x - left, 15, 1.0);
}

// The card is a hand under the pointer, and Space on it dismisses it with its action.
TEST(Toasts, TheCardIsReachedByTheKeyboard) {
  Window w;
  app::notify(w.app(), w.ui, "Incoming", "", app::ShowActivity{});
  ASSERT_TRUE(w.ui.hold("toast.0"));
  EXPECT_EQ(w.ui.mouse_cursor(), ImGuiMouseCursor_Hand);
  w.ui.release();
  ASSERT_EQ(w.app().overlay, app::Overlay::Activity);
  // The overlay opened by the mouse is closed again, so that finding it open at the end proves the
  // keyboard ran the action too.
  w.app().overlay.reset();
  w.ui.move_mouse(ImVec2(-1, -1));
  app::notify(w.app(), w.ui, "Incoming", "", app::ShowActivity{});
  ASSERT_TRUE(w.ui.activate("toast.0"));
  EXPECT_TRUE(w.app().toasts.empty());
  EXPECT_EQ(w.app().overlay, app::Overlay::Activity);
}

TEST(Toasts, CardClickRunsTheActionAndCrossOnlyDismisses) {
  Window w;
  app::notify(w.app(), w.ui, "Message", "from @bob", app::OpenChat{"bob"});
  app::notify(w.app(), w.ui, "Incoming", "", app::ShowActivity{});
  w.ui.frame();
  const WidgetRecord* card = w.ui.widget("toast.0");
  ASSERT_NE(card, nullptr);
  // 1280 - 322 puts the card's left edge at 958.
  EXPECT_NEAR(card->min.x, 1280 - 322, 1.0) << "the stack sits at right - 322";
  EXPECT_NEAR(card->min.y, 46, 1.0) << "and top + 46";
  // Toast 0 is the message, whose action would have opened Contacts.
  ASSERT_TRUE(w.ui.click("toast.close.0"));
  EXPECT_NE(w.app().overlay, app::Overlay::Contacts) << "the cross dismisses without the action";
  ASSERT_EQ(w.app().toasts.size(), 1u);
  // The indices move up after a dismissal: what was toast 1 is now toast 0, and its action opens
  // Activity.
  ASSERT_TRUE(w.ui.click("toast.0"));
  EXPECT_TRUE(w.app().toasts.empty());
  EXPECT_EQ(w.app().overlay, app::Overlay::Activity);
  auto r = w.ui.take_repaints();
  (void)r;
}

TEST(Drops, DroppedFilesReachTheSendListAndHoverShowsTheVeil) {
  Window w;
  app::FrameInput hover;
  hover.files_hovering = true;
  w.ui.frame(hover);
  auto layers = w.ui.full_window_layers();
  EXPECT_NE(std::find(layers.begin(), layers.end(), 160), layers.end()) << "the veil at alpha 160";
  app::FrameInput drop;
  // The second item has no path, as a drop may carry something that is not a file on disk. It is
  // skipped, so the list ends with one entry.
  drop.dropped = {{"/etc/hostname"}, {std::nullopt}};
  w.ui.frame(drop);
  ASSERT_EQ(w.app().send_list.size(), 1u);
  EXPECT_EQ(w.app().send_list[0].path, "/etc/hostname");
  // The hover flag holds only for the frame it is passed to; a plain frame takes the veil away.
  w.ui.frame();
  EXPECT_TRUE(w.ui.full_window_layers().empty());
}

TEST(Repaints, AnIdleWindowAsksForNoTimedFrames) {
  Window w;
  w.ui.frame();
  // Opening the window may ask for frames of its own; these are discarded before the idle stretch
  // is measured.
  w.ui.take_repaints();
  for (int i = 0; i < 5; ++i) w.ui.frame();
  auto idle = w.ui.take_repaints();
  EXPECT_TRUE(idle.delays.empty());
  // No request for an immediate frame either, since that would keep an idle window drawing without
  // end.
  EXPECT_EQ(idle.now, 0);
  w.fx.set_phase(1);
  w.ui.frame();
  auto busy = w.ui.take_repaints();
  // The connecting phase is the contrast: it asks for another frame after 150 ms, so the empty
  // result above is not due to requests going unrecorded.
  EXPECT_NE(std::find(busy.delays.begin(), busy.delays.end(), app::milliseconds(150)), busy.delays.end());
}

TEST(Settings, LanguageChosenInTheSettingsPageShowsInTheNextFrame) {
  Window w;
  ASSERT_TRUE(w.ui.click("nav.settings"));
  ASSERT_TRUE(w.ui.click("settings.language"));
  // The list's entries exist only once the click above has opened it.
  ASSERT_TRUE(w.ui.click("settings.language.de"));
  EXPECT_EQ(app::current_language(), "de");
  EXPECT_EQ(w.app().settings.language, "de");
  w.ui.frame();
  // tr() answers in the language now active, so the label has to be the German title.
  EXPECT_EQ(w.ui.widget("nav.settings")->label, app::tr("settings.title"));
  // The file is read after one more frame, unlike the first-run level, which is expected on disk
  // in the frame that chose it.
  w.ui.frame();
  EXPECT_EQ(w.fx.stored().language, "de") << "the change is saved";
  // Puts the shared language back to English for the tests after this one.
  app::set_language("en");
}

}  // namespace
}  // namespace vorna::gui
