/*
 * Speaks the two HTTP exchanges of an OpenID Connect sign-in: oidc_discover fetches the issuer's
 * endpoints and token_request posts a form to the token endpoint. A good answer passes the same
 * checks in both, transport, status, body, JSON, and the error text tells which one failed. The
 * JSON readers share one scheme: kKeys gives a field its index, the callback stores the value for
 * that index, and a bit mask says which indexes are required. Both tasks keep only a reference to
 * the client, which must outlive them.
 */
#include "vorna/account/oidc.hpp"

#include <array>

#include "vorna/core/json.hpp"
#include "json_fields.hpp"

namespace vorna::account {

namespace json = core::json;

namespace {

using detail::optional_text_into;
using detail::text_into;

struct TokenErrorBody {
  std::string error;
  std::optional<std::string> description;
};

// Mask 1 requires error alone; the description may be absent or null. A body of another shape
// fails here, and token_request then reports just the status.
Result<TokenErrorBody> read_token_error_json(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKeys = {"error", "error_description"};
  return json::read_document(text, [](json::Reader& r) -> Result<TokenErrorBody> {
    TokenErrorBody b;
    auto ok = r.read_fields(kKeys, 1, [&](size_t i) {
      return i == 0 ? text_into(r, b.error) : optional_text_into(r, b.description);
    });
    if (!ok) return fail(ok.error());
    return b;
  });
}

}  // namespace

Result<http::Client> auth_http_client() {
  http::ClientOptions o;
  o.request_timeout = kAuthRequestTimeout;
  auto c = http::Client::create(o);
  if (!c) return fail("http client: " + c.error().text);
  return c;
}

Result<Discovery> read_discovery_json(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys = {"authorization_endpoint", "token_endpoint",
                                                           "device_authorization_endpoint"};
  return json::read_document(text, [](json::Reader& r) -> Result<Discovery> {
    Discovery d;
    // 1 | 2 sets bits 0 and 1, so the first two endpoints must be present, while index 2, the
    // device endpoint, may be missing. Reordering kKeys means changing the mask and the switch
    // with it.
    auto ok = r.read_fields(kKeys, 1 | 2, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return text_into(r, d.authorization_endpoint);
        case 1: return text_into(r, d.token_endpoint);
        default: return optional_text_into(r, d.device_authorization_endpoint);
      }
    });
    if (!ok) return fail(ok.error());
    return d;
  });
}

Result<TokenResponse> read_token_response_json(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kKeys = {"access_token", "expires_in", "refresh_token", "id_token"};
  return json::read_document(text, [](json::Reader& r) -> Result<TokenResponse> {
    TokenResponse t;
    auto ok = r.read_fields(kKeys, 1, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return text_into(r, t.access_token);
        case 1: {
          // null is taken like a missing lifetime. Another value has to read as an unsigned
          // number, or the whole response fails.
          if (r.take_null()) {
            t.expires_in.reset();
            return {};
          }
          auto v = r.read_u64();
          if (!v) return fail(v.error());
          t.expires_in = *v;
          return {};
        }
        case 2: return optional_text_into(r, t.refresh_token);
        default: return optional_text_into(r, t.id_token);
      }
    });
    if (!ok) return fail(ok.error());
    return t;
  });
}

rt::Task<Result<Discovery>> oidc_discover(const http::Client& client, std::string issuer) {
  std::string url = issuer + "/.well-known/openid-configuration";
  auto r = co_await client.send({http::Method::Get, url});
  if (!r) co_return fail("OIDC discovery (" + url + "): " + r.error().text);
  if (r->status < 200 || r->status > 299) co_return fail("OIDC discovery (" + url + "): HTTP " + http::status_text(r->status));
  if (r->body_error) co_return fail("OIDC discovery parse: " + *r->body_error);
  auto d = read_discovery_json(r->body);
  if (!d) co_return fail("OIDC discovery parse: " + d.error().text);
  co_return std::move(*d);
}

rt::Task<Result<TokenResponse>> token_request(const http::Client& client, std::string endpoint, http::FormPairs form) {
  http::Request req(http::Method::Post, std::move(endpoint), {{"Content-Type", "application/x-www-form-urlencoded"}},
                    http::form_encode(form));
  auto r = co_await client.send(std::move(req));
  if (!r) co_return fail("token endpoint: " + r.error().text);
  if (r->status >= 200 && r->status <= 299) {
    if (r->body_error) co_return fail("token parse: " + *r->body_error);
    auto t = read_token_response_json(r->body);
    if (!t) co_return fail("token parse: " + t.error().text);
    co_return std::move(*t);
  }
  // A refusal is still read, since token endpoints explain it in JSON: error invalid_grant with
  // the description expired gives "token endpoint: invalid_grant: expired" and the status in
  // brackets. A body that could not be received counts as empty and leaves the status only.
  std::string body = r->body_error ? std::string() : r->body;
  if (auto e = read_token_error_json(body)) {
    std::string message = e->error;
    if (e->description && !e->description->empty()) message += ": " + *e->description;
    co_return fail("token endpoint: " + message + " (HTTP " + http::status_text(r->status) + ")");
  }
  co_return fail("token endpoint: HTTP " + http::status_text(r->status));
}

}  // namespace vorna::account
