#pragma once
// The cloud's REST operations: the authenticated request path, account status, listing and
// file operations, share links and received packages. Every call is one request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/cloud/client.hpp"
#include "vorna/cloud/error.hpp"
#include "vorna/core/json.hpp"

namespace vorna::cloud {

// The authenticated request path up to a reply in 200..299: the token (refused where the bearer
// rule does not let it go), the bearer header, the send, and the reply-to-error mapping.
// Nothing retried.
rt::Task<CloudResult<http::Response>> cloud_send(const CloudClient& client, http::Request req);
// The Authorization header value, or NotSignedIn. A base the token may not go to (plain http
// to a host other than loopback) is refused before the token is asked for.
rt::Task<CloudResult<std::string>> bearer_header(const CloudClient& client);
// "bad response: {}" unless the body is one JSON document.
CloudResult<void> expect_json_document(const http::Response& r);

struct Usage {
  uint64_t objects = 0, bytes = 0;
};
struct CloudLimits {
  uint64_t storage_bytes = 0, egress_bytes = 0, ingress_bytes = 0;
};
struct Traffic {
  std::string month{};
  uint64_t egress = 0, ingress = 0;
};
struct CloudStatus {
  std::string plan{};
  Usage usage{};
  CloudLimits limits{};
  Traffic traffic{};
};
struct Entry {
  std::string name{};
  uint64_t size = 0;
  std::optional<int64_t> modified{};
  bool is_dir = false;
};
struct OpCount {
  uint64_t count = 0, bytes = 0;
};

Result<CloudStatus> parse_cloud_status(std::string_view body);
Result<std::vector<Entry>> parse_listing(std::string_view body);
Result<OpCount> parse_op_count(std::string_view body);

rt::Task<CloudResult<CloudStatus>> cloud_status(const CloudClient& client);
rt::Task<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path);
rt::Task<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path);
rt::Task<CloudResult<void>> cloud_delete(const CloudClient& client, std::string path, bool is_dir);
rt::Task<CloudResult<void>> rename_item(const CloudClient& client, std::string from, std::string to);
// op is "copy" or "move".
rt::Task<CloudResult<OpCount>> copy_or_move(const CloudClient& client, std::string op, std::string from,
                                            std::string to, bool is_dir, bool overwrite);

struct ShareInfo {
  std::string token{}, url{}, path{};
  bool is_dir = false, has_password = false;
  std::optional<int64_t> expires_at{}, max_downloads{};
  int64_t downloads = 0, created_at = 0;
  bool revoked = false;
  std::optional<std::string> name{}, message{};
};
struct ShareCreated {
  std::string token{}, url{};
};
struct NewShare {
  std::string path{};
  bool dir = false;
  std::optional<std::string> password{};
  std::optional<uint64_t> expires_secs{}, max_downloads{};
  std::optional<std::string> name{}, message{};
};
Result<std::vector<ShareInfo>> parse_shares(std::string_view body);
std::string new_share_body(const NewShare& s);
rt::Task<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client);
rt::Task<CloudResult<ShareCreated>> create_share(const CloudClient& client, NewShare share);
rt::Task<CloudResult<void>> revoke_share(const CloudClient& client, std::string token);

enum class PackageStatus { Uploading, Complete, Abandoned, Other };
struct Package {
  std::string id{}, portal_token{}, portal_name{};
  std::optional<std::string> sender_name{}, sender_email{}, package_name{}, message{}, tag{}, folder{}, path{};
  PackageStatus status = PackageStatus::Other;
  std::optional<std::string> error{};
  uint64_t files = 0, bytes = 0, declared_files = 0, declared_bytes = 0;
  int64_t created_at = 0;
  std::optional<int64_t> completed_at{};
};
struct PackagesSince {
  std::vector<Package> packages{};
  int64_t now = 0;
};
Result<PackagesSince> parse_packages_since(std::string_view body);
rt::Task<CloudResult<PackagesSince>> packages_since(const CloudClient& client, int64_t since);
rt::Task<CloudResult<void>> delete_package(const CloudClient& client, std::string id);

// Nubra path helpers of the Cloud tab.
std::string parent_path(std::string_view path);
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace vorna::cloud
