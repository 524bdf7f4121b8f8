#pragma once
// Access tokens: the one cached token of the process, its refresh with the stored refresh
// token, the session update that turns any token reply into the stored session, the account
// claims read from a token, and sign-out.
//
// Concurrent cache misses share one refresh, so a provider that rotates refresh tokens never
// sees the same one twice. A failed refresh is not remembered: every later call tries the
// whole refresh again, without back-off. A token whose lifetime is 30 s or less is used until
// its real expiry; longer ones until 30 s before it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/account/oidc.hpp"
#include "vorna/account/session_store.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::account {

inline constexpr std::string_view kNotSignedIn = "not signed in — run `vorna login`";
inline constexpr std::string_view kNoRefreshToken = "no refresh token returned (need the offline_access scope)";
inline constexpr uint64_t kDefaultLifetimeSecs = 270;
inline constexpr uint64_t kExpiryMarginSecs = 30;

// "session expired ({text}) — run `vorna login`"
std::string session_expired_text(std::string_view token_error);

struct CachedAccessToken {
  std::string token;
  uint64_t expires_at = 0;  // whole seconds since the Unix epoch
};

// Whole seconds since the Unix epoch (0 before it).
using WallClock = std::function<uint64_t()>;
uint64_t system_wall_clock();

// The account's claims: "sub", "preferred_username", "email", "picture" and "plan" of the
// token's payload, read without any check of signature or expiry. Nothing when the token has
// no readable payload.
std::optional<SignedInAccount> id_token_claims(std::string_view token);

// What one process holds of the sign-in: the token store, the clock, the cached token, the
// refresh in flight. The process has one; a test may make its own (which
// outlives its tasks).
class AuthContext {
 public:
  struct Hooks {
    // Run with the subject after every session write (legacy data adoption by default).
    std::function<void(std::string_view subject)> session_written;
    // Run at sign-out (clears the active account by default).
    std::function<void()> signed_out;
  };
  static Hooks default_hooks();

  explicit AuthContext(std::shared_ptr<TokenStore> store, WallClock clock = system_wall_clock,
                       Hooks hooks = default_hooks());
  ~AuthContext();
  AuthContext(const AuthContext&) = delete;
  AuthContext& operator=(const AuthContext&) = delete;
  static AuthContext& process();

  TokenStore& store() const { return *store_; }
  uint64_t now() const { return clock_(); }

  // The cached token while it is valid.
  std::optional<std::string> cached_access_token() const;
  std::optional<CachedAccessToken> cache_entry() const;

  // The bearer token: from the cache, else from one refresh shared by every caller that
  // missed while it runs (a caller that comes after it ended starts the next one). Failures: the stored session's read text, kNotSignedIn, "http client:
  // {}", the discovery text, session_expired_text(...) around the token endpoint's text, or
  // the session update's text.
  rt::Task<Result<std::string>> access_token();

  // Stores the session that a token reply makes (refresh token: the reply's, else
  // `previous`), makes its account active through the hook, and only then caches the access
  // token. Nothing is cached or stored when it fails.
  Result<SignedInAccount> refresh_session(const TokenResponse& response, std::string_view issuer,
                                          std::string_view client_id, std::optional<std::string_view> previous);

  // Active account and cache cleared first, then the stored session deleted (its failure is
  // the result). A refresh running meanwhile stores nothing.
  Result<void> sign_out();

  // Refreshes started so far (requests to the provider), for tests.
  uint64_t refreshes_started() const;

 private:
  struct Flight;
  rt::Task<void> run_flight(std::shared_ptr<Flight> flight, uint64_t epoch);
  rt::Task<Result<std::string>> refresh_from_store(uint64_t epoch);
  Result<SignedInAccount> update_session(const TokenResponse& response, std::string_view issuer,
                                         std::string_view client_id, std::optional<std::string_view> previous,
                                         std::optional<uint64_t> only_in_epoch);

  std::shared_ptr<TokenStore> store_;
  WallClock clock_;
  Hooks hooks_;
  mutable std::mutex mu_;  // cache, flight, epoch; never held across a call out
  std::optional<CachedAccessToken> cache_;
  std::shared_ptr<Flight> flight_;
  uint64_t epoch_ = 0;  // sign-outs so far
  uint64_t refreshes_ = 0;
  std::mutex session_mu_;  // orders writes and the deletion of the stored session
};

rt::Task<Result<std::string>> access_token();
std::optional<std::string> cached_access_token();
Result<SignedInAccount> refresh_session(const TokenResponse& response, std::string_view issuer,
                                        std::string_view client_id, std::optional<std::string_view> previous);
Result<void> sign_out();

}  // namespace vorna::account
