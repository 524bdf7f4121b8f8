// The window's side of updates: the once-per-run notices, the Update section's view by status,
// and the install click.
#include "vorna/app/screens/update.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;

constexpr int64_t kDay = 86400;
int64_t unix_at(int64_t y, int64_t m, int64_t d, int64_t seconds = 0) { return days_from_civil(y, m, d) * kDay + seconds; }

TEST(UpdateNotices, GraceSentence) {
  struct Case {
    const char* hard_after;
    int64_t now;
    std::optional<std::string> text;
  } cases[] = {
      {"2026-03-01", unix_at(2026, 3, 1), "Service ends today."},
      {"2026-03-01", unix_at(2026, 3, 1, kDay - 1), "Service ends today."},
      {"2026-03-01", unix_at(2026, 2, 27, 13 * 3600), "About 2 day(s) of service left."},
      {"2026-03-01", unix_at(2026, 3, 5), "Service ends today."},
      {"2026-03-01T12:00:00Z", unix_at(2026, 2, 28), "About 1 day(s) of service left."},
      {"  2026-03-01  ", unix_at(2026, 2, 27), "About 2 day(s) of service left."},
      {"2026-13-01", unix_at(2026, 2, 27), std::nullopt},
      {"2026-02-32", unix_at(2026, 2, 27), std::nullopt},
      {"2026-3-1", unix_at(2026, 2, 27), std::nullopt},
      {"", unix_at(2026, 2, 27), std::nullopt},
      {"2026-03-01", -1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grace_sentence(c.hard_after, c.now), c.text) << c.hard_after << " at " << c.now;
}

struct NoticeFixture : AppFixture {
  NoticeFixture() {
    // A check that a notice starts fails at once on a loopback port nobody listens on.
    UpdateConfig c;
    c.release_site = "https://127.0.0.1:1/";
    app->update_config = c;
  }
  ~NoticeFixture() { signal::clear_server_notices(); }
  std::vector<std::string> frame() {
    const size_t before = app->notices.size();
    post_update_notices(*app);
    return {app->notices.begin() + static_cast<std::ptrdiff_t>(before), app->notices.end()};
  }
  void settle() {
    ASSERT_TRUE(testsupport::eventually(
        [&] { return !std::holds_alternative<update::Checking>(app->update_status->copy()); }));
  }
  signal::NoticeOwner owner;
};

TEST(UpdateNotices, EachLineOncePerRun) {
  NoticeFixture f;
  EXPECT_EQ(f.frame(), std::vector<std::string>{});
  // An available update and a refusal in one frame: two lines, the update first.
  f.app->update_status->with([](UpdateStatus& s) { s = update::Available{"0.35.0", "", {}}; });
  signal::apply_server_error(f.owner, {"too old", std::string(signal::kUpgradeRequired), "", ""});
  EXPECT_EQ(f.frame(), (std::vector<std::string>{
                           "Vorna 0.35.0 is available. Open Settings → Update.",
                           "The server refused this Vorna version — update to the latest version or newer. Open Settings → Update."}));
  // Available is not a state a notice starts a check from.
  EXPECT_TRUE(std::holds_alternative<update::Available>(f.app->update_status->copy()));
  // Nothing again, even with limits that would advise: the required line came first.
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "0.40.0";
  signal::apply_server_limits(f.owner, limits);
  EXPECT_EQ(f.frame(), std::vector<std::string>{});
}

TEST(UpdateNotices, AdvisedLineStartsACheck) {
  NoticeFixture f;
  f.time->advance(std::chrono::milliseconds(0));
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "0.34.0";  // this version: nothing
  signal::apply_server_limits(f.owner, limits);
  EXPECT_EQ(f.frame(), std::vector<std::string>{});
  EXPECT_TRUE(std::holds_alternative<update::Idle>(f.app->update_status->copy()));

  // The fake wall clock reads 2023-11-14; the service ends three days later.
  limits.min_app = "0.35.0";
  limits.hard_after = "2023-11-17";
  signal::apply_server_limits(f.owner, limits);
  EXPECT_EQ(f.frame(), (std::vector<std::string>{"Vorna 0.35.0 or newer will soon be required. Open Settings → Update. "
                                                 "About 3 day(s) of service left."}));
  f.settle();
  EXPECT_TRUE(std::holds_alternative<update::Failed>(f.app->update_status->copy()));
  EXPECT_EQ(f.frame(), std::vector<std::string>{});

  // A refusal later in the run still gives its line once, with the server's minimum.
  signal::apply_server_error(f.owner, {"too old", std::string(signal::kUpgradeRequired), "0.36.0", ""});
  EXPECT_EQ(f.frame(), (std::vector<std::string>{
                           "The server refused this Vorna version — update to 0.36.0 or newer. Open Settings → Update."}));
  f.settle();
  EXPECT_EQ(f.frame(), std::vector<std::string>{});
}

TEST(UpdateNotices, ServerNoticeTextIsKeptWithTheGraceSentence) {
  NoticeFixture f;
  signal::Limits limits;
  limits.plan = "free";
  limits.min_app = "1.0";
  limits.notice = "Please update before the switch.";
  limits.hard_after = "2020-01-01";
  signal::apply_server_limits(f.owner, limits);
  EXPECT_EQ(f.frame(), (std::vector<std::string>{"Please update before the switch. Service ends today."}));
  f.settle();
}

TEST(UpdateSection, ViewByStatus) {
  AppFixture f;
  const ReleaseAsset asset{"linux-amd64", "installer", "", "https://x/", std::string(64, 'a'), "vorna-0.35.0.run"};
  struct Case {
    UpdateStatus status;
    bool session;
    bool check_enabled;
    std::optional<std::string> small, headline, download, install, busy, failed, notes;
  } cases[] = {
      {update::Idle{}, false, true, {}, {}, {}, {}, {}, {}, {}},
      {update::Checking{}, false, false, "Checking for updates…", {}, {}, {}, {}, {}, {}},
      {update::UpToDate{}, false, true, "You have the latest version.", {}, {}, {}, {}, {}, {}},
      {update::Downloading{}, true, false, "Downloading the update…", {}, {}, {}, {}, {}, {}},
      {update::Available{"0.35.0", "", asset}, false, true, {}, "Vorna 0.35.0 is available.", "Download update", {}, {}, {}, {}},
      {update::Available{"0.35.0", "https://x/n", asset}, true, true, {}, "Vorna 0.35.0 is available.", "Download update", {},
       "Finish the transfer in progress first — installing closes Vorna.", {}, "https://x/n"},
      {update::Ready{"0.35.0", "/p"}, true, true, {}, "Vorna 0.35.0 is ready to install.", {}, "Install and restart",
       "Finish the transfer in progress first — installing closes Vorna.", {}, {}},
      {update::Failed{"boom"}, false, true, {}, {}, {}, {}, {}, "Update failed: boom", {}},
  };
  for (const Case& c : cases) {
    f.app->update_status->with([&](UpdateStatus& s) { s = c.status; });
    const UpdateSectionView v = update_section_view(*f.app, c.session);
    const size_t i = c.status.index();
    EXPECT_EQ(v.version_line, "vorna 0.34.0");
    EXPECT_EQ(v.check_enabled, c.check_enabled) << i;
    EXPECT_EQ(v.small_line, c.small) << i;
    EXPECT_EQ(v.headline, c.headline) << i;
    EXPECT_EQ(v.download, c.download) << i;
    EXPECT_EQ(v.install, c.install) << i;
    EXPECT_EQ(v.busy_line, c.busy) << i;
    EXPECT_EQ(v.failed_line, c.failed) << i;
    EXPECT_EQ(v.notes_url, c.notes) << i;
    EXPECT_EQ(v.action_enabled, !c.session) << i;
  }
}

TEST(UpdateSection, InstallClick) {
  AppFixture f;
  testsupport::TempDir dir{"vorna-install"};
  const auto file = dir.path() / "vorna-0.35.0-linux-amd64.run";
  std::ofstream(file, std::ios::binary) << "stub";
  std::vector<std::filesystem::path> started;
  f.app->update_starter = [&](const std::filesystem::path& p) -> Result<void> {
    started.push_back(p);
    return {};
  };
  // Not staged by this process: Failed with the reason, the window stays.
  set_staged_installer(std::nullopt);
  f.app->update_status->with([&](UpdateStatus& s) { s = update::Ready{"0.35.0", file}; });
  install_update(*f.app);
  EXPECT_EQ(f.app->update_status->copy(), UpdateStatus(update::Failed{"installer was not staged by this session"}));
  EXPECT_FALSE(f.app->close_requested);

  set_staged_installer(StagedInstaller{file, sha256_hex(std::span(reinterpret_cast<const uint8_t*>("stub"), 4))});
  f.app->update_status->with([&](UpdateStatus& s) { s = update::Ready{"0.35.0", file}; });
  install_update(*f.app);
  EXPECT_EQ(started, std::vector<std::filesystem::path>{file});
  EXPECT_TRUE(f.app->close_requested);
  set_staged_installer(std::nullopt);
}

}  // namespace
}  // namespace vorna::app
