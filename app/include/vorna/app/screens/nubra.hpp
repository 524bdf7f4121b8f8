#pragma once
// The Nubra (hosted cloud) page: its one state record, the results its tasks send, the one
// action its widgets report per frame, and the operations the page driver applies. Drawing
// lives in gui/; everything here runs on the window thread except the task bodies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/app/format.hpp"
#include "vorna/app/host.hpp"
#include "vorna/cloud/api.hpp"
#include "vorna/cloud/journal.hpp"
#include "vorna/cloud/paste.hpp"
#include "vorna/cloud/speedtest.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::app {

class AppState;

// One listing item taken out of the listing: its full remote path, name and folder flag.
using ClipItem = cloud::PasteItem;

enum class ClipMode : uint8_t { Copy, Move };
enum class TransferKind : uint8_t { Upload = 0, Download = 1, Paste = 2 };

// The shared (done, total) pair a task writes and its row reads every frame.
struct TransferProgress {
  std::mutex m;
  uint64_t done = 0, total = 0;
};

// One running upload, download or paste.
struct CloudTransferRow {
  std::string label;
  std::optional<std::filesystem::path> staging;  // downloads only
  Instant started;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<cloud::PasteProgress> paste_progress;  // pastes only
  std::shared_ptr<std::atomic<bool>> stop;                // pastes only
  rt::AbortHandle task;
  uint64_t id = 0;
  TransferKind kind = TransferKind::Upload;
  // (done, total) as the row shows it now.
  std::pair<uint64_t, uint64_t> counts() const;
};

struct UploadItem {
  std::filesystem::path local;
  bool is_folder = false;
};

struct UploadConflict {
  std::string folder;  // where they go
  std::vector<UploadItem> items;
  std::vector<cloud::Entry> existing;  // the listing entries of the same names
};

struct DownloadConflict {
  cloud::Entry entry;
  std::filesystem::path target;
  bool zip = false;
};

struct PendingDelete {
  std::vector<cloud::Entry> entries;
};

struct FolderPicker {
  uint64_t id = 0;  // results of an earlier picker's tasks carry another
  std::vector<ClipItem> items;
  bool move = false;
  std::string destination;
  std::optional<std::string> new_folder;  // present while the new-folder row is open
  std::optional<std::string> error;
  std::set<std::string> expanded;
  std::map<std::string, std::optional<std::vector<std::string>>> children;  // none: listing runs
  bool picker_mkdir_busy = false;
};

struct ParkedConflict {
  cloud::PasteJob job;
  bool shown = false;
};

// ---------------------------------------------------------------- results

namespace cloud_msg {
struct Status { cloud::CloudResult<cloud::CloudStatus> result; };
// The folder and number of the request it answers: only the current folder's latest applies.
struct Listed { std::string folder; uint64_t seq = 0; cloud::CloudResult<std::vector<cloud::Entry>> result; };
struct TransferDone { uint64_t id = 0; bool failed = false; std::string text; };
struct MutationDone { bool failed = false; std::string text; };
struct PasteDone { uint64_t id = 0; cloud::PasteOutcome outcome; };
// Both name the picker that asked: a later picker ignores them.
struct PickerListed { uint64_t picker = 0; std::string folder; Result<std::vector<cloud::Entry>> result; };
struct PickerFolderCreated { uint64_t picker = 0; std::string parent, name; std::optional<std::string> error; };
// The listing of a folder row that files were dropped onto, for the overwrite question.
struct DropListed { std::string folder; std::vector<UploadItem> items; cloud::CloudResult<std::vector<cloud::Entry>> result; };
}  // namespace cloud_msg

using CloudTaskResult = std::variant<cloud_msg::Status, cloud_msg::Listed, cloud_msg::TransferDone, cloud_msg::MutationDone,
                              cloud_msg::PasteDone,
                              cloud_msg::PickerListed, cloud_msg::PickerFolderCreated, cloud_msg::DropListed>;

// ---------------------------------------------------------------- actions

namespace cloud_action {
struct ShowFiles {};
struct ShowShares {};
struct Retry {};
struct Refresh {};
struct GoUp {};
struct OpenFolder { std::string name; };
struct GoTo { std::string path; };
struct UploadFiles {};
struct UploadFolder {};
struct DownloadFile { size_t index; };
struct DownloadEach { size_t index; };
struct DownloadZip { size_t index; };
struct CancelTransfer { uint64_t id; };
struct AskDelete { std::vector<size_t> indexes; };
struct ConfirmDelete {};
struct CancelDelete {};
struct ClickRow { size_t index; bool ctrl = false, shift = false; };
struct SelectRow { size_t index; };
struct ClearSelection {};
struct Copy { std::vector<size_t> indexes; };
struct Cut { std::vector<size_t> indexes; };
struct Paste {};
struct MoveTo { std::vector<size_t> indexes; };
struct CopyTo { std::vector<size_t> indexes; };
struct Drop { std::vector<ClipItem> items; std::string target; bool copy = false; };
struct ConflictOverwrite {};
struct ConflictSkip {};
struct ConflictCancel {};
struct ConflictKeepBoth {};  // the item beside the existing one, under a numbered name
struct PickerExpand { std::string path; };
struct PickerSelect { std::string path; };
struct PickerNewFolder {};
struct PickerCreateFolder {};
struct PickerCancelNewFolder {};
struct PickerConfirm {};
struct PickerCancel {};
struct StartRename { size_t index; };
struct ConfirmRename {};
struct CancelRename {};
struct OpenNewFolder {};
struct ConfirmNewFolder {};
struct CancelNewFolder {};
struct Share { size_t index; };
struct RunSpeedtest {};
struct ToggleQuic {};
struct SetHttpMode { uint8_t mode; };
struct ForgetSpeedtest {};
struct ConfirmOverwrite {};
struct CancelOverwrite {};
struct DownloadReplace {};
struct DownloadKeepBoth {};
struct CancelDownloadConflict {};
struct Dismiss {};
struct SignIn {};
struct UploadPaths { std::vector<UploadItem> items; };  // dropped or picked
}  // namespace cloud_action

namespace ca = cloud_action;
using CloudAction =
    std::variant<ca::ShowFiles, ca::ShowShares, ca::Retry, ca::Refresh, ca::GoUp, ca::OpenFolder, ca::GoTo,
                 ca::UploadFiles, ca::UploadFolder, ca::DownloadFile, ca::DownloadEach, ca::DownloadZip,
                 ca::CancelTransfer, ca::AskDelete, ca::ConfirmDelete, ca::CancelDelete, ca::ClickRow, ca::SelectRow,
                 ca::ClearSelection, ca::Copy, ca::Cut, ca::Paste, ca::MoveTo, ca::CopyTo, ca::Drop,
                 ca::ConflictOverwrite, ca::ConflictSkip, ca::ConflictCancel, ca::PickerExpand, ca::PickerSelect,
                 ca::PickerNewFolder, ca::PickerCreateFolder, ca::PickerCancelNewFolder, ca::PickerConfirm,
                 ca::PickerCancel, ca::StartRename, ca::ConfirmRename, ca::CancelRename, ca::OpenNewFolder,
                 ca::ConfirmNewFolder, ca::CancelNewFolder, ca::Share, ca::RunSpeedtest,
                 ca::ToggleQuic, ca::SetHttpMode, ca::ForgetSpeedtest, ca::ConfirmOverwrite, ca::CancelOverwrite,
                 ca::DownloadReplace, ca::DownloadKeepBoth, ca::CancelDownloadConflict, ca::Dismiss, ca::SignIn,
                 ca::UploadPaths, ca::ConflictKeepBoth>;

// Focus requests: the widget named takes the keyboard focus once.
enum class CloudFocus : uint8_t {
  ShareName = 0, EditName = 1, KeepBoth = 2, Overwrite = 3, Delete = 4, Revoke = 5, ConflictFirst = 6,
  PickerConfirm = 7, PickerNewFolder = 8, Rename = 9, None = 255
};

// ---------------------------------------------------------------- the page state

struct CloudPageState {
  CloudPageState();

  // navigation
  std::string current_folder;  // "/"-joined, no leading or trailing "/", "" at the root
  std::vector<cloud::Entry> listing;
  std::set<size_t> selection;
  std::optional<size_t> anchor;
  bool renaming = false;
  size_t rename_index = 0;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_name;
  uint8_t view = 0;  // 0 Files, 1 Shared links
  std::vector<ClipItem> clipboard;
  ClipMode clip_mode = ClipMode::Copy;
  std::optional<std::string> system_clipboard;  // text the window puts on the system clipboard

  // status
  std::optional<std::string> error_line, notice_line;
  bool sign_in_needed = false;
  // The server refused the account's token while the window holds a signed-in account: the
  // sign-in prompt shows until the account changes or the user signs in again.
  bool token_rejected = false;
  std::optional<std::string> rejected_account;  // the account the refusal was for
  bool status_loaded = false;
  std::optional<cloud::CloudStatus> status;
  std::optional<Instant> last_status_attempt;

  // busy flags
  bool status_busy = false, listing_busy = false, mutation_busy = false;
  uint64_t pickers_opened = 0;
  uint64_t listing_seq = 0;  // number of the latest listing request

  // tasks
  uint64_t next_task_id = 0;
  std::vector<CloudTransferRow> transfers;
  rt::Sender<CloudTaskResult> results_tx;
  rt::Receiver<CloudTaskResult> results_rx;

  // dialogs
  std::optional<PendingDelete> pending_delete;
  std::optional<FolderPicker> picker;
  std::optional<ParkedConflict> paste_conflict;
  std::optional<UploadConflict> upload_conflict;
  std::optional<DownloadConflict> download_conflict;
  CloudFocus focus_request = CloudFocus::None;

  // the stored measurement of the service the client points at
  std::optional<cloud::SpeedtestRecord> stored_record;
  bool reload_stored_record = true;

  // client and options
  std::optional<cloud::CloudClient> client;
  std::string client_url;
  cloud::CloudClientOptions client_options;  // the token source and trust anchors (tests set them)
  bool quic_uploads = false;
  uint8_t http_mode = 255;  // 0 Auto, 1 HTTP/2 adaptive window, 2 HTTP/1.1, 255 unset
  std::string download_dir;

  // the folder row under the pointer while files from the desktop hover the window
  std::optional<std::string> drop_row;
  // the first listing row in view, as last drawn
  size_t first_row = 0;

  // the frame's one action
  std::optional<CloudAction> action;
};

// ---------------------------------------------------------------- helpers

// The path unchanged when nothing is there, else "{stem} ({n}).{ext}" for the first free n.
std::filesystem::path keep_both_path(const std::filesystem::path& target, bool is_folder);
// ".{name}.vorna-{id}.partial" beside the target, numbered when taken.
std::filesystem::path staging_path(const std::filesystem::path& target, uint64_t id);
std::vector<ClipItem> listing_items(const std::vector<cloud::Entry>& listing, const std::string& folder,
                                    const std::vector<size_t>& indexes);
bool destination_valid(const std::vector<ClipItem>& items, const std::string& destination, bool move);
std::string items_label(size_t n);
using CloudEntry = cloud::Entry;
// The folder, "/" and the name; the name alone at the root.
std::string cloud_path(std::string_view folder, std::string_view name);
std::string format_percent(uint64_t part, uint64_t whole);

// ---------------------------------------------------------------- the driver

// The page's view this frame.
enum class CloudView : uint8_t { SignIn, Connecting, Connected };
bool cloud_signed_in(const AppState& app);
CloudView cloud_view(const AppState& app);
// A fresh page state (empty listing, new result channel) whose downloads go to the folder.
CloudPageState new_cloud_tab(std::string download_dir);
bool cloud_busy(const CloudPageState& st);
// A dialog of the page or of its share links is open: the page is drawn disabled.
bool cloud_dialog_open(const AppState& app);

// The cached client for the server URL, with the page's QUIC switch and HTTP mode applied.
// The page's client for the server URL: built again when the URL changed, with the page's
// QUIC toggle and HTTP mode (HTTP/1.1 while none is set).
cloud::CloudClient cloud_tab_client(CloudPageState& st, const std::string& url);
std::string cloud_server_url(const AppState& app);

// Before drawing: results applied, the status kept fresh, the repaint while work runs.
void cloud_frame_begin(AppState& app);
// After drawing: the frame's action applied; a Sign in starts the account's sign-in. True when
// it asked to sign in.
bool cloud_frame_end(AppState& app);
void apply_cloud_results(AppState& app);
void apply_cloud_msg(AppState& app, CloudTaskResult msg);
// Applies one action now; true for SignIn.
bool apply_cloud_action(AppState& app, CloudAction action);
// After a profile change: a fresh page, share links and speed test; running transfers and the
// speed test are stopped, late results go to dropped channels.
void cloud_tab_reset(AppState& app);
// The page's fields that are settings, in and out.
void cloud_settings_in(AppState& app);
void cloud_settings_back(AppState& app);
// The page for the window tests' probe: view, folder, rows, selection, lines, dialog, transfers.
nlohmann::json cloud_probe(const AppState& app);
// What the shell reads (drop target, status bar, activity) mirrored from the page.
void cloud_publish(AppState& app);

// The Files view's keys of one frame (Ctrl+C, Ctrl+X, Ctrl+V, Escape, Enter, Delete, F2).
struct BrowserKeys {
  bool copy = false, cut = false, paste = false, escape = false, enter = false, del = false, f2 = false;
};
// The action the keys ask for, by the browser's rules; none when they ask for nothing.
std::optional<CloudAction> browser_key_action(const CloudPageState& st, const BrowserKeys& keys);

// ---------------------------------------------------------------- operations

void refresh_cloud_status(AppState& app);
void refresh_cloud_listing(AppState& app);
// The share links, listed through the page's client (the shares screens hold them).
void refresh_shares(AppState& app);
// The shares screens' requests go through the page's client (its token, protocol and trust).
void use_page_client_for_shares(AppState& app);
void create_cloud_folder(AppState& app, const std::string& name);
void rename_cloud_entry(AppState& app, size_t index, const std::string& new_name);
void delete_cloud_entries(AppState& app, std::vector<cloud::Entry> entries);
bool cancel_cloud_task(AppState& app, uint64_t id);
void cancel_pending_action(AppState& app);
// Shows the Nubra page's Files view at `folder` (leading and trailing "/" dropped): every overlay
// closed, the pending action dropped, the listing emptied and asked for anew.
void open_cloud_folder(AppState& app, std::string_view folder);
std::optional<std::string> protocol_line(const AppState& app);

void set_clipboard(AppState& app, const std::vector<size_t>& indexes, ClipMode mode);
void start_paste(AppState& app, cloud::PasteJob job);
void apply_paste_outcome(AppState& app, cloud::PasteOutcome outcome);
void drop_moved_from_clipboard(CloudPageState& st, const std::vector<std::string>& moved);
void open_folder_picker(AppState& app, const std::vector<size_t>& indexes, bool move);
void list_picker_folder(AppState& app, const std::string& folder);
void create_picker_folder(AppState& app);

// Into the shown folder, checked against its listing.
void classify_dropped_paths(AppState& app, std::vector<UploadItem> items);
// Into `folder`, checked against that folder's listing `existing`.
void classify_uploads(AppState& app, std::vector<UploadItem> items, const std::string& folder,
                      const std::vector<cloud::Entry>& existing);
// Onto a folder row: its listing is fetched first, then the same check.
void upload_into_row(AppState& app, std::vector<UploadItem> items, const std::string& folder);
void start_uploads(AppState& app, std::vector<UploadItem> items, const std::string& folder);
void download_cloud_entry(AppState& app, size_t index, bool zip);
void start_download(AppState& app, const cloud::Entry& entry, std::filesystem::path target, bool replace, bool zip);
// Removes a cancelled download's staging and its partial file, retrying a few times.
rt::Task<void> zip_staging_task(std::filesystem::path staging);

}  // namespace vorna::app
