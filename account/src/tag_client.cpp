#include "vorna/account/tag_client.hpp"

#include <array>

#include "vorna/account/tokens.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/json.hpp"
#include "vorna/http/text.hpp"

namespace vorna::account {

namespace json = core::json;

std::string tag_error_text(const TagError& e) {
  using K = TagError::Kind;
  switch (e.kind) {
    case K::NotSignedIn: return "not signed in";
    case K::NotFound: return "not found";
    case K::Taken: {
      if (e.suggestions.empty()) return "that tag is taken";
      std::string s;
      for (const auto& t : e.suggestions) s += (s.empty() ? "" : ", ") + t;
      return "that tag is taken (try: " + s + ")";
    }
    case K::RateLimited: return "rate limited — try again shortly";
    case K::Unsupported: return "this server does not support vornatag";
    default: return e.text;
  }
}

TagClient::TagClient(std::string base_url, Result<http::Client> client, TokenSource token)
    : base_url_(std::move(base_url)), client_(std::move(client)), token_(std::move(token)) {}

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string derive_tag_base(std::string_view signal_url) {
  std::string s = without_trailing_slashes(utf8::trim_space(signal_url));
  if (s.size() > 2 && s.ends_with("/ws")) s.resize(s.size() - 3);
  if (s.rfind("wss://", 0) == 0)
    s = "https://" + s.substr(6);
  else if (s.rfind("ws://", 0) == 0)
    s = "http://" + s.substr(5);
  return s + "/tag";
}

std::string tag_base_url(std::string_view signal_url) {
  if (auto v = env_get(kTagUrlVar); v && utf8::valid(*v)) {
    std::string t = without_trailing_slashes(utf8::trim_space(*v));
    if (!t.empty()) return t;
  }
  return derive_tag_base(signal_url);
}

TagClient tag_client_new(std::string_view signal_url, TagClientOptions options) {
  http::ClientOptions o;
  o.connect_timeout = options.connect_timeout;
  o.request_timeout = options.request_timeout;
  const HttpClientMaker make =
      options.make_http ? options.make_http : [](const http::ClientOptions& co) { return http::Client::create(co); };
  auto client = make(o);
  if (!client) client = make(http::ClientOptions{});
  if (!client) client = fail(client.error().kind, "cannot set up the HTTP client: " + client.error().text);
  TokenSource token = options.token ? std::move(options.token) : TokenSource([] { return access_token(); });
  return TagClient(tag_base_url(signal_url), std::move(client), std::move(token));
}

std::string encode_tag_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

struct ErrorBody {
  std::string error = "request failed";
  std::optional<std::vector<std::string>> suggestions;  // when "suggestions" is an array
};

// The "error" text and the string elements of "suggestions" of a failed reply's body. Any
// body that is not a JSON object reads as one without either.
ErrorBody read_error_body(std::string_view text) {
  ErrorBody out;
  json::Reader r(text);
  bool first = true;
  if (!r.begin_object()) return out;
  std::optional<std::string> error;
  std::optional<std::vector<std::string>> suggestions;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return out;
    if (!*more) break;
    const std::string key = r.key();
    auto t = r.peek();
    if (!t) return out;
    if (key == "error" && *t == json::Type::String) {
      auto v = r.read_string();
      if (!v) return out;
      error = std::move(*v);
    } else if (key == "suggestions" && *t == json::Type::Array) {
      std::vector<std::string> list;
      auto ok = r.read_array([&]() -> Result<void> {
        auto et = r.peek();
        if (!et) return fail(et.error());
        if (*et != json::Type::String) return r.skip_value();
        auto v = r.read_string();
        if (!v) return fail(v.error());
        list.push_back(std::move(*v));
        return {};
      });
      if (!ok) return out;
      suggestions = std::move(list);
    } else {
      if (key == "error") error.reset();
      if (!r.skip_value()) return out;
    }
  }
  if (!r.finish()) return out;
  if (error) out.error = std::move(*error);
  out.suggestions = std::move(suggestions);
  return out;
}

TagError status_error(int status, const http::Response& r) {
  ErrorBody b = r.body_error ? ErrorBody{} : read_error_body(r.body);
  using K = TagError::Kind;
  switch (status) {
    case 400: return {K::BadRequest, b.error, {}};
    case 401: return TagError::of(K::NotSignedIn);
    case 404: return TagError::of(K::NotFound);
    case 409:
      if (b.suggestions) return {K::Taken, {}, std::move(*b.suggestions)};
      return {K::Conflict, b.error, {}};
    case 429: return TagError::of(K::RateLimited);
    case 503: return TagError::of(K::Unsupported);
    default: return TagError::other(std::to_string(status) + ": " + b.error);
  }
}

}  // namespace

rt::Task<TagResult<http::Response>> tag_request(const TagClient& client, http::Request request) {
  if (auto p = http::parse_url(request.url); !p) co_return tl::unexpected(TagError::other("network: " + p.error().text));
  if (auto allowed = http::check_bearer_url(request.url); !allowed)
    co_return tl::unexpected(TagError::other(allowed.error().text));
  if (!client.http_client()) co_return tl::unexpected(TagError::other(client.http_client().error().text));
  auto token = co_await client.token();
  if (!token) co_return tl::unexpected(TagError::of(TagError::Kind::NotSignedIn));
  request.headers.push_back({"Authorization", "Bearer " + *token});
  auto r = co_await client.http_client()->send(std::move(request));
  if (!r) co_return tl::unexpected(TagError::other("network: " + r.error().text));
  if (r->status >= 200 && r->status <= 299) co_return std::move(*r);
  co_return tl::unexpected(status_error(r->status, *r));
}

rt::Task<TagResult<void>> tag_fetch(const TagClient& client, http::Request request) {
  auto r = co_await tag_request(client, std::move(request));
  if (!r) co_return tl::unexpected(std::move(r).error());
  co_return TagResult<void>{};
}

rt::Task<TagResult<std::string>> tag_body(const TagClient& client, http::Request request) {
  auto r = co_await tag_request(client, std::move(request));
  if (!r) co_return tl::unexpected(std::move(r).error());
  if (r->body_error) co_return tl::unexpected(TagError::other("bad response: " + *r->body_error));
  co_return std::move(r->body);
}

http::Request tag_get(const TagClient& c, std::string_view path) { return {http::Method::Get, c.url(path)}; }

http::Request tag_send_json(const TagClient& c, http::Method m, std::string_view path, std::string body) {
  return {m, c.url(path), {{"Content-Type", "application/json"}}, std::move(body)};
}

http::Request tag_post_empty(const TagClient& c, std::string_view path) { return {http::Method::Post, c.url(path)}; }

http::Request tag_delete(const TagClient& c, std::string_view path) { return {http::Method::Delete, c.url(path)}; }

}  // namespace vorna::account
