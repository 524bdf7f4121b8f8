#pragma once
// The error of every cloud operation, its display texts, and the request helpers shared by the
// API calls and the transfers: the reply-to-error mapping, query escaping and the size header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"

namespace vorna::cloud {

struct CloudError {
  enum class Kind { NotSignedIn, StorageQuota, MonthlyLimit, Message };
  Kind kind = Kind::Message;
  std::string text;       // NotSignedIn and Message
  std::string limit_kind;  // MonthlyLimit
  uint64_t used = 0;
  uint64_t limit = 0;

  static CloudError not_signed_in(std::string t) { return {Kind::NotSignedIn, std::move(t), {}, 0, 0}; }
  static CloudError message(std::string t) { return {Kind::Message, std::move(t), {}, 0, 0}; }
  static CloudError quota(uint64_t used, uint64_t limit) { return {Kind::StorageQuota, {}, {}, used, limit}; }
  static CloudError monthly(std::string kind, uint64_t used, uint64_t limit) {
    return {Kind::MonthlyLimit, {}, std::move(kind), used, limit};
  }
  bool operator==(const CloudError&) const = default;
};

template <class T = void>
using CloudResult = tl::expected<T, CloudError>;

inline tl::unexpected<CloudError> cloud_fail(CloudError e) { return tl::unexpected<CloudError>(std::move(e)); }
inline tl::unexpected<CloudError> cloud_fail_text(std::string t) { return cloud_fail(CloudError::message(std::move(t))); }

std::string cloud_error_text(const CloudError& e);
std::string cloud_bytes_text(uint64_t n);
std::optional<uint16_t> cloud_error_status(const CloudError& e);
// Letters, digits and "-._~/" kept, every other byte as %XX (upper-case hex).
std::string encode_query_value(std::string_view text);
// The error a reply with a status outside 200..299 stands for.
CloudError cloud_error_from_response(const http::Response& r);
// Sets "x-vorna-size" (once) to the count.
void insert_size_header(http::Request& req, uint64_t size);

}  // namespace vorna::cloud
