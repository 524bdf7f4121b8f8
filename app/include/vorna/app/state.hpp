#pragma once
// The application state: everything the window knows, owned by the window thread, and the
// shared records through which tasks and threads hand results to it. Screens of other
// subsystems keep the least form of their state here until their own work replaces it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/screens/cloud.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/conflicts.hpp"
#include "vorna/app/screens/desktop_rows.hpp"
#include "vorna/app/screens/offer.hpp"
#include "vorna/app/screens/peer_speedtest.hpp"
#include "vorna/app/screens/contacts.hpp"
#include "vorna/app/screens/request.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/shares.hpp"
#include "vorna/app/screens/cloud_speedtest.hpp"
#include "vorna/app/screens/settings_page.hpp"
#include "vorna/app/screens/speedtest.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/app/update.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/platform/adapters.hpp"
#include "vorna/platform/firewall.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/settings/settings_store.hpp"

namespace vorna::app {

enum class Page : uint8_t { Send = 0, Receive = 1, Cloud = 2, Storages = 3, Request = 4, Sync = 5 };
// What covers the page area; at most one at a time.
enum class Overlay : uint8_t { Start, Settings, Activity, Speedtest, Contacts };
// The window's own modal dialogs; at most one at a time.
enum class Dialog : uint8_t { Account, Firewall, Connection, ResetProfile, DiagClear, StopConfirm };

inline constexpr uint8_t kKindSend = 0, kKindReceive = 1, kKindNone = 255;

class Runners;

// What the firewall provider found at start and the outcome of the last rule change. This
// platform's provider has no per-program rules: its probe settles with the firewall off.
struct FirewallStatus {
  bool probe_done = false, firewall_on = false, rules_present = false, busy = false;
  bool prompt_dismissed = false;
  std::optional<std::string> message;
  std::optional<Instant> message_time;  // set with message
  std::optional<Instant> last_add_at;
};

struct AccountState {
  std::optional<std::string> user, subject, picture, plan;
  std::optional<std::string> notice, error;
  uint64_t generation = 0;
  bool busy = false;
  // A signed-out account whose stored session could not be deleted.
  std::optional<std::string> refused_subject;
};

enum class UpdateState : uint8_t { Idle, Checking, UpToDate, Available, Downloading, Ready, Failed };

struct OpenChat {
  std::string tag;
  bool operator==(const OpenChat&) const = default;
};
struct ShowReceive {
  bool operator==(const ShowReceive&) const = default;
};
struct ShowActivity {
  bool operator==(const ShowActivity&) const = default;
};
struct ShowRequest {
  bool operator==(const ShowRequest&) const = default;
};
using ToastAction = std::variant<OpenChat, ShowReceive, ShowActivity, ShowRequest>;

struct Toast {
  std::string title;
  std::string body;
  ToastAction action;
  Instant posted;
};

struct FlashText {
  std::string text;
  Instant set_at;
};

struct SendEntry {
  std::string path;  // as given
  std::string name;  // last component, for display
};

// What the Sync page leaves for the status bar and the rail while a run exists.
struct SyncRunView {
  uint8_t phase = 0;  // 2 connected
  std::string connection_text = {};
  std::string sas_code = {};
  double rate = 0;
  bool transferring = false, failed = false;
  KxPair kx = {};
  bool relayed = false, lan = false;
  uint8_t transport = 0;
};

// Everything the state is built from.
struct AppDeps {
  std::shared_ptr<TimeSource> time = std::make_shared<SystemTime>();
  settings::ProcessSettings* process_settings = nullptr;  // null: the process's
  std::optional<settings::DefaultsPlaces> defaults;       // none: the machine's places
  std::optional<settings::SettingsBuiltins> builtins;     // none: the process's
  std::shared_ptr<DesktopServices> desktop;  // null: no desktop services
  RepaintHandle repaint;                     // null: repaints dropped
  std::optional<std::string> start_page;     // VORNA_GUI_PAGE
  std::size_t runtime_workers = rt::kTransferIoWorkers;  // 0: one per processor
  bool start_firewall_probe = true;
  platform::AdapterLister adapters;  // null: the system's adapter list
  std::shared_ptr<platform::FirewallProvider> firewall_provider;  // null: this platform's
  catalog::HashCacheContext* hash_cache = nullptr;  // null: the process's; kept in its file
};

class AppState {
 public:
  explicit AppState(AppDeps deps);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Instant now() const { return time->now(); }

  // --- services ---
  std::shared_ptr<TimeSource> time;
  // The hash cache the send list's hashing uses, persisted in "hash-cache.bin" from the start.
  catalog::HashCacheContext& hash_cache;
  std::shared_ptr<DesktopServices> desktop;
  RepaintHandle repaint;

  // --- navigation and dialogs ---
  Page page = Page::Send;
  std::optional<Overlay> overlay;
  // The start page was opened from the built-in settings of a profile still locked at start;
  // once the profile's own settings are read it follows them, unless the user has moved on.
  bool start_page_from_locked = false;
  uint8_t settings_section = 0;
  float settings_list_width = 176;  // the Settings section list, as the user dragged it; not saved
  std::optional<Dialog> dialog;
  bool nav_collapsed = false;

  // --- transfer fields ---
  std::string code;
  bool lan_route = false;  // the next transfer meets its peer on the local network; not saved
  // The running or last transfer's progress record, the live rate and what it finished.
  transfer::ProgressHandle progress;
  LiveRate live_rate;
  TransferStats stats;
  std::optional<Instant> requested_at;  // the receive page's last ask
  bool session_was_active = false;         // at the previous frame's bookkeeping
  std::optional<Instant> ended_repaint_until;  // frames keep coming until then after a session ends
  std::vector<SendEntry> send_list;
  uint8_t last_kind = kKindNone;  // the running or last transfer: kKindSend or kKindReceive
  uint8_t conflict_kept_kind = kKindNone;
  settings::SecurityLevel security_choice = settings::SecurityLevel::Standard;
  uint64_t seen_connections = 0;
  std::vector<std::string> notices;
  ConflictsState conflicts;    // received files saved beside files of their name
  UnfinishedState unfinished;  // the unfinished-downloads dialog and what it resumes
  std::vector<Toast> toasts;
  std::optional<FlashText> flash_text;
  std::string last_flash;  // the latest flash text, kept after it faded (the window probe)
  bool update_notice_shown = false;
  bool stop_notice_pending = false;  // "disconnected" is said once the stopped sessions have ended
  UpdateState update = UpdateState::Idle;
  // The update check's and download's status, the check's configuration (none: from the
  // environment), what starts a staged installer (null: start_detached), and the server
  // notices already posted.
  UpdateHandle update_status = make_shared_record<UpdateStatus>();
  std::optional<UpdateConfig> update_config;
  ProcessStarter update_starter;
  bool required_notice_shown = false;
  bool advised_notice_shown = false;
  // Set when the window should close (after the installer started).
  bool close_requested = false;
  DesktopRows desktop_rows;  // start at login and the menu entry

  // --- settings: the window's record, and the process-wide values applying it sets ---
  settings::SettingsState settings;
  settings::ProcessSettings& process_settings;
  // VORNA_GUI_ADVANCED was set when the process started: the Nubra page's advanced group stays open.
  bool gui_advanced = settings::gui_advanced_enabled();

  // --- per-screen states (least forms) ---
  CloudUi cloud_ui;
  CloudPageState cloud_tab;  // the Nubra page
  RequestUi request_ui;
  RequestTabState request_page = request_tab_state_new();  // the Request page: portals and received packages
  SharesState shares;             // the Nubra page's share links and their dialogs
  CloudSpeedtestState cloud_speedtest;  // the Nubra page's speed-test window
  StoragePageState storages;
  ChatState chat;
  TagState tag_state;
  TagFrame tags;  // the @tag record, the contacts' pins and the contact file offers
  OfferDialogState offers;
  ToolsState tools;
  std::optional<PeerSpeedTest> speedtest_run;  // the in-session speed test's dialog, while open
  std::optional<SyncRunView> sync_run;
  SyncTab sync_tab;  // the Sync page and its running job
  std::vector<std::string> local_addrs;  // usable, non-virtual addresses as text
  SettingsPageState settings_page;
  std::vector<nat::RankedAddr> local_adapters;  // read once when the window starts
  bool vpn_note_dismissed = false;              // for this run only
  bool session_on_lan = false;                  // the running session took the LAN route
  std::optional<uint64_t> app_icon;      // the window's texture of the icon, made once

  // --- shared records ---
  Shared<SessionShared> session = make_shared_record<SessionShared>();
  Shared<SessionPending> session_pending = make_shared_record<SessionPending>();
  Shared<std::vector<SasRequest>> incoming = make_shared_record<std::vector<SasRequest>>();
  Shared<FirewallStatus> firewall = make_shared_record<FirewallStatus>();
  std::shared_ptr<platform::FirewallProvider> firewall_provider;
  Shared<AccountState> account = make_shared_record<AccountState>();
  AccountTasks account_tasks;  // the account's tasks and what they share with the window
  BrandingState branding;      // the Branding section: record, logo, crop
  Shared<std::vector<std::string>> queued_lines = make_shared_record<std::vector<std::string>>();
  catalog::CatalogHandle catalog;
  std::shared_ptr<catalog::NoticeList> catalog_notices;

  // What starts sends, receives and syncs; built once by the program (null: nothing starts).
  std::shared_ptr<Runners> runners;

  // Declared last so that it is destroyed first: tasks end before the records they hold.
  std::unique_ptr<rt::Runtime> runtime;
};

// The state for one window: settings loaded from the profile (or the machine defaults) and
// applied, the start page chosen, the firewall probe started.
std::unique_ptr<AppState> app_new(AppDeps deps);

// Before the state is dropped at exit: the tools' stop flag raised, then the settings saved.
void app_on_exit(AppState& app);

// True while the session's phase is 1 or 2.
bool session_active(const Shared<SessionShared>& session);

// The effect of a VORNA_GUI_PAGE value; unknown values change nothing.
void apply_start_page(AppState& app, std::string_view value);

// Closes the other overlays and opens one.
void open_overlay(AppState& app, Overlay which);
void close_overlays(AppState& app);
bool any_overlay(const AppState& app);
// Switches the page: overlays closed; entering Send makes a code when none is there, entering
// Receive empties it, neither while a session runs.
void set_page(AppState& app, Page page);
std::string page_title(const AppState& app);
// Whether the running or last transfer is the page's kind (this side sends: Send).
inline bool last_kind_is(const AppState& app, Page page) { return app.last_kind == static_cast<uint8_t>(page); }
// The page of the running or last transfer's kind; the page shown while there is none.
Page session_side(const AppState& app);
// The transfers' folder, else the user's downloads folder.
std::string default_download_folder(const AppState& app);

// One transfer holds at most this many files and empty folders.
inline constexpr size_t kMaxSendEntries = 1'000'000;
// Adds files and folders to the send list (a path that fails, or would pass the entry bound,
// is refused whole with a notice; what a folder's walk left out is one notice per path),
// removes files over the plan's size limit, and hashes the new files on a thread of its own.
void add_send_paths(AppState& app, const std::vector<std::string>& paths);

}  // namespace vorna::app
