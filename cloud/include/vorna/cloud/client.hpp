#pragma once
// The hosted cloud's client value: the API base address, the shared HTTP client, the upload
// tuning, the QUIC switches and the transport label of the last reply. Copies share the HTTP
// client and the label; every other field is the copy's own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/core/cloud_http_mode.hpp"
#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::cloud {

using core::CloudHttpMode;
enum class HttpVersion { V0_9, V1_0, V1_1, V2, V3 };

// The most of a reply body the client holds in memory: every reply that is read whole (JSON
// records, error bodies, the logo) stays below it, while file and archive bodies stream
// through sinks and are not bound by it. The largest of those replies is a folder listing:
// at about 340 bytes an entry with a name of the longest kind (255 bytes), 64 MiB hold some
// 200,000 of them, several times that with names of everyday length.
inline constexpr std::size_t kApiReplyLimit = std::size_t{64} << 20;

// The most a download whose size neither its reply nor the listing states may write; the free
// space at the destination bounds it too.
inline constexpr uint64_t kUnsizedDownloadLimit = uint64_t{1} << 40;

// The bearer token of the account, or the text saying why there is none.
using TokenSource = std::function<rt::Task<Result<std::string>>()>;

struct TransportLabel {
  std::mutex m;
  std::optional<std::string> text;
};

// A call to the service during which nothing moves either way for this long fails: a stalled
// server ends the call, while a long transfer that keeps moving goes on.
inline constexpr std::chrono::seconds kCloudIdleTimeout{60};

struct CloudClientOptions {
  TokenSource token;                   // empty: the signed-in account's access token
  std::optional<std::string> ca_file;  // trust anchors of the HTTP client and the QUIC plane
  std::chrono::seconds idle_timeout = kCloudIdleTimeout;
};

struct CloudClient {
  std::string base_url;
  std::shared_ptr<const http::Client> http;
  std::shared_ptr<TransportLabel> transport_label = std::make_shared<TransportLabel>();
  std::size_t parallelism = 4;
  uint64_t inflight_budget = 64ull << 20;
  bool single_request = false;
  bool quic_enabled = false;
  bool quic_forced = false;
  CloudHttpMode http_mode = CloudHttpMode::Http1;
  uint64_t unsized_download_limit = kUnsizedDownloadLimit;
  TokenSource token;
  std::optional<std::string> ca_file;
  std::chrono::seconds idle_timeout = kCloudIdleTimeout;
};

// The API base address from VORNA_CLOUD_URL, else from the caller's URL (a signaling
// "wss://host/ws" becomes "https://host/storage").
std::string cloud_base_url(std::string_view url);
CloudClient cloud_client_new(std::string_view url, CloudClientOptions options = {});

using core::parse_cloud_http_mode;
// True only for "1", "on", "yes" and "true" (blanks and ASCII case ignored).
bool env_flag(const char* name);
bool flag_text(std::string_view value);

std::shared_ptr<const http::Client> build_cloud_http_client(CloudHttpMode mode,
                                                            const std::optional<std::string>& ca_file,
                                                            std::chrono::seconds idle_timeout = kCloudIdleTimeout);
void set_http_mode(CloudClient& client, CloudHttpMode mode);

std::string_view protocol_label(HttpVersion v);
// "{HTTPS|HTTP} · {protocol}{mode suffix}"
std::string transport_label_text(std::string_view base_url, CloudHttpMode mode, std::string_view protocol);
void response_protocol_label(const CloudClient& client, HttpVersion v);
void record_transport_label(const CloudClient& client, std::string_view protocol);
void set_transport_label(const CloudClient& client, std::string text);
std::optional<std::string> last_transport_label(const CloudClient& client);
// Why a reply's body could not be read (its body_error), in the words callers put after
// "bad response: "; a body over kApiReplyLimit says so.
std::string reply_body_error(const http::Response& r);
// "the server stopped answering (nothing moved for {N} s)"
std::string stalled_text(std::chrono::seconds idle_timeout);
// Sends on the client's HTTP client and records the reply's protocol, whatever its status. A
// call that ran into the idle timeout, before or during the reply's body, says "the server
// stopped answering (nothing moved for {N} s)".
rt::Task<Result<http::Response>> send_recorded(const CloudClient& client, http::Request req);

// The account's bearer token through the client's source.
rt::Task<Result<std::string>> client_token(const CloudClient& client);

}  // namespace vorna::cloud
