// The start-at-login and menu rows of the General section over real entry files in folders of
// the test's own, and a removal that fails while the entry stays.
#include "vorna/app/screens/desktop_rows.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;
namespace fs = std::filesystem;

// The real files, except that removing the autostart entry can be made to fail and leave it.
class StubbornAutostart final : public platform::DesktopIntegration {
 public:
  explicit StubbornAutostart(std::shared_ptr<platform::DesktopIntegration> real) : real_(std::move(real)) {}
  bool autostart_present() override { return real_->autostart_present(); }
  Result<void> set_autostart(bool on) override {
    if (!on && refuse_removal) return fail("autostart/vorna.desktop: Permission denied");
    return real_->set_autostart(on);
  }
  bool menu_present() override { return real_->menu_present(); }
  Result<void> set_menu(bool on) override { return real_->set_menu(on); }
  bool menu_machine_wide() override { return real_->menu_machine_wide(); }
  bool refuse_removal = false;

 private:
  std::shared_ptr<platform::DesktopIntegration> real_;
};

struct RowsFixture : AppFixture {
  fs::path root = dir.path() / "xdg";
  platform::XdgPlaces places{root / "config", root / "data", {root / "machine"}};
  std::shared_ptr<StubbornAutostart> d =
      std::make_shared<StubbornAutostart>(platform::xdg_integration(places, "/opt/vorna/vorna"));
  RowsFixture() { app->desktop_rows.integration = d; }
};

TEST(DesktopRows, DetectedOnceThenFollowTheFiles) {
  RowsFixture f;
  // An entry written before the window started shows on.
  ASSERT_TRUE(f.d->set_autostart(true));
  detect_desktop_rows(*f.app);
  EXPECT_EQ(f.app->desktop_rows.autostart, 1);
  EXPECT_EQ(f.app->desktop_rows.menu, 0);
  // Changes made behind the window's back are not noticed until the next start.
  ASSERT_TRUE(f.d->set_autostart(false));
  detect_desktop_rows(*f.app);
  EXPECT_EQ(f.app->desktop_rows.autostart, 1);

  // Unticking with the entry already gone: off, nothing said.
  set_autostart_row(*f.app, false);
  EXPECT_EQ(f.app->desktop_rows.autostart, 0);
  set_autostart_row(*f.app, true);
  set_menu_row(*f.app, true);
  EXPECT_EQ(f.app->desktop_rows.autostart, 1);
  EXPECT_EQ(f.app->desktop_rows.menu, 1);
  EXPECT_TRUE(fs::exists(f.root / "config" / "autostart" / "vorna.desktop"));
  EXPECT_TRUE(fs::exists(f.root / "data" / "applications" / "vorna-send.desktop"));
  set_menu_row(*f.app, false);
  EXPECT_EQ(f.app->desktop_rows.menu, 0);
  EXPECT_EQ(f.app->notices, std::vector<std::string>{});
}

TEST(DesktopRows, FailedRemovalKeepsTheBoxOn) {
  RowsFixture f;
  set_autostart_row(*f.app, true);
  ASSERT_EQ(f.app->desktop_rows.autostart, 1);
  f.d->refuse_removal = true;
  set_autostart_row(*f.app, false);
  EXPECT_EQ(f.app->desktop_rows.autostart, 1) << "the entry is still there";
  EXPECT_EQ(f.app->notices, std::vector<std::string>{"autostart/vorna.desktop: Permission denied"});
}

TEST(DesktopRows, MachineMenuEntryStaysOnWithItsReason) {
  RowsFixture f;
  fs::create_directories(f.root / "machine" / "applications");
  std::ofstream(f.root / "machine" / "applications" / "vorna-send.desktop") << "[Desktop Entry]\n";
  detect_desktop_rows(*f.app);
  EXPECT_EQ(f.app->desktop_rows.menu, 1);
  set_menu_row(*f.app, false);
  EXPECT_EQ(f.app->desktop_rows.menu, 1);
  EXPECT_EQ(f.app->notices, std::vector<std::string>{menu_machine_text()});
  EXPECT_EQ(menu_machine_text(), "The menu entry was installed for all users, so it stays until it is removed the way it was installed.");
}

TEST(DesktopRows, AWriteThatFailsIsSaidAndLeavesTheRow) {
  RowsFixture f;
  fs::create_directories(f.root / "data");
  std::ofstream(f.root / "data" / "applications") << "not a folder";
  detect_desktop_rows(*f.app);
  set_menu_row(*f.app, true);
  EXPECT_EQ(f.app->desktop_rows.menu, 0);
  ASSERT_EQ(f.app->notices.size(), 1u);
  EXPECT_NE(f.app->notices[0].find("applications"), std::string::npos) << f.app->notices[0];
}

}  // namespace
}  // namespace vorna::app
