// The connection window per route and side: its label, whether it describes the one connection
// (key exchange and post-quantum state) or the settings, and what it says about them.
#include "vorna/app/screens/connection.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;

// TLS named group numbers, 29 and 4588 in decimal. The view is expected to print them as X25519
// and X25519MLKEM768, and only the second counts as post-quantum.
constexpr uint16_t kX25519 = 0x001D, kHybrid = 0x11EC;

TEST(ConnectionView, PerRouteAndSide) {
  set_language("en");
  struct Case {
    const char* what;
    // 1 while connecting, 2 once connected. In phase 1 the label is a dash and no key exchange is
    // shown, even though the row already carries a hybrid pair.
    uint8_t phase;
    bool lan, relayed, ipv6;
    // 1 reads as QUIC, 2 as HTTPS and 0 as not settled yet. The lan flag wins over it: the LAN row
    // has 0 and still expects "LAN · QUIC" instead of "negotiating…".
    uint8_t transport;
    // The first member is 1 once the group is known. {0, 0} gives a dash on the key exchange line
    // and no post-quantum mark.
    KxPair kx;
    // Two entries turn the details off even with fanout false, because no single key exchange then
    // stands for the whole session.
    std::vector<KxPair> links;
    uint8_t last_kind;  // kKindNone: the page decides (Send)
    // Matters on the sending side: with last_kind 0, true hides the details although only one
    // receiver is connected, and false shows them.
    bool fanout;
    const char* label;
    bool details;
    const char* kx_line;
    bool pq;
  };
  const Case cases[] = {
      {"connecting", 1, false, false, false, 1, {1, kHybrid}, {}, 1, false, "\u2014", false, "", false},
      {"direct QUIC, hybrid group", 2, false, false, false, 1, {1, kHybrid}, {}, 1, false, "P2P \u00B7 QUIC", true,
       "Key exchange: X25519MLKEM768", true},
      {"relayed over IPv6, classical", 2, false, true, true, 2, {1, kX25519}, {}, 1, false,
       "HTTPS \u00B7 relay \u00B7 IPv6", true, "Key exchange: X25519", false},
      {"LAN whatever the transport says", 2, true, false, false, 0, {1, kHybrid}, {}, 1, false, "LAN \u00B7 QUIC", true,
       "Key exchange: X25519MLKEM768", true},
      {"lanes over TCP, key exchange not settled", 2, false, false, false, 2, {0, 0}, {}, 1, false, "HTTPS", true,
       "Key exchange: \u2014", false},
      {"transport not settled", 2, false, false, false, 0, {1, kHybrid}, {}, 1, false, "negotiating\u2026", true,
       "Key exchange: X25519MLKEM768", true},
      {"a sender allowing fan-out, one receiver", 2, false, false, false, 1, {1, kHybrid}, {}, 0, true, "P2P \u00B7 QUIC",
       false, "", false},
      {"a sender without fan-out", 2, false, false, false, 1, {1, kHybrid}, {}, 0, false, "P2P \u00B7 QUIC", true,
       "Key exchange: X25519MLKEM768", true},
      {"several links", 2, false, false, false, 1, {1, kHybrid}, {{1, kHybrid}, {1, kX25519}}, 1, false,
       "P2P \u00B7 QUIC", false, "", false},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, so no session field or setting carries over from the row before.
    AppFixture f;
    f.app->last_kind = c.last_kind;
    f.app->session->with([&](SessionShared& s) {
      s.fanout = c.fanout;
      s.phase = c.phase;
      s.lan = c.lan;
      s.relayed = c.relayed;
      s.ipv6 = c.ipv6;
      s.transport = c.transport;
      s.kx = c.kx;
      s.link_kx = c.links;
    });
    const ConnectionView v = connection_view(*f.app);
    EXPECT_EQ(v.label, c.label) << c.what;
    EXPECT_EQ(v.path_line, std::string("Current path: ") + c.label) << c.what;
    EXPECT_EQ(v.details, c.details) << c.what;
    EXPECT_EQ(v.kx_line, c.kx_line) << c.what;
    EXPECT_EQ(v.post_quantum, c.pq) << c.what;
    // Every row is in phase 1 or 2, so this expects true throughout; the test without a session
    // covers false.
    EXPECT_EQ(v.applies_next, c.phase == 1 || c.phase == 2) << c.what;
    // Without details the window falls back on the settings, so that text must not be empty.
    if (!c.details) EXPECT_FALSE(v.pq_setting.empty()) << c.what;
  }
}

TEST(ConnectionView, WithoutASessionItDescribesTheSettings) {
  set_language("en");
  AppFixture f;
  f.app->settings.transport = settings::TransportChoice::Https;
  f.app->settings.pq = settings::PqPolicy::Off;
  ConnectionView v = connection_view(*f.app);
  EXPECT_EQ(v.label, "\u2014");
  EXPECT_FALSE(v.details);
  EXPECT_FALSE(v.applies_next);
  EXPECT_EQ(v.pq_setting, tr("pq.disabled_tip"));
  // The Paranoid level uses post-quantum whatever the stored choice says.
  f.app->settings.security_profile = settings::SecurityLevel::Paranoid;
  // The view holds the values from the time of the call, so it is built again after each settings
  // change. The stored choice is still Off here.
  v = connection_view(*f.app);
  EXPECT_EQ(v.pq_setting, tr("pq.ready_tip"));
  // Back to Standard first, so that the ready tip below can come only from Require and not from
  // the level.
  f.app->settings.security_profile = settings::SecurityLevel::Standard;
  f.app->settings.pq = settings::PqPolicy::Require;
  v = connection_view(*f.app);
  EXPECT_EQ(v.pq_setting, tr("pq.ready_tip"));
}

}  // namespace
}  // namespace vorna::app
