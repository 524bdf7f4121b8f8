#pragma once
// The two exchanges with the OpenID Connect provider: the discovery document and a form
// posted to the token endpoint. One request each, never retried, one line of text on failure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::account {

inline constexpr std::chrono::seconds kAuthRequestTimeout{30};

struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;
};

struct TokenResponse {
  std::string access_token;
  std::optional<uint64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
};

// A new client whose every request ends after 30 seconds; "http client: {}" when it cannot
// be built.
Result<http::Client> auth_http_client();

// Optional members accept null as absent; other members are ignored; a member twice fails.
Result<Discovery> read_discovery_json(std::string_view text);
Result<TokenResponse> read_token_response_json(std::string_view text);

// GET {issuer}/.well-known/openid-configuration. "OIDC discovery ({url}): {error}",
// "OIDC discovery ({url}): HTTP {status}", "OIDC discovery parse: {error}".
rt::Task<Result<Discovery>> oidc_discover(const http::Client& client, std::string issuer);

// POST of the form. "token endpoint: {error}", "token parse: {error}",
// "token endpoint: {error}[: {description}] (HTTP {status})", "token endpoint: HTTP {status}".
rt::Task<Result<TokenResponse>> token_request(const http::Client& client, std::string endpoint,
                                              http::FormPairs form);

}  // namespace vorna::account
