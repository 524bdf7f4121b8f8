/*
 * Sets the time limits of storage clients, gives idle time-outs a clear wording, and prepares
 * server text for use in error messages.
 */
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/storage/object_store.hpp"

namespace vorna::storage {

http::ClientOptions storage_http_options(std::chrono::seconds idle_timeout) {
  http::ClientOptions o;
  o.connect_timeout = kStorageConnectTimeout;
  o.stall_timeout = idle_timeout;
  return o;
}

Result<http::Response> idle_worded(const http::Client& client, Result<http::Response> r) {
  const auto& o = client.options();
  // Without an overall limit a time-out after connecting is the idle one.
  if (!o.stall_timeout || o.request_timeout) return r;
  const std::string idle = "the server stopped answering (nothing moved for " + limit_text(*o.stall_timeout) + ")";
  if (!r && r.error().kind == ErrorKind::TimedOut) return fail(ErrorKind::TimedOut, idle);
  // A time-out can also leave a response with timed_out set; the text then goes into body_error,
  // which s3_check_status turns into a failure.
  if (r && r->timed_out) r->body_error = idle;
  return r;
}

std::string server_words(std::string_view text) { return core::clean_outside_text(utf8::trim_space(text)); }

}  // namespace vorna::storage
