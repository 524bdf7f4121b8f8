#include "vorna/session/turn_settings.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"

namespace vorna::session {

namespace {

std::optional<std::string> env_utf8(const char* name) {
  auto v = env_get(name);
  if (!v || !utf8::valid(*v)) return std::nullopt;
  return v;
}

bool set_and_not_blank(const std::optional<std::string>& v) { return v && !utf8::trim_space(*v).empty(); }

}  // namespace

TurnEnv TurnEnv::read() {
  return TurnEnv{env_utf8("VORNA_TURN_URL"), env_utf8("VORNA_TURN_SECRET"), env_utf8("VORNA_TURN_USER"),
                 env_utf8("VORNA_TURN_PASS")};
}

TurnServer turn_rest_credentials(std::string_view secret, std::chrono::system_clock::time_point now) {
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  TurnServer t;
  t.username = std::to_string(static_cast<unsigned long long>(secs) + kTurnCredentialLifetime.count());
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const uint8_t*>(t.username.data()), t.username.size(), mac.data(), &len);
  t.credential = base64_encode(std::span<const uint8_t>(mac.data(), len));
  return t;
}

std::vector<TurnServer> turn_config_from(const TurnEnv& env, std::chrono::system_clock::time_point now) {
  std::vector<TurnServer> out;
  if (!set_and_not_blank(env.url)) return out;
  TurnServer creds;
  if (set_and_not_blank(env.secret)) {
    creds = turn_rest_credentials(utf8::trim_space(*env.secret), now);
  } else {
    creds.username = env.user.value_or("");
    creds.credential = env.pass.value_or("");
  }
  std::string_view rest = *env.url;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = utf8::trim_space(rest.substr(0, comma));
    if (!piece.empty()) out.push_back({std::string(piece), creds.username, creds.credential});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<TurnServer> turn_config_from_env() {
  return turn_config_from(TurnEnv::read(), std::chrono::system_clock::now());
}

TurnSource turn_source_from_env(WallClock clock) {
  return [clock = std::move(clock)] { return turn_config_from(TurnEnv::read(), clock()); };
}

std::vector<TurnServer> choose_turn_servers(const std::optional<std::vector<TurnServer>>& from_server,
                                            const SessionOptions& options) {
  if (from_server && !from_server->empty()) return *from_server;
  return turn_servers_for_attempt(options);
}

std::string stun_url_from(const std::optional<std::string>& value) {
  if (value && utf8::valid(*value)) {
    std::string_view t = utf8::trim_space(*value);
    if (!t.empty()) return std::string(t);
  }
  return std::string(kDefaultStunUrl);
}

std::string stun_url_from_env() { return stun_url_from(env_get("VORNA_STUN_URL")); }

}  // namespace vorna::session
