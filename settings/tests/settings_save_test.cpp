// The per-frame save and the profile metadata file, frame by frame on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings_fixture.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::settings {
namespace {
using namespace testing;

using Clock = std::chrono::steady_clock;

class SettingsSave : public SettingsTest {
 public:
  void SetUp() override {
    SettingsTest::SetUp();
    sign_in("alice");
    reload();
  }
  void reload() { reload_settings(st_, ps_, places_, builtins_); }
  void frame(Clock::time_point now = Clock::now()) { save_gui_settings(st_, ps_, false, now); }
  fs::path settings_file() { return prof() / "gui_settings.json"; }
  // The file's identity: each write puts a new file in place.
  std::optional<std::pair<ino_t, std::string>> identity(const fs::path& p) {
    struct stat s {};
    if (::stat(p.c_str(), &s) != 0) return std::nullopt;
    return std::make_pair(s.st_ino, read_raw(p));
  }
  std::string stored_theme() {
    auto r = parse_app_settings(open_profile_file(settings_file()));
    return r && r->theme ? *r->theme : "<none>";
  }

  SettingsState st_;
};

TEST_F(SettingsSave, WritesOnlyChangesOfTheLoadedProfile) {
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(fs::exists(settings_file()));  // the loaded settings are the baseline

  st_.theme = "dark";
  frame();
  ASSERT_TRUE(is_sealed_file(settings_file()));
  const auto written = identity(settings_file());
  EXPECT_EQ(open_profile_file(settings_file()), settings_file_text(parse_app_settings(st_.settings_baseline).value()));
  EXPECT_EQ(st_.settings_baseline, gui_settings_snapshot(st_, ps_));
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_EQ(identity(settings_file()), written);

  // Changed and changed back within one frame: nothing to write.
  st_.theme = "light";
  st_.theme = "dark";
  ps_.storage_units = StorageUnits::Gb;  // a process-wide value counts as a setting too
  ps_.storage_units = StorageUnits::Mb;
  frame();
  EXPECT_EQ(identity(settings_file()), written);

  // A process-wide value changed by a screen is saved like a field.
  ps_.enforce_verification = true;
  frame();
  EXPECT_NE(identity(settings_file()), written);
  EXPECT_EQ(parse_app_settings(open_profile_file(settings_file())).value().enforce_verification, true);
}

TEST_F(SettingsSave, StopsWhenTheAccountOrKeyChangedUntilTheReload) {
  st_.theme = "dark";
  frame();
  const auto written = identity(settings_file());

  // Signed out: nothing is written, neither here nor in the root's own settings.
  core::set_active_account(std::nullopt);
  st_.theme = "light";
  frame();
  EXPECT_FALSE(fs::exists(root_ / "gui_settings.json"));
  core::set_active_account("alice");
  sign_in("alice", 7, 2);  // a key of another generation
  frame();
  EXPECT_EQ(identity(settings_file()), written);

  reload();  // the stored settings come back; the shown ones never reached the file
  EXPECT_EQ(st_.theme, "dark");
  st_.theme = "light";
  frame();
  EXPECT_EQ(stored_theme(), "light");
}

TEST_F(SettingsSave, LockedProfileSavesNothingAndTheUnlockBringsTheStoredSettings) {
  st_.theme = "dark";
  frame();
  core::set_profile_key(std::nullopt);
  reload();
  EXPECT_TRUE(st_.profile_locked);
  EXPECT_EQ(st_.theme, "auto");
  const auto sealed = identity(settings_file());

  testsupport::DiagCapture diag;
  st_.theme = "light";
  frame();
  frame();
  EXPECT_EQ(identity(settings_file()), sealed);
  EXPECT_EQ(st_.settings_baseline, gui_settings_snapshot(st_, ps_));  // not tried again
  EXPECT_EQ(diag.text(), "");

  sign_in("alice");
  frame();  // the key changed: no save before the reload
  EXPECT_EQ(identity(settings_file()), sealed);
  reload();
  EXPECT_EQ(st_.theme, "dark");
}

// A write that fails is reported once and tried again after a pause that doubles with each
// failure, at the next change, or at exit; the baseline moves only with a write that succeeded.
TEST_F(SettingsSave, FailedWriteIsRetriedAndReportedOnce) {
  const auto t0 = Clock::now();
  fs::create_directories(settings_file() / "in-the-way");  // renaming onto a folder fails
  testsupport::DiagCapture diag;
  st_.theme = "dark";
  frame(t0);
  const std::string loaded = st_.settings_baseline;
  EXPECT_NE(loaded, gui_settings_snapshot(st_, ps_));
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_EQ(diag.lines()[0].rfind("[settings] cannot save the settings (" + settings_file().string() + ": ", 0), 0u)
      << diag.text();

  // Still failing: the pause before the next try doubles (1 s, 2 s, 4 s …).
  const auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
  frame(ms(500));  // too soon for the same settings
  frame(ms(1000));  // the first retry, failing
  EXPECT_TRUE(fs::is_directory(settings_file()));
  frame(ms(2900));
  EXPECT_TRUE(fs::is_directory(settings_file()));
  fs::remove_all(settings_file());
  frame(ms(2900));  // not yet: the second pause is 2 s
  EXPECT_FALSE(fs::exists(settings_file()));
  frame(ms(3000));
  EXPECT_EQ(stored_theme(), "dark");
  EXPECT_EQ(diag.lines().size(), 1u) << "one report for the whole spell: " << diag.text();
  EXPECT_EQ(st_.settings_baseline, gui_settings_snapshot(st_, ps_));

  // Failing again: one report for the whole spell, a change is tried at once, the exit hook too.
  fs::remove(settings_file());
  fs::create_directories(settings_file() / "in-the-way");
  diag.clear();
  st_.theme = "light";
  frame(t0);
  st_.theme = "auto";
  frame(t0);
  EXPECT_EQ(diag.lines().size(), 1u) << diag.text();
  fs::remove_all(settings_file());
  st_.theme = "light";
  frame(t0);  // a new change: tried at once
  EXPECT_EQ(stored_theme(), "light");

  fs::remove(settings_file());
  fs::create_directories(settings_file() / "in-the-way");
  st_.theme = "dark";
  frame(t0);
  fs::remove_all(settings_file());
  save_gui_settings(st_, ps_, true, t0);  // the exit hook does not wait
  EXPECT_EQ(stored_theme(), "dark");
  EXPECT_EQ(diag.lines().size(), 2u) << diag.text();  // the second spell is reported again
}

TEST_F(SettingsSave, ProfileMetaFollowsTheSignalOfEachSave) {
  const fs::path meta = prof() / "profile.meta.json";
  st_.signal = "wss://a.example/ws";
  frame();
  EXPECT_EQ(read_raw(meta), "{\"signal\":\"wss://a.example/ws\",\"v\":1}");
  EXPECT_EQ(read_profile_meta_signal(), "wss://a.example/ws");
  for (const auto& e : fs::directory_iterator(prof()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();

  st_.signal = "";  // saved, but the metadata keeps the last server
  frame();
  EXPECT_EQ(parse_app_settings(open_profile_file(settings_file())).value().signal, "");
  EXPECT_EQ(read_raw(meta), "{\"signal\":\"wss://a.example/ws\",\"v\":1}");

  struct Case {
    std::string content;
    std::optional<std::string> signal;
  } cases[] = {
      {"{\"v\":1,\"signal\":\"wss://b/ws\"}", "wss://b/ws"},
      {"{\"signal\":7,\"v\":1}", std::nullopt},
      {"[\"signal\"]", std::nullopt},
      {"{\"signal\":\"x\"", std::nullopt},
      {"VRP1\x01\x00\x00\x00", std::nullopt},
  };
  for (const auto& c : cases) {
    write_raw(meta, c.content);
    EXPECT_EQ(read_profile_meta_signal(), c.signal) << c.content;
  }
  fs::remove(meta);
  EXPECT_EQ(read_profile_meta_signal(), std::nullopt);
}

TEST_F(SettingsSave, WithoutAnAccountTheRootHoldsPlainSettings) {
  core::set_active_account(std::nullopt);
  reload();
  st_.signal = "wss://c.example/ws";
  frame();
  EXPECT_FALSE(is_sealed_file(root_ / "gui_settings.json"));
  EXPECT_EQ(parse_app_settings(read_raw(root_ / "gui_settings.json")).value().signal, "wss://c.example/ws");
  EXPECT_FALSE(fs::exists(root_ / "profile.meta.json"));
}

}  // namespace
}  // namespace vorna::settings
