/*
 * Carries the window's work around each frame that is not drawing: taking in results from
 * background work, routing keys and dropped files, and preparing the status bar, toasts, flash
 * text and notices. The functions share AppState and leave their results in it or return plain
 * values for the drawing code. Results of other tasks are picked up by polling, so the delay
 * returned at the end of a frame keeps frames coming while such work runs. Dialog state is
 * gathered in one place, which lets the Escape handling tell what lies on top.
 */
#include "vorna/app/frame.hpp"

#include <algorithm>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/screens/chat.hpp"
#include "vorna/app/screens/claim.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/core/peertext.hpp"

namespace vorna::app {

namespace {
constexpr size_t kMaxToasts = 4;
constexpr size_t kMaxNotices = 50;
constexpr size_t kNotificationTextLimit = 256;
constexpr auto kToastLife = std::chrono::seconds(8);
// The fade is the last part of the shown time, not an addition to it.
constexpr double kFlashShown = 1.8, kFlashFade = 0.4;
}  // namespace

// Shows until a profile is chosen, unless the profile is locked.
bool security_dialog_shows(const AppState& app) {
  return !app.settings.security_profile && !app.settings.profile_locked;
}

void choose_security_level(AppState& app, settings::SecurityLevel level) {
  // Storing the profile is also what makes security_dialog_shows false, and so closes the dialog.
  // The effective level and the process setter are updated with it so that all three agree.
  app.settings.security_profile = level;
  app.settings.effective_security_level = level;
  app.process_settings.setters.set_security_level(level);
  if (app.repaint) app.repaint->request();
}

// The progress record and the window callback are optional; the other steps run on each call.
void frame_begin(AppState& app, const std::function<void()>& fit_window) {
  if (app.progress) merge_finished(app.stats, *app.progress);
  poll_sync_run(app);
  watch_profile(app);
  if (fit_window) fit_window();
  take_bench_result(app);
}

namespace {

// Leaves out the logo crop, so that apply_escape can tell a crop on its own from a crop with a
// dialog over it. A new kind of dialog belongs in this test, or Escape would act on the overlay
// beneath it.
bool modal_besides_crop(AppState& app) {
  if (app.dialog || security_dialog_shows(app) || claim_dialog_shown(app) || app.cloud_ui.dialog_open ||
      app.request_ui.dialog_open || !app.offers.incoming.empty() || app.chat.pending_delete ||
      app.unfinished.prompt || share_dialog_open(app.shares) || cloud_speedtest_shown(app) || app.speedtest_run)
    return true;
  return waiting_sas_request(app).has_value();
}

}  // namespace

bool modal_open(AppState& app) { return app.branding.crop || modal_besides_crop(app); }

// The first Ctrl key with a binding wins and the remaining keys are ignored; Ctrl with another key
// is passed over. The result tells whether a shortcut was applied.
bool apply_shortcuts(AppState& app, const std::vector<KeyPress>& keys) {
  for (const KeyPress& k : keys) {
    if (!k.ctrl) continue;
    switch (k.key) {
      case Key::Digit1: set_page(app, Page::Send); return true;
      case Key::Digit2: set_page(app, Page::Receive); return true;
      case Key::Digit3: set_page(app, Page::Cloud); return true;
      case Key::Digit4: set_page(app, Page::Storages); return true;
      case Key::Digit5: open_overlay(app, Overlay::Activity); return true;
      case Key::Digit6: open_overlay(app, Overlay::Speedtest); return true;
      case Key::Digit7: open_overlay(app, Overlay::Contacts); return true;
      case Key::Digit8: set_page(app, Page::Request); return true;
      case Key::Comma: open_overlay(app, Overlay::Settings); return true;
      default: break;
    }
  }
  return false;
}

bool apply_escape(AppState& app, const std::vector<KeyPress>& keys, bool modal) {
  const bool pressed = std::any_of(keys.begin(), keys.end(), [](const KeyPress& k) { return k.key == Key::Escape; });
  if (!pressed) return false;
  // An open logo crop takes the Escape before the settings it lies in, unless a dialog is over it.
  if (app.branding.crop && app.overlay == Overlay::Settings && !modal_besides_crop(app)) {
    close_logo_crop(app);
    return true;
  }
  // With a dialog open, Escape is left unhandled here and the overlays stay.
  if (modal || !any_overlay(app)) return false;
  close_overlays(app);
  return true;
}

// Entries without a path are dropped. The Send page takes files even under an overlay, while the
// Cloud page needs a clear view and a folder that is ready; on other pages the drop has no effect.
void route_drops(AppState& app, const std::vector<DroppedFile>& dropped) {
  std::vector<std::string> paths;
  for (const DroppedFile& d : dropped)
    if (d.path) paths.push_back(*d.path);
  if (app.page == Page::Send) {
    if (paths.empty()) return;
    add_send_paths(app, paths);
    // The start overlay would hide the files just added, so the page is set again; other overlays
    // are left as they are.
    if (app.overlay == Overlay::Start) set_page(app, Page::Send);
    return;
  }
  if (app.page == Page::Cloud && !any_overlay(app)) {
    if (paths.empty() || !app.cloud_ui.drop_ready) return;
    for (auto& p : paths) app.cloud_ui.queued_uploads.push_back(std::move(p));
  }
}

std::optional<std::string> drop_hint_text(const AppState& app, bool hovering) {
  if (!hovering) return std::nullopt;
  if (app.page == Page::Send) return tr("host.drop_hint");
  if (app.page == Page::Cloud && !any_overlay(app) && app.cloud_ui.drop_ready) {
    const std::string& path = app.cloud_ui.current_folder;
    // Takes the last part of the folder path: "a/b" gives "b". An empty path has no last part and
    // gets the root label.
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) last = tr_or("cloud.root", "Cloud");
    return tr_fill("cloud.drop_upload_hint", "Drop to upload into \u201c{folder}\u201d", {{"folder", last}});
  }
  return std::nullopt;
}

uint8_t transfer_kind(const AppState& app) { return static_cast<uint8_t>(session_side(app)); }

// Real session links decide when there are any. Otherwise the selected entries that are still
// among the local ones are counted: three selected with two present give 2. The result is at least
// 1, also when none of them is present.
uint32_t path_count(size_t session_links, bool vizezaradare, const std::vector<std::string>& selected,
                    const std::vector<std::string>& usable_local) {
  if (session_links > 0) return static_cast<uint32_t>(session_links);
  if (!vizezaradare || selected.empty()) return 1;
  uint32_t n = 0;
  for (const std::string& s : selected)
    if (std::find(usable_local.begin(), usable_local.end(), s) != usable_local.end()) ++n;
  return std::max<uint32_t>(n, 1);
}

StatusBarInputs status_bar_inputs(AppState& app, double live_rate) {
  // Works on one copy, so that all fields describe the same moment while the session goes on
  // changing.
  SessionShared s = app.session->copy();
  StatusBarInputs in;
  in.phase = s.phase;
  in.sas_code = s.sas_code;
  in.lan = s.lan;
  in.relayed = s.relayed;
  in.transport = s.transport;
  in.ipv6 = s.ipv6;
  const uint8_t kind = transfer_kind(app);
  // The key-exchange fields of the session are used in phase 2 only. A fanout on side 0 fills the
  // list for its receivers; otherwise the single pair is used.
  if (s.phase != 2) {
    in.kx = KxPair{2, 0};
  } else if (kind == 0 && s.fanout) {
    in.receivers_kx = s.link_kx;
  } else {
    in.kx = s.kx;
  }
  in.recv_rate = kind == 1 ? live_rate : 0;
  // The same live rate is shown in one direction only: side 1 receives, any other side sends, and
  // sending counts in phase 2 only.
  in.send_rate = s.phase == 2 && kind != 1 ? live_rate : 0;
  // A sync run takes over the bar only while the session is in neither phase 1 nor phase 2, and
  // once it has a connection text. Its phase is reported as 2 so that route_label shows the route
  // instead of the idle text.
  if (s.phase != 1 && s.phase != 2 && app.sync_run && !app.sync_run->connection_text.empty()) {
    const SyncRunView& r = *app.sync_run;
    in.phase = 2;
    in.sync_details = true;
    in.sas_code = r.sas_code;
    in.lan = r.lan;
    in.relayed = r.relayed;
    in.transport = r.transport;
    in.kx = r.kx;
    // A run that has failed or is not transferring shows 0, whatever rate it last stored.
    in.recv_rate = r.transferring && !r.failed ? r.rate : 0;
    in.send_rate = 0;
  }
  in.path_count = path_count(s.links.size(), app.settings.vizezaradare, app.settings.selected_ifaces, app.local_addrs);
  return in;
}

namespace {
// The order matters: local network wins over relay, and both win over the transport. The pending
// text is therefore reached only on a direct route with transport 0.
std::string route_text(bool lan, bool relayed, uint8_t transport) {
  if (lan) return tr("statusbar.net_lan");
  if (relayed) return tr("statusbar.net_relay");
  if (transport == 0) return tr("statusbar.net_pending");
  if (transport == 1) return tr("statusbar.net_quic");
  return tr("statusbar.net_https");
}
}  // namespace

// Names a route in phase 1 as well, unlike connection_label, which is idle in all phases but 2.
std::string route_label(const StatusBarInputs& in) {
  if (in.phase != 1 && in.phase != 2) return tr("statusbar.net_idle");
  std::string label = route_text(in.lan, in.relayed, in.transport);
  if (in.ipv6) label += " \u00B7 IPv6";
  return label;
}

std::string connection_label(const SessionShared& s) {
  if (s.phase != 2) return tr("statusbar.net_idle");
  std::string label = route_text(s.lan, s.relayed, s.transport);
  if (s.ipv6) label += " \u00B7 IPv6";
  return label;
}

std::string clean_notification_text(std::string_view text) {
  return core::sanitize_peer_text(text, kNotificationTextLimit);
}

// Posts a toast in any case, and a desktop notification only when the window lacks focus.
void notify(AppState& app, WindowHost& host, std::string title, std::string body, ToastAction action) {
  // Both texts are cleaned first, because the toast and the desktop notification use the same
  // strings.
  title = clean_notification_text(title);
  body = clean_notification_text(body);
  // Removes the oldest before adding, so a fifth toast pushes out the first.
  if (app.toasts.size() >= kMaxToasts) app.toasts.erase(app.toasts.begin());
  if (!host.focused()) {
    host.request_attention();
    if (auto desktop = app.desktop) {
      // The thread owns copies, which it needs because the strings are moved into the toast below.
      // If the thread is refused, only the desktop notification is lost.
      spawn_detached([desktop, title, body] { desktop->show_notification(title, body); });
    }
  }
  app.toasts.push_back(Toast{std::move(title), std::move(body), std::move(action), app.now()});
  if (host.repaint()) host.repaint()->request();
}

void connection_request_notice(AppState& app, WindowHost& host) {
  uint64_t c = app.incoming->with([](std::vector<SasRequest>& q) { return static_cast<uint64_t>(q.size()); });
  if (c > app.seen_connections && !host.focused()) notify(app, host, tr("notif.connection"), "", ShowActivity{});
  // Stored on each call, also when the window has focus or the count falls. Going from 2 to 1 and
  // back to 2 therefore gives a new notice, and requests seen with focus give none later.
  app.seen_connections = c;
}

void expire_toasts(AppState& app) {
  const Instant now = app.now();
  std::erase_if(app.toasts, [&](const Toast& t) {
    // A toast posted later than the current time has no age yet and is kept.
    if (t.posted > now) return false;
    // The age is cut to whole seconds: at 7.9 s it counts as 7 and the toast stays, at 8 s it
    // goes.
    return std::chrono::duration_cast<std::chrono::seconds>(now - t.posted) >= kToastLife;
  });
}

void run_toast_action(AppState& app, const ToastAction& action) {
  if (auto* chat = std::get_if<OpenChat>(&action)) {
    open_overlay(app, Overlay::Contacts);
    // The overlay opens in any case; the history is loaded only if select_chat accepts the tag.
    if (select_chat(app.chat, chat->tag)) load_chat_history(app, chat->tag, std::nullopt);
  } else if (std::holds_alternative<ShowReceive>(action)) {
    set_page(app, Page::Receive);
  } else if (std::holds_alternative<ShowActivity>(action)) {
    open_overlay(app, Overlay::Activity);
  } else if (std::holds_alternative<ShowRequest>(action)) {
    set_page(app, Page::Request);
  }
}

void set_flash(AppState& app, std::string text) {
  // Copied before the move below. last_flash keeps the text after flash_alpha has cleared the
  // shown one.
  app.last_flash = text;
  app.flash_text = FlashText{std::move(text), app.now()};
}

// Also ends the flash: once its time is over the text is cleared, so the call changes state.
std::optional<float> flash_alpha(AppState& app) {
  if (!app.flash_text) return std::nullopt;
  double t = std::chrono::duration<double>(app.now() - app.flash_text->set_at).count();
  if (t > kFlashShown) {
    app.flash_text.reset();
    return std::nullopt;
  }
  // Full until 1.4 s, then falling: at 1.6 s it is (1.8 - 1.6) / 0.4 = 0.5, and at 1.8 s it is 0.
  // The clamp holds the earlier, larger values at 1.
  return static_cast<float>(std::clamp((kFlashShown - t) / kFlashFade, 0.0, 1.0));
}

void push_notice(AppState& app, std::string text) {
  app.notices.push_back(std::move(text));
  if (app.notices.size() > kMaxNotices)
    app.notices.erase(app.notices.begin(), app.notices.end() - static_cast<std::ptrdiff_t>(kMaxNotices));
}

void take_queued_lines(AppState& app) {
  // The transfer's own lines (files no longer offered, left out, skipped), then the queued ones.
  std::vector<std::string> lines = app.progress ? app.progress->take_events() : std::vector<std::string>{};
  // The exchange reads and empties the queue inside one with call, so a line added later waits for
  // the next round and none is taken twice.
  for (auto& l : app.queued_lines->with([](std::vector<std::string>& q) { return std::exchange(q, {}); }))
    lines.push_back(std::move(l));
  {
    std::lock_guard lk(app.catalog_notices->mutex);
    for (auto& s : app.catalog_notices->items) lines.push_back(std::move(s));
    // Moving the strings leaves their empty shells in the list, so it is cleared while the mutex
    // is still held.
    app.catalog_notices->items.clear();
  }
  // Notices are pushed after the lock is released, which keeps its hold short.
  for (auto& l : lines) push_notice(app, std::move(l));
}

void open_link(AppState& app, const std::string& url) {
  Result<void> r = check_open_url(url);
  // The desktop gets the address only after check_open_url has accepted it. A refusal and a failed
  // opening both end as a notice; without a desktop, an accepted address does nothing.
  if (r && app.desktop) r = app.desktop->open_url(url);
  if (!r) push_notice(app, r.error().text);
}

size_t catalog_files_hashing(const AppState& app) {
  return app.catalog->visit([](const std::vector<catalog::CatalogEntry>& entries) {
    return static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const auto& e) { return catalog::entry_pending(e); }));
  });
}

// Gives the delay until the next frame while something can change without input, or none when all
// is idle. Each further check runs only if the earlier ones found nothing, so the catalog is not
// counted during an active session.
std::optional<milliseconds> end_of_frame_repaint(AppState& app) {
  bool busy = session_active(app.session);
  if (!busy) busy = catalog_files_hashing(app) > 0;
  if (!busy) busy = app.firewall->with([](FirewallStatus& f) { return !f.probe_done || f.busy; });
  // The update tasks leave their verdict without asking for a frame.
  if (!busy)
    busy = app.update_status->with([](UpdateStatus& s) {
      return std::holds_alternative<update::Checking>(s) || std::holds_alternative<update::Downloading>(s);
    });
  if (busy) return milliseconds(150);
  return std::nullopt;
}

// Two characters at most: 9 gives "9", 10 gives "9+".
std::string badge_text(uint64_t count) { return count >= 10 ? "9+" : std::to_string(count); }

}  // namespace vorna::app
