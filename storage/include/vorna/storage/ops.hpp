#pragma once
// What the storages page does with an open storage: browse and organise it (list, create a
// folder, delete, rename, create the bucket, check an upload's target, test the connection),
// move files and folders both ways, and measure it (parallelism autotune, speed test). Each
// page task sends exactly one StorageResult on the page's channel; the cores behind them give
// their outcome directly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/texts.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/client.hpp"

namespace vorna::storage {

// --- keys ------------------------------------------------------------------------------------

// The prefix and the path (trimmed of white space, then of "/"), joined by "/" when both are
// non-empty.
std::string folder_key(std::string_view prefix, std::string_view path);
// folder_key(prefix, folder), "/" and the name; the name alone when that is empty.
std::string object_key(std::string_view prefix, std::string_view folder, std::string_view name);
// The Unicode simple lower case of every code point; bytes that are not UTF-8 stay as they are.
std::string unicode_lower(std::string_view s);

inline constexpr std::string_view kFolderMarker = ".keep";

// --- results ---------------------------------------------------------------------------------

struct StorageEntry {
  std::optional<int64_t> modified;  // Unix seconds; none for folders and unreadable times
  std::string key;                  // full key, prefix included
  std::string name;
  uint64_t size = 0;
  bool is_folder = false;
};

// Folders first, then by lower-cased name.
void sort_entries(std::vector<StorageEntry>& rows);

struct UploadRequest {
  std::filesystem::path local;
  std::string target;  // the name it takes in the destination folder
  bool is_folder = false;
};

struct SpeedOutcome {
  uint64_t bytes = 0;
  double upload_rate = 0;    // bytes per second
  double download_rate = 0;
};

struct Listed {
  std::string integration;
  std::string path;
  uint64_t generation = 0;
  Result<std::vector<StorageEntry>> outcome;
};
struct ObjectOpDone {
  std::string integration;
  uint64_t generation = 0;
  bool failed = false;
  std::string text;
};
struct BucketCreated {
  Result<std::string> outcome;  // the integration id
};
struct DestinationChecked {
  UploadRequest request;
  std::string integration;
  uint64_t generation = 0;
  Result<bool> outcome;  // whether the target exists
};
struct TransferDone {
  std::string integration;
  uint64_t transfer = 0;
  bool failed = false;
  std::string text;
};
struct SpeedTested {
  std::string integration;
  uint64_t generation = 0;
  Result<SpeedOutcome> outcome;
};

using StorageResult = std::variant<Listed, ObjectOpDone, BucketCreated, DestinationChecked, TransferDone, SpeedTested>;
using ResultSender = rt::Sender<StorageResult>;

// Who a page task answers: the integration, the page's generation and its channel.
struct PageReply {
  std::string integration;
  uint64_t generation = 0;
  ResultSender out;
  TextLookup texts{};  // the window's translations of the notices
};

// A success notice through the window's translations, in English where they have none; a
// placeholder "{x}" is replaced wherever it occurs.
std::string notice(const TextLookup& texts, std::string_view key, FillPairs values = {});

// --- operations ------------------------------------------------------------------------------

rt::Task<Result<std::vector<StorageEntry>>> list_entries(StorageClient client, std::string browse);
// Folder path: browse path and new name joined; `name` for the notice. Give the notice.
rt::Task<Result<std::string>> create_folder(StorageClient client, std::string folder, std::string name, TextLookup texts);
rt::Task<Result<std::string>> delete_file(StorageClient client, std::string key, std::string name, TextLookup texts);
rt::Task<Result<std::string>> delete_folder(StorageClient client, std::string folder, TextLookup texts);
rt::Task<Result<std::string>> rename_file(StorageClient client, std::string from, std::string to, std::string name,
                                          TextLookup texts);
// The to-key of a rename: the from-key's parent and the trimmed new name.
std::string rename_target(std::string_view from, std::string_view new_name);
rt::Task<Result<bool>> target_exists(StorageClient client, std::string folder, std::string target, bool is_folder);
// Needs the profile's secret from the secret store; `read_secret` replaces it in tests.
using SecretReader = std::function<Result<std::string>(std::string_view id)>;
rt::Task<Result<std::string>> create_bucket(Profile profile, TextLookup texts, SecretReader read_secret = {});
// One listing entry (or Drive's about) is enough.
rt::Task<Result<void>> storage_test_connection(StorageClient client);

// The page tasks: each sends one result.
rt::Task<void> list_task(StorageClient client, PageReply reply, std::string browse);
rt::Task<void> create_folder_task(StorageClient client, PageReply reply, std::string folder, std::string name);
rt::Task<void> delete_entry_task(StorageClient client, PageReply reply, std::string key, std::string name, bool is_folder,
                              std::string folder);
rt::Task<void> rename_entry_task(StorageClient client, PageReply reply, std::string from, std::string to,
                              std::string name);
rt::Task<void> create_bucket_task(Profile profile, ResultSender out, TextLookup texts, SecretReader read_secret = {});
rt::Task<void> check_destination_task(StorageClient client, PageReply reply, std::string folder, UploadRequest request);

// --- transfers -------------------------------------------------------------------------------

// (bytes done, bytes total) shared by a transfer and its row on the page.
struct ProgressSlot {
  std::mutex mutex;
  uint64_t done = 0;
  uint64_t total = 0;
  void set(uint64_t d, uint64_t t) {
    std::lock_guard lock(mutex);
    done = d;
    total = t;
  }
  std::pair<uint64_t, uint64_t> get() {
    std::lock_guard lock(mutex);
    return {done, total};
  }
};

struct UploadItems {
  std::filesystem::path local;
  std::string destination;  // the browse path
  std::string target;       // the name in it
  std::string display;
  bool is_folder = false;
  uint64_t transfer = 0;
  std::shared_ptr<ProgressSlot> progress = std::make_shared<ProgressSlot>();
  TextLookup texts{};  // the window's translations of the notice
};

struct DownloadItems {
  std::string what;  // a file's full key, or a folder's path below the prefix
  std::filesystem::path local;  // the file to write, or the folder to write into
  std::string display;
  bool is_folder = false;
  uint64_t transfer = 0;
  std::shared_ptr<ProgressSlot> progress = std::make_shared<ProgressSlot>();
  TextLookup texts{};  // the window's translations of the notice
};

// Files moved at once by a folder transfer.
unsigned transfer_width(const StorageClient& client);

// The notice of a finished transfer, or its error.
rt::Task<Result<std::string>> upload_items(StorageClient client, UploadItems items);
rt::Task<Result<std::string>> download_items(StorageClient client, DownloadItems items);
rt::Task<void> storage_upload_items(StorageClient client, std::string integration, UploadItems items, ResultSender out);
rt::Task<void> storage_download_items(StorageClient client, std::string integration, DownloadItems items,
                                      ResultSender out);

// --- measurements ----------------------------------------------------------------------------

inline constexpr uint64_t kAutotuneProbe = 32ull << 20;
inline constexpr uint64_t kProbeRange = 4ull << 20;
inline constexpr uint64_t kSpeedTestSize = 16ull << 20;

struct AutotuneOutcome {
  std::vector<std::pair<uint64_t, double>> samples;  // (parallelism, bytes per second), levels 1, 2, 4, 8
  unsigned chosen = 8;
};

// The scratch object's bytes: the same for every run of one size.
std::string scratch_content(uint64_t size);
// The first level within 90 % of the best rate; 8 when none is.
unsigned pick_parallelism(const std::vector<std::pair<uint64_t, double>>& samples);

rt::Task<Result<AutotuneOutcome>> storage_autotune(StorageClient client, uint64_t probe_size);
rt::Task<Result<SpeedOutcome>> speed_test(StorageClient client);
rt::Task<void> storage_speedtest(StorageClient client, PageReply reply);

}  // namespace vorna::storage
