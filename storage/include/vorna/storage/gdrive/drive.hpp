#pragma once
// The Google Drive client: OAuth access tokens from a refresh token, Drive v3 requests with
// bounded retries, paths mapped to ids through a per-client cache, downloads (streamed or in
// parallel 16 MiB ranges) and resumable uploads, and the browser sign-in with PKCE.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::storage::gdrive {

inline constexpr const char* kClientIdVar = "VORNA_GDRIVE_CLIENT_ID";
inline constexpr const char* kClientSecretVar = "VORNA_GDRIVE_CLIENT_SECRET";
// An origin that stands in for Google's (a test server), and the trust anchors it needs.
inline constexpr const char* kEndpointVar = "VORNA_GDRIVE_ENDPOINT";
inline constexpr const char* kCaFileVar = "VORNA_GDRIVE_CA_FILE";
inline constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";
inline constexpr std::string_view kNoSignIn = "this integration has no Google sign-in yet — edit it and sign in";
inline constexpr std::string_view kRevokedAdvice = "If the grant was revoked, edit the integration and sign in again.";
inline constexpr uint64_t kRangeSize = 16u << 20;

struct DriveClientConfig {
  std::string client_id;
  std::string client_secret;
};

// Where Google's services are; tests point them at a loopback fake.
struct DriveEndpoints {
  std::string token = "https://oauth2.googleapis.com/token";
  std::string authorize = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string api = "https://www.googleapis.com";  // the Drive API base and the upload endpoint
  std::optional<std::string> ca_file;              // trust anchors; none: the system's
};

// Waits between attempts; shortened in tests.
struct DriveTimings {
  std::chrono::milliseconds retry_base{1000};     // request retries: 1x, 2x
  std::chrono::milliseconds upload_wait_unit{1000};  // upload retries: 2, 4, 8, 16 units
  std::chrono::seconds stall{120};
  std::chrono::milliseconds tick{200};
};

struct DriveTokenCache {
  std::optional<std::string> token;
  rt::Clock::time_point valid_until{};
};

struct PathEntry {
  std::string id;
  bool folder = false;
};

enum class EntryKind { Any = 0, Folder = 1, NotFolder = 2 };

// Path (no leading or trailing "/") to Drive id.
class DrivePathCache {
 public:
  std::optional<std::string> get(const std::string& path, EntryKind kind) const;
  void put(const std::string& path, std::string id, bool folder);
  // The path and everything under it.
  void forget(const std::string& path);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, PathEntry> entries_;
};

struct DriveShared {
  rt::AsyncMutex token_lock;
  DriveTokenCache tokens;  // under token_lock
  DrivePathCache paths;
  rt::AsyncMutex folder_lock;
  std::atomic<uint64_t> token_requests{0};
};

struct DriveClient {
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<DriveShared> shared;
  DriveEndpoints endpoints;
  DriveTimings timings;

  std::string api_base() const { return endpoints.api + "/drive/v3"; }
  std::string upload_base() const { return endpoints.api + "/upload/drive/v3/files"; }
};

struct DriveTokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<uint64_t> expires_in;
};

struct FileMeta {
  std::string id;
  std::string name;
  std::optional<std::string> mime_type;
  std::optional<std::string> size;
  std::optional<std::string> md5;
  std::optional<std::string> modified_time;
  bool is_folder() const { return mime_type && *mime_type == kFolderType; }
};

struct DriveList {
  std::vector<FileMeta> files;
  std::optional<std::string> next_page_token;
};

// --- configuration and tokens ------------------------------------------------------------------

Result<DriveClientConfig> drive_client_config();
// Google's endpoints, or those under the origin VORNA_GDRIVE_ENDPOINT names (https, or http to
// a loopback host only: tokens go there) with VORNA_GDRIVE_CA_FILE's trust anchors.
Result<DriveEndpoints> drive_endpoints();
Result<http::Client> storage_http_client(const std::optional<std::string>& ca_file = std::nullopt);
Result<DriveClient> make_drive_client(const DriveClientConfig& config, std::string_view refresh_token,
                                      DriveEndpoints endpoints = {});
inline constexpr std::string_view kNoDriveSignInText = "this integration has no Google sign-in yet \u2014 edit it and sign in";
// What opening a Google Drive integration does: the configuration, the secret, the client.
Result<DriveClient> open_drive_client(const Profile& profile, std::string refresh_token);

// The first 600 characters (not bytes) of a body, cleaned of controls, line breaks and
// direction marks.
std::string body_snippet(std::string_view body);
// The instant a token with this lifetime stops being used; an expires_in too large for the
// clock is refused.
Result<rt::Clock::time_point> token_valid_until(rt::Clock::time_point now, std::optional<uint64_t> expires_in);
Result<DriveTokenReply> parse_token_reply(std::string_view body);

rt::Task<Result<DriveTokenReply>> drive_token_request(const DriveClient& client, http::FormPairs form, std::string label);
rt::Task<Result<std::string>> refresh_drive_token(const DriveClient& client, bool force_refresh);

// --- requests and records ----------------------------------------------------------------------

using BuildRequest = std::function<http::Request()>;

// Sends with a bearer token; retries 429, 5xx and lost replies twice (1x and 2x the retry base
// apart) and a 401 once at once with a forced refresh. retry off: one attempt apart from that
// 401 retry. Gives the last reply whatever its status.
rt::Task<Result<http::Response>> send_drive_request(const DriveClient& client, std::string label,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    BuildRequest build, bool retry = true);

Result<FileMeta> parse_drive_file_meta(std::string_view json_text);
std::optional<uint64_t> file_meta_size(const FileMeta& meta);
// "{label}: HTTP {status} {snippet}" for a status outside 2xx.
Result<void> drive_check_status(const http::Response& r, std::string_view label);
Result<FileMeta> drive_response_meta(const http::Response& r, std::string_view label);
Result<std::string> drive_response_id(const http::Response& r, std::string_view label);
Result<DriveList> drive_response_list(const http::Response& r, std::string_view label);

// --- paths and folders -------------------------------------------------------------------------

std::string escape_query_literal(std::string_view text);
std::string trim_drive_path(std::string_view path);

rt::Task<Result<std::optional<FileMeta>>> drive_find_child(const DriveClient& client, std::string parent_id,
                                                          std::string name, EntryKind kind);
rt::Task<Result<std::vector<FileMeta>>> drive_list_folder(const DriveClient& client, std::string folder_id);
rt::Task<Result<std::vector<std::pair<std::string, uint64_t>>>> drive_walk_tree(const DriveClient& client,
                                                                                std::string path);
rt::Task<Result<std::optional<std::string>>> drive_resolve_path(const DriveClient& client, std::string path,
                                                               EntryKind kind);
rt::Task<Result<std::optional<std::string>>> drive_folder_id(const DriveClient& client, std::string path,
                                                            bool create);
rt::Task<Result<void>> drive_delete(const DriveClient& client, std::string id);

// --- downloads ---------------------------------------------------------------------------------

using Progress = std::function<void(uint64_t done, uint64_t total)>;

struct DownloadFacts {
  std::optional<uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> md5;
};

rt::Task<Result<DownloadFacts>> drive_download(const DriveClient& client, std::string drive_path,
                                               std::string local_path, Progress progress, unsigned parallelism);
// The bytes [start, end) of the file, each piece of body added to `received` as it arrives.
rt::Task<Result<std::string>> drive_download_range(const DriveClient& client, std::string id, uint64_t start,
                                                   uint64_t end, std::shared_ptr<std::atomic<uint64_t>> received);
// The number of bytes the file's content holds, read piece by piece and dropped.
rt::Task<Result<uint64_t>> drive_download_count(const DriveClient& client, std::string id);

// --- uploads -----------------------------------------------------------------------------------

struct ProbeResult {
  std::optional<FileMeta> finished;
  uint64_t offset = 0;
};

// The next offset a status probe's Range value gives; past the file's size it is refused.
Result<uint64_t> parse_upload_range(const std::optional<std::string>& value, uint64_t size);
rt::Task<Result<std::string>> drive_start_resumable(const DriveClient& client, std::optional<std::string> existing_id,
                                                   std::string parent_id, std::string name, uint64_t size);
rt::Task<Result<ProbeResult>> probe_upload_session(const DriveClient& client, std::string session_uri, uint64_t size);
// An empty file named `name` in the folder `parent_id`: `existing` emptied in place, or a new
// one; its id.
rt::Task<Result<std::string>> drive_write_empty(const DriveClient& client, std::optional<FileMeta> existing,
                                               std::string parent_id, std::string name);
rt::Task<Result<void>> drive_upload_file(const DriveClient& client, std::string local_path, std::string drive_path,
                                         Progress progress);
// A buffer as an upload body, handed to the HTTP client in pieces of at most kBodyPiece bytes
// without copying the whole.
inline constexpr uint64_t kBodyPiece = 262144;

// A content request's body comes from a chunk reader through a bounded channel: chunks of at
// most kBodyPiece bytes, or the I/O error that ends the body.
using DriveChunk = Result<std::vector<uint8_t>>;
inline constexpr std::size_t kUploadChunksWaiting = 32;
// Sends `remaining` bytes of the file from `offset`, read on the blocking pool, chunk by chunk
// into `tx`; ends after the last chunk, after sending an error, or when the body is gone.
rt::Task<void> drive_chunk_reader(std::string local_path, uint64_t offset, uint64_t remaining, rt::Sender<DriveChunk> tx);
// The body of `length` bytes that `rx` brings, for the HTTP client's thread: each chunk is
// counted into `moved` as the client takes it; an error item fails the request. The channel is
// waited on through `ex`. The body cannot be sent a second time.
std::shared_ptr<http::BodySource> drive_body_stream(rt::Receiver<DriveChunk> rx, std::shared_ptr<std::atomic<uint64_t>> moved,
                                                    boost::asio::any_io_executor ex, uint64_t length);
std::shared_ptr<http::BodySource> drive_buffer_body(std::shared_ptr<const std::string> bytes);
rt::Task<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string drive_path, std::string bytes);

// --- browser sign-in and connection test -------------------------------------------------------

struct DriveConnectOptions {
  DriveEndpoints endpoints;
  std::function<void(const std::string& url)> open_browser;  // none: the desktop's default browser
  std::chrono::seconds redirect_wait{300};
  std::chrono::seconds read_wait{30};  // for one connection's request
};

struct DriveConnected {
  std::string refresh_token;
  std::string email;
};

std::string drive_authorization_url(const DriveEndpoints& ep, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view state, std::string_view challenge);
rt::Task<Result<DriveConnected>> drive_connect(DriveConnectOptions options = {});
rt::Task<Result<std::string>> drive_about(const DriveClient& client);

}  // namespace vorna::storage::gdrive
