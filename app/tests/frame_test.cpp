/*
 * Runs the logic around the window's screens without a real window: shortcuts, Escape, dropped
 * files, notifications, links, repaint timing and the status bar. Tests that need an app build an
 * AppFixture, set its AppState directly or through the app's own functions, and then read back
 * state or a returned value. State shared with other threads is changed through `with` and read
 * through `copy`. Time moves only when a test advances the fixture's clock, which lets expiry be
 * checked to the millisecond. Desktop notifications arrive later, so they are waited for.
 */
#include "vorna/app/frame.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "unanswered_receive.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat.hpp"
#include "vorna/app/screens/peer_speedtest.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;
using testing::ctrl;
using testing::plain;

// The names before Start must keep the numeric values of Page, because shown() casts a page
// straight to this type. Overlays follow and are mapped one by one.
enum class Shown { Send, Receive, Cloud, Storages, Request, Sync, Start, Settings, Activity, Speedtest, Contacts };

Shown shown(const AppState& a) {
  // An open overlay covers the page, so the page is what the user sees only when there is none.
  if (!a.overlay) return static_cast<Shown>(a.page);
  switch (*a.overlay) {
    case Overlay::Start: return Shown::Start;
    case Overlay::Settings: return Shown::Settings;
    case Overlay::Activity: return Shown::Activity;
    case Overlay::Speedtest: return Shown::Speedtest;
    case Overlay::Contacts: return Shown::Contacts;
  }
  // Reached only if the overlay holds a value outside the cases above; the function still has to
  // return something then.
  return static_cast<Shown>(a.page);
}

TEST(Shortcuts, TableFromEachStartingView) {
  struct Case {
    // The presses of a single frame, in order. Only the first one that is a shortcut acts: Ctrl+2
    // then Ctrl+5 opens Receive and leaves Activity closed, while a plain 3 before Ctrl+5 is
    // passed over.
    std::vector<KeyPress> keys;
    Shown from;
    Shown want;
    // Checked apart from `want`, because an overlay shortcut must leave the page underneath as it
    // was.
    Page page_after;
  };
  const Case cases[] = {
      {{ctrl(Key::Digit1)}, Shown::Settings, Shown::Send, Page::Send},
      {{ctrl(Key::Digit2)}, Shown::Send, Shown::Receive, Page::Receive},
      {{ctrl(Key::Digit3)}, Shown::Send, Shown::Cloud, Page::Cloud},
      {{ctrl(Key::Digit4)}, Shown::Activity, Shown::Storages, Page::Storages},
      {{ctrl(Key::Digit5)}, Shown::Settings, Shown::Activity, Page::Send},
      {{ctrl(Key::Digit6)}, Shown::Send, Shown::Speedtest, Page::Send},
      {{ctrl(Key::Digit7)}, Shown::Start, Shown::Contacts, Page::Send},
      {{ctrl(Key::Digit8)}, Shown::Settings, Shown::Request, Page::Request},
      {{ctrl(Key::Comma)}, Shown::Activity, Shown::Settings, Page::Send},
      {{ctrl(Key::Digit9)}, Shown::Send, Shown::Send, Page::Send},
      {{plain(Key::Digit2)}, Shown::Send, Shown::Send, Page::Send},
      {{ctrl(Key::Digit2), ctrl(Key::Digit5)}, Shown::Send, Shown::Receive, Page::Receive},
      {{plain(Key::Digit3), ctrl(Key::Digit5), ctrl(Key::Digit2)}, Shown::Send, Shown::Activity, Page::Send},
      {{KeyPress{Key::Digit6, true, false, false, true}}, Shown::Send, Shown::Speedtest, Page::Send},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    AppFixture f;
    AppState& a = *f.app;
    switch (c.from) {
      case Shown::Start: open_overlay(a, Overlay::Start); break;
      case Shown::Settings: open_overlay(a, Overlay::Settings); break;
      case Shown::Activity: open_overlay(a, Overlay::Activity); break;
      // The only other starting view in the table is Send, which a new app already shows.
      default: break;
    }
    apply_shortcuts(a, c.keys);
    EXPECT_EQ(shown(a), c.want) << "case " << i;
    EXPECT_EQ(a.page, c.page_after) << "case " << i;
  }
}

TEST(Escape, ClosesOverlaysOnlyWithoutAModal) {
  AppFixture f;
  AppState& a = *f.app;
  open_overlay(a, Overlay::Activity);
  a.dialog = Dialog::Firewall;
  EXPECT_TRUE(modal_open(a));
  // With a modal open, Escape reports false and leaves the overlay alone, so one key press cannot
  // close both.
  EXPECT_FALSE(apply_escape(a, {plain(Key::Escape)}, modal_open(a)));
  EXPECT_EQ(a.overlay, Overlay::Activity) << "the firewall modal takes Escape";

  // Removes the first cause, so that the request queued next is the only thing that can make the
  // app modal.
  a.dialog.reset();
  a.incoming->with([](std::vector<SasRequest>& q) { q.push_back(SasRequest{"12345678"}); });
  EXPECT_TRUE(modal_open(a)) << "a waiting security-code request counts as modal";
  EXPECT_FALSE(apply_escape(a, {plain(Key::Escape)}, modal_open(a)));
  EXPECT_EQ(a.overlay, Overlay::Activity);

  a.incoming->with([](std::vector<SasRequest>& q) { q.clear(); });
  EXPECT_FALSE(modal_open(a));
  EXPECT_FALSE(apply_escape(a, {plain(Key::Digit1)}, false));
  // Escape is found anywhere among the frame's presses, not just in first place.
  EXPECT_TRUE(apply_escape(a, {plain(Key::Digit1), plain(Key::Escape)}, false));
  EXPECT_FALSE(any_overlay(a));
  EXPECT_EQ(a.page, Page::Send);
}

TEST(ModalTest, EachDialogCounts) {
  struct Case {
    const char* name;
    void (*set)(AppState&);
  };
  const Case cases[] = {
      {"stop confirmation", [](AppState& a) { a.dialog = Dialog::StopConfirm; }},
      {"profile reset", [](AppState& a) { a.dialog = Dialog::ResetProfile; }},
      {"diagnostics clear", [](AppState& a) { a.dialog = Dialog::DiagClear; }},
      {"connection details", [](AppState& a) { a.dialog = Dialog::Connection; }},
      {"account", [](AppState& a) { a.dialog = Dialog::Account; }},
      {"first-run level", [](AppState& a) { a.settings.security_profile.reset(); }},
      {"claim dialog", [](AppState& a) {
         // Both fields are needed: the account the tag state belongs to, and a loaded profile
         // without a tag. Only then does choosing a tag lead to the claim dialog.
         a.tags.tag.state_account = "acct";
         a.tags.tag.profile_loaded = true;  // the service says no tag is claimed
         choose_tag(a);
       }},
      {"cloud dialog", [](AppState& a) { a.cloud_ui.dialog_open = true; }},
      {"request dialog", [](AppState& a) { a.request_ui.dialog_open = true; }},
      {"incoming offer", [](AppState& a) { a.offers.incoming.push_back({"offer", "o1", "kite"}); }},
      {"chat delete prompt", [](AppState& a) {
         // The delete action needs a selected chat with a message in it. It opens a confirmation
         // first, and that prompt is what counts as modal.
         a.chat.selected = "bob";
         chat_entry(a.chat, "bob").messages = {ChatMessage{"m1", "hi", 1, 100}};
         ChatActions actions;
         apply_message_action(a.chat, "me", MessageAction{MessageAction::Kind::Delete, 0, {}}, 200, actions);
       }},
      {"peer speed test", [](AppState& a) {
         a.progress = transfer::TransferProgress::create();
         start_peer_speed_test(a);
       }},
      {"share dialog", [](AppState& a) { open_share_dialog(a, "docs/a.txt", false); }},
      {"logo crop", [](AppState& a) {
         // The pixel buffer matches the stated size: 64 × 64 × 4 = 16,384 bytes. ASSERT leaves
         // only this lambda, so if opening fails the check in the loop still runs and names the
         // case.
         ASSERT_TRUE(open_logo_crop(a, LogoImage{64, 64, 4, std::vector<uint8_t>(64 * 64 * 4, 200)}));
       }},
  };
  for (const Case& c : cases) {
    AppFixture f;
    // Shows that a new app has no modal open, so the one found after `set` comes from that row
    // alone.
    EXPECT_FALSE(modal_open(*f.app));
    c.set(*f.app);
    EXPECT_TRUE(modal_open(*f.app)) << c.name;
  }
  AppFixture locked;
  // A missing level alone would open the first-run dialog, as the table shows; the lock set next
  // is what holds it back.
  locked.app->settings.security_profile.reset();
  locked.app->settings.profile_locked = true;
  EXPECT_FALSE(modal_open(*locked.app)) << "no level dialog while the profile is locked";
}

TEST(StatusBarInputs, PathCount) {
  const std::vector<std::string> local = {"192.168.1.5", "10.0.0.7"};
  EXPECT_EQ(path_count(0, true, {"192.168.1.5", "172.16.0.1"}, local), 1u) << "one chosen adapter absent";
  EXPECT_EQ(path_count(0, true, {"192.168.1.5", "10.0.0.7"}, local), 2u);
  EXPECT_EQ(path_count(0, true, {"172.16.0.1"}, local), 1u) << "none present still counts one";
  EXPECT_EQ(path_count(0, false, {"192.168.1.5", "10.0.0.7"}, local), 1u);
  EXPECT_EQ(path_count(3, true, {}, local), 3u) << "the session's links first";
}

TEST(StatusBarInputs, FromTheSessionOrTheSyncRun) {
  AppFixture f;
  AppState& a = *f.app;
  // Called twice: for the send, and again after the receive has started, because the phase is set
  // to 0 in between.
  auto connected = [&] {
    a.session->with([](SessionShared& s) {
      s.phase = 2;
      s.sas_code = "1234 5678";
      s.kx = {1, 0x11EC};
      s.link_kx = {{1, 0x11EC}, {1, 0x001D}};
      s.transport = 1;
      s.ipv6 = true;
    });
  };
  connected();
  // The rate passed in is a single number. It is reported as sending or receiving depending on the
  // kind of the last transfer, and the other direction stays 0.
  StatusBarInputs in = status_bar_inputs(a, 5e6);
  EXPECT_EQ(in.phase, 2);
  EXPECT_EQ(in.sas_code, "1234 5678");
  EXPECT_EQ(in.kx, (KxPair{1, 0x11EC})) << "no fan-out: the session's own pair";
  EXPECT_FALSE(in.receivers_kx);
  EXPECT_EQ(in.send_rate, 5e6);
  EXPECT_EQ(in.recv_rate, 0);
  a.settings.allow_fanout = true;
  EXPECT_FALSE(status_bar_inputs(a, 0).receivers_kx) << "the setting alone makes no send one-to-many";
  // The second condition: with the setting on and the session itself one-to-many, the pairs of all
  // links are listed.
  a.session->with([](SessionShared& s) { s.fanout = true; });
  EXPECT_EQ(status_bar_inputs(a, 0).receivers_kx, (std::vector<KxPair>{{1, 0x11EC}, {1, 0x001D}}));
  // A receive, started as the page starts one while nothing runs.
  f.set_phase(0);
  testing::UnansweredReceive receiving(f, false);
  // The checks below rest on this: last_kind turns the same rate of 5e6 from a send rate into a
  // receive rate.
  ASSERT_EQ(a.last_kind, kKindReceive);
  connected();
  in = status_bar_inputs(a, 5e6);
  EXPECT_EQ(in.kx, (KxPair{1, 0x11EC})) << "only a sender summarises its links";
  EXPECT_FALSE(in.receivers_kx);
  EXPECT_EQ(in.recv_rate, 5e6);
  EXPECT_EQ(in.send_rate, 0);

  // A sync run supplies the details only while the session is idle, so the session is put back to
  // phase 0 first.
  f.set_phase(0);
  a.sync_run = SyncRunView{.phase = 2, .connection_text = "P2P", .sas_code = "8765 4321", .rate = 3e6,
                           .transferring = true, .kx = {1, 0x11EC}, .transport = 2};
  in = status_bar_inputs(a, 0);
  EXPECT_EQ(in.phase, 2);
  EXPECT_TRUE(in.sync_details);
  EXPECT_EQ(in.sas_code, "8765 4321");
  EXPECT_EQ(in.transport, 2);
  // The sync view sets no IPv6 flag here; the true value is still the one `connected` put into the
  // session.
  EXPECT_TRUE(in.ipv6) << "IPv6 stays the session's";
  EXPECT_EQ(in.recv_rate, 3e6);
  a.sync_run->failed = true;
  // A failed run reports no rate even though its rate of 3e6 and its transferring flag are still
  // set.
  EXPECT_EQ(status_bar_inputs(a, 0).recv_rate, 0);
  f.set_phase(1);
  EXPECT_FALSE(status_bar_inputs(a, 0).sync_details) << "a connecting session keeps its own details";
}

TEST(Drops, RoutedByPage) {
  testsupport::TempDir dir;
  const std::string x = dir.write("x", "1"), y = dir.write("y", "2"), z = dir.write("z", "3");
  const std::vector<DroppedFile> three = {{x}, {y}, {z}};
  {
    AppFixture f;
    open_overlay(*f.app, Overlay::Start);
    route_drops(*f.app, three);
    EXPECT_EQ(f.app->send_list.size(), 3u);
    EXPECT_NE(f.app->overlay, Overlay::Start) << "the Start overlay closes";
  }
  {
    AppFixture f;
    open_overlay(*f.app, Overlay::Settings);
    route_drops(*f.app, three);
    EXPECT_EQ(f.app->send_list.size(), 3u);
    EXPECT_EQ(f.app->overlay, Overlay::Settings) << "other overlays stay";
  }
  {
    AppFixture f;
    // A dropped entry can come without a path, and such entries are skipped.
    route_drops(*f.app, {{std::nullopt}, {std::nullopt}});
    EXPECT_TRUE(f.app->send_list.empty()) << "entries without a path change nothing";
  }
  {
    AppFixture f;
    set_page(*f.app, Page::Cloud);
    // The Cloud page takes drops only while this flag is set, and queues them for upload instead
    // of adding them to the send list.
    f.app->cloud_ui.drop_ready = true;
    open_overlay(*f.app, Overlay::Settings);
    route_drops(*f.app, three);
    EXPECT_TRUE(f.app->cloud_ui.queued_uploads.empty()) << "an overlay over the Cloud page takes nothing";
    close_overlays(*f.app);
    route_drops(*f.app, three);
    EXPECT_EQ(f.app->cloud_ui.queued_uploads.size(), 3u);
    f.app->cloud_ui.drop_ready = false;
    route_drops(*f.app, three);
    // Still three from the drop before; a second accepted drop would have made it six.
    EXPECT_EQ(f.app->cloud_ui.queued_uploads.size(), 3u) << "a busy Cloud page ignores drops";
  }
  {
    AppFixture f;
    set_page(*f.app, Page::Receive);
    route_drops(*f.app, three);
    // The Receive page has no use for files, and they must not end up unseen in the send list
    // either.
    EXPECT_TRUE(f.app->send_list.empty());
  }
}

TEST(Drops, HintByPage) {
  // The hint has to agree with the routing tested above: a page and overlay that take a drop show
  // a text, and those that ignore it show none.
  AppFixture f;
  AppState& a = *f.app;
  EXPECT_FALSE(drop_hint_text(a, false));
  EXPECT_EQ(drop_hint_text(a, true), "Drop files or folders to add them");
  open_overlay(a, Overlay::Settings);
  EXPECT_EQ(drop_hint_text(a, true), "Drop files or folders to add them");
  // Changing the page also closes the Settings overlay opened above. If it stayed open there would
  // be no hint, as the check near the end shows.
  set_page(a, Page::Cloud);
  a.cloud_ui.drop_ready = true;
  a.cloud_ui.current_folder = "Projects/2024";
  // Only the last part of the folder path is named. At the top level, or when a trailing slash
  // leaves that part empty, the text falls back to "Cloud".
  EXPECT_EQ(drop_hint_text(a, true), "Drop to upload into \u201c2024\u201d");
  a.cloud_ui.current_folder = "";
  EXPECT_EQ(drop_hint_text(a, true), "Drop to upload into \u201cCloud\u201d");
  a.cloud_ui.current_folder = "Projects/";
  EXPECT_EQ(drop_hint_text(a, true), "Drop to upload into \u201cCloud\u201d");
  open_overlay(a, Overlay::Settings);
  EXPECT_FALSE(drop_hint_text(a, true));
  set_page(a, Page::Receive);
  EXPECT_FALSE(drop_hint_text(a, true));
}

TEST(Notify, KeepsFourAndReachesTheDesktopOnlyWhenUnfocused) {
  AppFixture f;
  // Five notices against a limit of four: the oldest, t1, is pushed out.
  for (int i = 1; i <= 5; ++i) notify(*f.app, f.host, "t" + std::to_string(i), "", ShowActivity{});
  ASSERT_EQ(f.app->toasts.size(), 4u);
  EXPECT_EQ(f.app->toasts.front().title, "t2");
  EXPECT_EQ(f.app->toasts.back().title, "t5");
  EXPECT_EQ(f.host.attention, 0);
  // Each notice asks for at least one repaint, since an idle window would otherwise not draw it.
  EXPECT_GE(f.repaint->now.load(), 5);

  f.host.focused_ = false;
  notify(*f.app, f.host, "From \u202Eevil\u200B", "line\none\x07", OpenChat{"bob"});
  EXPECT_EQ(f.host.attention, 1);
  ASSERT_TRUE(testsupport::eventually([&] { return f.desktop->shown_count() == 1; }));
  // Held while `shown` is read, because the notification reaches the desktop after notify has
  // returned.
  std::lock_guard lk(f.desktop->mu);
  EXPECT_EQ(f.desktop->shown[0].first, "From evil") << "bidi and zero-width characters dropped";
  EXPECT_EQ(f.desktop->shown[0].second, "lineone");
  EXPECT_EQ(f.app->toasts.back().title, "From evil");
  std::string long_name(300, 'n');
  EXPECT_EQ(clean_notification_text(long_name).size(), 256u);
}

TEST(Notify, ConnectionRequestNoticeOnlyForGrowthWhileUnfocused) {
  AppFixture f;
  // Replaces the whole queue with n requests, since the notice depends on how the queue's length
  // changes between calls.
  auto queue = [&](int n) {
    f.app->incoming->with([&](std::vector<SasRequest>& q) {
      q.clear();
      for (int i = 0; i < n; ++i) q.push_back(SasRequest{std::to_string(i)});
    });
  };
  queue(1);
  connection_request_notice(*f.app, f.host);  // focused: none, and none later for it
  EXPECT_TRUE(f.app->toasts.empty());
  f.host.focused_ = false;
  // The queue still has one request, which the focused call already counted, so losing focus does
  // not announce it late.
  connection_request_notice(*f.app, f.host);
  EXPECT_TRUE(f.app->toasts.empty());
  queue(3);
  connection_request_notice(*f.app, f.host);
  ASSERT_EQ(f.app->toasts.size(), 1u) << "two more between frames give one notice";
  EXPECT_EQ(f.app->toasts[0].title, "Incoming connection request");
  EXPECT_EQ(f.app->toasts[0].action, ToastAction(ShowActivity{}));
  queue(3);  // one taken out and another queued: same length
  connection_request_notice(*f.app, f.host);
  EXPECT_EQ(f.app->toasts.size(), 1u);
}

TEST(Toasts, ExpireAtEightSecondsAndRunTheirAction) {
  AppFixture f;
  notify(*f.app, f.host, "old", "", ShowActivity{});
  // Sets the two toasts 100 ms apart, so that one can reach its limit while the other is still
  // inside it.
  f.time->advance(std::chrono::milliseconds(100));
  notify(*f.app, f.host, "new", "", ShowActivity{});
  f.time->advance(std::chrono::milliseconds(7800));  // 7.9 s and 7.8 s old
  expire_toasts(*f.app);
  EXPECT_EQ(f.app->toasts.size(), 2u);
  f.time->advance(std::chrono::milliseconds(100));  // 8.0 s
  expire_toasts(*f.app);
  // At exactly 8.0 s a toast is gone, while the other is 7.9 s old and stays. Flash text differs:
  // it is still there at exactly its limit.
  ASSERT_EQ(f.app->toasts.size(), 1u);
  EXPECT_EQ(f.app->toasts[0].title, "new");

  AppState& a = *f.app;
  // A running transfer, so that going to the Receive page must not replace the code already in
  // use.
  f.set_phase(2);
  run_toast_action(a, ShowReceive{});
  EXPECT_EQ(a.page, Page::Receive);
  EXPECT_FALSE(a.code.empty()) << "a running transfer keeps its code";
  a.settings.signal = "ws://127.0.0.1:9/ws";  // nobody answers there
  a.chat.entries["bob"].unread = 4;
  // Opening a chat from a toast does what choosing it by hand needs: it shows the contacts,
  // selects the chat, clears its unread count and starts loading its history.
  run_toast_action(a, OpenChat{"bob"});
  EXPECT_EQ(a.overlay, Overlay::Contacts);
  EXPECT_EQ(a.chat.selected, "bob");
  EXPECT_EQ(a.chat.entries["bob"].unread, 0u);
  EXPECT_TRUE(a.chat.entries["bob"].history_loading) << "its first page asked for";
  run_toast_action(a, ShowRequest{});
  EXPECT_EQ(a.page, Page::Request);
  // An action that leads to a page also closes the overlay, which would otherwise keep covering
  // it.
  EXPECT_NE(a.overlay, Overlay::Contacts);
}

TEST(FlashText, FadesOverTheLastFourTenths) {
  AppFixture f;
  set_flash(*f.app, "Copied");
  EXPECT_FLOAT_EQ(*flash_alpha(*f.app), 1.0f);
  f.time->advance(std::chrono::milliseconds(1500));
  // The text lasts 1.8 s and fades over the last 0.4 s. At 1.5 s there are 0.3 s left, and 0.3 /
  // 0.4 = 0.75.
  EXPECT_NEAR(*flash_alpha(*f.app), 0.75f, 1e-4);
  f.time->advance(std::chrono::milliseconds(300));
  // The alpha is down to about zero here but still has a value; one millisecond later there is
  // none.
  EXPECT_TRUE(flash_alpha(*f.app)) << "1.8 s is still shown";
  f.time->advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(flash_alpha(*f.app));
  EXPECT_FALSE(f.app->flash_text) << "dropped by the state";
}

TEST(Notices, QueuedLinesKeepTheNewestFifty) {
  AppFixture f;
  f.app->queued_lines->with([](std::vector<std::string>& q) {
    for (int i = 0; i < 60; ++i) q.push_back("line " + std::to_string(i));
  });
  take_queued_lines(*f.app);
  ASSERT_EQ(f.app->notices.size(), 50u);
  EXPECT_EQ(f.app->notices.front(), "line 10");
  EXPECT_EQ(f.app->notices.back(), "line 59");
  EXPECT_TRUE(f.app->queued_lines->copy().empty());

  // The transfer's own lines come first, each once.
  f.app->progress = transfer::TransferProgress::create();
  f.app->progress->add_names({"a.bin: no longer offered by the sender", "a.bin: no longer offered by the sender"});
  f.app->queued_lines->with([](std::vector<std::string>& q) { q.push_back("queued"); });
  take_queued_lines(*f.app);
  // Has to hold before the next check: with fewer than two notices, size() - 2 would wrap around
  // to a huge index.
  ASSERT_GE(f.app->notices.size(), 2u);
  EXPECT_EQ(f.app->notices[f.app->notices.size() - 2], "a.bin: no longer offered by the sender");
  EXPECT_EQ(f.app->notices.back(), "queued");
  take_queued_lines(*f.app);
  EXPECT_EQ(f.app->notices.back(), "queued") << "taken once";
}

TEST(OpenLink, OnlyHttpsAndTheOwnScheme) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://vorna.app/download", true},
      {"HTTPS://Example.org", true},
      {"https://user@host:8443/x?y#z", true},
      {"vorna://r/ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"http://vorna.app/download", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"https://@/x", false},
      {"javascript:alert(1)", false},
      {"smb://server/share", false},
      {"https://host/a b", false},
      {"https://host/\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bool(check_open_url(c.url)), c.ok) << c.url;

  AppFixture f;
  open_link(*f.app, "file:///etc/passwd");
  open_link(*f.app, "https://vorna.app/download");
  // Only the accepted link reaches the desktop; the refused one leaves a notice, so the click does
  // not seem to do nothing.
  EXPECT_EQ(f.desktop->opened, std::vector<std::string>{"https://vorna.app/download"});
  ASSERT_EQ(f.app->notices.size(), 1u);
  EXPECT_NE(f.app->notices[0].find("not https"), std::string::npos);
}

TEST(RepaintPolicy, TimedOnlyWhileSomethingMoves) {
  AppFixture f;
  // An empty result means that no timed frame is wanted, so the window sleeps until something
  // wakes it.
  EXPECT_FALSE(end_of_frame_repaint(*f.app)) << "idle window: no timed frames";
  f.set_phase(1);
  EXPECT_EQ(end_of_frame_repaint(*f.app), milliseconds(150));
  // Phase 3 stops the timed frames again, which leaves the firewall changes below as the only
  // possible cause.
  f.set_phase(3);
  EXPECT_FALSE(end_of_frame_repaint(*f.app));
  f.app->firewall->with([](FirewallStatus& s) { s.probe_done = false; });
  EXPECT_EQ(end_of_frame_repaint(*f.app), milliseconds(150));
  f.app->firewall->with([](FirewallStatus& s) {
    s.probe_done = true;
    s.busy = true;
  });
  EXPECT_EQ(end_of_frame_repaint(*f.app), milliseconds(150));
  // Clears the firewall's reason, so that the pending catalog entry alone has to bring the timed
  // frame back.
  f.app->firewall->with([](FirewallStatus& s) { s.busy = false; });
  catalog::catalog_add_pending(*f.app->catalog, "/nonexistent/file", "", 10);
  EXPECT_EQ(end_of_frame_repaint(*f.app), milliseconds(150)) << "an entry waits to be hashed";
}

TEST(RailBadges, UnreadCountsSkipMutedContacts) {
  ChatState chat;
  EXPECT_EQ(unread_messages(chat), 0u);
  chat.entries["a"].unread = 3;
  // Neither contact has preferences yet, and both count: 3 + 9 = 12. Muting b then leaves 3, and
  // an entry with muted set to false counts like none at all.
  chat.entries["b"].unread = 9;
  EXPECT_EQ(unread_messages(chat), 12u);
  chat.prefs["b"].muted = true;
  chat.prefs["a"].muted = false;
  EXPECT_EQ(unread_messages(chat), 3u);
  EXPECT_EQ(badge_text(0), "0");
  EXPECT_EQ(badge_text(9), "9");
  // The badge has room for one digit, so from 10 on the text stays "9+".
  EXPECT_EQ(badge_text(10), "9+");
  EXPECT_EQ(badge_text(12), "9+");
}

}  // namespace
}  // namespace vorna::app

namespace vorna::app {
namespace {

TEST(RouteLabels, StatusBarAndConnectionWindowTables) {
  set_language("en");
  struct Case {
    uint8_t phase;
    bool lan, relayed;
    uint8_t transport;
    bool ipv6;
    const char* chip;
    const char* window;
  };
  // A LAN route wins over the relay flag and the transport. Otherwise a relayed route reads HTTPS
  // even with transport 1, and an unknown transport such as 7 is shown as HTTPS. The two texts
  // differ only in phase 1, where the status bar says it is negotiating and the window shows a
  // dash.
  const Case cases[] = {
      {0, false, false, 1, false, "\u2014", "\u2014"},
      {1, false, false, 0, false, "negotiating\u2026", "\u2014"},
      {2, false, false, 1, false, "P2P \u00B7 QUIC", "P2P \u00B7 QUIC"},
      {2, false, false, 2, false, "HTTPS", "HTTPS"},
      {2, false, false, 7, false, "HTTPS", "HTTPS"},
      {2, false, true, 1, true, "HTTPS \u00B7 relay \u00B7 IPv6", "HTTPS \u00B7 relay \u00B7 IPv6"},
      {2, true, true, 2, false, "LAN \u00B7 QUIC", "LAN \u00B7 QUIC"},
      {3, false, false, 1, true, "\u2014", "\u2014"},
  };
  for (const Case& c : cases) {
    StatusBarInputs in;
    in.phase = c.phase;
    in.lan = c.lan;
    in.relayed = c.relayed;
    in.transport = c.transport;
    in.ipv6 = c.ipv6;
    EXPECT_EQ(route_label(in), c.chip);
    // The same values go into a session, because the window's label reads that type directly; this
    // keeps the two functions in step.
    SessionShared s;
    s.phase = c.phase;
    s.lan = c.lan;
    s.relayed = c.relayed;
    s.transport = c.transport;
    s.ipv6 = c.ipv6;
    EXPECT_EQ(connection_label(s), c.window);
  }
}

}  // namespace
}  // namespace vorna::app
