#include "vorna/app/state.hpp"

#include <filesystem>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/base/env.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/code.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::app {

namespace {
// Placeholder until the signaling issue provides the maker's address.
constexpr std::string_view kDefaultSignalUrl = "wss://signal.vorna.app/ws";
}  // namespace

bool is_pq_group(uint16_t g) { return g == 0x11EB || g == 0x11EC || g == 0x11ED || g == 0x0201 || g == 0x0202; }

AppState::AppState(AppDeps deps)
    : time(std::move(deps.time)),
      settings_store(std::move(deps.settings)),
      desktop(std::move(deps.desktop)),
      repaint(std::move(deps.repaint)) {
  code = core::random_base32_code();
  catalog = catalog::catalog_new();
  catalog_notices = std::make_shared<catalog::NoticeList>();
  out_dir = catalog::default_download_dir();
  signal_url = std::string(kDefaultSignalUrl);
  cloud_ui.dest_dir = out_dir;
  storage_ui.dest_dir = out_dir;
  runtime = std::make_unique<rt::Runtime>(deps.runtime_workers);
}

AppState::~AppState() {
  // Tasks end before the records they were given go away.
  runtime.reset();
}

std::unique_ptr<AppState> app_new(AppDeps deps) {
  const bool probe = deps.start_firewall_probe;
  std::optional<std::string> start_page = deps.start_page;
  auto app = std::make_unique<AppState>(std::move(deps));
  if (probe) {
    // No per-program rules on this platform: the firewall counts as off once probed.
    auto fw = app->firewall;
    auto repaint = app->repaint;
    spawn_detached([fw, repaint] {
      fw->with([](FirewallStatus& s) {
        s.firewall_on = false;
        s.probe_done = true;
      });
      if (repaint) repaint->request();
    });
  }
  apply_gui_settings(*app, app->settings_store->load());
  app->saved_settings = gui_settings_snapshot(*app);
  app->start_open = app->show_start_page;
  if (start_page) apply_start_page(*app, *start_page);
  return app;
}

void apply_gui_settings(AppState& app, const GuiSettings& s) {
  if (s.signal) app.signal_url = *s.signal;
  if (s.language) app.language = *s.language;
  if (s.theme) app.theme = *s.theme;
  if (s.dark_mode) app.dark = *s.dark_mode;
  if (s.out_dir) app.out_dir = *s.out_dir;
  if (s.speed_units) {
    app.speed_units = *s.speed_units;
    UnitChoices::process().rate = rate_unit_from_setting(*s.speed_units);
  }
  if (s.storage_units) {
    app.storage_units = *s.storage_units;
    UnitChoices::process().size = size_unit_from_setting(*s.storage_units);
  }
  if (s.security_profile) app.security_profile = *s.security_profile > 2 ? kSecurityUnset : *s.security_profile;
  if (s.selected_ifaces) app.selected_ifaces = *s.selected_ifaces;
  if (s.vizezaradare) app.vizezaradare = *s.vizezaradare;
  if (s.allow_fanout) app.allow_fanout = *s.allow_fanout;
  if (s.gen_words) app.gen_words = *s.gen_words;
  if (s.auto_update) app.auto_update = *s.auto_update;
  if (s.show_start_page) app.show_start_page = *s.show_start_page;
  if (s.tag_enabled) app.tag_enabled = *s.tag_enabled;
  set_language(app.language);
}

GuiSettings gui_settings_snapshot(const AppState& app) {
  GuiSettings s;
  s.signal = app.signal_url;
  s.language = app.language;
  s.theme = app.theme;
  s.dark_mode = app.dark;
  s.out_dir = app.out_dir;
  s.speed_units = app.speed_units;
  s.storage_units = app.storage_units;
  s.security_profile = app.security_profile;
  s.selected_ifaces = app.selected_ifaces;
  s.vizezaradare = app.vizezaradare;
  s.allow_fanout = app.allow_fanout;
  s.gen_words = app.gen_words;
  s.auto_update = app.auto_update;
  s.show_start_page = app.show_start_page;
  s.tag_enabled = app.tag_enabled;
  return s;
}

bool save_gui_settings(AppState& app) {
  GuiSettings now = gui_settings_snapshot(app);
  if (now == app.saved_settings) return false;
  app.settings_store->save(now);
  app.saved_settings = std::move(now);
  return true;
}

void app_on_exit(AppState& app) {
  app.tools.stop->store(true);
  save_gui_settings(app);
}

bool session_active(const Shared<SessionShared>& session) {
  uint8_t phase = session->with([](SessionShared& s) { return s.phase; });
  return phase == 1 || phase == 2;
}

void apply_start_page(AppState& app, std::string_view value) {
  std::string v(trim_ws(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto overlay = [&](Overlay o) {
    open_overlay(app, o);
    app.start_open = false;
  };
  if (v == "send") set_page(app, Page::Send);
  else if (v == "receive") set_page(app, Page::Receive);
  else if (v == "cloud") set_page(app, Page::Cloud);
  else if (v == "storages" || v == "s3") set_page(app, Page::Storages);
  else if (v == "request") set_page(app, Page::Request);
  else if (v == "sync") set_page(app, Page::Sync);
  else if (v == "activity") overlay(Overlay::Activity);
  else if (v == "contacts") overlay(Overlay::Contacts);
  else if (v == "settings" || v == "settings-connection" || v == "settings-security") {
    overlay(Overlay::Settings);
    app.settings_section = v == "settings" ? 0 : (v == "settings-connection" ? 3 : 4);
  } else if (v == "speedtest" || v == "speedtest-hardware") {
    overlay(Overlay::Speedtest);
    if (v == "speedtest-hardware") app.tools.selected_tab = 1;
  }
}

void close_overlays(AppState& app) {
  app.start_open = app.settings_open = app.activity_open = app.speedtest_open = app.contacts_open = false;
}

bool any_overlay(const AppState& app) {
  return app.start_open || app.settings_open || app.activity_open || app.speedtest_open || app.contacts_open;
}

void open_overlay(AppState& app, Overlay which) {
  close_overlays(app);
  switch (which) {
    case Overlay::Start: app.start_open = true; break;
    case Overlay::Settings: app.settings_open = true; break;
    case Overlay::Activity: app.activity_open = true; break;
    case Overlay::Speedtest: app.speedtest_open = true; break;
    case Overlay::Contacts: app.contacts_open = true; break;
  }
}

void set_page(AppState& app, Page page) {
  close_overlays(app);
  if (page == app.page) return;
  app.page = page;
  app.chat.pending_message_delete.reset();
  if (session_active(app.session)) return;
  if (page == Page::Receive) {
    app.code.clear();
  } else if (page == Page::Send && app.code.empty()) {
    app.code = app.gen_words ? core::random_code_words() : core::random_base32_code();
  }
}

std::string page_title(const AppState& app) {
  if (app.settings_open) return tr("settings.title");
  if (app.activity_open) return tr("nav.activity");
  if (app.speedtest_open) return tr("speedtest.title");
  if (app.contacts_open) return tr("nav.contacts");
  switch (app.page) {
    case Page::Receive: return tr("page.receive_title");
    case Page::Cloud: return tr("cloud.title");
    case Page::Storages: return tr("nav.connections");
    case Page::Request: return tr("request.title");
    case Page::Sync: return tr("sync.title");
    case Page::Send: break;
  }
  return tr("page.send_title");
}

void add_send_paths(AppState& app, const std::vector<std::string>& paths) {
  std::vector<catalog::HashJob> jobs;
  for (const std::string& p : paths) {
    std::filesystem::path path(p);
    std::string name = catalog::base_name(p);
    if (name.empty()) name = p;
    auto info = platform::file_info(p, platform::FollowLinks::Yes);
    if (!info) {
      push_notice(app, fill_placeholders(tr("notices.not_shared"), {{"name", name}, {"reason", "not found"}}));
      continue;
    }
    app.send_list.push_back(SendEntry{p, name});
    if (info->is_dir()) {
      catalog::WalkOutput walked;
      catalog::walk_filter_source(path, name, "", catalog::WalkFilter{}, walked);
      for (auto& f : walked.files) {
        uint64_t index = catalog::catalog_add_pending(*app.catalog, f.path, f.rel_path, f.size);
        jobs.push_back({index, f.path});
      }
      catalog::catalog_add_empty_dirs(*app.catalog, walked.empty_dirs);
    } else if (info->is_regular()) {
      uint64_t index = catalog::catalog_add_pending(*app.catalog, path, "", info->size);
      jobs.push_back({index, path});
    }
  }
  if (jobs.empty()) return;
  auto cat = app.catalog;
  auto notices = app.catalog_notices;
  auto repaint = app.repaint;
  spawn_detached([jobs = std::move(jobs), cat, notices, repaint] {
    catalog::hash_catalog_parallel(jobs, cat, *notices);
    if (repaint) repaint->request();
  });
}

}  // namespace vorna::app
