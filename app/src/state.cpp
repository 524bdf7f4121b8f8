/*
 * Builds the window's shared state, ties the process settings to it and handles moves between
 * pages and overlays. `app_new` fills the state in a fixed order: dependencies, setters, profile
 * settings, then the start page and update check that rely on those settings. At most one overlay
 * is open over the current page, and switching pages closes it. Changing page also manages the
 * transfer code, which is left alone while a session is active.
 */
#include "vorna/app/state.hpp"

#include <filesystem>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/firewall.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/update.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/base/env.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/code.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::app {


AppState::AppState(AppDeps deps)
    : time(std::move(deps.time)),
      hash_cache(deps.hash_cache ? *deps.hash_cache : catalog::HashCacheContext::process()),
      desktop(std::move(deps.desktop)),
      repaint(std::move(deps.repaint)),
      process_settings(deps.process_settings ? *deps.process_settings : settings::ProcessSettings::process()) {
  // Files hashed in an earlier run of the window are not hashed again.
  hash_cache.set_persistence(true);
  // The first code is base32 whatever `gen_words` says; `set_page` consults that setting when it
  // has to make a new one.
  code = core::random_base32_code();
  catalog = catalog::catalog_new();
  catalog_notices = std::make_shared<catalog::NoticeList>();
  runtime = std::make_unique<rt::Runtime>(deps.runtime_workers);
}

AppState::~AppState() {
  // Activities stop, then tasks end, before the records they were given go away.
  runners.reset();
  runtime.reset();
}

std::unique_ptr<AppState> app_new(AppDeps deps) {
  // This and the next few values are taken out of `deps` now, because it is moved into the
  // AppState below and must not be read after that.
  const bool probe = deps.start_firewall_probe;
  const platform::AdapterLister adapters = deps.adapters ? deps.adapters : platform::system_adapters();
  std::shared_ptr<platform::FirewallProvider> firewall = std::move(deps.firewall_provider);
  std::optional<std::string> start_page = deps.start_page;
  const settings::DefaultsPlaces places = deps.defaults ? *deps.defaults : settings::DefaultsPlaces::process();
  const settings::SettingsBuiltins builtins = deps.builtins ? *deps.builtins : settings::SettingsBuiltins::process();
  auto app = std::make_unique<AppState>(std::move(deps));
  app->local_adapters = nat::ranked_local_addrs(adapters);
  app->firewall_provider = firewall ? std::move(firewall) : platform::platform_firewall();
  // Started only after `firewall_provider` is set.
  if (probe) start_firewall_probe(*app);
  // The interface language is this library's: applying the settings sets it through here.
  settings::ProcessSettings& ps = app->process_settings;
  // The lambda holds a reference to the `process_settings` inside the heap-allocated AppState, so
  // that object must stay where it is. Text that `ps.set_language` refuses leaves the interface
  // language unchanged.
  ps.setters.set_language = [&ps](std::string_view text) {
    if (!ps.set_language(text)) return false;
    set_language(text);
    return true;
  };
  // The ledger switch is the diagnostics ledger's own.
  ps.setters.set_ledger_enabled = [&ps](bool on) {
    ps.set_ledger_enabled(on);
    diag::set_ledger_enabled(on);
  };
  app->settings_page.places = places;
  app->settings_page.builtins = builtins;
  // The setters and the settings page's places are filled in before this call, so that settings
  // applied during loading reach the interface language and the ledger. The checks below read the
  // loaded settings.
  reload_profile_state(*app);
  if (app->settings.show_start_page) {
    app->overlay = Overlay::Start;
    app->start_page_from_locked = app->settings.profile_locked;
  }
  // Comes after the Start overlay so that an explicit page wins: `set_page` closes that overlay
  // and `open_overlay` replaces it. An unknown value leaves it open.
  if (start_page) apply_start_page(*app, *start_page);
  if (app->settings.auto_update) start_update_check(*app);
  return app;
}

// Raises the stop flags without waiting for the tools to finish, then saves the settings.
void app_on_exit(AppState& app) {
  app.tools.stop->store(true);
  app.tools.bench_stop->store(true);
  settings::save_gui_settings(app.settings, app.process_settings, true);
}

bool session_active(const Shared<SessionShared>& session) {
  uint8_t phase = session->with([](SessionShared& s) { return s.phase; });
  // Phases 1 and 2 count as active, any other value does not.
  return phase == 1 || phase == 2;
}

// Surrounding space and ASCII case are ignored, so " S3 " opens the storages page. An unknown
// value does nothing.
void apply_start_page(AppState& app, std::string_view value) {
  std::string v(utf8::trim_space(value));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "send") set_page(app, Page::Send);
  else if (v == "receive") set_page(app, Page::Receive);
  else if (v == "cloud") set_page(app, Page::Cloud);
  else if (v == "storages" || v == "s3") set_page(app, Page::Storages);
  else if (v == "request") set_page(app, Page::Request);
  else if (v == "sync") set_page(app, Page::Sync);
  else if (v == "activity") open_overlay(app, Overlay::Activity);
  else if (v == "contacts") open_overlay(app, Overlay::Contacts);
  else if (v == "settings" || v == "settings-connection" || v == "settings-security") {
    open_overlay(app, Overlay::Settings);
    // The numbers are positions of settings sections: 0 for plain "settings", 3 for connection, 4
    // for security.
    app.settings_section = v == "settings" ? 0 : (v == "settings-connection" ? 3 : 4);
  } else if (v == "speedtest" || v == "speedtest-hardware") {
    open_overlay(app, Overlay::Speedtest);
    // Plain "speedtest" keeps whichever tab was selected before.
    if (v == "speedtest-hardware") app.tools.selected_tab = 1;
  }
}

void close_overlays(AppState& app) {
  app.overlay.reset();
  app.start_page_from_locked = false;
}

bool any_overlay(const AppState& app) { return app.overlay.has_value(); }

void open_overlay(AppState& app, Overlay which) {
  app.overlay = which;
  app.start_page_from_locked = false;
}

void set_page(AppState& app, Page page) {
  // Done before the same-page test, so choosing the page already shown still closes an overlay.
  close_overlays(app);
  if (page == app.page) return;
  app.page = page;
  app.chat.pending_delete.reset();
  // The page has already changed by now; only the code is protected, because a running session may
  // still be using it.
  if (session_active(app.session)) return;
  if (page == Page::Receive) {
    // With no session active, going from Send to Receive and back yields a fresh code, since
    // Receive empties it. Going from Send to Cloud and back keeps the old one, as it is not empty.
    app.code.clear();
  } else if (page == Page::Send && app.code.empty()) {
    app.code = app.settings.gen_words ? core::random_code_words() : core::random_base32_code();
  }
}

std::string page_title(const AppState& app) {
  // An overlay's title comes before the page's. The Start overlay has no case here, so the page
  // title shows under it.
  if (app.overlay == Overlay::Settings) return tr("settings.title");
  if (app.overlay == Overlay::Activity) return tr("nav.activity");
  if (app.overlay == Overlay::Speedtest) return tr("speedtest.title");
  if (app.overlay == Overlay::Contacts) return tr("nav.contacts");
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

Page session_side(const AppState& app) {
  // The cast requires the values of `last_kind` to match the numbers of the Page enum; with no
  // kind recorded, the current page stands in.
  return app.last_kind == kKindNone ? app.page : static_cast<Page>(app.last_kind);
}

std::string default_download_folder(const AppState& app) {
  // An empty `out_dir` means no folder was chosen, so the built-in download folder applies.
  return app.settings.out_dir.empty() ? app.settings_page.builtins.download_dir : app.settings.out_dir;
}

}  // namespace vorna::app
