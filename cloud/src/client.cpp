/*
 * Builds the cloud client from a URL, options and VORNA_CLOUD_ environment settings, and sends
 * single requests with it. cloud_client_new settles the mode, CA file and idle time before it
 * makes the HTTP client from them; set_http_mode makes a new one when the mode changes.
 * send_recorded then sends a request, rewords idle time-outs and notes the reply's protocol in the
 * transport label. That label is shared state behind a mutex, so the functions here touch it only
 * under the lock.
 */
#include "vorna/cloud/client.hpp"

#include <cstdlib>

#include "vorna/account/tokens.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/download.hpp"

namespace vorna::cloud {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// A non-blank VORNA_CLOUD_URL wins and is used as it stands apart from trimming: the scheme is not
// changed and no "/storage" is added. Otherwise a trailing "/ws" is cut, wss becomes https and ws
// becomes http. Trailing slashes have to go first, or "/ws/" would not match the suffix.
std::string cloud_base_url(std::string_view url) {
  if (auto env = env_get("VORNA_CLOUD_URL")) {
    std::string_view v = strip_trailing_slashes(utf8::trim_space(*env));
    if (!v.empty()) return std::string(v);
  }
  std::string s(strip_trailing_slashes(utf8::trim_space(url)));
  if (s.size() >= 3 && s.ends_with("/ws")) s.resize(s.size() - 3);
  if (s.starts_with("wss://"))
    s = "https://" + s.substr(6);
  else if (s.starts_with("ws://"))
    s = "http://" + s.substr(5);
  return s + "/storage";
}

// Case and surrounding space are ignored, so " Yes " is true; other text, such as "2", is false.
bool flag_text(std::string_view value) {
  const std::string t = ascii_lower(utf8::trim_space(value));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool env_flag(const char* name) {
  auto v = env_get(name);
  return v && flag_text(*v);
}

// May return null, which the sending functions test for before use.
std::shared_ptr<const http::Client> build_cloud_http_client(CloudHttpMode mode,
                                                            const std::optional<std::string>& ca_file,
                                                            std::chrono::seconds idle_timeout) {
  // Auto and H2Adaptive negotiate HTTP/2 or HTTP/1.1 by ALPN (libcurl keeps HTTP/2's flow
  // window itself, so the adaptive mode has nothing more to set); Http1 offers only HTTP/1.1.
  http::ClientOptions o;
  o.http1_only = mode == CloudHttpMode::Http1;
  o.connect_timeout = std::chrono::seconds(10);
  o.stall_timeout = idle_timeout;
  o.max_body_bytes = kApiReplyLimit;
  o.ca_file = ca_file;
  auto c = http::Client::create(o);
  if (!c) c = http::Client::create();
  if (!c) return nullptr;
  return std::make_shared<const http::Client>(std::move(*c));
}

CloudClient cloud_client_new(std::string_view url, CloudClientOptions options) {
  CloudClient c;
  c.base_url = cloud_base_url(url);
  // Text that is set but not understood selects Http1; an unset variable leaves the default mode.
  if (auto m = env_get("VORNA_CLOUD_HTTP"))
    c.http_mode = parse_cloud_http_mode(*m).value_or(CloudHttpMode::Http1);
  c.ca_file = std::move(options.ca_file);
  c.idle_timeout = options.idle_timeout;
  c.http = build_cloud_http_client(c.http_mode, c.ca_file, c.idle_timeout);
  c.inflight_budget = core::inflight_budget_bytes().value_or(64ull << 20);
  c.quic_enabled = env_flag("VORNA_CLOUD_QUIC");
  c.quic_forced = env_flag("VORNA_CLOUD_QUIC_FORCE");
  c.token = std::move(options.token);
  return c;
}

// An unchanged mode keeps the present HTTP client. After a change the label is cleared, since it
// describes a reply received in the old mode.
void set_http_mode(CloudClient& client, CloudHttpMode mode) {
  if (mode == client.http_mode) return;
  client.http_mode = mode;
  client.http = build_cloud_http_client(mode, client.ca_file, client.idle_timeout);
  std::lock_guard lk(client.transport_label->m);
  client.transport_label->text.reset();
}

std::string_view protocol_label(HttpVersion v) {
  switch (v) {
    case HttpVersion::V3: return "HTTP/3 (QUIC)";
    case HttpVersion::V2: return "HTTP/2";
    case HttpVersion::V1_1: return "HTTP/1.1";
    case HttpVersion::V1_0: return "HTTP/1.0";
    case HttpVersion::V0_9: return "HTTP/0.9";
  }
  return "HTTP/1.1";
}

// Over HTTPS in Http1 mode with "HTTP/1.1" this gives "HTTPS · HTTP/1.1 [http1]"; Auto adds no
// suffix.
std::string transport_label_text(std::string_view base_url, CloudHttpMode mode, std::string_view protocol) {
  std::string s = base_url.starts_with("https") ? "HTTPS" : "HTTP";
  s += " \u00b7 ";
  s += protocol;
  if (mode == CloudHttpMode::H2Adaptive) s += " [h2-adaptive]";
  if (mode == CloudHttpMode::Http1) s += " [http1]";
  return s;
}

void set_transport_label(const CloudClient& client, std::string text) {
  std::lock_guard lk(client.transport_label->m);
  client.transport_label->text = std::move(text);
}

void record_transport_label(const CloudClient& client, std::string_view protocol) {
  set_transport_label(client, transport_label_text(client.base_url, client.http_mode, protocol));
}

void response_protocol_label(const CloudClient& client, HttpVersion v) {
  record_transport_label(client, protocol_label(v));
}

std::optional<std::string> last_transport_label(const CloudClient& client) {
  std::lock_guard lk(client.transport_label->m);
  return client.transport_label->text;
}

// The size limit is named first, even when body_error holds text too. With neither set the result
// is empty.
std::string reply_body_error(const http::Response& r) {
  if (r.too_large)
    return "the reply is larger than " + std::to_string(kApiReplyLimit >> 20) + " MiB, more than any reply of the API may be";
  return r.body_error.value_or("");
}

std::string stalled_text(std::chrono::seconds idle_timeout) {
  return "the server stopped answering (nothing moved for " + limit_text(idle_timeout) + ")";
}

rt::Task<Result<http::Response>> send_recorded(const CloudClient& client, http::Request req) {
  if (!client.http) co_return fail("no HTTP client");
  // The client has no overall limit: a time-out after connecting is the idle one.
  const bool idle_bound = !req.timeout;
  const std::string idle = stalled_text(client.idle_timeout);
  auto r = co_await client.http->send(std::move(req));
  if (!r && idle_bound && r.error().kind == ErrorKind::TimedOut) co_return fail(ErrorKind::TimedOut, idle);
  // The head had arrived when the body stalled, so the response is kept and only its body error is
  // replaced; a stall before any reply is the failure handled above.
  if (r && idle_bound && r->timed_out) r->body_error = idle;
  if (r) {
    // 10 stands for HTTP/1.0 here; a number without a case of its own is labelled HTTP/1.1.
    switch (r->http_version) {
      case 3: response_protocol_label(client, HttpVersion::V3); break;
      case 2: response_protocol_label(client, HttpVersion::V2); break;
      case 10: response_protocol_label(client, HttpVersion::V1_0); break;
      default: response_protocol_label(client, HttpVersion::V1_1); break;
    }
  }
  co_return r;
}

// A token source set on the client takes the place of the signed-in account's token.
rt::Task<Result<std::string>> client_token(const CloudClient& client) {
  if (client.token) co_return co_await client.token();
  co_return co_await account::access_token();
}

}  // namespace vorna::cloud
