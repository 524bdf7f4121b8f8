#pragma once
// The Request page: request portals and the packages senders upload through them. Its state,
// the one action its widgets post per frame, the results of its tasks, the portal editor's
// form and checks, the destination picker and the texts built from portals and packages.
// Drawing lives in gui/; everything here runs on the window thread except the task bodies.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vorna/app/format.hpp"
#include "vorna/core/code.hpp"
#include "vorna/app/host.hpp"
#include "vorna/cloud/api.hpp"
#include "vorna/cloud/portals.hpp"
#include "vorna/rt/channel.hpp"

namespace vorna::app {

class AppState;

using Portal = cloud::Portal;
using Package = cloud::Package;
using PackageStatus = cloud::PackageStatus;

// ---------------------------------------------------------------- the portal editor

struct PortalForm {
  std::optional<cloud::Portal> edited_portal;  // none: a new portal
  std::string name, dest, message, password, max_package_gb, daily_cap_gb, recipients;
  std::optional<std::string> error;
  unsigned expiry = 0;
  bool require_email = true, remove_password = false, busy = false;
  bool message_focused = false;  // written by the message field each frame
};

inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr size_t kPortalNameMax = 100, kPortalMessageMax = 1000, kPortalRecipientsMax = 1000;

// Blank: no value; otherwise a positive decimal number of GiB (a comma reads as a point),
// rounded to bytes with saturation. Invalid: nullopt in the outer optional.
struct GibValue {
  bool blank = true;
  uint64_t bytes = 0;
};
std::optional<GibValue> parse_gib(std::string_view text);
// Empty for 0; else the GiB with up to two decimals when they show the value, else with as
// many as it takes to show it to the byte.
std::string format_gib(uint64_t bytes);

PortalForm portal_form_for_edit(const cloud::Portal& p);
std::optional<std::string> validate_portal_form(const PortalForm& f);
// The expiry rows of the mode: label keys with their English texts and the seconds.
struct ExpiryRow {
  const char* key;
  const char* english;
  std::optional<uint64_t> secs;  // none: nothing sent
};
std::vector<ExpiryRow> portal_expiry_rows(bool editing);
cloud::NewPortal portal_create_request(const PortalForm& f);
// The changed fields only; none when nothing changed.
std::optional<cloud::PortalChanges> portal_update_request(const PortalForm& f);
// Characters (Unicode scalar values) of UTF-8 text.
size_t char_count(std::string_view text);
// The first `max` characters of the text.
std::string cut_chars(std::string_view text, size_t max);

// ---------------------------------------------------------------- the destination picker

struct DestinationPicker {
  std::string path;  // no leading or trailing "/"; empty at the root
  std::vector<std::string> folders;
  std::optional<std::string> error;
  bool loading = false;
};
std::string picker_start_path(std::string_view dest);

// ---------------------------------------------------------------- actions

namespace request_action {
struct ShowPortals {};
struct ShowPackages {};
struct Refresh {};
struct Retry {};
struct Dismiss {};
struct ToggleShowDeleted {};
struct NewPortal {};
struct EditPortal { std::string token; };
struct SavePortal {};
struct CloseEditor {};
struct SetEnabled { std::string token; bool enabled; };
struct Duplicate { std::string token; };
struct CopyLink { std::string url; };
struct OpenPage { std::string url; };
struct SendRequest { std::string token; };
struct DeletePortal { std::string token; };
struct ConfirmDeletePortal {};
struct CancelDeletePortal {};
struct DeletePackage { std::string id; };
struct ConfirmDeletePackage {};
struct CancelDeletePackage {};
struct OpenPicker {};
struct PickerGo { std::string path; };
struct PickThisFolder {};
struct ClosePicker {};
struct OpenInCloud { std::string path; };
struct SignIn {};
}  // namespace request_action

namespace ra = request_action;
using RequestAction =
    std::variant<ra::ShowPortals, ra::ShowPackages, ra::Refresh, ra::Retry, ra::Dismiss, ra::ToggleShowDeleted,
                 ra::NewPortal, ra::EditPortal, ra::SavePortal, ra::CloseEditor, ra::SetEnabled, ra::Duplicate,
                 ra::CopyLink, ra::OpenPage, ra::SendRequest, ra::DeletePortal, ra::ConfirmDeletePortal,
                 ra::CancelDeletePortal, ra::DeletePackage, ra::ConfirmDeletePackage, ra::CancelDeletePackage,
                 ra::OpenPicker, ra::PickerGo, ra::PickThisFolder, ra::ClosePicker, ra::OpenInCloud, ra::SignIn>;

// ---------------------------------------------------------------- results

namespace request_result {
struct StatusLoaded { cloud::CloudResult<cloud::CloudStatus> r; };
struct PortalsListed { cloud::CloudResult<std::vector<cloud::Portal>> r; };
struct PortalMade { cloud::CloudResult<cloud::PortalCreated> r; };
struct ActionDone { cloud::CloudResult<std::string> r; };
struct PackagesLoaded { cloud::CloudResult<cloud::PackagesSince> r; };
struct PackagesPolled { cloud::CloudResult<cloud::PackagesSince> r; bool full = false; };
struct PackageDeleted {
  enum class Outcome : uint8_t { Deleted, Kept, Refused, Failed };
  Outcome outcome = Outcome::Failed;
  std::string path;  // Kept and Refused
  std::optional<cloud::CloudError> error;  // Failed
};
struct FolderListed { std::string path; cloud::CloudResult<std::vector<cloud::Entry>> r; };
}  // namespace request_result

namespace rr = request_result;
using RequestResult = std::variant<rr::StatusLoaded, rr::PortalsListed, rr::PortalMade, rr::ActionDone,
                                   rr::PackagesLoaded, rr::PackagesPolled, rr::PackageDeleted, rr::FolderListed>;

// ---------------------------------------------------------------- the page state

// Builds the page's client for a server address; tests point it at their server.
using RequestClientFactory = std::function<cloud::CloudClient(const std::string& address)>;

struct RequestTabState {
  std::vector<cloud::Portal> portals;
  bool portals_loaded = false, portals_loading = false, show_deleted = false;
  std::vector<cloud::Package> packages;  // newest first
  bool packages_loaded = false, packages_loading = false, packages_tab = false;
  std::optional<int64_t> newest_seen, since;
  std::vector<std::string> new_package_ids;
  std::unordered_set<std::string, core::KeyedStringHash> notified_ids;  // ids from the service
  std::vector<cloud::Package> notify_queue;
  std::optional<cloud::CloudStatus> status;
  bool status_loading = false, session_rejected = false;
  std::optional<PortalForm> form;
  std::optional<DestinationPicker> picker;
  std::optional<cloud::Portal> portal_to_delete;
  std::optional<cloud::Package> package_to_delete;
  uint8_t pending_focus = 255;
  std::optional<std::string> error, warning, notice, toast;
  bool action_busy = false, polling = false;
  std::optional<Instant> last_auto_load, last_background_poll;
  std::optional<cloud::CloudClient> cached_client;
  std::string client_url;
  rt::Sender<RequestResult> results_tx;
  rt::Receiver<RequestResult> results_rx;

  std::optional<RequestAction> action;        // the one posted this frame
  std::vector<std::optional<std::string>> navigation;  // a folder, or none for a sign-in
  RequestClientFactory client_factory;
};

// A fresh state with its own result channel; built with the window's state and again on every
// profile change.
RequestTabState request_tab_state_new();

// ---------------------------------------------------------------- the driver

bool request_busy(const RequestTabState& st);
bool request_dialog_open(const RequestTabState& st);
// The current Unix time in whole seconds (0 before 1970).
int64_t unix_now(const AppState& app);
bool portal_active(const cloud::Portal& p, int64_t now);
bool portal_expired(const cloud::Portal& p, int64_t now);
// Whether the plan unlocks the page: basic, premium or max, blanks and case ignored.
bool plan_allows_portals(std::string_view plan);
// The server address the page's client is built for.
std::string request_server_address(const AppState& app);
bool request_signed_in(const AppState& app);

// A later post in the same frame replaces an earlier one.
void post_request_action(RequestTabState& st, RequestAction a);

void apply_request_results(AppState& app);
void request_apply_result(RequestTabState& st, RequestResult r);
// Steps 2 and 3 of the page's frame: the automatic loads and the repaint.
void request_auto_load(AppState& app, bool signed_in, const std::string& server);
// The posted action, if any, applied (the clipboard through `host` when there is one).
void apply_request_action(AppState& app, WindowHost* host, const std::string& server);
// The frame's navigation requests carried out: a folder is shown on the Nubra page, a sign-in
// request starts the account's sign-in.
void apply_request_navigation(AppState& app);
// Every frame, whether the page shows or not: the portal and package polls.
void request_background_step(AppState& app, bool signed_in, bool behind, const std::string& server);
// The window's step: results, the background polls, then each queued package announced.
void request_window_step(AppState& app, WindowHost& host);
// After a profile change: a fresh state (tasks still running send into nobody's channel).
void request_page_reset(AppState& app);

// The full package list applied (first cursors, sort); and the incremental merge.
void apply_package_list(RequestTabState& st, cloud::PackagesSince answer);
void merge_polled_packages(RequestTabState& st, cloud::PackagesSince answer);
void sort_packages(std::vector<cloud::Package>& packages);

// ---------------------------------------------------------------- starters

cloud::CloudClient request_client(RequestTabState& st, const std::string& server);
void spawn_load_status(AppState& app, const std::string& server);
void spawn_list_portals(AppState& app, const std::string& server);
void spawn_load_packages(AppState& app, const std::string& server);
void spawn_poll_packages(AppState& app, const std::string& server);
void spawn_save_portal(AppState& app, const std::string& server);
void spawn_delete_portal(AppState& app, const cloud::Portal& portal, const std::string& server);
void spawn_delete_package(AppState& app, const cloud::Package& package, const std::string& server);
void spawn_picker_list(AppState& app, const std::string& path, const std::string& server);

// Why a package's folder may not be deleted: the root, a portal's destination or one of its
// parents, a folder of another package or a parent of one. None: its own folder.
std::optional<std::string> package_folder_refusal(const cloud::Package& pkg, const std::vector<cloud::Portal>& portals,
                                                  const std::vector<cloud::Package>& packages);
// The deletion's steps: the folder checked, listed and deleted, then the record.
rt::Task<rr::PackageDeleted> delete_package_steps(cloud::CloudClient client, cloud::Package pkg,
                                                  std::optional<std::string> refusal);

// ---------------------------------------------------------------- texts

bool blank(const std::optional<std::string>& text);
// The package's sender: name, else e-mail, else "anonymous"; cleaned.
std::string package_sender_text(const cloud::Package& p);
// The delete title's name: package name, sender name, sender e-mail, "(untitled)"; each cleaned
// and trimmed.
std::string package_display_name(const cloud::Package& p);
// The sender cell's lines: (text, subdued).
std::vector<std::pair<std::string, bool>> package_sender_lines(const cloud::Package& p);
std::string package_status_text(cloud::PackageStatus s);
bool package_deletable(const cloud::Package& p);
std::string package_notification_title(const cloud::Package& p);
std::string package_notification_body(const cloud::Package& p);
// Letters, digits and "-._~" kept; every other byte %XX.
std::string percent_encode(std::string_view text);
std::string mail_request_link(const cloud::Portal& p);
// The portal's state word: deleted, expired, disabled, or empty.
std::string portal_state_word(const cloud::Portal& p, int64_t now);
std::string format_bytes_capped(uint64_t n);

}  // namespace vorna::app
