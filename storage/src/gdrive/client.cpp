// Configuration, access tokens, the request sender and the reply records of the Drive client.
#include <limits>

#include <nlohmann/json.hpp>

#include "vorna/base/bearer.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Unset, not UTF-8, empty or only white space counts as missing.
std::optional<std::string> config_var(const char* name) {
  auto v = env_get(name);
  if (!v || !utf8::valid(*v) || utf8::trim_space(*v).empty()) return std::nullopt;
  return v;
}

std::string status_error(std::string_view label, const http::Response& r) {
  return std::string(label) + ": HTTP " + http::status_text(r.status) +
         (http::reason_phrase(r.status).empty() ? " <unknown status code>" : "") + " " + body_snippet(utf8::lossy(r.body));
}

// A JSON document with nothing but white space after it; duplicate keys refused.
Result<Json> strict_json(std::string_view text) {
  bool duplicate = false;
  std::string dup_key;
  std::vector<std::vector<std::string>> seen;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) seen.emplace_back();
    else if (ev == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    else if (ev == Json::parse_event_t::key && !seen.empty()) {
      std::string k = parsed.get<std::string>();
      auto& keys = seen.back();
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
        duplicate = true;
        dup_key = k;
      }
      keys.push_back(k);
    }
    (void)depth;
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), cb);
    if (duplicate) return fail("duplicate field `" + dup_key + "`");
    return j;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<std::string> text_field(const Json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end() || (!required && it->is_null())) {
    if (required) return fail(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

Result<FileMeta> meta_from(const Json& j) {
  if (!j.is_object()) return fail("expected an object");
  FileMeta m;
  m.id = VORNA_TRY(text_field(j, "id", true));
  m.name = VORNA_TRY(text_field(j, "name", true));
  m.mime_type = VORNA_TRY(opt_text(j, "mimeType"));
  m.size = VORNA_TRY(opt_text(j, "size"));
  m.md5 = VORNA_TRY(opt_text(j, "md5Checksum"));
  m.modified_time = VORNA_TRY(opt_text(j, "modifiedTime"));
  return m;
}

template <class T, class F>
Result<T> read_record(const http::Response& r, std::string_view label, F parse) {
  if (auto s = drive_check_status(r, label); !s) return fail(s.error());
  const std::string text = r.body_error ? std::string() : utf8::lossy(r.body);
  auto j = strict_json(text);
  if (!j) return fail(std::string(label) + " parse: " + j.error().text + " " + body_snippet(text));
  auto v = parse(*j);
  if (!v) return fail(std::string(label) + " parse: " + v.error().text + " " + body_snippet(text));
  return std::move(*v);
}

// A token reply's body quoted in an error: cut before the first token field, so that no
// token reaches a text shown or logged.
std::string token_safe_snippet(std::string_view body) {
  size_t cut = body.size();
  for (std::string_view f : {"\"access_token\"", "\"refresh_token\"", "\"id_token\""}) cut = std::min(cut, body.find(f));
  return body_snippet(body.substr(0, cut));
}

}  // namespace

// --- configuration -----------------------------------------------------------------------------

Result<DriveClientConfig> drive_client_config() {
  auto id = config_var(kClientIdVar);
  auto secret = config_var(kClientSecretVar);
  if (!id || !secret)
    return fail(
        "Google Drive is not configured in this build: set VORNA_GDRIVE_CLIENT_ID and VORNA_GDRIVE_CLIENT_SECRET "
        "(a Google OAuth \"Desktop app\" client — see docs/google-drive.md) and restart.");
  return DriveClientConfig{std::move(*id), std::move(*secret)};
}

Result<DriveEndpoints> drive_endpoints() {
  DriveEndpoints ep;
  if (auto ca = config_var(kCaFileVar)) ep.ca_file = *ca;
  auto origin = config_var(kEndpointVar);
  if (!origin) return ep;
  std::string o(utf8::trim_space(*origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  auto u = http::parse_url(o);
  if (!u || u->query || !bearer_token_allowed(u->scheme, u->host) || (u->path != "" && u->path != "/"))
    return fail(ErrorKind::InvalidInput, std::string(kEndpointVar) + " must be an https origin, or http to a loopback host: " + o);
  ep.token = o + "/token";
  ep.authorize = o + "/o/oauth2/v2/auth";
  ep.api = o;
  return ep;
}

Result<http::Client> storage_http_client(const std::optional<std::string>& ca_file) {
  http::ClientOptions o;
  o.connect_timeout = 30s;
  o.max_body_bytes = std::numeric_limits<std::size_t>::max() / 2;
  o.ca_file = ca_file;
  auto c = http::Client::create(o);
  if (!c) return fail("http client: " + c.error().text);
  return std::move(*c);
}

Result<DriveClient> make_drive_client(const DriveClientConfig& config, std::string_view refresh_token,
                                      DriveEndpoints endpoints) {
  const std::string secret(utf8::trim_space(refresh_token));
  if (secret.empty()) return fail(std::string(kNoSignIn));
  auto http = VORNA_TRY(storage_http_client(endpoints.ca_file));
  DriveClient c;
  c.client_id = config.client_id;
  c.client_secret = config.client_secret;
  c.refresh_token = secret;
  c.http = std::make_shared<http::Client>(std::move(http));
  c.shared = std::make_shared<DriveShared>();
  c.endpoints = std::move(endpoints);
  return c;
}

Result<DriveClient> open_drive_client(const Profile&, std::string refresh_token) {
  auto config = VORNA_TRY(drive_client_config());
  const std::string token(utf8::trim_space(refresh_token));
  if (token.empty()) return fail(std::string(kNoDriveSignInText));
  return make_drive_client(config, token, VORNA_TRY(drive_endpoints()));
}

// --- tokens ------------------------------------------------------------------------------------

std::string body_snippet(std::string_view body) { return core::sanitize_peer_text(body, 600); }

Result<rt::Clock::time_point> token_valid_until(rt::Clock::time_point now, std::optional<uint64_t> expires_in) {
  uint64_t secs = 3480;
  if (expires_in) secs = std::max<uint64_t>(*expires_in > 120 ? *expires_in - 120 : 0, 60);
  using Secs = std::chrono::seconds;
  const auto room = std::chrono::duration_cast<Secs>(rt::Clock::time_point::max() - now).count();
  if (room < 0 || secs > static_cast<uint64_t>(room) - 1)
    return fail("expires_in " + std::to_string(*expires_in) + " is too large for the clock");
  return now + Secs(static_cast<Secs::rep>(secs));
}

Result<DriveTokenReply> parse_token_reply(std::string_view body) {
  auto j = VORNA_TRY(strict_json(body));
  if (!j.is_object()) return fail("expected an object");
  DriveTokenReply r;
  r.access_token = VORNA_TRY(text_field(j, "access_token", true));
  r.refresh_token = VORNA_TRY(opt_text(j, "refresh_token"));
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return fail("invalid type for `expires_in`: expected an unsigned whole number");
    r.expires_in = it->get<uint64_t>();
  }
  return r;
}

rt::Task<Result<DriveTokenReply>> drive_token_request(const DriveClient& client, http::FormPairs form,
                                                      std::string label) {
  client.shared->token_requests.fetch_add(1);
  http::Request req(http::Method::Post, client.endpoints.token,
                    {{"Content-Type", "application/x-www-form-urlencoded"}}, http::form_encode(form));
  auto sent = co_await rt::with_timeout(60s, client.http->send(std::move(req)), "request timed out");
  if (!sent) co_return fail(label + ": " + sent.error().text);
  const std::string text = sent->body_error ? std::string() : utf8::lossy(sent->body);
  if (sent->status < 200 || sent->status > 299)
    co_return fail(label + ": HTTP " + http::status_text(sent->status) + " " + token_safe_snippet(text));
  auto reply = parse_token_reply(text);
  if (!reply) co_return fail(label + " parse: " + reply.error().text + " " + token_safe_snippet(text));
  co_return std::move(*reply);
}

rt::Task<Result<std::string>> refresh_drive_token(const DriveClient& client, bool force_refresh) {
  auto permit = co_await client.shared->token_lock.lock();
  auto& cache = client.shared->tokens;
  if (!force_refresh && cache.token && rt::Clock::now() < cache.valid_until) co_return *cache.token;
  http::FormPairs form{{"grant_type", "refresh_token"},
                       {"refresh_token", client.refresh_token},
                       {"client_id", client.client_id},
                       {"client_secret", client.client_secret}};
  auto reply = co_await drive_token_request(client, std::move(form), "Google token refresh");
  if (!reply) co_return fail(reply.error().text + "\n" + std::string(kRevokedAdvice));
  auto until = token_valid_until(rt::Clock::now(), reply->expires_in);
  if (!until) co_return fail("Google token refresh: " + until.error().text + "\n" + std::string(kRevokedAdvice));
  cache.valid_until = *until;
  cache.token = reply->access_token;
  co_return std::move(reply->access_token);
}

// --- requests ----------------------------------------------------------------------------------

rt::Task<Result<http::Response>> send_drive_request(const DriveClient& client, std::string label,
                                                    std::optional<std::chrono::milliseconds> timeout,
                                                    BuildRequest build, bool retry) {
  auto delay = client.timings.retry_base;
  bool had_401 = false;
  bool force = false;  // only on the attempt right after the first 401
  for (int n = 0;; ++n) {
    auto token = co_await refresh_drive_token(client, std::exchange(force, false));
    if (!token) co_return fail(token.error());
    http::Request req = build();
    req.headers.push_back({"Authorization", "Bearer " + *token});
    Result<http::Response> sent;
    if (timeout)
      sent = co_await rt::with_timeout(*timeout, client.http->send(std::move(req)), "request timed out");
    else
      sent = co_await client.http->send(std::move(req));
    const bool may_retry = retry && n < 2;
    if (!sent) {
      if (!may_retry) co_return fail(label + ": " + sent.error().text);
    } else if (sent->status == 429 || sent->status >= 500) {
      if (!may_retry) co_return sent;
    } else if (sent->status == 401 && !had_401) {
      had_401 = true;
      force = true;
      continue;
    } else {
      co_return sent;
    }
    co_await rt::sleep_for(delay);
    delay *= 2;
  }
}

Result<FileMeta> parse_drive_file_meta(std::string_view json_text) {
  auto j = VORNA_TRY(strict_json(json_text));
  return meta_from(j);
}

std::optional<uint64_t> file_meta_size(const FileMeta& meta) {
  if (!meta.size) return std::nullopt;
  std::string_view s = *meta.size;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<void> drive_check_status(const http::Response& r, std::string_view label) {
  if (r.status < 200 || r.status > 299) return fail(status_error(label, r));
  return {};
}

Result<FileMeta> drive_response_meta(const http::Response& r, std::string_view label) {
  return read_record<FileMeta>(r, label, [](const Json& j) { return meta_from(j); });
}

Result<std::string> drive_response_id(const http::Response& r, std::string_view label) {
  return read_record<std::string>(r, label, [](const Json& j) -> Result<std::string> {
    if (!j.is_object()) return fail("expected an object");
    return text_field(j, "id", true);
  });
}

Result<DriveList> drive_response_list(const http::Response& r, std::string_view label) {
  return read_record<DriveList>(r, label, [](const Json& j) -> Result<DriveList> {
    if (!j.is_object()) return fail("expected an object");
    DriveList l;
    if (auto it = j.find("files"); it != j.end()) {
      if (!it->is_array()) return fail("invalid type for `files`: expected an array");
      for (const auto& f : *it) l.files.push_back(VORNA_TRY(meta_from(f)));
    }
    l.next_page_token = VORNA_TRY(opt_text(j, "nextPageToken"));
    return l;
  });
}

}  // namespace vorna::storage::gdrive
