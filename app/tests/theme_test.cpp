/*
 * Checks the choice between dark and light, the colours derived from it, and two small helpers for
 * host names and percentages. Every test passes plain values in and compares the result, so no
 * window is needed.
 */
#include "vorna/app/theme.hpp"

#include <gtest/gtest.h>

#include "vorna/app/format.hpp"

namespace vorna::app {
namespace {

TEST(Theme, DarkOrLightDecisionTable) {
  struct Case {
    const char* theme;
    OsTheme os;
    bool last, want;
  };
  // Only the exact "dark" and "light" decide by themselves. Other text, including "Dark" and the
  // empty string, acts like "auto": it follows the system, and the last look counts when the
  // system's is unknown.
  const Case cases[] = {
      {"dark", OsTheme::Light, false, true},    {"light", OsTheme::Dark, true, false},
      {"auto", OsTheme::Dark, false, true},     {"auto", OsTheme::Light, true, false},
      {"auto", OsTheme::Unknown, true, true},   {"auto", OsTheme::Unknown, false, false},
      {"Dark", OsTheme::Light, true, false},    {"Dark", OsTheme::Unknown, false, false},
      {"", OsTheme::Dark, false, true},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_dark(c.theme, c.os, c.last), c.want) << c.theme << int(c.os) << c.last;
}

TEST(Theme, StyleValuesOfBothLooks) {
  const Visuals d = visuals_for(true), l = visuals_for(false);
  EXPECT_EQ(d.panel, (Rgba{32, 32, 32}));
  EXPECT_EQ(l.panel, (Rgba{243, 246, 251}));
  EXPECT_EQ(d.text, (Rgba{241, 241, 241}));
  EXPECT_EQ(l.selection, (Rgba{0, 95, 184}));
  EXPECT_EQ(d.inactive.radius, 5);
  EXPECT_EQ(d.noninteractive.radius, 8);
  EXPECT_EQ(l.hovered.border, (Rgba{0, 95, 184}));
  EXPECT_EQ(d.warning, l.warning);
}

TEST(Theme, WeakTextMixesWithTheWeakFill) {
  Visuals v = visuals_for(true);
  // Opaque text gives 510 / 255 = 2, so each channel is 241 / 2 + 27 / 2 = 120 + 13 = 133. Each
  // term is truncated before the sum.
  EXPECT_EQ(weak_text_color(v), (Rgba{241 / 2 + 27 / 2, 241 / 2 + 27 / 2, 241 / 2 + 27 / 2, 255}));
  v.text = {200, 100, 50, 85};  // alpha between 1 and 169: 510 / 85 = 6
  EXPECT_EQ(weak_text_color(v), (Rgba{100 + 27 / 6, 50 + 27 / 6, 25 + 27 / 6, 42}));
  // With alpha 0 there is no 510 / alpha to divide by, so the fill adds nothing and the text
  // colour is just halved.
  v.text = {200, 100, 50, 0};
  EXPECT_EQ(weak_text_color(v), (Rgba{100, 50, 25, 0}));
}

TEST(Theme, ClearColourInLinearLight) {
  Visuals v = visuals_for(true);
  v.panel = {27, 27, 27, 255};
  auto c = clear_color(v);
  // 27 / 255 is about 0.106, which the sRGB curve turns into about 0.011.
  EXPECT_NEAR(c[0], 0.0110, 0.0001);
  EXPECT_NEAR(c[2], 0.0110, 0.0001);
  EXPECT_FLOAT_EQ(c[3], 1.0f);
  v.panel = {10, 0, 255, 128};
  c = clear_color(v);
  EXPECT_NEAR(c[0], 10 / 3294.6, 1e-6) << "the linear segment";
  EXPECT_FLOAT_EQ(c[1], 0);
  EXPECT_NEAR(c[2], 1.0, 1e-3);
  // Alpha is only scaled to 0..1 and does not go through the curve.
  EXPECT_NEAR(c[3], 128 / 255.0, 1e-6);
}

TEST(SmallTexts, SignalingHostAndPartialPercent) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  // User info ends at the last @, ports and brackets are dropped, and the host becomes lower case.
  // The scheme must be lower case already, and an empty host gives none.
  const Case cases[] = {
      {"  wss://user:pw@Signal.Example.ORG:8443/ws  ", "signal.example.org"},
      {"ws://[2001:db8::1]:9000/ws", "2001:db8::1"},
      {"ws://[fe80::1", "fe80::1"},
      {"wss://a@b@Host.net/x", "host.net"},
      {"WSS://host/ws", std::nullopt},
      {"https://host/ws", std::nullopt},
      {"wss://", std::nullopt},
      {"wss://:443/ws", std::nullopt},
      {"ws://h?x", "h"},
  };
  for (const Case& c : cases) EXPECT_EQ(ws_url_host(c.url), c.host) << c.url;
  // A total of 0 gives 0 instead of a division by zero; the other results are held within 0 to
  // 100.
  EXPECT_EQ(partial_percent(5, 0), 0);
  EXPECT_EQ(partial_percent(50, 200), 25);
  EXPECT_EQ(partial_percent(300, 200), 100);
  EXPECT_EQ(partial_percent(-1, 200), 0);
  EXPECT_EQ(partial_percent(199, 200), 99) << "truncated";
}

}  // namespace
}  // namespace vorna::app
