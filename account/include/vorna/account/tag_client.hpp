#pragma once
// The @tag service client: its base URL, one shared HTTP client, the bearer token on each
// request, and every failure turned into one TagError with fixed texts.
//
// The token goes only where the bearer rule lets it (https to any host, plain http only to a
// loopback host): a request to any other address is refused before the token is asked for.
// Every request has an overall time limit besides the connect time-out.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::account {

inline constexpr const char* kTagUrlVar = "VORNA_TAG_URL";
inline constexpr std::chrono::seconds kTagConnectTimeout{10};
inline constexpr std::chrono::seconds kTagRequestTimeout{30};

struct TagError {
  enum class Kind { NotSignedIn, NotFound, Taken, Conflict, RateLimited, Unsupported, BadRequest, Other };
  Kind kind = Kind::Other;
  std::string text;                      // Conflict, BadRequest, Other
  std::vector<std::string> suggestions;  // Taken

  static TagError of(Kind k) { return {k, {}, {}}; }
  static TagError other(std::string t) { return {Kind::Other, std::move(t), {}}; }
  bool operator==(const TagError&) const = default;
};

template <class T = void>
using TagResult = tl::expected<T, TagError>;

// The text screens show and logs write.
std::string tag_error_text(const TagError& e);

// Where the bearer token comes from (the process's access_token unless told otherwise).
using TokenSource = std::function<rt::Task<Result<std::string>>()>;

// Makes the HTTP client a TagClient sends through.
using HttpClientMaker = std::function<Result<http::Client>(const http::ClientOptions&)>;

struct TagClientOptions {
  std::chrono::milliseconds connect_timeout = kTagConnectTimeout;
  std::chrono::milliseconds request_timeout = kTagRequestTimeout;
  TokenSource token;  // empty: access_token()
  HttpClientMaker make_http;  // empty: http::Client::create
};

class TagClient {
 public:
  // A client whose HTTP client could not be made fails every request with that error.
  TagClient(std::string base_url, Result<http::Client> client, TokenSource token);

  const std::string& base_url() const { return base_url_; }
  const Result<http::Client>& http_client() const { return client_; }
  // base_url followed by path (which begins with "/").
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  rt::Task<Result<std::string>> token() const { return token_(); }

 private:
  std::string base_url_;
  Result<http::Client> client_;
  TokenSource token_;
};

// VORNA_TAG_URL (trimmed, trailing "/" removed) when something remains, else the base derived
// from the signaling URL.
std::string tag_base_url(std::string_view signal_url);
// "/ws" dropped once, ws:// to http://, wss:// to https://, "/tag" appended.
std::string derive_tag_base(std::string_view signal_url);
// Never throws: when no HTTP client can be made (with the options, then with the defaults), the
// client carries "cannot set up the HTTP client: {}" and every request fails with it.
TagClient tag_client_new(std::string_view signal_url, TagClientOptions options = {});

// Every byte but A-Z, a-z, 0-9, "-", "_" and "~" as %XX (upper-case hex): "/" and "." too, so
// that a value stays one path segment.
std::string encode_tag_component(std::string_view text);

// The request with the token; a reply with a status outside 200 to 299 becomes its TagError.
rt::Task<TagResult<http::Response>> tag_request(const TagClient& client, http::Request request);
rt::Task<TagResult<void>> tag_fetch(const TagClient& client, http::Request request);
// "bad response: {}" when the body does not read or decode.
rt::Task<TagResult<std::string>> tag_body(const TagClient& client, http::Request request);

template <class T>
using TagDecoder = Result<T> (*)(std::string_view);

template <class T>
rt::Task<TagResult<T>> tag_json(const TagClient& client, http::Request request, TagDecoder<T> decode) {
  auto body = co_await tag_body(client, std::move(request));
  if (!body) co_return tl::unexpected(std::move(body).error());
  auto v = decode(*body);
  if (!v) co_return tl::unexpected(TagError::other("bad response: " + v.error().text));
  co_return std::move(*v);
}

// A GET, a POST or PUT with a JSON body, and so on, on the client's base.
http::Request tag_get(const TagClient& c, std::string_view path);
http::Request tag_send_json(const TagClient& c, http::Method m, std::string_view path, std::string json);
http::Request tag_post_empty(const TagClient& c, std::string_view path);
http::Request tag_delete(const TagClient& c, std::string_view path);

}  // namespace vorna::account
