// The route switch of the transfer control bar driven frame by frame: the LAN and Internet
// labels and the mirrored switch between them choose the next transfer's route, and the three
// are locked while a transfer runs.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "vorna/app/screens/route_switch.hpp"

namespace vorna::gui {
namespace {

using testing::Window;

TEST(RouteSwitch, LabelsAndSwitchChooseTheNextRoute) {
  for (const char* page : {"send", "receive"}) {
    SCOPED_TRACE(page);
    Window w(app::testing::AppFixture::with_level(), page);
    ASSERT_NE(w.ui.widget("route.switch"), nullptr);
    EXPECT_FALSE(w.app().lan_route) << "the internet at start";
    EXPECT_EQ(w.ui.widget("route.switch")->label, "on") << "on while the internet is chosen";
    struct Step {
      const char* click;
      bool lan_after;
    } steps[] = {
        {"route.internet", false},  // already chosen: nothing changes
        {"route.lan", true},   {"route.lan", true},   {"route.switch", false},
        {"route.switch", true}, {"route.internet", false},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.click);
      ASSERT_TRUE(w.ui.click(s.click));
      w.ui.frame();
      EXPECT_EQ(w.app().lan_route, s.lan_after);
      EXPECT_EQ(w.ui.widget("route.switch")->label, s.lan_after ? "off" : "on");
    }
  }
}

TEST(RouteSwitch, LockedWhileATransferRuns) {
  Window w(app::testing::AppFixture::with_level(), "send");
  w.app().last_kind = app::kKindSend;
  w.fx.set_phase(1);
  w.ui.frame();
  for (const char* id : {"route.lan", "route.switch", "route.internet"}) {
    SCOPED_TRACE(id);
    ASSERT_NE(w.ui.widget(id), nullptr) << "still shown";
    EXPECT_FALSE(w.ui.widget(id)->enabled);
    EXPECT_FALSE(w.ui.click(id));
  }
  EXPECT_FALSE(w.app().lan_route);
  EXPECT_FALSE(app::choose_lan_route(w.app(), true, true));
  EXPECT_FALSE(w.app().lan_route);
  EXPECT_EQ(app::route_switch_tooltip(true).rfind("Available after the current transfer\n\n", 0), 0u);
  EXPECT_EQ(app::route_switch_tooltip(false).rfind("Off: internet with automatic fallback.", 0), 0u);
}

}  // namespace
}  // namespace vorna::gui
