#pragma once
// Fakes of the window and the desktop for the state and frame tests: a clock the test moves,
// a host that counts attention requests and repaints, a desktop that records notifications,
// and a configuration root of the test's own with its settings file.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorna/account/tag_records.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/recv/held_catalog.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::app::testing {

// A receive row's catalog entry: file `name` of `size` bytes in the folder "dir".
inline recv::CatalogEntry receive_entry(const std::string& name, int64_t size) {
  core::FileManifest m;
  m.name = name;
  m.rel_path = "dir/" + name;
  m.size = size;
  return recv::make_entry(std::move(m));
}

class FakeTime final : public TimeSource {
 public:
  Instant now() const override { return Instant(std::chrono::milliseconds(ms_.load())); }
  int64_t wall_ms() const override { return 1'700'000'000'000 + ms_.load() + wall_step_.load(); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  // The wall clock set forward or back; the monotonic one goes on.
  void step_wall(std::chrono::milliseconds d) { wall_step_ += d.count(); }

 private:
  std::atomic<int64_t> ms_{1'000'000};
  std::atomic<int64_t> wall_step_{0};
};

class CountingRepaint final : public Repaint {
 public:
  void request() override { ++now; }
  void request_after(milliseconds d) override {
    std::lock_guard lk(mu);
    delays.push_back(d);
  }
  std::atomic<int> now{0};
  std::mutex mu;
  std::vector<milliseconds> delays;
};

class FakeHost final : public WindowHost {
 public:
  explicit FakeHost(RepaintHandle r) : repaint_(std::move(r)) {}
  const RepaintHandle& repaint() override { return repaint_; }
  bool focused() const override { return focused_; }
  void request_attention() override { ++attention; }
  void set_clipboard(const std::string& text) override { clipboard = text; }
  bool focused_ = true;
  int attention = 0;
  std::string clipboard;

 private:
  RepaintHandle repaint_;
};

class RecordingDesktop final : public DesktopServices {
 public:
  void show_notification(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mu);
    shown.emplace_back(title, body);
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return {};
  }
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::vector<std::string> pick_files() override {
    ++file_picks;
    return files_to_pick;
  }
  std::optional<std::string> pick_file(const std::string& filter_name, const std::vector<std::string>& extensions) override {
    ++file_picks;
    filter = filter_name;
    for (const std::string& e : extensions) filter += " *." + e;
    if (files_to_pick.empty()) return std::nullopt;
    return files_to_pick.front();
  }
  size_t shown_count() {
    std::lock_guard lk(mu);
    return shown.size();
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> shown;
  std::vector<std::string> opened;
  std::vector<std::string> files_to_pick;  // what the file chooser returns
  std::string filter;                      // the one-file chooser's filter and its patterns
  int file_picks = 0;
};

struct AppFixture {
  testsupport::TempDir dir{"vorna-app"};
  testsupport::ScopedEnv config_root{"VORNA_CONFIG_ROOT", (dir.path() / "config").string()};
  std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
  std::shared_ptr<CountingRepaint> repaint = std::make_shared<CountingRepaint>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  FakeHost host{repaint};
  catalog::HashCacheContext* hash_cache = nullptr;  // the state's; null: the process's
  std::unique_ptr<AppState> app;

  // `settings` is written as the settings file the state loads.
  explicit AppFixture(const settings::AppSettings& settings = with_level(),
                      std::optional<std::string> page = std::nullopt) {
    std::filesystem::create_directories(dir.path() / "config");
    std::ofstream(settings_file()) << settings::settings_file_text(settings);
    make_app(std::move(page));
  }

  // The state as the window makes it, from the settings of the active account.
  void make_app(std::optional<std::string> page = std::nullopt) {
    app.reset();
    AppDeps deps;
    deps.time = time;
    settings::DefaultsPlaces places;  // no machine defaults: a folder that does not exist
    places.machine_dir = dir.path() / "etc-vorna";
    places.env = {};
    deps.defaults = std::move(places);
    deps.desktop = desktop;
    deps.repaint = repaint;
    deps.start_page = std::move(page);
    deps.runtime_workers = 1;
    deps.start_firewall_probe = false;
    deps.hash_cache = hash_cache;
    app = app_new(std::move(deps));
    app->firewall->with([](FirewallStatus& f) { f.probe_done = true; });
  }

  // Settings with the security level chosen, English, and the start page off.
  static settings::AppSettings with_level() {
    settings::AppSettings s;
    s.security_profile = "standard";
    s.language = "en";
    s.show_start_page = false;
    return s;
  }
  std::filesystem::path settings_file() const { return dir.path() / "config" / settings::kSettingsFileName; }
  // The settings file as it is on disk now.
  std::string stored_text() const {
    std::ifstream in(settings_file(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  settings::AppSettings stored() const { return settings::parse_app_settings(stored_text()).value_or(settings::AppSettings{}); }
  void set_phase(uint8_t phase) {
    app->session->with([&](SessionShared& s) { s.phase = phase; });
  }
};

// A contact as the @tag service lists one.
inline account::Contact contact(std::string tag, account::ContactState state, bool online = false) {
  account::Contact c;
  c.tag = std::move(tag);
  c.state = state;
  c.online = online;
  return c;
}

inline KeyPress ctrl(Key k) { return KeyPress{k, true, false, false, false}; }
inline KeyPress plain(Key k) { return KeyPress{k, false, false, false, false}; }

}  // namespace vorna::app::testing
