// The Update and Help sections drawn without a screen: which controls each update status
// shows and whether they can be clicked, and the rows' own clicks.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "vorna/app/screens/update.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::gui {
namespace {

using testing::Window;

struct UpdatePage : Window {
  UpdatePage() : Window(app::testing::AppFixture::with_level(), "settings") {
    app().settings_section = 5;
    // Checks started here fail at once on a loopback port nobody listens on.
    app::UpdateConfig c;
    c.release_site = "https://127.0.0.1:1/";
    app().update_config = c;
    ui.frame();
  }
  void show(app::UpdateStatus s, bool session) {
    app().update_status->with([&](app::UpdateStatus& u) { u = std::move(s); });
    fx.set_phase(session ? 2 : 0);
    ui.frame();
  }
  // "-" absent, "off" shown disabled, "on" shown enabled.
  std::string shown(const char* id) {
    const WidgetRecord* r = ui.widget(id);
    return !r ? "-" : r->enabled ? "on" : "off";
  }
};

TEST(UpdateSectionPage, ControlsByStatus) {
  UpdatePage p;
  const app::ReleaseAsset asset{"linux-amd64", "installer", "", "https://x/", std::string(64, 'a'), "vorna.run"};
  struct Case {
    app::UpdateStatus status;
    bool session;
    const char *check, *download, *install, *notes, *busy, *failed;
  } cases[] = {
      {app::update::Idle{}, false, "on", "-", "-", "-", "-", "-"},
      {app::update::Checking{}, false, "off", "-", "-", "-", "-", "-"},
      {app::update::Downloading{}, false, "off", "-", "-", "-", "-", "-"},
      {app::update::Available{"0.35.0", "https://x/n", asset}, false, "on", "on", "-", "on", "-", "-"},
      {app::update::Available{"0.35.0", "", asset}, true, "on", "off", "-", "-", "on", "-"},
      {app::update::Ready{"0.35.0", "/p"}, false, "on", "-", "on", "-", "-", "-"},
      {app::update::Ready{"0.35.0", "/p"}, true, "on", "-", "off", "-", "on", "-"},
      {app::update::Failed{"x"}, false, "on", "-", "-", "-", "-", "on"},
  };
  for (const Case& c : cases) {
    p.show(c.status, c.session);
    const std::string at = std::to_string(c.status.index()) + (c.session ? " in a session" : "");
    EXPECT_EQ(p.shown("settings.check_now"), c.check) << at;
    EXPECT_EQ(p.shown("update.install"), c.download) << at;
    EXPECT_EQ(p.shown("update.install_now"), c.install) << at;
    EXPECT_EQ(p.shown("update.whats_new"), c.notes) << at;
    EXPECT_EQ(p.shown("update.busy"), c.busy) << at;
    EXPECT_EQ(p.shown("update.failed"), c.failed) << at;
  }
  EXPECT_EQ(p.ui.missing_glyphs(), 0);
}

TEST(UpdateSectionPage, ClicksStartTheCheckAndTheDownload) {
  UpdatePage p;
  p.show(app::update::Failed{"earlier"}, false);
  ASSERT_TRUE(p.ui.click("settings.check_now"));
  // The check ran against the closed port and failed again, with a new text.
  ASSERT_TRUE(testsupport::eventually([&] {
    const auto s = p.app().update_status->copy();
    return std::holds_alternative<app::update::Failed>(s) && std::get<app::update::Failed>(s).error != "earlier";
  }));
  // A download from an asset with no digest fails before any request.
  p.show(app::update::Available{"0.35.0", "", {"linux-amd64", "installer", "", "https://127.0.0.1:1/a", "", "a"}}, false);
  ASSERT_TRUE(p.ui.click("update.install"));
  ASSERT_TRUE(testsupport::eventually([&] {
    return p.app().update_status->copy() == app::UpdateStatus(app::update::Failed{"no checksum published for this release"});
  }));
  p.ui.frame();
  EXPECT_EQ(p.ui.widget("update.failed")->label, "Update failed: no checksum published for this release");
}

TEST(HelpSection, LinkAndVersion) {
  Window w(app::testing::AppFixture::with_level(), "settings");
  w.app().settings_section = 6;
  w.ui.frame();
  ASSERT_NE(w.ui.widget("settings.about_version"), nullptr);
  EXPECT_EQ(w.ui.widget("settings.about_version")->label, "vorna 0.34.0");
  ASSERT_TRUE(w.ui.click("settings.help_site"));
  EXPECT_EQ(w.fx.desktop->opened, std::vector<std::string>{"https://vorna.app/"});
}

}  // namespace
}  // namespace vorna::gui
