#pragma once
// Browser sign-in: OpenID Connect's authorization code flow with PKCE (S256), the user's web
// browser and a listener on 127.0.0.1 that takes the redirect to "/callback". With an account
// action (the two-factor set-up passes "CONFIGURE_TOTP") the same flow runs that action.
//
// The listener reads every incoming connection at once, each up to its first line feed and
// never past the sign-in's deadline, so that neither a silent local connection nor a browser's
// idle preconnect holds the redirect up. The browser tab is answered only once the outcome is
// known: it says "Signed in ✓" only when the session has been stored.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/account/session_store.hpp"
#include "vorna/account/tokens.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::account {

inline constexpr const char* kIssuerVar = "VORNA_OIDC_ISSUER";
inline constexpr const char* kClientIdVar = "VORNA_OIDC_CLIENT_ID";
// The maker's sign-in service; its host is a deployment setting.
inline constexpr std::string_view kBuiltInIssuer = "https://id.vorna.app/realms/vorna";
inline constexpr std::string_view kDefaultClientId = "vorna-native";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::chrono::seconds kRedirectWait{300};

inline constexpr std::string_view kProbeRefusal =
    "the token store accepted a write but did not return it — refusing to sign in, the tokens would be lost";
inline constexpr std::string_view kRedirectTimeout = "timed out waiting for the browser redirect";
inline constexpr std::string_view kNoCode = "no authorization code in the redirect";
inline constexpr std::string_view kStateMismatch = "state mismatch on the OAuth redirect (possible CSRF) — aborted";

struct SignInSettings {
  std::string issuer;     // without trailing "/"
  std::string client_id;
};
// VORNA_OIDC_ISSUER and VORNA_OIDC_CLIENT_ID when set to more than white space, else the
// built-in values; every trailing "/" of the issuer removed.
SignInSettings sign_in_settings();

// Opens the URL in the user's browser: the first command of $BROWSER that starts (entries
// separated by ":", "%s" standing for the URL, else the URL appended), else xdg-open. Never
// through a shell; whether the browser shows the page is not checked.
void open_in_browser(const std::string& url);

struct SignInOptions {
  std::optional<SignInSettings> settings;             // none: sign_in_settings() at the start
  std::function<void(const std::string& url)> open_browser;  // empty: open_in_browser
  std::chrono::milliseconds redirect_wait = kRedirectWait;
  AuthContext* auth = nullptr;                          // none: the process's
};

struct SignInOutcome {
  SignedInAccount account;
  std::optional<std::string> action_status;  // "kc_action_status" of the redirect
};

rt::Task<Result<SignInOutcome>> browser_sign_in(std::optional<std::string> action, SignInOptions options = {});
rt::Task<Result<SignedInAccount>> sign_in(SignInOptions options = {});

// --- pieces ------------------------------------------------------------------------------------

struct PkceSecrets {
  std::string verifier;   // 32 random bytes, base64url without padding (43 characters)
  std::string challenge;  // SHA-256 of the verifier's text, the same encoding
  std::string state;      // 16 further random bytes, the same encoding (22 characters)
};
PkceSecrets make_pkce_secrets();
std::string pkce_challenge(std::string_view verifier);
std::string base64url_nopad(std::span<const uint8_t> bytes);

// The authorization endpoint with the request's pairs appended to its query;
// "bad authorization_endpoint: {}" when it is no URL.
Result<std::string> authorization_url(std::string_view endpoint, std::string_view client_id,
                                      std::string_view redirect_uri, const PkceSecrets& secrets,
                                      const std::optional<std::string>& action);

std::string loopback_page(std::string_view title, std::string_view message);
// Status line, Content-Type, Content-Length, Connection: close, the empty line and the body.
std::string loopback_reply_text(std::string_view status, std::string_view body);
rt::Task<void> write_loopback_reply(boost::asio::ip::tcp::socket& socket, std::string_view status,
                                    std::string_view body);

// The probe of step one: write "vorna" under "store-probe", read it back, delete it.
Result<void> probe_token_store(TokenStore& store);

}  // namespace vorna::account
