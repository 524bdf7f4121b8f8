#pragma once
// AWS Signature Version 4 for the S3 requests we sign ourselves: the endpoint and object
// address of a profile, the signature, one signed request, and presigned GET URLs.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/http/body_pipe.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::storage::s3 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptyBodySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view kAmazonS3Domain = "amazonaws.com";
inline constexpr uint64_t kMaxPresignSeconds = 604800;

struct AmzTime {
  std::string amz_date;    // 20130524T000000Z
  std::string date_stamp;  // 20130524
};

// Both texts from one reading of the clock.
AmzTime amz_timestamps(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::string payload_sha256_hex(std::span<const uint8_t> body);
std::string payload_sha256_hex(std::string_view body);

// The profile's region without surrounding white space, else "us-east-1".
std::string region_or_default(const Profile& p);

struct ResolvedEndpoint {
  std::string scheme;
  std::string host;  // an IPv6 literal keeps its brackets
  std::optional<uint16_t> port;  // only a port other than the scheme's default
};

// The endpoint of a profile; the URL's path, query and user information are dropped.
Result<ResolvedEndpoint> resolve_endpoint(const Profile& p);

// Unreserved bytes kept, "/" kept when asked, every other byte as %XX (upper-case hex).
std::string sigv4_uri_encode(std::string_view text, bool keep_slash);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// Names and values encoded, sorted by encoded name then value, joined with "=" and "&".
std::string canonical_query(const QueryPairs& pairs);

struct ObjectAddress {
  std::string host;  // the signed Host value
  std::string path;  // the canonical URI
  std::string url;   // scheme://host + path
};

ObjectAddress object_address(const Profile& p, const ResolvedEndpoint& ep, std::optional<std::string_view> key);

// The Authorization header's value for a request signing host, x-amz-content-sha256,
// x-amz-date and any `extra` headers (names signed in lower case).
std::string sign_v4(std::string_view access_key, std::string_view secret, std::string_view region,
                    std::string_view method, std::string_view host, std::string_view path,
                    std::string_view query, std::string_view payload_hash, std::string_view amz_date,
                    std::string_view date_stamp, const std::vector<http::Header>& extra = {});

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
};

// Sends one signed request; any reply comes back as it came, statuses are the caller's.
rt::Task<Result<http::Response>> s3_request(const http::Client& client, const Profile& p, std::string secret,
                                            http::Method method, std::optional<std::string> key, QueryPairs query,
                                            std::string payload_hash, std::optional<ByteRange> range = std::nullopt,
                                            std::optional<std::string> body = std::nullopt,
                                            std::vector<http::Header> extra = {},
                                            std::shared_ptr<http::BodyPipe> pipe = nullptr);
// The same with a body read from `body` as it goes out.
rt::Task<Result<http::Response>> s3_request(const http::Client& client, const Profile& p, std::string secret,
                                            http::Method method, std::optional<std::string> key, QueryPairs query,
                                            std::string payload_hash, std::shared_ptr<http::BodySource> body,
                                            std::vector<http::Header> extra = {});

// The body of a 2xx reply; otherwise "{op} failed: {status} {body}".
Result<std::string> s3_check_status(const http::Response& reply, std::string_view op);

// DELETE of a multipart upload; the reply's status is not looked at.
rt::Task<Result<void>> s3_abort_multipart(const http::Client& client, const Profile& p, std::string secret,
                                          std::string key, std::string upload_id);

// A presigned GET URL valid for `expiry_s` seconds (0 counts as 1, at most a week).
Result<std::string> presign_get(const Profile& p, std::string_view secret, std::string_view key, uint64_t expiry_s,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vorna::storage::s3
