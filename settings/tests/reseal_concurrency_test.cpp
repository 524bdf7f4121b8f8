// The reseal of the unlock while another thread and another process write profile files: no
// write is lost and every file ends sealed and readable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "settings_fixture.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::settings {
namespace {
using namespace testing;

constexpr int kFiles = 120;        // per writer, each written once more
constexpr int kRounds = 3;         // fresh profiles
constexpr uint32_t kGeneration = 2;

std::string numbered(const char* stem, int k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s-%03d", stem, k);
  return buf;
}

// The other process: signed in with the same key, it rewrites the storage journals from the
// last to the first and the pins file every few files, once the parent says go.
TEST(ResealChild, Run) {
  const char* control = std::getenv("VORNA_RESEAL_CHILD");
  if (!control) GTEST_SKIP() << "the writer process of ResealConcurrency";
  const std::string account = std::getenv("VORNA_RESEAL_ACCOUNT");
  core::set_active_account(account);
  core::set_profile_key(core::ProfileKeyMaterial{account, material(7), kGeneration});
  ASSERT_TRUE(core::held_profile_key().has_value());
  const fs::path prof = core::profile_dir().value();
  std::printf("ready\n");
  std::fflush(stdout);
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(fs::path(control) / "go"); }));
  int pins = 0;
  for (int k = kFiles - 1; k >= 0; --k) {
    const std::string text = "child-" + std::to_string(k);
    ASSERT_TRUE(core::seal_file(prof / "s3_multipart" / numbered("m", k), text)) << k;
    if (k % 8 == 0) {
      ++pins;
      ASSERT_TRUE(core::seal_file(prof / "tag_pins.json", "{\"n\":" + std::to_string(pins) + "}"));
    }
  }
  std::printf("pins=%d\ndone\n", pins);
}

using ResealConcurrency = SettingsTest;

TEST_F(ResealConcurrency, NoWriteIsLostAndEveryFileOpens) {
  platform::CredentialStoreContext stores([](const char*) { return std::optional<std::string>(); });
  stores.choose(std::make_shared<platform::MemoryCredentialStore>());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string account = "racer" + std::to_string(round);
    core::set_profile_key(std::nullopt);
    core::set_active_account(account);
    const fs::path p = prof();
    write_raw(p / "gui_settings.json", "{\"settings_rev\":1}");
    write_raw(p / "tag_pins.json", "{\"n\":0}");
    for (int k = 0; k < kFiles; ++k) {
      write_raw(p / "diagnostics" / numbered("d", k), "orig-" + std::to_string(k));
      write_raw(p / "s3_multipart" / numbered("m", k), "orig-" + std::to_string(k));
    }

    const fs::path control = dir_->path() / ("control-" + std::to_string(round));
    fs::create_directories(control);
    setenv("VORNA_RESEAL_CHILD", control.c_str(), 1);
    setenv("VORNA_RESEAL_ACCOUNT", account.c_str(), 1);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    testsupport::ChildProcess child({exe, "--gtest_filter=ResealChild.Run"}, testsupport::output_files(control, "child"));
    unsetenv("VORNA_RESEAL_CHILD");
    unsetenv("VORNA_RESEAL_ACCOUNT");
    ASSERT_TRUE(child.wait_out("ready\n")) << child.transcript();

    // This process's other writer: the ledger files from the last to the first, and the
    // settings file every few files.
    std::atomic<bool> go{false};
    std::atomic<int> settings_writes{0}, failed{0};
    // A write refused because the other process sealed the profile before this one holds the
    // key is written again once the key is here; any other failure counts.
    auto write = [&](const fs::path& f, const std::string& text) {
      bool done = false;
      const bool in_time = testsupport::eventually([&] {
        auto r = core::seal_file(f, text);
        if (r) return done = true;
        if (!r.error().is_locked()) return true;
        std::this_thread::yield();
        return false;
      });
      if (!done || !in_time) ++failed;
    };
    std::thread writer([&] {
      while (!go.load()) std::this_thread::yield();
      for (int k = kFiles - 1; k >= 0; --k) {
        write(p / "diagnostics" / numbered("d", k), "thread-" + std::to_string(k));
        if (k % 8 == 0) write(p / "gui_settings.json", "{\"out_dir\":\"/n/" + std::to_string(++settings_writes) + "\"}");
      }
    });
    write_raw(control / "go", "");
    go = true;
    EXPECT_EQ(unlock_profile(UnlockRequest{account, material(7), kGeneration, std::nullopt}, stores), std::nullopt);
    writer.join();
    ASSERT_TRUE(child.wait_out("done\n")) << child.transcript();
    ASSERT_EQ(child.wait_exit_code(), 0) << child.transcript();
    EXPECT_EQ(failed.load(), 0);

    // Every file holds the last write of its writer, sealed.
    for (int k = 0; k < kFiles; ++k) {
      for (const auto& [file, want] : {std::pair{p / "diagnostics" / numbered("d", k), "thread-" + std::to_string(k)},
                                       std::pair{p / "s3_multipart" / numbered("m", k), "child-" + std::to_string(k)}}) {
        EXPECT_TRUE(is_sealed_file(file)) << file;
        EXPECT_EQ(open_profile_file(file), want) << file;
      }
    }
    EXPECT_EQ(open_profile_file(p / "gui_settings.json"),
              "{\"out_dir\":\"/n/" + std::to_string(settings_writes.load()) + "\"}");
    const std::string out = child.out();
    const std::string pins = out.substr(out.find("pins=") + 5, out.find('\n', out.find("pins=")) - out.find("pins=") - 5);
    EXPECT_EQ(open_profile_file(p / "tag_pins.json"), "{\"n\":" + pins + "}");
    for (const auto& f : reseal_list(p)) {
      if (!fs::exists(f)) continue;
      EXPECT_TRUE(is_sealed_file(f)) << f;
      (void)open_profile_file(f);
    }
    for (const auto& e : fs::recursive_directory_iterator(p))
      EXPECT_FALSE(e.path().filename().string().ends_with(".vrtmp")) << e.path();
  }
}

}  // namespace
}  // namespace vorna::settings
