#pragma once
// What the window's settings decide about an activity's connection and its send: the
// signaling server, the session options (transport, route policy, bonding) and the send's
// compression, rate and web seeds. The post-quantum policy and the security level are the
// process's, set when the settings are applied.
#include <cstdint>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/session/records.hpp"
#include "vorna/settings/settings_state.hpp"

namespace vorna::app {

inline constexpr std::string_view kNoSignalText = "no signaling server URL in the settings";

// {cipher} is the cipher's display name.
inline constexpr std::string_view kCipherNotOverQuicText =
    "{cipher} cannot be used over QUIC, which needs AES-128-GCM for its first packets \u2014 choose Auto or "
    "AES-128-GCM under Encryption, or the HTTPS transport";

struct ActivitySettings {
  std::string signal_url;
  session::SessionOptions options;  // TURN servers not filled in
  uint8_t compression = 1;          // 0 none, 1 zstd, 2 LZ4
  int compress_level = 1;           // 0 fast, 1 default, 2 max
  uint64_t rate_limit = 0;          // bytes per second, 0 none
  std::string web_seed_s3;
  settings::CipherChoice cipher = settings::CipherChoice::Auto;  // the process's choice from this start on
};

// The selected interfaces that are addresses become the bind addresses (an adapter's name is left
// out); the session bonds them only with vizezaradare on. Fails with kNoSignalText for a blank
// signaling URL, and with kCipherNotOverQuicText for AES-256-GCM or ChaCha20-Poly1305 on a road
// that can only be QUIC, which would never connect.
// With `lan` the peer is met on the local network: no signaling server is needed and one code
// serves one receiver.
Result<ActivitySettings> activity_settings(const settings::SettingsState& st, bool lan = false);

}  // namespace vorna::app
