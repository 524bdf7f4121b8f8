#pragma once
// Uploads to the cloud: the shared file reads and part checksums, busy back-off, the resumable
// multipart upload, the single PUT, the dispatch between them and the folder walk.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/texts.hpp"
#include "vorna/cloud/api.hpp"
#include "vorna/cloud/journal.hpp"
#include "vorna/core/partsum.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::cloud {

inline constexpr uint64_t kMultipartFrom = 16777216;
inline constexpr uint64_t kWholeFilePartSize = 16777216;
inline constexpr uint64_t kMinPartSize = 1048576;
inline constexpr uint64_t kMaxPartSize = 67108864;
inline constexpr std::string_view kChecksumMismatchText =
    "checksum mismatch: the server did not receive the file as it is on this device (it changed while it was "
    "being uploaded, or the upload was resumed over a different version of it) — nothing was stored; upload it again";

using ProgressCallback = std::function<void(uint64_t done, uint64_t total)>;

// An opened local file shared by a transfer's jobs, and the name its errors use.
struct OpenFile {
  std::shared_ptr<platform::File> file{};
  std::string name{};
};

// Exactly `len` bytes at `offset`, on the blocking pool; "short read" when the file ends first.
rt::Task<Result<std::string>> read_chunk_blocking(OpenFile f, uint64_t offset, uint64_t len);
// The same with "read {name}: {error}".
rt::Task<CloudResult<std::string>> read_chunk(OpenFile f, uint64_t offset, uint64_t len);
// The part checksums of the first `size` bytes (part size 0: 16 MiB), on the blocking pool.
rt::Task<CloudResult<core::Partsum>> hash_file_parts(OpenFile f, uint64_t size, uint64_t part_size);
rt::Task<crypto::Blake3Hash> hash_part(std::shared_ptr<const std::string> bytes);
// The BLAKE3 hash of `len` bytes from `offset`, read 1 MiB at a time on the blocking pool;
// "read {name}: short read" when the file ends first.
rt::Task<CloudResult<crypto::Blake3Hash>> hash_file_range(OpenFile f, uint64_t offset, uint64_t len);
// The bytes [start, end) of the file as a request body, read with positional reads in pieces of
// at most 256 KiB as they go out, never held whole; after each piece `progress` (when set) gets
// (the offset reached, end). A read error fails the request with "request body: read {name}: ...".
std::shared_ptr<http::BodySource> upload_body_stream(OpenFile f, uint64_t start, uint64_t end, ProgressCallback progress);

// Busy back-off.
bool is_busy_reply(const http::Response& r);
uint64_t cloud_busy_retry_secs();
// "retryAfterMs" of the body wins over the "retry-after" header (whole seconds).
std::optional<std::chrono::milliseconds> parse_retry_after(const http::Response& r);
// The wait after `refusals` busy replies (at least 1): k × 250 ms or the hint, at most 5 s,
// plus (random mod 50) percent when `jitter`.
std::chrono::milliseconds busy_wait(uint32_t refusals, std::optional<std::chrono::milliseconds> hint,
                                    std::optional<uint64_t> jitter_random);

struct UploadPlan {
  std::string upload_id{};
  uint64_t part_size = 0;
  uint32_t part_count = 0;
  std::vector<uint32_t> have{};
};
Result<UploadPlan> parse_upload_plan(std::string_view body);
CloudResult<void> validate_upload_plan(uint64_t size, uint64_t part_size, uint32_t part_count);
CloudError upload_checksum_mismatch(CloudError e);
// "maxPartSize" of the init request, when the budget asks for one.
std::optional<uint64_t> max_part_size_for(const CloudClient& client);
// The number of parts in flight for a plan's part size.
std::size_t parts_in_flight(const CloudClient& client, uint64_t part_size, const std::optional<SpeedtestRecord>& measured);
// Whether a file of `size` bytes tries the QUIC plane first.
bool should_try_quic(const CloudClient& client, uint64_t size, const std::optional<SpeedtestRecord>& measured);

rt::Task<CloudResult<void>> cloud_upload_planned(const CloudClient& client, OpenFile file, std::string remote_path,
                                                 uint64_t size, std::optional<int64_t> mtime, ProgressCallback progress);
rt::Task<CloudResult<void>> cloud_upload_single(const CloudClient& client, OpenFile file, std::string remote_path,
                                                uint64_t size, ProgressCallback progress);
// The local file of an upload, opened for reading, with its size and modification time (whole
// seconds since 1970, 0 for a time before); blocking. Fails with "open {path}: {error}".
struct UploadSource {
  OpenFile file{};
  uint64_t size = 0;
  int64_t mtime = 0;
};
Result<UploadSource> open_upload_source(const std::string& local_path);
// A file of a folder being uploaded, opened below `folder` with no link followed on the way
// (one put in since the folder was read is refused).
Result<UploadSource> open_folder_entry(const std::filesystem::path& folder, const std::filesystem::path& local_path);

rt::Task<CloudResult<void>> cloud_upload_dispatch(const CloudClient& client, std::string local_path,
                                                  std::string remote_path, ProgressCallback progress);

struct FolderEntry {
  std::filesystem::path local_path{};
  std::string relative_path{};
  uint64_t size = 0;
};
// Depth first; links and entries that are neither files nor folders are skipped, folders add
// no entries of their own. Relative paths are UTF-8, invalid sequences replaced.
Result<void> collect_folder_files(const std::filesystem::path& folder, const std::string& prefix,
                                  std::vector<FolderEntry>& out);

// "Uploaded {name}" and "Uploaded {n} file(s) from {name}/" in the window's language.
std::string uploaded_text(const TextLookup& texts, std::string_view name);
std::string uploaded_folder_text(const TextLookup& texts, uint64_t n, std::string_view name);

// Uploads a file, or every file below a folder one after another; the text to show.
struct UploadFinished {
  bool failed = false;
  std::string text{};
};
rt::Task<UploadFinished> cloud_upload_items(CloudClient client, std::filesystem::path local_path, std::string remote_folder,
                                           std::string display_name, std::string remote_file, bool is_folder,
                                           ProgressCallback progress, TextLookup texts);

}  // namespace vorna::cloud
