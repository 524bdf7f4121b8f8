// The start page: which adapter brings the VPN card (named tables, the adapter list a window
// reads at its start, and a network namespace with real interfaces), the action cards at
// several widths, the stop button of the running-transfer card, and a click on Receive with a
// code on the clipboard.
#include "vorna/app/screens/start.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "app_fixture.hpp"
#include "unanswered_receive.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/testsupport/netns.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app {
namespace {

namespace ip = boost::asio::ip;

// An entry of the ranked address list in which the name and the address vary and the other fields
// are the same for each adapter.
nat::RankedAddr adapter(std::string name, const char* addr = "10.0.0.2") {
  return nat::RankedAddr{std::move(name), 1, ip::make_address(addr), true, false};
}

TEST(VpnCard, AdapterNames) {
  // Longer names are found in any letter case and also inside a longer text. The short prefixes
  // count when digits and nothing else follow: "wg0" and "WG7" match, while "wg", "wg0a", "tap1.5"
  // and "tunnel0" do not. Without that rule ordinary interfaces that merely begin with the same
  // letters would bring up the card.
  struct Case {
    const char* name;
    bool vpn;
  };
  const Case cases[] = {
      {"Cloudflare WARP", true}, {"NordLynx", true},  {"Tailscale", true}, {"wg0", true},      {"tap12", true},
      {"utun3", true},           {"tun12", true},     {"WG7", true},       {"ProtonVPN", true}, {"OpenVPN TAP-Windows6", true},
      {"MULLVAD", true},         {"tun", false},      {"wg", false},       {"Ethernet", false}, {"eth0", false},
      {"wlan0", false},          {"tunnel0", false},  {"wg0a", false},     {"tap1.5", false},   {"docker0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_vpn_adapter_name(c.name), c.vpn) << c.name;
}

TEST(VpnCard, FirstMatchIsNamedAsTheSystemGivesIt) {
  // Two entries match and the earlier one wins, so the order of the list decides. The name is
  // returned in the system's spelling, not in the form used for comparing.
  EXPECT_EQ(vpn_adapter_name({adapter("eth0"), adapter("Cloudflare WARP"), adapter("wg0")}), "Cloudflare WARP");
  EXPECT_EQ(vpn_adapter_name({adapter("eth0"), adapter("lo", "127.0.0.1")}), std::nullopt);
  EXPECT_EQ(vpn_adapter_name({}), std::nullopt);
}

// The window reads the list once at its start through the adapter layer; a dismissed card
// stays away for the run.
TEST(VpnCard, FromTheAdapterListTheWindowReads) {
  struct Case {
    std::vector<platform::AdapterAddress> list;
    std::optional<std::string> want;
  };
  // Builds an entry as the platform layer delivers it, before the app has ranked it.
  auto a = [](const char* name, const char* addr) { return platform::AdapterAddress{name, 2, ip::make_address(addr)}; };
  const Case cases[] = {
      {{a("lo", "127.0.0.1"), a("eth0", "192.168.1.20"), a("wg0", "10.8.0.2")}, "wg0"},
      {{a("lo", "127.0.0.1"), a("eth0", "192.168.1.20")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The declarations are undone in reverse: the app goes first, then the variable, then the
    // folder it points to. Moving the folder below the app would delete it while still in use.
    testsupport::TempDir dir("vorna-vpn");
    // Has to be set before app_new, so that the app starts from an empty configuration folder and
    // not from the settings of whoever runs the test.
    testsupport::ScopedEnv root("VORNA_CONFIG_ROOT", (dir.path() / "cfg").string());
    AppDeps deps;
    deps.time = std::make_shared<testing::FakeTime>();
    deps.runtime_workers = 1;
    deps.start_firewall_probe = false;
    // Replaces the machine's real interfaces with the case's list; a VPN active on the test
    // machine would otherwise change the outcome.
    deps.adapters = platform::fixed_adapters(c.list);
    auto app = app_new(std::move(deps));
    EXPECT_EQ(vpn_card_adapter(*app), c.want) << c.list.size();
    // The same app is asked again. The first case is the telling one, as its card was there a
    // moment ago.
    app->vpn_note_dismissed = true;
    EXPECT_EQ(vpn_card_adapter(*app), std::nullopt);
  }
}

// Real interfaces in a namespace of the test's own: an eth0 and then a wg0 (a wireguard
// interface where the kernel has the module, else one end of a veth pair under that name).
TEST(VpnCard, RealInterfacesInANamespace) {
  std::string why;
  // Namespaces need rights and tools that a machine may lack. The test is then skipped with the
  // reason instead of failing.
  if (!testsupport::NetnsLab::available(&why)) GTEST_SKIP() << why;
  testsupport::NetnsLab lab;
  const std::string ns = lab.ns("vpn");
  const std::string in = "ip -n " + ns + " ";
  // eth0 is one end of a veth pair, and such an end has a carrier only while its peer is up as
  // well, hence the step that brings up lan1.
  ASSERT_TRUE(lab.sh(in + "link add eth0 type veth peer name lan1") && lab.sh(in + "addr add 192.168.7.2/24 dev eth0") &&
              lab.sh(in + "link set lan1 up") && lab.sh(in + "link set eth0 up"))
      << lab.errors();
  // Reads the addresses inside the namespace, afresh on each call, so the lists before and after
  // the new interface come from the same function the app uses.
  auto ranked = [&] { return testsupport::NetnsLab::in_ns(ns, [] { return nat::ranked_local_addrs(); }); };
  auto names = [](const std::vector<nat::RankedAddr>& l) {
    std::string out;
    for (const auto& a : l) out += a.name + " ";
    return out;
  };
  const auto before = ranked();
  // Makes sure eth0 was really listed. An empty list would also bring no card, and the next check
  // would pass without testing anything.
  ASSERT_NE(names(before).find("eth0"), std::string::npos) << names(before);
  EXPECT_EQ(vpn_adapter_name(before), std::nullopt) << "eth0 alone brings no card";
  // Creating a wireguard interface fails where the kernel lacks it. A veth end named wg0 serves as
  // well, since the card goes by the adapter's name and not by its type.
  if (!lab.sh(in + "link add wg0 type wireguard")) {
    ASSERT_TRUE(lab.sh(in + "link add wg0 type veth peer name tun-peer") && lab.sh(in + "link set tun-peer up"))
        << lab.errors();
  }
  // The interface needs an address of its own, because the list is one of addresses and not of
  // links.
  ASSERT_TRUE(lab.sh(in + "addr add 10.8.0.2/24 dev wg0") && lab.sh(in + "link set wg0 up")) << lab.errors();
  const auto after = ranked();
  EXPECT_EQ(vpn_adapter_name(after), "wg0") << names(after);
}

TEST(StartCode, WhatCountsAsATransferCode) {
  const std::string words12 = "apple-brave-cider-delta-eagle-fable-grape-honey-igloo-jelly-kayak-lemon";
  // Two forms count. The first is 26 to 120 characters of upper-case base32 (A to Z, 2 to 7), and
  // the cases pin 25 and 121 as refused. The second is exactly twelve lower-case words with single
  // hyphens between them, so a doubled, leading or trailing hyphen is refused for the empty word
  // it makes. Blanks and line breaks around either are ignored.
  struct Case {
    std::string text;
    bool code;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true},
      {"  ABCDEFGHIJKLMNOPQRSTUVWXYZ2345\n", true},
      {"abcdefghijklmnopqrstuvwxyz2345", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", false},  // 25 bytes
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ2381", false},  // 8 and 1 are not base32
      {std::string(120, 'A'), true},
      {std::string(121, 'A'), false},
      {words12, true},
      {"apple-brave-cider-delta-eagle-fable-grape-honey-igloo-jelly-kayaklemon", false},  // 11 words
      {"apple-brave-cider-delta-eagle-fable-grape-honey-igloo-jelly--kayak-lemon", false},
      {"-" + words12, false},
      {words12 + "-", false},
      {"apple-brave-cider-delta-eagle-fable-grape-honey-igloo-jelly-kayak-Lemon", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_transfer_code(c.text), c.code) << c.text;
}

TEST(StartCards, LayoutAtWidths) {
  // The expected positions, with a gap of 20 between cards. Width 900: three cards of 260 and two
  // gaps take 820, and the remaining 80 are split into margins of 40. Width 640: (640 - 40) / 3 =
  // 200, no margin. Width 500: two cards of (500 - 20) / 2 = 240, with the third centred below at
  // (500 - 240) / 2 = 130. At 100 the single card shrinks to the width there is.
  struct Case {
    float width;
    int columns;
    float card;
    std::vector<int> rows;
    std::vector<float> left;
  };
  const Case cases[] = {
      {900, 3, 260, {3}, {40, 320, 600}},
      {640, 3, 200, {3}, {0, 220, 440}},
      {500, 2, 240, {2, 1}, {0, 260, 130}},
      {200, 1, 200, {1, 1, 1}, {0, 0, 0}},
      {100, 1, 100, {1, 1, 1}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const StartCardsLayout l = start_cards_layout(c.width);
    EXPECT_EQ(l.columns, c.columns) << c.width;
    EXPECT_FLOAT_EQ(l.card_width, c.card) << c.width;
    EXPECT_EQ(l.rows, c.rows) << c.width;
    // An assertion that ends the test, because the loop below reads three entries.
    ASSERT_EQ(l.left.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(l.left[i], c.left[i]) << c.width << " card " << i;
    // Rows are 180 apart, so the last card of a three-row layout starts at 360.
    EXPECT_FLOAT_EQ(l.top.back(), 180.0f * static_cast<float>(c.rows.size() - 1)) << c.width;
  }
  // The switch to two columns is at exactly 720, which already counts as wide enough.
  EXPECT_FALSE(start_info_side_by_side(719));
  EXPECT_TRUE(start_info_side_by_side(720));
}

TEST(StartCards, StopButtonOfTheRunningTransfer) {
  testing::AppFixture f;
  f.set_phase(2);
  // The kind of the session decides the label first. The page is consulted further down, once the
  // kind is none: Sync gives no button, Receive gives the receiver's label.
  f.app->last_kind = kKindSend;
  EXPECT_EQ(start_stop_label(*f.app), "Stop hosting");
  f.app->last_kind = kKindReceive;
  EXPECT_EQ(start_stop_label(*f.app), "Disconnect");
  f.app->last_kind = kKindNone;
  f.app->page = Page::Sync;
  EXPECT_EQ(start_stop_label(*f.app), std::nullopt);
  f.app->page = Page::Receive;
  EXPECT_EQ(start_stop_label(*f.app), "Disconnect") << "the current page when the session's is not known";
}

// The Receive card with a code on the clipboard starts receiving at once; the receive keeps
// connecting, nobody listens at its signaling address.
TEST(StartCards, ReceiveCardTakesACodeFromTheClipboard) {
  const std::string words12 = "apple-brave-cider-delta-eagle-fable-grape-honey-igloo-jelly-kayak-lemon";
  // Starting needs three things together: a valid code on the clipboard, a receive folder, and no
  // session that was busy. Most cases take away one of them.
  struct Case {
    const char* what;
    std::optional<std::string> clipboard;
    bool folder, busy;
    bool starts;
  };
  const Case cases[] = {
      {"base32 code", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true, false, true},
      {"lower case", "abcdefghijklmnopqrstuvwxyz2345", true, false, false},
      {"twelve words", words12, true, false, true},
      {"double hyphen", "apple-brave-cider-delta-eagle-fable-grape--honey-igloo-jelly-kayak-lemon", true, false, false},
      {"no folder", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", false, false, false},
      {"a session was busy", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", true, true, false},
      {"no text on the clipboard", std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    // Points address discovery at the local machine, so the test sends nothing to an outside
    // server. It is set before the fixture so that the app starts with it.
    testsupport::ScopedEnv stun("VORNA_STUN_URL", "stun:127.0.0.1:9");
    testing::AppFixture f;
    f.app->runners = testing::unanswered_runners(*f.app, false);
    // An empty folder setting stands for "not chosen yet"; the click may then open the page but
    // not start a receive.
    f.app->settings.out_dir = c.folder ? (f.dir.path() / "in").string() : "";
    open_overlay(*f.app, Overlay::Start);
    start_card_clicked(*f.app, Page::Receive, c.busy, c.clipboard);
    // These two checks hold for each case: the click leads to the Receive page and closes the
    // start page even when nothing can be started.
    EXPECT_EQ(f.app->page, Page::Receive) << c.what;
    EXPECT_FALSE(f.app->overlay) << c.what;
    EXPECT_EQ(f.app->runners->active(ActivityKind::Receive), c.starts) << c.what;
    // The code is stored without the blanks around it. Reading the clipboard value is fine here,
    // as the cases that start all have one.
    if (c.starts) EXPECT_EQ(f.app->code, utf8::trim_space(*c.clipboard)) << c.what;
    else EXPECT_TRUE(f.app->code.empty()) << c.what;
    // Ends the receive, which would otherwise go on trying to connect, while the app the runners
    // were built with still exists.
    f.app->runners.reset();
  }
}

TEST(StartCards, SendAndRequestCardsOpenTheirPages) {
  testing::AppFixture f;
  open_overlay(*f.app, Overlay::Start);
  // A valid code is on the clipboard here too, yet this card goes to its own page; taking the code
  // is particular to Receive.
  start_card_clicked(*f.app, Page::Request, false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345");
  EXPECT_EQ(f.app->page, Page::Request);
  EXPECT_FALSE(f.app->overlay);
  open_overlay(*f.app, Overlay::Start);
  start_card_clicked(*f.app, Page::Send, false, std::nullopt);
  EXPECT_EQ(f.app->page, Page::Send);
  EXPECT_FALSE(f.app->overlay);
  // The clipboard was empty for this click, so the code cannot have come from there.
  EXPECT_FALSE(f.app->code.empty()) << "entering Send makes a code";
}

// A signed-in account whose settings are sealed and whose key comes after the start: the start
// page opened from the built-in settings follows the account's own once they can be read,
// unless the user opened it again in the meantime; the first-run dialog never comes up.
TEST(StartPageAtLaunch, ALockedProfileFollowsItsOwnSettingsOnceItsKeyIsHeld) {
  // The first case is the plain one: the stored settings hide the start page, so it closes once
  // they can be read. In the second they show it and it stays. In the third they hide it, but the
  // user has opened it again, and that choice outranks the stored one.
  struct Case {
    bool stored_show, reopened, open_after;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  testsupport::ScopedEnv store("VORNA_CREDENTIAL_STORE", "file");
  for (const Case& c : cases) {
    testing::AppFixture f;
    crypto::SecretBytes m(32);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(0x5a + i);
    const core::ProfileKeyMaterial key{"alice", m, 1};
    // The account and its key must both be set before the settings are written, since the folder
    // and the sealing belong to the active profile.
    core::set_active_account("alice");
    core::set_profile_key(key);
    settings::AppSettings own = testing::AppFixture::with_level();
    own.show_start_page = c.stored_show;
    ASSERT_TRUE(core::seal_file(core::profile_dir().value() / settings::kSettingsFileName,
                                settings::settings_file_text(own)));
    // Takes the key away again, so the app starts with a settings file it can see but not open.
    core::set_profile_key(std::nullopt);

    // Builds the app anew, now that the sealed file is in place. With the file locked it runs on
    // built-in settings, which show the start page.
    f.make_app();
    EXPECT_TRUE(f.app->settings.profile_locked);
    EXPECT_EQ(f.app->overlay, Overlay::Start) << "the built-in settings show it";
    if (c.reopened) {
      // Leaving for another page and coming back is what marks the start page as the user's own
      // doing.
      set_page(*f.app, Page::Receive);
      open_overlay(*f.app, Overlay::Start);
    }
    // The same key that sealed the file comes back, and the next reload notices the change: it
    // reports true, lifts the lock and takes over the stored settings.
    core::set_profile_key(key);
    EXPECT_TRUE(reload_profile_if_changed(*f.app));
    EXPECT_FALSE(f.app->settings.profile_locked);
    EXPECT_EQ(f.app->settings.show_start_page, c.stored_show);
    EXPECT_EQ(f.app->overlay == Overlay::Start, c.open_after) << c.stored_show << c.reopened;
    // The stored settings already hold a security profile, so there is nothing left for the
    // first-run dialog to ask.
    EXPECT_TRUE(f.app->settings.security_profile.has_value());
    // Key and account are set through free functions outside the fixture and outlive it. Without
    // these two lines the next round, or the next test, would start signed in as this account.
    core::set_profile_key(std::nullopt);
    core::set_active_account(std::nullopt);
  }
}

}  // namespace
}  // namespace vorna::app
