#pragma once
// The Storages page: its state, the results its tasks send, the one action its widgets report
// per frame, and the operations the page driver applies. Drawing lives in gui/; everything
// here runs on the window thread except the task bodies.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/storage/ops.hpp"
#include "vorna/storage/presets.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::app {

class AppState;

// ---------------------------------------------------------------- the editor's form

enum class TestState : uint8_t { Failed = 0, Reachable = 1, Untested = 2 };

struct IntegrationForm {
  std::string name, provider_id, endpoint, region, bucket, access_key, secret, prefix;
  std::optional<std::string> editing_id;
  std::optional<std::string> error;
  bool secret_entered = false, path_style = false, allow_http = false, checksum = false;
  bool testing = false, changed = false, focus_name = false, signing_in = false;
  TestState test_state = TestState::Untested;
};

// ---------------------------------------------------------------- records

struct SpeedTestResult {
  uint64_t bytes = 0;
  double upload_rate = 0, download_rate = 0;
};

struct PendingUpload {
  std::filesystem::path local;
  std::string remote_name;
  bool is_folder = false;
};

struct DownloadRequest {
  std::optional<int64_t> modified;
  std::string key, name;
  uint64_t size = 0;
  bool is_folder = false;
  std::filesystem::path target;
  std::string folder;  // folders only: the remote folder path below the integration's prefix
};

// One running upload or download.
struct StorageTransfer {
  std::string label;
  std::string integration;  // its display name
  Instant started;
  std::shared_ptr<storage::IfaceSlot> traffic;
  std::shared_ptr<storage::ProgressSlot> progress;
  rt::AbortHandle task;
  uint64_t id = 0;
  bool upload = true;
};

// ---------------------------------------------------------------- results

// Results of the page's own task bodies, beside the storage library's.
struct Opened {
  std::string integration;
  uint64_t generation = 0;
  Result<storage::StorageClient> outcome;
};
struct Tested {
  uint64_t form_generation = 0;
  std::optional<std::string> error;  // none: reachable
};
struct Autotuned {
  std::string integration;
  uint64_t generation = 0;
  Result<storage::AutotuneOutcome> outcome;
};
struct DriveSignedIn {
  uint64_t form_generation = 0;
  Result<storage::gdrive::DriveConnected> outcome;
};

using StorageTaskResult =
    std::variant<Opened, storage::Listed, Tested, storage::DestinationChecked, storage::TransferDone, storage::SpeedTested,
                 storage::BucketCreated, storage::ObjectOpDone, Autotuned, DriveSignedIn>;

// ---------------------------------------------------------------- actions

namespace storage_action {
struct NewIntegration {};
struct SelectIntegration { size_t index; };
struct EditIntegration { size_t index; };
struct AskRemoveIntegration { size_t index; };
struct ConfirmRemoveIntegration {};
struct CancelRemoveIntegration {};
struct OpenIntegration { size_t index; };
struct Disconnect {};
struct SaveIntegration {};
struct CloseEditor {};
struct DiscardChanges {};
struct KeepEditing {};
struct TestConnection {};
struct ProviderChanged {};
struct GoogleSignIn {};
struct Refresh {};
struct NavigateUp {};
struct OpenFolder { std::string name; };
struct GoToPrefix { std::string path; };
struct UploadFile {};
struct UploadFolder {};
struct DownloadObject { size_t index; };
struct DownloadFolder { size_t index; };
struct ReplaceRemote {};
struct KeepBothRemote {};
struct CancelUpload {};
struct ReplaceLocal {};
struct KeepBothLocal {};
struct CancelDownload {};
struct CancelTransfer { uint64_t id; };
struct CancelAllTransfers {};
struct StartSpeedTest {};
struct Autotune {};
struct CreateBucket {};
struct AskDelete { size_t index; };
struct ConfirmDelete {};
struct CancelDelete {};
struct StartRename { size_t index; };
struct ConfirmRename {};
struct CancelRename {};
struct StartNewFolder {};
struct CreateFolder {};
struct CancelNewFolder {};
struct DismissError {};
}  // namespace storage_action

namespace sa = storage_action;
using StoragePageAction =
    std::variant<sa::NewIntegration, sa::SelectIntegration, sa::EditIntegration, sa::AskRemoveIntegration,
                 sa::ConfirmRemoveIntegration, sa::CancelRemoveIntegration, sa::OpenIntegration, sa::Disconnect,
                 sa::SaveIntegration, sa::CloseEditor, sa::DiscardChanges, sa::KeepEditing, sa::TestConnection,
                 sa::ProviderChanged, sa::GoogleSignIn, sa::Refresh, sa::NavigateUp, sa::OpenFolder, sa::GoToPrefix,
                 sa::UploadFile, sa::UploadFolder, sa::DownloadObject, sa::DownloadFolder, sa::ReplaceRemote,
                 sa::KeepBothRemote, sa::CancelUpload, sa::ReplaceLocal, sa::KeepBothLocal, sa::CancelDownload,
                 sa::CancelTransfer, sa::CancelAllTransfers, sa::StartSpeedTest, sa::Autotune, sa::CreateBucket,
                 sa::AskDelete, sa::ConfirmDelete, sa::CancelDelete, sa::StartRename, sa::ConfirmRename,
                 sa::CancelRename, sa::StartNewFolder, sa::CreateFolder, sa::CancelNewFolder, sa::DismissError>;

// ---------------------------------------------------------------- the page state

enum class SortKey : uint8_t { Name, Size };

// Where the page's secrets go and how removal deletes them; tests replace it.
struct SecretPlaces {
  // The sealed map is used while a profile key is held.
  std::function<bool()> key_held;
  // Removes "s3:" + id from the sealed map; a missing key is success.
  std::function<Result<void>(std::string_view id)> remove_from_map;
  // Deletes the credential-store entry; a missing entry is success.
  std::function<Result<void>(std::string_view id)> remove_from_store;
};
SecretPlaces default_secret_places();

struct StoragePageState {
  StoragePageState();

  bool loaded = false;  // the integrations and settings were read in
  std::optional<SpeedTestResult> speed_result;
  bool delete_confirm = false;
  size_t delete_index = 0;
  bool renaming = false;
  size_t rename_index = 0;
  std::optional<DownloadRequest> pending_download;
  rt::Sender<StorageTaskResult> results_tx;
  rt::Receiver<StorageTaskResult> results_rx;
  // The saved integrations in file order: the one list the window shows and uses.
  std::vector<storage::Profile> integrations;
  std::string prefix;
  std::vector<storage::StorageEntry> listing;
  std::vector<StorageTransfer> transfers;
  std::string rename_text, new_folder_name, search_text;
  std::string download_dir;
  std::vector<nat::RankedAddr> local_addrs;
  std::vector<std::string> selected_ifaces;
  std::optional<std::string> selected_id, connected_id, connecting_id;
  std::optional<storage::StorageClient> open_client;
  std::optional<std::string> missing_bucket_id, remove_pending_id;
  std::optional<IntegrationForm> form;
  std::optional<PendingUpload> pending_upload;
  std::optional<std::string> error, status, load_error;
  uint64_t generation = 0, next_transfer_id = 0, form_generation = 0;
  unsigned parallelism = 8;
  bool list_collapsed = false;
  bool busy_connecting = false, busy_listing = false, busy_speedtest = false, busy_autotune = false;
  bool busy_bucket = false, discard_confirm = false, new_folder_open = false, busy_object_op = false;
  bool busy_checking = false;
  SortKey sort_key = SortKey::Name;
  bool sort_ascending = true;
  bool vizezaradare = false;
  // A focus request for the first frame of a dialog or field.
  bool focus_search = false;
  SecretPlaces secrets = default_secret_places();
};

// ---------------------------------------------------------------- the driver

// Reads the integrations (once, or again after reset), the default download folder and the
// page's settings into a fresh state.
void storage_page_load(AppState& app);
// After a profile change: a fresh state (tasks still running send into nobody's channel).
void storage_page_reset(AppState& app);
// The integrations the window holds, loading them first when the page was never shown.
const std::vector<storage::Profile>& storage_integrations(AppState& app);

// Step 1: applies every result that has arrived.
void drain_storage_results(AppState& app);
// Step 2: the repaint while a short operation runs; whether a dialog disables the page.
bool storage_any_busy(const StoragePageState& st);
bool storage_page_locked(const StoragePageState& st);
void storage_busy_repaint(AppState& app);
// Which dialog shows (step 5); none when no dialog's condition holds.
enum class StorageDialog : uint8_t { Remove, Delete, Discard, RemoteConflict, LocalConflict };
std::optional<StorageDialog> storage_dialog(const StoragePageState& st);
// Escape replaces the frame's action with the pending dialog's cancel action.
std::optional<StoragePageAction> storage_escape_action(const StoragePageState& st);
// Step 6: applies the one action of the frame.
void apply_storage_action(AppState& app, StoragePageAction action);
// The page's fields that are settings go back into the settings.
void storage_settings_back(AppState& app);

void reset_connection(StoragePageState& st);
void storage_apply_result(AppState& app, StorageTaskResult result);

// ---------------------------------------------------------------- background operations

struct OpenClient {
  storage::StorageClient client;
  std::string id;
  uint64_t generation = 0;
};
std::optional<OpenClient> clone_open_client(const StoragePageState& st);
std::vector<std::string> selected_interface_addrs(const StoragePageState& st);

void spawn_open_integration(AppState& app, size_t index);
void spawn_list(AppState& app);
void spawn_test_connection(AppState& app);
void spawn_create_folder(AppState& app, const std::string& name);
void spawn_delete_entry(AppState& app, size_t index);
void spawn_rename_entry(AppState& app, size_t index, const std::string& new_name);
void spawn_check_destination(AppState& app, const std::filesystem::path& local, bool is_folder);
void spawn_upload(AppState& app, PendingUpload upload);
void spawn_download(AppState& app, DownloadRequest request);
void spawn_create_bucket(AppState& app);
void spawn_autotune(AppState& app);
void spawn_speedtest(AppState& app);
void spawn_drive_sign_in(AppState& app);
// The remote name an upload of this path takes.
std::string upload_remote_name(const std::filesystem::path& local, bool is_folder);
// Starts a download of the listing row (Download and Download folder).
void start_download(AppState& app, size_t index);

// ---------------------------------------------------------------- saving and removing

void save_integration(AppState& app);
void remove_integration(AppState& app, size_t index);

}  // namespace vorna::app
