// The status bar's connection indicators: colour and label per connection state, the
// post-quantum state and its receivers' summary, the room for the account summary, and the
// Vizezaradare rates with the link count.
#include "vorna/app/screens/indicators.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"

namespace vorna::app {
namespace {

TEST(NetKindIndicator, ColourAndLabelPerState) {
  struct Case {
    const char* what;
    NetKindInputs in;
    std::optional<Rgba> dot;
    const char* label;
    bool weak;
    const char* extra;
  };
  const Case cases[] = {
      {"LAN over HTTPS: LAN wins", {.phase = 2, .lan = true, .transport = 2}, kGreen, "LAN \u00B7 QUIC", false, ""},
      {"relay over QUIC: relay wins", {.phase = 2, .relayed = true, .transport = 1}, kRed, "HTTPS \u00B7 relay", false, ""},
      {"negotiating", {.phase = 2, .transport = 0}, kGrey, "negotiating\u2026", false, ""},
      {"direct QUIC", {.phase = 2, .transport = 1}, kGreen, "P2P \u00B7 QUIC", false, ""},
      {"direct HTTPS over IPv6", {.phase = 2, .transport = 2, .ipv6 = true}, kAmber, "HTTPS", false, "IPv6"},
      {"connecting shows nothing yet", {.phase = 1, .transport = 1}, std::nullopt, "\u2014", true, ""},
      {"cloud in front with its protocol", {.phase = 0, .cloud_in_front = true, .cloud_protocol = "HTTP/3"},
       std::nullopt, "HTTP/3", true, ""},
      {"cloud in front, protocol not known", {.phase = 0, .cloud_in_front = true}, std::nullopt, "\u2014", true, ""},
      {"protocol known, cloud not in front", {.phase = 3, .cloud_protocol = "HTTP/3"}, std::nullopt, "\u2014", true, ""},
  };
  for (const Case& c : cases) {
    const IndicatorLook l = net_kind_look(c.in);
    EXPECT_EQ(l.dot, c.dot) << c.what;
    EXPECT_EQ(l.label, c.label) << c.what;
    EXPECT_EQ(l.weak, c.weak) << c.what;
    EXPECT_EQ(l.extra, c.extra) << c.what;
    // A tip is expected exactly where the cloud protocol is what the label shows, which needs a
    // known protocol, the cloud in front and a phase other than 2.
    EXPECT_EQ(!l.tip.empty(), c.in.cloud_protocol && c.in.cloud_in_front && c.in.phase != 2) << c.what;
  }
}

TEST(NetKindIndicator, CloudInFrontOnlyWithoutAnOverlay) {
  testing::AppFixture f;
  f.app->cloud_ui.protocol = "HTTP/2";
  set_page(*f.app, Page::Request);
  EXPECT_TRUE(net_kind_inputs(*f.app, status_bar_inputs(*f.app, 0)).cloud_in_front);
  // The page stays Request and the protocol stays known, so the overlay alone turns cloud_in_front
  // off. The inputs are taken anew because they are a copy of the state at the time of the call.
  open_overlay(*f.app, Overlay::Activity);
  EXPECT_FALSE(net_kind_inputs(*f.app, status_bar_inputs(*f.app, 0)).cloud_in_front);
}

TEST(PqIndicator, StatesColoursAndHoverTexts) {
  using L = settings::SecurityLevel;
  using P = settings::PqPolicy;
  struct Case {
    const char* what;
    PqState state;
    L level;
    P setting;
    std::optional<P> env;
    Rgba dot;
    const char* label;
    bool red_text;
    const char* tip_has;
  };
  // Without a session the look tells what the next one would do: Paranoid is ready even with the
  // setting Off, and an override in env beats the saved setting in both directions. With a session
  // the negotiated group decides, whatever the setting says.
  const Case cases[] = {
      {"idle, off, paranoid", {}, L::Paranoid, P::Off, {}, kGrey, "Post-quantum ready", false, "New sessions use post-quantum"},
      {"idle, off, standard", {}, L::Standard, P::Off, {}, kAmber, "Post-quantum off", false, "switched off"},
      {"idle, off, override prefer", {}, L::Standard, P::Off, P::Prefer, kGrey, "Post-quantum ready", false, "New sessions use post-quantum"},
      {"idle, prefer, override off", {}, L::Simple, P::Prefer, P::Off, kAmber, "Post-quantum off", false, "switched off"},
      {"hybrid group", {PqKind::Group, 4588}, L::Standard, P::Prefer, {}, kGreen, "Post-quantum", false, "ON"},
      {"X25519", {PqKind::Group, 29}, L::Standard, P::Prefer, {}, kRed, "Not post-quantum", true, "X25519"},
      {"no group known", {PqKind::NoGroup, 0}, L::Standard, P::Prefer, {}, kRed, "Not post-quantum", true, "NOT"},
  };
  for (const Case& c : cases) {
    const IndicatorLook l = pq_look(c.state, c.level, c.setting, c.env);
    EXPECT_EQ(l.dot, c.dot) << c.what;
    EXPECT_EQ(l.label, c.label) << c.what;
    EXPECT_EQ(l.text == std::optional<Rgba>(kRed), c.red_text) << c.what;
    // Only a fragment of the tip is compared, so its wording can change around the part that
    // matters.
    EXPECT_NE(l.tip.find(c.tip_has), std::string::npos) << c.what << ": " << l.tip;
  }
}

TEST(PqIndicator, OneToManySendSummarisesItsReceivers) {
  struct Case {
    std::vector<KxPair> receivers;
    PqState want;
  };
  // The weakest receiver decides for the whole send. One without a group gives NoGroup even beside
  // group 29, and 29 in turn outweighs 4588. With no receivers there is nothing to judge, hence
  // NoSession.
  const Case cases[] = {
      {{}, {PqKind::NoSession, 0}},
      {{{1, 4588}, {2, 0}}, {PqKind::NoGroup, 0}},
      {{{1, 4588}, {0, 29}, {2, 0}}, {PqKind::NoGroup, 0}},
      {{{1, 4588}, {0, 29}}, {PqKind::Group, 29}},
      {{{1, 4589}, {1, 4588}}, {PqKind::Group, 4589}},
  };
  for (const Case& c : cases) EXPECT_EQ(pq_state_of_receivers(c.receivers), c.want) << c.receivers.size();

  // The window's session: a fan-out send with one receiver on 4588 and one without a group is red.
  testing::AppFixture f;
  f.app->settings.allow_fanout = true;
  f.app->last_kind = kKindSend;
  // Both sources are filled with different answers: kx alone would be green, link_kx would be red.
  // The checks below can thus tell which of them was read.
  f.app->session->with([](SessionShared& s) {
    s.phase = 2;
    s.kx = {1, 4588};
    s.link_kx = {{1, 4588}, {2, 0}};
  });
  EXPECT_EQ(pq_state_of(status_bar_inputs(*f.app, 0)), (PqState{PqKind::Group, 4588}))
      << "a LAN or @tag send is never one-to-many, whatever the setting";
  // The session's own flag, not the setting allow_fanout, switches the reading from kx to link_kx.
  f.app->session->with([](SessionShared& s) { s.fanout = true; });
  const StatusBarInputs in = status_bar_inputs(*f.app, 0);
  // A receiver that comes up after the frame's copy changes nothing in that frame: the
  // indicator draws from the copy, as the other indicators beside it do.
  f.app->session->with([](SessionShared& s) { s.link_kx = {{1, 4588}, {1, 4588}}; });
  const PqState st = pq_state_of(in);
  EXPECT_EQ(st, (PqState{PqKind::NoGroup, 0}));
  EXPECT_EQ(pq_look(st, settings::SecurityLevel::Standard, settings::PqPolicy::Prefer, {}).dot, kRed);
  EXPECT_EQ(pq_state_of(status_bar_inputs(*f.app, 0)), (PqState{PqKind::Group, 4588})) << "the next frame";
  // The session is no longer in phase 2, so no group is reported any more.
  f.set_phase(1);
  EXPECT_EQ(pq_state_of(status_bar_inputs(*f.app, 0)).kind, PqKind::NoSession);
}

TEST(StatusBarIndicators, AccountRoomAndVizezaradareWithoutSession) {
  EXPECT_FALSE(account_indicator_fits(280));
  // The limit is strict: a width of 280 is still too small and 281 is the first that fits.
  EXPECT_TRUE(account_indicator_fits(281));
  testing::AppFixture f;
  EXPECT_FALSE(account_summary(*f.app)) << "no summary before the account status is known";
  f.app->cloud_ui.status = CloudAccountStatus{"free", 1 << 20, 0, 0, 0, 0, 0};
  ASSERT_TRUE(account_summary(*f.app));
  // The plan arrives as "free" and is shown in capitals.
  EXPECT_NE(account_summary(*f.app)->find("FREE"), std::string::npos);

  // The rate of 12345 is passed in on purpose: without a session it must not show up in either
  // direction, and the link count still reads 1.
  const VizezaradareLook v = vizezaradare_look(status_bar_inputs(*f.app, 12345));
  EXPECT_EQ(v.links, 1u);
  EXPECT_EQ(v.down, format_rate(0));
  EXPECT_EQ(v.up, format_rate(0)) << "no session moves nothing";
  f.app->last_kind = kKindReceive;
  f.app->session->with([](SessionShared& s) {
    s.phase = 2;
    s.links = {{"eth0", 1e6}, {"wlan0", 0}, {"usb0", 2e6}};
  });
  // The rate shown is the 5e6 passed in, not the links' sum of 1e6 + 2e6 = 3e6. The idle wlan0
  // counts as a link, which makes three.
  const VizezaradareLook r = vizezaradare_look(status_bar_inputs(*f.app, 5e6));
  EXPECT_EQ(r.down, format_rate(5e6)) << "a receive counts as download";
  EXPECT_EQ(r.up, format_rate(0));
  EXPECT_EQ(r.links, 3u);
}

}  // namespace
}  // namespace vorna::app
