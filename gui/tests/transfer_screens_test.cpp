// The activity view, the status-bar indicators, the start page, the rail frame and the
// speed-test frame as the headless window draws them: which cards appear where, the colours
// drawn for the dots, the layouts at several widths and what a click changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "draw_probe.hpp"
#include "gui_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/screens/activity.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"

namespace vorna::gui {
namespace {

using testing::Window;
using testing::drawn_in;

// Drives the headless window through transfer states and checks the frames it draws, by widget
// records and by the draw data itself. Tests write session, settings or page state directly, draw
// a frame, then look up records by id for label, rectangle and enabled flag. Where colour or
// typeface matters, the painted output is searched as well, since a record alone does not prove
// what was painted. State changed by hand shows only after another frame, so the order is change,
// draw, look up. Most tests use the Window fixture; those that vary the window size build the app
// fixture and driver themselves.
std::string rgb(app::Rgba c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

// Checks each dot twice: the record's label holds the colour the code chose, and the draw data
// must contain that colour inside the dot's rectangle. A dot that is recorded but painted in
// another colour fails the second check.
TEST(StatusBarDots, ColourDrawnPerConnectionState) {
  struct Case {
    const char* what;
    uint8_t phase;
    bool lan, relayed;
    uint8_t transport;
    // Empty means that no network dot may be drawn at all, as while connecting or idle.
    std::optional<app::Rgba> net;
    const char* label;
  };
  const Case cases[] = {
      {"LAN over HTTPS", 2, true, false, 2, app::kGreen, "LAN \u00B7 QUIC"},
      {"relay over QUIC", 2, false, true, 1, app::kRed, "HTTPS \u00B7 relay"},
      {"negotiating", 2, false, false, 0, app::kGrey, "negotiating\u2026"},
      {"direct QUIC", 2, false, false, 1, app::kGreen, "P2P \u00B7 QUIC"},
      {"direct HTTPS", 2, false, false, 2, app::kAmber, "HTTPS"},
      {"connecting", 1, false, false, 1, std::nullopt, "\u2014"},
      {"idle", 0, false, false, 0, std::nullopt, "\u2014"},
  };
  for (const Case& c : cases) {
    Window w;
    w.app().last_kind = app::kKindReceive;
    // All fields are written in one with() call, so the next frame sees the whole state and not a
    // mix of two cases.
    w.app().session->with([&](app::SessionShared& s) {
      s.phase = c.phase;
      s.lan = c.lan;
      s.relayed = c.relayed;
      s.transport = c.transport;
      s.kx = {0, 29};
    });
    w.ui.frame();
    const WidgetRecord* label = w.ui.widget("status.route");
    ASSERT_NE(label, nullptr) << c.what;
    EXPECT_EQ(label->label, c.label) << c.what;
    const WidgetRecord* dot = w.ui.widget("status.net.dot");
    // Compares presence both ways: a missing dot fails, and so does one too many. Past this line a
    // dot implies that c.net has a value, so dereferencing it below is valid.
    ASSERT_EQ(dot != nullptr, c.net.has_value()) << c.what;
    if (dot) {
      EXPECT_EQ(dot->label, rgb(*c.net)) << c.what;
      EXPECT_TRUE(drawn_in(w.ui.draw_data(), *dot, *c.net)) << c.what << ": the dot is painted in its colour";
    }
    // The post-quantum dot: connected on X25519 is red; otherwise the idle "ready" grey.
    const WidgetRecord* pq = w.ui.widget("status.pq.dot");
    ASSERT_NE(pq, nullptr) << c.what;
    // Only phase 2 counts as connected. Phase 1 still gets grey, although the key exchange fields
    // are filled in the same way for every case.
    const app::Rgba pq_colour = c.phase == 2 ? app::kRed : app::kGrey;
    EXPECT_EQ(pq->label, rgb(pq_colour)) << c.what;
    EXPECT_TRUE(drawn_in(w.ui.draw_data(), *pq, pq_colour)) << c.what;
  }
}

// With the setting off, the idle dot changes from the grey of the test above to amber, before any
// session exists.
TEST(StatusBarDots, PostQuantumOffWhenIdleIsAmber) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.pq = "off";
  Window w(s);
  w.ui.frame();
  const WidgetRecord* pq = w.ui.widget("status.pq.dot");
  ASSERT_NE(pq, nullptr);
  EXPECT_FLOAT_EQ(pq->max.x - pq->min.x, 11);
  EXPECT_FLOAT_EQ(pq->max.y - pq->min.y, 11) << "an 11 \u00d7 11 area";
  EXPECT_EQ(pq->label, rgb(app::kAmber));
  EXPECT_TRUE(drawn_in(w.ui.draw_data(), *pq, app::kAmber));
}

TEST(StopConfirm, TheStopButtonIsFilledInTheDangerRed) {
  app::set_language("en");
  Window w;
  // Opens the question directly, without a running session, because only the button's fill is
  // tested here.
  w.app().dialog = app::Dialog::StopConfirm;
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* stop = w.ui.widget("activity.stop_confirm");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(drawn_in(w.ui.draw_data(), *stop, app::kDangerFill));
}

TEST(StatusBarVizezaradare, BadgeAndPopupToggle) {
  Window w;
  // No frame is drawn in the test before this lookup: building the Window has already drawn one.
  const WidgetRecord* badge = w.ui.widget("traffic.count");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(badge->label, "1") << "no session: one link";
  EXPECT_NEAR(badge->max.x - badge->min.x, 16, 0.01);
  EXPECT_TRUE(drawn_in(w.ui.draw_data(), *badge, app::kGreen));
  const WidgetRecord* link = w.ui.widget("traffic.link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(drawn_in(w.ui.draw_data(), *link, visuals().text)) << "the link symbol is in the text colour";
  // The weak text colour is ruled out too, so a symbol painted in both colours would not pass.
  EXPECT_FALSE(drawn_in(w.ui.draw_data(), *link, app::weak_text_color(visuals())));
  const WidgetRecord* row = w.ui.widget("status.vizezaradare");
  ASSERT_NE(row, nullptr);
  // The window is 1280 points wide, so with a margin of 8 the chip should end at 1272, give or
  // take 2.
  EXPECT_NEAR(row->max.x, 1280 - 8, 2) << "at the right end of the bar";
  for (const char* part : {"traffic.recv", "traffic.send", "traffic.count"}) {
    const WidgetRecord* r = w.ui.widget(part);
    ASSERT_NE(r, nullptr) << part;
    // The half point allows for rounding; beyond that, each part must lie inside the chip.
    EXPECT_TRUE(r->min.x >= row->min.x && r->max.x <= row->max.x + 0.5f && r->min.y >= row->min.y - 0.5f &&
                r->max.y <= row->max.y + 0.5f)
        << part << ": the readout fills the chip";
  }

  // Three clicks on the chip open, close and reopen the panel, so that the click on the rail
  // afterwards has an open panel to close. A frame follows each click before the panel is looked
  // up.
  ASSERT_TRUE(w.ui.click("status.vizezaradare"));
  w.ui.frame();
  EXPECT_NE(w.ui.widget("status.vizezaradare_panel"), nullptr) << "one click opens";
  ASSERT_TRUE(w.ui.click("status.vizezaradare"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("status.vizezaradare_panel"), nullptr) << "the next closes";
  ASSERT_TRUE(w.ui.click("status.vizezaradare"));
  w.ui.frame();
  ASSERT_NE(w.ui.widget("status.vizezaradare_panel"), nullptr);
  ASSERT_TRUE(w.ui.click("nav.entries"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("status.vizezaradare_panel"), nullptr) << "a click outside closes";
}

// The popup's switch and address picker are the Connection settings' own: switching on makes
// Auto transport QUIC, the ticked addresses are the setting the sessions read, and while a
// session connects or runs everything is greyed under the note.
TEST(StatusBarVizezaradare, PopupSwitchesAndPicksTheAddressesToBond) {
  Window w;
  // Three kinds of adapter: two that the picker must offer, one with an IPv4 and one with an IPv6
  // address, and a virtual one, marked by the last flag, that it must leave out.
  w.app().settings_page.local_ifaces = {{"eth0", "192.168.1.20", false, true, false},
                                        {"wlan0", "2001:db8:1::7", true, true, false},
                                        {"docker0", "172.17.0.1", false, true, true}};
  ASSERT_TRUE(w.ui.click("status.vizezaradare"));
  w.ui.frame();
  const WidgetRecord* sw = w.ui.widget("status.mc.vizezaradare");
  ASSERT_NE(sw, nullptr) << "the switch is in the popup";
  // The adapters are already known at this point, so it is the switch being off that keeps the
  // picker away.
  EXPECT_EQ(w.ui.widget("status.mc.iface.192.168.1.20"), nullptr) << "no picker while off";
  EXPECT_EQ(w.ui.widget("status.vizezaradare_busy"), nullptr);
  ASSERT_TRUE(w.ui.click("status.mc.vizezaradare"));
  EXPECT_TRUE(w.app().settings.vizezaradare);
  EXPECT_EQ(w.app().settings.transport, settings::TransportChoice::Quic) << "Auto becomes QUIC, as in the settings";
  w.ui.frame();
  ASSERT_NE(w.ui.widget("status.mc.iface.192.168.1.20"), nullptr) << "the popup stays open with the picker";
  // The label is the adapter's name, two spaces and the address. The id is built from the address
  // alone, so two addresses on one adapter would still get separate ids.
  EXPECT_EQ(w.ui.widget("status.mc.iface.192.168.1.20")->label, "eth0  192.168.1.20");
  EXPECT_NE(w.ui.widget("status.mc.iface.2001:db8:1::7"), nullptr);
  EXPECT_EQ(w.ui.widget("status.mc.iface.172.17.0.1"), nullptr) << "virtual adapters are not offered";
  ASSERT_TRUE(w.ui.click("status.mc.iface.2001:db8:1::7"));
  // One tick gives a list of exactly that address: the other adapter offered is not added along
  // with it.
  EXPECT_EQ(w.app().settings.selected_ifaces, std::vector<std::string>{"2001:db8:1::7"});

  // The same open panel is used for both phases, connecting and running, so it must stay open
  // while the session state changes under it.
  for (uint8_t phase : {uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(static_cast<int>(phase));
    w.fx.set_phase(phase);
    w.ui.frame();
    ASSERT_NE(w.ui.widget("status.vizezaradare_busy"), nullptr);
    EXPECT_FALSE(w.ui.widget("status.mc.vizezaradare")->enabled);
    EXPECT_FALSE(w.ui.widget("status.mc.iface.192.168.1.20")->enabled);
    (void)w.ui.click("status.mc.iface.192.168.1.20");
    // The click's result is dropped on purpose, since it does not matter whether the driver
    // reports a hit on a disabled box. What counts is that the setting still holds the one
    // address.
    EXPECT_EQ(w.app().settings.selected_ifaces, std::vector<std::string>{"2001:db8:1::7"}) << "nothing changes";
  }
  w.fx.set_phase(0);
  // Loopback is the only adapter left, so there is nothing to bond and the note takes the picker's
  // place. The phase goes back to 0 first, so this is checked without a session.
  w.app().settings_page.local_ifaces = {{"lo", "127.0.0.1", false, false, false}};
  w.ui.frame();
  EXPECT_NE(w.ui.widget("status.mc.no_bondable_ifaces"), nullptr);
}

TEST(StatusBarAccount, SummaryOnlyWhenTheBarHasRoom) {
  for (float width : {1280.0f, 460.0f}) {
    app::testing::AppFixture fx;
    // The account has a status at both widths, so the room in the bar is the only thing that
    // differs between the two passes.
    fx.app->cloud_ui.status = app::CloudAccountStatus{"pro", 1 << 30, 0, 0, 0, 0, 0};
    HeadlessDriver ui(*fx.app, ImVec2(width, 800));
    ui.frame();
    ui.frame();
    const WidgetRecord* acc = ui.widget("status.cloud");
    if (width > 1000) {
      ASSERT_NE(acc, nullptr);
      const WidgetRecord* viz = ui.widget("status.vizezaradare");
      ASSERT_NE(viz, nullptr);
      // Measured from left edge to left edge: the summary must start at least 240 points before
      // the chip, with one point of slack.
      EXPECT_GE(viz->min.x - acc->min.x, 240 - 1) << "240 points stay free";
      ASSERT_TRUE(ui.click("status.cloud"));
      EXPECT_EQ(fx.app->dialog, app::Dialog::Account);
    } else {
      EXPECT_EQ(acc, nullptr) << "a narrow bar leaves no room";
    }
  }
}

// The cards' rectangles, top to bottom, as the frame drew them.
std::vector<std::string> drawn_cards(const HeadlessDriver& ui) {
  std::vector<const WidgetRecord*> cards;
  for (const char* id : {"activity.card.offer", "activity.card.running", "activity.card.packages", "activity.card.cloud",
                         "activity.card.storages", "activity.card.finished", "activity.card.empty"})
    if (const WidgetRecord* r = ui.widget(id)) cards.push_back(r);
  // Sorted by where the cards were drawn, not by the order of the ids above, so the result shows
  // the real order on the page.
  std::sort(cards.begin(), cards.end(), [](auto* a, auto* b) { return a->min.y < b->min.y; });
  std::vector<std::string> out;
  for (size_t i = 0; i < cards.size(); ++i) {
    // Cuts the common prefix, so "activity.card.offer" becomes "offer" in the list.
    out.push_back(cards[i]->id.substr(std::string("activity.card.").size()));
    if (i > 0) {
      // Checked here so that each test that lists cards also checks their spacing. The message
      // names the lower card of the pair, whose name was pushed just before.
      EXPECT_NEAR(cards[i]->min.y - cards[i - 1]->max.y, 8, 0.5) << out.back() << ": 8 points between cards";
    }
  }
  return out;
}

// Follows one page through its life: empty, then filled from five sources at once, then emptied
// source by source, and at the end showing a failed session that is dismissed. The steps build on
// each other, so a state left behind by one step is the starting point of the next.
TEST(ActivityPage, CardsDrawnInOrderAndTheirButtons) {
  Window w;
  ASSERT_TRUE(w.ui.click("nav.activity"));
  EXPECT_EQ(drawn_cards(w.ui), std::vector<std::string>{"empty"});
  ASSERT_TRUE(w.ui.click("activity.go_send"));
  EXPECT_EQ(w.app().page, app::Page::Send);
  EXPECT_FALSE(w.app().overlay);

  // An own offer lives only while signed in.
  core::set_active_account("acct");
  // Signs out when the test ends, also when an ASSERT leaves it early. The active account belongs
  // to the process, not to the window, so it would otherwise reach the tests that follow.
  struct SignOut {
    ~SignOut() { core::set_active_account(std::nullopt); }
  } sign_out;
  w.app().settings.signal = "ws://127.0.0.1:9/ws";
  w.ui.frame();
  // Set a second time because the frame before it takes the new account in, and that can bring
  // other settings with it. The value written before the frame cannot be relied on afterwards.
  w.app().settings.signal = "ws://127.0.0.1:9/ws";
  w.app().settings.security_profile = settings::SecurityLevel::Standard;
  app::set_language("en");
  w.ui.frame();  // the tag state follows the signaling address once
  // Must come after the frame above. That frame moves the tag state to the new address, and an
  // offer stored earlier could be lost in the move.
  w.app().tags.outgoing_offer = account::OutgoingOffer{"o1", "kite"};
  for (const char* name : {"photos", "notes"}) {
    cloud::Package p;
    // emplace returns a reference to the new string, so this one line fills both the optional name
    // and the id.
    p.id = p.package_name.emplace(name);
    p.status = cloud::PackageStatus::Complete;
    p.path = std::string("Requests/") + name;
    w.app().request_page.packages.push_back(p);
  }
  w.app().cloud_ui.running_transfers = 1;
  {
    app::CloudTransferRow up;
    up.label = "a.bin";
    up.id = 3;
    up.started = w.app().now();
    up.progress = std::make_shared<app::TransferProgress>();
    // Half done, 5 of 10 KiB, so that the row's label below has two different amounts to show.
    up.progress->done = 5 * 1024;
    up.progress->total = 10 * 1024;
    w.app().cloud_tab.transfers.push_back(std::move(up));
  }
  w.app().storages.transfers.resize(2);
  w.app().storages.transfers[0] = app::StorageTransfer{"Uploading a.jpg", "Lab", w.app().now(), nullptr,
                                                       std::make_shared<storage::ProgressSlot>(), {}, 7, true};
  // Only the id is set on the second transfer. Ids 7 and 8 differ from the positions 0 and 1, so
  // cancelling by position instead of by id would show.
  w.app().storages.transfers[1].id = 8;
  w.app().last_kind = app::kKindSend;
  w.app().code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
  w.fx.set_phase(2);
  app::open_overlay(w.app(), app::Overlay::Activity);
  w.ui.frame();
  // With a session running and four other sources filled, neither the "finished" nor the "empty"
  // card may appear.
  EXPECT_EQ(drawn_cards(w.ui), (std::vector<std::string>{"offer", "running", "packages", "cloud", "storages"}));
  EXPECT_EQ(w.ui.widget("activity.code")->label, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  // Right-aligned buttons end at the card's inner edge, inside its frame: 18 points in the
  // status card, 14 in the others.
  const WidgetRecord* card = w.ui.widget("activity.card.running");
  for (const char* id : {"activity.stop", "activity.copy_code"}) {
    const WidgetRecord* b = w.ui.widget(id);
    ASSERT_TRUE(card && b) << id;
    // The record's right edge is compared with the card's, so a button that runs past the frame
    // fails as well as one set too far in.
    EXPECT_NEAR(b->max.x, card->max.x - 18, 1.0) << id;
  }
  const WidgetRecord* packages = w.ui.widget("activity.card.packages");
  for (const char* id : {"activity.open_request", "activity.package_open.0", "activity.package_open.1"}) {
    const WidgetRecord* b = w.ui.widget(id);
    ASSERT_TRUE(packages && b) << id;
    EXPECT_NEAR(b->max.x, packages->max.x - 14, 1.0) << id;
  }
  // The Nubra card lists the running transfer as the Nubra page shows it; its Cancel ends it.
  const WidgetRecord* cloud = w.ui.widget("activity.card.cloud");
  const WidgetRecord* row = w.ui.widget("cloud.transfer.3");
  ASSERT_TRUE(cloud && row);
  EXPECT_EQ(row->label, "a.bin " + app::format_bytes_u(5 * 1024) + " / " + app::format_bytes_u(10 * 1024));
  // The row's top and bottom must lie inside the card: it is this card's row and not one drawn
  // elsewhere under the same id.
  EXPECT_GT(row->min.y, cloud->min.y);
  EXPECT_LT(row->max.y, cloud->max.y);
  ASSERT_TRUE(w.ui.click("activity.copy_code"));
  EXPECT_EQ(w.ui.clipboard(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  ASSERT_TRUE(w.ui.click("activity.stop"));
  EXPECT_EQ(w.app().dialog, app::Dialog::StopConfirm) << "the stop button only asks";
  // Closed by hand, so the question is not in the way of the clicks that follow, and the session
  // goes on running.
  w.app().dialog.reset();
  ASSERT_TRUE(w.ui.click("activity.cancel_offer"));
  EXPECT_FALSE(w.app().tags.outgoing_offer);
  w.ui.frame();
  // Cancelling the offer removes its card and the rest move up; the helper checks the gaps again
  // in the new layout.
  EXPECT_EQ(drawn_cards(w.ui), (std::vector<std::string>{"running", "packages", "cloud", "storages"}));
  // The storages card lists the page's transfers, each with its cancel button.
  const WidgetRecord* storages = w.ui.widget("activity.card.storages");
  const WidgetRecord* cancel = w.ui.widget("s3.transfer.7.cancel");
  ASSERT_TRUE(storages && cancel && w.ui.widget("s3.cancel_all"));
  EXPECT_GT(cancel->min.y, storages->min.y);
  EXPECT_LT(cancel->max.y, storages->max.y);
  ASSERT_TRUE(w.ui.click("s3.transfer.7.cancel"));
  // The cancelled transfer leaves the list at once. The size is asserted first because the next
  // line reads element 0.
  ASSERT_EQ(w.app().storages.transfers.size(), 1u);
  EXPECT_EQ(w.app().storages.transfers[0].id, 8u);
  ASSERT_TRUE(w.ui.click("cloud.cancel_transfer"));
  EXPECT_TRUE(w.app().cloud_tab.transfers.empty());
  w.ui.frame();
  EXPECT_EQ(drawn_cards(w.ui), (std::vector<std::string>{"running", "packages", "storages"})) << "no Nubra card after it";
  const auto repaints = w.ui.take_repaints();
  // Other delays may be requested as well; the page only has to be among those asking for a frame
  // 150 ms later, which keeps running transfers up to date.
  EXPECT_NE(std::find(repaints.delays.begin(), repaints.delays.end(), app::milliseconds(150)), repaints.delays.end());

  // The session is over but not dismissed. That is what leaves the "finished" card as the only one
  // further down, once the other sources are cleared.
  w.fx.set_phase(4);
  // A package's Open in Nubra shows its folder on the Nubra page.
  ASSERT_TRUE(w.ui.click("activity.package_open.1"));
  EXPECT_EQ(w.app().page, app::Page::Cloud);
  EXPECT_FALSE(w.app().overlay);
  // Index 1 is the second package added, "notes", so the folder is its path and not that of
  // "photos".
  EXPECT_EQ(w.app().cloud_tab.current_folder, "Requests/notes");
  app::open_overlay(w.app(), app::Overlay::Activity);
  w.app().request_page.packages.clear();
  w.app().cloud_ui.running_transfers = 0;
  w.app().storages.transfers.clear();
  // The text is the failure that the finished card shows. It is set after the phase, so it
  // describes how this session ended.
  w.app().session->with([](app::SessionShared& s) { s.status_text = "connect: refused"; });
  w.ui.frame();
  EXPECT_EQ(drawn_cards(w.ui), std::vector<std::string>{"finished"});
  ASSERT_NE(w.ui.widget("progress.failure"), nullptr);
  ASSERT_TRUE(w.ui.click("activity.dismiss"));
  w.ui.frame();
  EXPECT_EQ(drawn_cards(w.ui), std::vector<std::string>{"empty"});
  EXPECT_EQ(w.ui.widget("progress.failure"), nullptr);
  // Dismissing has to reset the session's state and not only hide the card, because the status bar
  // reads idle as well.
  EXPECT_EQ(w.ui.widget("status.state")->label, "Idle") << "the status bar is back to idle";
}

TEST(ActivityPage, FileListLaysOutOnlyTheRowsInViewAndStaysLow) {
  Window w;
  for (int i = 0; i < 2000; ++i)
    catalog::catalog_add_pending(*w.app().catalog, "/d/f" + std::to_string(i), "d/f" + std::to_string(i), 10);
  w.app().last_kind = app::kKindSend;
  w.fx.set_phase(2);
  app::open_overlay(w.app(), app::Overlay::Activity);
  w.ui.frame();
  w.ui.frame();
  int rows = 0;
  float top = 1e9f, bottom = 0;
  // Goes through the records of the last frame to count the rows that were laid out, since the
  // test cannot know beforehand which of the 2000 those are.
  for (const auto& r : widget_registry().items())
    if (r.id.rfind("activity.file.", 0) == 0) {
      ++rows;
      top = std::min(top, r.min.y);
      bottom = std::max(bottom, r.max.y);
      // rfind with position 0 matches only at the start of the string, so this asks for a label
      // that begins with the word; what follows it may vary.
      EXPECT_EQ(r.label.rfind("hashing\u2026", 0), 0u) << r.id;
    }
  EXPECT_GT(rows, 3);
  // Rows 20 points apart put nine into 180 points. The limit leaves room for partly visible rows
  // at the edges but is far below 2000.
  EXPECT_LT(rows, 20) << "only what the 180-point area shows";
  ASSERT_NE(w.ui.widget("activity.file.1"), nullptr);
  EXPECT_NEAR(w.ui.widget("activity.file.1")->min.y - w.ui.widget("activity.file.0")->min.y, 20, 0.5) << "rows 20 apart";
  // The slack of 22 is about one row, for one that is cut off at the edge of the area but recorded
  // at its full height.
  EXPECT_LE(bottom - top, 180 + 22);
}

// Reports a missing widget by name and still returns the null pointer. ASSERT macros need a
// function that returns void, so this one can only use EXPECT, and callers must assert the result
// before they dereference it.
const WidgetRecord* need(const HeadlessDriver& ui, const char* id) {
  const WidgetRecord* r = ui.widget(id);
  EXPECT_NE(r, nullptr) << id;
  return r;
}

// Window widths that leave the start page about 900, 500 and 200 points.
TEST(StartPage, ActionCardsAtThreeWidths) {
  struct Case {
    float target;
    // How many cards each row holds, top to bottom: {2, 1} means two cards and then one below
    // them.
    std::vector<int> rows;
    bool info_side_by_side;
  };
  const Case cases[] = {{900, {3}, true}, {500, {2, 1}, false}, {200, {1, 1, 1}, false}};
  for (const Case& c : cases) {
    app::testing::AppFixture fx;
    app::open_overlay(*fx.app, app::Overlay::Start);
    // The rail (210), the page margins (16) and the scroll bar.
    HeadlessDriver ui(*fx.app, ImVec2(c.target + 210 + 16 + 14, 900));
    ui.frame();
    ui.frame();
    const WidgetRecord* area = need(ui, "start.cards");
    ASSERT_NE(area, nullptr);
    const float avail = area->max.x - area->min.x;
    // A check on the sum above: if the rail or the margins change, this fails before the card
    // layout is blamed.
    EXPECT_NEAR(avail, c.target, 20) << c.target;
    std::vector<const WidgetRecord*> cards = {need(ui, "start.card.send"), need(ui, "start.card.receive"),
                                              need(ui, "start.card.request")};
    std::vector<float> tops;
    for (auto* r : cards) {
      ASSERT_NE(r, nullptr);
      EXPECT_NEAR(r->max.y - r->min.y, 160, 0.5);
      EXPECT_LE(r->max.x - r->min.x, 260.5f);
      // The cards come in reading order, so a new top edge means a new row. Tops that differ by
      // half a point or less count as the same row.
      if (tops.empty() || std::fabs(tops.back() - r->min.y) > 0.5f) tops.push_back(r->min.y);
    }
    ASSERT_EQ(tops.size(), c.rows.size()) << c.target;
    size_t i = 0;
    for (size_t row = 0; row < c.rows.size(); ++row) {
      const WidgetRecord* first = cards[i];
      // The last card of the row: for {2, 1}, row 0 spans cards 0 to 1 and row 1 is card 2 alone,
      // where first and last are the same card.
      const WidgetRecord* last = cards[i + static_cast<size_t>(c.rows[row]) - 1];
      // The free space left of the first card must equal that right of the last one, which holds
      // for a row of any length.
      EXPECT_NEAR(first->min.x - area->min.x, area->max.x - last->max.x, 1.0) << c.target << " row " << row << " centred";
      if (row > 0) {
        // Card i - 1 is the last of the row above, so this is the gap between two rows.
        EXPECT_NEAR(first->min.y - cards[i - 1]->max.y, 20, 0.5);
      }
      i += static_cast<size_t>(c.rows[row]);
    }
    if (c.target == 900) {
      // Only the widest page must give the full 260. At 500 points two such cards would need 520,
      // so sharing a row makes them narrower, which the upper bound above allows.
      EXPECT_NEAR(cards[0]->max.x - cards[0]->min.x, 260, 0.5);
    }
    const WidgetRecord* how = need(ui, "start.card.howto");
    const WidgetRecord* tips = need(ui, "start.card.tips");
    ASSERT_TRUE(how && tips);
    // Equal tops mean the two cards share a row. Comparing with the expected flag also catches
    // cards placed side by side where they should be stacked.
    EXPECT_EQ(std::fabs(how->min.y - tips->min.y) < 0.5f, c.info_side_by_side) << c.target;
    EXPECT_EQ(ui.missing_glyphs(), 0) << c.target;
  }
}

// The title in bold at 28, the card titles at 19 and the bullet lines at 14, each in the face
// baked at that size.
TEST(StartPage, TextsInTheFacesOfTheirSizes) {
  app::set_language("en");
  app::testing::AppFixture fx;
  app::open_overlay(*fx.app, app::Overlay::Start);
  HeadlessDriver ui(*fx.app);
  ui.frame();
  ui.frame();
  const ImDrawData* dd = ui.draw_data();
  const WidgetRecord* title = need(ui, "start.title");
  const WidgetRecord* send = need(ui, "start.card.send");
  const WidgetRecord* how = need(ui, "start.card.howto");
  ASSERT_TRUE(title && send && how);
  EXPECT_TRUE(testing::glyph_drawn(dd, *title, fonts().bold(28), 'W'));
  // The neighbouring size is ruled out, so a title drawn in the nearest other face and scaled
  // would not pass.
  EXPECT_FALSE(testing::glyph_drawn(dd, *title, fonts().at(26), 'W'));
  EXPECT_TRUE(testing::glyph_drawn(dd, *send, fonts().at(19), 'S'));
  EXPECT_TRUE(testing::glyph_drawn(dd, *how, fonts().at(14), 0x2022));
  EXPECT_TRUE(testing::glyph_drawn(dd, *how, fonts().bold(16), 'H')) << "the card's title in bold";
}

TEST(StartPage, VpnCardForWg0AndNoneForEth0) {
  auto addr = [](const char* name) {
    // Every adapter gets the same address and flags, so the name is all that can set off the VPN
    // card.
    return nat::RankedAddr{name, 3, boost::asio::ip::make_address("10.1.2.3"), true, false};
  };
  settings::AppSettings s = app::testing::AppFixture::with_level();
  // Makes the window come up on the start page, so no overlay has to be opened by the test.
  s.show_start_page = true;
  {
    Window w(s);
    w.app().local_adapters = {addr("eth0")};
    w.ui.frame();
    EXPECT_EQ(w.ui.widget("start.card.vpn"), nullptr);
  }
  Window w(s);
  w.app().local_adapters = {addr("eth0"), addr("wg0")};
  w.ui.frame();
  const WidgetRecord* card = need(w.ui, "start.card.vpn");
  ASSERT_NE(card, nullptr);
  // The label names wg0 although eth0 comes first in the list: the adapter that matched is shown,
  // not the first one.
  EXPECT_EQ(card->label, "VPN detected (wg0) \u2014 transfers may be slower.");
  EXPECT_EQ(w.ui.missing_glyphs(), 0) << "the warning sign is in the font";
  ASSERT_TRUE(w.ui.click("start.vpn_dismiss"));
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("start.card.vpn"), nullptr);
  // The adapters are unchanged after the click, so it is this flag that keeps the card away in
  // later frames.
  EXPECT_TRUE(w.app().vpn_note_dismissed);
}

TEST(StartPage, RunningTransferCardAndCardClicks) {
  settings::AppSettings s = app::testing::AppFixture::with_level();
  s.show_start_page = true;
  Window w(s);
  EXPECT_EQ(w.ui.widget("start.card.session"), nullptr);
  w.app().last_kind = app::kKindReceive;
  w.fx.set_phase(2);
  w.ui.frame();
  ASSERT_NE(need(w.ui, "start.card.session"), nullptr);
  // The button's wording goes with the kind of session, here a receiving one, which was set before
  // the phase.
  EXPECT_EQ(need(w.ui, "start.stop")->label, "Disconnect");
  ASSERT_TRUE(w.ui.click("start.stop"));
  // As on the activity page, the button opens the question and does not end the session itself.
  EXPECT_EQ(w.app().dialog, app::Dialog::StopConfirm);
  w.app().dialog.reset();
  ASSERT_TRUE(w.ui.click("start.open_activity"));
  EXPECT_EQ(w.app().overlay, app::Overlay::Activity);
  w.fx.set_phase(0);
  app::open_overlay(w.app(), app::Overlay::Start);
  ASSERT_TRUE(w.ui.click("start.card.request"));
  EXPECT_EQ(w.app().page, app::Page::Request);
  EXPECT_FALSE(w.app().overlay);
  // Unticking the box hides the rail's entry at once; the page stays until left.
  app::open_overlay(w.app(), app::Overlay::Start);
  ASSERT_TRUE(w.ui.click("start.show_at_startup"));
  EXPECT_FALSE(w.app().settings.show_start_page);
  w.ui.frame();
  EXPECT_EQ(w.ui.widget("nav.start"), nullptr);
  // The setting only affects the rail's entry; the overlay that is open has to stay.
  EXPECT_EQ(w.app().overlay, app::Overlay::Start);
}

TEST(RailFrame, CollapseAndExpandControls) {
  Window w;
  const WidgetRecord* menu = need(w.ui, "nav.rail_menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_NEAR(menu->max.x - menu->min.x, 30, 0.01);
  EXPECT_NEAR(menu->max.y - menu->min.y, 30, 0.01);
  EXPECT_EQ(w.ui.widget("nav.rail_icon"), nullptr);
  ASSERT_TRUE(w.ui.click("nav.rail_menu"));
  EXPECT_TRUE(w.app().nav_collapsed);
  w.ui.frame();
  // The two states do not share controls: the menu button and the title go when the rail
  // collapses, and the icon exists only then.
  EXPECT_EQ(w.ui.widget("nav.rail_menu"), nullptr) << "collapsed: only the icon in the header";
  EXPECT_EQ(w.ui.widget("nav.rail_title"), nullptr);
  const WidgetRecord* icon = need(w.ui, "nav.rail_icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_NEAR(icon->max.x - icon->min.x, 24, 0.01);
  // Half of 58 is 29, and the rail starts at the window's left edge, so the icon's middle should
  // be there.
  EXPECT_NEAR((icon->min.x + icon->max.x) / 2, 29, 1.0) << "centred in the 58-point rail";
  ASSERT_TRUE(w.ui.click("nav.rail_icon"));
  EXPECT_FALSE(w.app().nav_collapsed);
  // The title works as a second way to collapse. It is back after the icon's click without a
  // frame() call between the two.
  ASSERT_TRUE(w.ui.click("nav.rail_title"));
  EXPECT_TRUE(w.app().nav_collapsed);
}

TEST(RailFrame, EntriesAreaKeepsItsLeastHeight) {
  for (float height : {940.0f, 300.0f}) {
    app::testing::AppFixture fx;
    HeadlessDriver ui(*fx.app, ImVec2(1280, height));
    ui.frame();
    const WidgetRecord* area = ui.widget("nav.entries");
    ASSERT_NE(area, nullptr);
    const float h = area->max.y - area->min.y;
    if (height < 400) {
      // At 300 points the header and the foot leave too little, so the area takes its minimum of
      // 120 and no longer follows the window's height.
      EXPECT_FLOAT_EQ(h, 120) << "a low window still gets 120 points";
    } else {
      EXPECT_GT(h, 400);
    }
    const WidgetRecord* account = ui.widget("nav.account");
    ASSERT_NE(account, nullptr);
    EXPECT_GT(account->min.y, area->max.y) << height << ": the account block comes after the entries";
  }
}

// The account block's avatar is 28 points, alone in the collapsed rail and beside the name.
TEST(RailFrame, AccountAvatarIs28PointsInBothStates) {
  for (bool collapsed : {false, true}) {
    Window w;
    // Set directly, so the frame draws the collapsed rail without a click on the menu button.
    w.app().nav_collapsed = collapsed;
    w.ui.frame();
    const WidgetRecord* avatar = need(w.ui, "nav.account.avatar");
    const WidgetRecord* row = need(w.ui, "nav.account");
    ASSERT_TRUE(avatar && row) << collapsed;
    EXPECT_NEAR(avatar->max.x - avatar->min.x, 28, 0.01) << collapsed;
    EXPECT_NEAR(avatar->max.y - avatar->min.y, 28, 0.01) << collapsed;
    EXPECT_GE(avatar->min.y, row->min.y) << collapsed << ": inside the row";
    EXPECT_LE(avatar->max.y, row->max.y) << collapsed;
  }
}

// The product name in the bold face at 22.
TEST(RailFrame, NameInBold) {
  Window w;
  w.ui.frame();
  const WidgetRecord* name = need(w.ui, "nav.rail_title");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(testing::glyph_drawn(w.ui.draw_data(), *name, fonts().bold(22), 'V'));
  // The regular face of the same size is ruled out as well, because size alone would not show
  // whether the name is bold.
  EXPECT_FALSE(testing::glyph_drawn(w.ui.draw_data(), *name, fonts().at(22), 'V'));
}

// The foot stands on the rail's bottom edge at every window height that leaves it room.
TEST(RailFrame, FootAnchoredToTheBottom) {
  for (float height : {940.0f, 700.0f, 1200.0f}) {
    app::testing::AppFixture fx;
    HeadlessDriver ui(*fx.app, ImVec2(1280, height));
    ui.frame();
    ui.frame();
    const WidgetRecord* rail = need(ui, "nav.rail");
    const WidgetRecord* sep = need(ui, "nav.foot_separator");
    const WidgetRecord* area = need(ui, "nav.entries");
    ASSERT_TRUE(rail && sep && area);
    EXPECT_NEAR(sep->max.y, rail->max.y, 0.5) << height;
    // 118 points are kept for the foot. If the entries start at 100 in a rail that ends at 940,
    // they may take 722; the minimum of 120 applies when less than that is left.
    EXPECT_LE(area->max.y - area->min.y, std::max(rail->max.y - area->min.y - 118, 120.0f) + 0.5f) << height;
  }
}

// The options card's items are 4 points apart, every one of them.
TEST(SpeedtestFrame, OptionsFourPointsApart) {
  Window w(app::testing::AppFixture::with_level(), "speedtest");
  w.app().settings.speedtest_https = false;
  w.ui.frame();
  w.ui.frame();
  const WidgetRecord* quic = need(w.ui, "speedtest.quic");
  const WidgetRecord* secs = need(w.ui, "speedtest.secs");
  const WidgetRecord* mc = need(w.ui, "speedtest.vizezaradare");
  ASSERT_TRUE(quic && secs && mc);
  // Measured from the bottom of one item to the top of the next, so the items' own heights play no
  // part.
  EXPECT_NEAR(secs->min.y - quic->max.y, 4, 0.5);
  EXPECT_NEAR(mc->min.y - secs->max.y, 4, 0.5);
}

TEST(SpeedtestFrame, ResultCardPerState) {
  struct Case {
    const char* what;
    bool running;
    uint8_t phase;
    std::optional<std::string> failure;
    // Whether a report is put into the history. It is separate from the phase because the finished
    // result is read from there.
    bool result;
    const char* want;  // the result card drawn, empty: none
  };
  const Case cases[] = {
      {"before any test", false, 0, {}, false, ""},
      {"downloading", true, 3, {}, false, "speedtest.card.running"},
      {"failed", false, 6, "no route to host", false, "speedtest.card.failure"},
      {"failed, no text", false, 6, {}, false, ""},
      {"done", false, 5, {}, true, "speedtest.card.results"},
  };
  for (const Case& c : cases) {
    Window w(app::testing::AppFixture::with_level(), "speedtest");
    {
      // What a run in that state leaves in the records the frame copies.
      std::lock_guard lk(w.app().tools.live->m);
      // Written under the lock, whose block ends before the frame is drawn. The frame copies the
      // same records, so the lock must not still be held then.
      w.app().tools.live->phase = static_cast<speedtest::SpeedtestPhase>(c.phase);
      w.app().tools.live->error = c.failure;
    }
    if (c.result) {
      speedtest::SpeedtestReport r;
      r.download_bps = 12.5e6;
      r.upload_bps = 3e6;
      r.ping_ms = 14.0;
      r.server = "speedtest.example";
      std::lock_guard lk(w.app().tools.history->m);
      w.app().tools.history->reports.push_back(r);
    }
    w.ui.frame();
    // The test never sets this flag: the frame derives it from the phase, and of the phases used
    // here only 3 counts as running.
    EXPECT_EQ(w.app().tools.test_running, c.running) << c.what;
    const WidgetRecord* options = need(w.ui, "speedtest.card.options");
    ASSERT_NE(options, nullptr) << c.what;
    EXPECT_LE(options->max.x - options->min.x, 430.5f) << c.what;
    EXPECT_GE(options->max.y - options->min.y, 208) << c.what;
    // The card stays in place while a test runs and is only disabled, so the layout beside it does
    // not jump.
    EXPECT_EQ(options->enabled, !c.running) << c.what << ": the options are disabled while a test runs";
    for (const char* id : {"speedtest.card.running", "speedtest.card.failure", "speedtest.card.results"})
      EXPECT_EQ(w.ui.widget(id) != nullptr, std::string(id) == c.want) << c.what << " " << id;
    if (std::string(c.want).empty()) {
      // No card beside the options card, not even an empty frame.
      const WidgetRecord beside{"beside", "", ImVec2(options->max.x + 3, options->min.y - 2),
                                ImVec2(options->max.x + 600, options->max.y + 2)};
      // Searches a strip that starts 3 points right of the options card, clear of that card's own
      // border, and reaches 600 points on. Any window border colour in it would be the frame of an
      // empty card, which has no record to look up.
      EXPECT_FALSE(drawn_in(w.ui.draw_data(), beside, visuals().window_border)) << c.what;
    }
    if (const WidgetRecord* r = w.ui.widget("speedtest.card.running")) {
      EXPECT_NEAR(r->max.x - r->min.x, 240, 0.5);
      // The same least height as the options card, so the two look even side by side.
      EXPECT_GE(r->max.y - r->min.y, 208);
      EXPECT_EQ(r->label, "Downloading\u2026");
    }
    // What follows the cards starts below both of them.
    const WidgetRecord* below = need(w.ui, "speedtest.history");
    // Checked against whichever cards were drawn, since the taller of the two decides where the
    // history may start.
    ASSERT_NE(below, nullptr) << c.what;
    for (const char* id : {"speedtest.card.options", "speedtest.card.running", "speedtest.card.failure",
                           "speedtest.card.results"})
      if (const WidgetRecord* r = w.ui.widget(id)) EXPECT_GE(below->min.y, r->max.y) << c.what << " " << id;
    if (const WidgetRecord* r = w.ui.widget("speedtest.card.results")) {
      // The results card may grow with its content, so only its least width is checked, unlike the
      // fixed 240 of the running card.
      EXPECT_GE(r->max.x - r->min.x, 240);
    }
  }
}

}  // namespace
}  // namespace vorna::gui
