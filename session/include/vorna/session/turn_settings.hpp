#pragma once
// STUN and TURN servers from the environment. TURN URLs come from VORNA_TURN_URL (comma
// separated); with VORNA_TURN_SECRET the credentials are time-limited (user name = expiry in
// seconds since 1970, one hour ahead; credential = base64 of HMAC-SHA1 keyed with the secret
// over the user name), else VORNA_TURN_USER / VORNA_TURN_PASS as set.
//
// Time-limited credentials expire: a session derives them afresh for every connection attempt
// through turn_source_from_env, so an attempt an hour or more into a session still presents a
// valid user name.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorna/session/records.hpp"

namespace vorna::session {

inline constexpr std::chrono::seconds kTurnCredentialLifetime{3600};
// The STUN server used when VORNA_STUN_URL is unset or blank.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.l.google.com:19302";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The environment values turn_config_from_env reads; none: unset or not valid UTF-8.
struct TurnEnv {
  std::optional<std::string> url;
  std::optional<std::string> secret;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  static TurnEnv read();
};

// The user name and credential of the shared-secret scheme at the given instant.
TurnServer turn_rest_credentials(std::string_view secret, std::chrono::system_clock::time_point now);

// The TURN servers of the given environment at the given instant; never fails.
std::vector<TurnServer> turn_config_from(const TurnEnv& env, std::chrono::system_clock::time_point now);
// The same for the process environment and the system clock.
std::vector<TurnServer> turn_config_from_env();

// A source that reads the environment and the clock at every call (one call per attempt).
TurnSource turn_source_from_env(WallClock clock = [] { return std::chrono::system_clock::now(); });

// The TURN servers of one QUIC attempt: the signaling server's when it named at least one URL,
// else the session's own (fresh from its source when it has one).
std::vector<TurnServer> choose_turn_servers(const std::optional<std::vector<TurnServer>>& from_server,
                                            const SessionOptions& options);

// VORNA_STUN_URL trimmed when set and not blank, else kDefaultStunUrl.
std::string stun_url_from(const std::optional<std::string>& value);
std::string stun_url_from_env();

}  // namespace vorna::session
