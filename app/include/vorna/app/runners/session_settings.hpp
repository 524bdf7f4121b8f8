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

struct ActivitySettings {
  std::string signal_url;
  session::SessionOptions options;  // TURN servers not filled in
  uint8_t compression = 1;          // 0 none, 1 zstd, 2 LZ4
  int compress_level = 1;           // 0 fast, 1 default, 2 max
  uint64_t rate_limit = 0;          // bytes per second, 0 none
  std::string web_seed_s3;
  settings::CipherChoice cipher = settings::CipherChoice::Auto;  // the process's choice from this start on
};

// The selected interfaces are bonded only with vizezaradare on. Fails with kNoSignalText for a
// blank signaling URL and with "selected interface 'X' is not an IP address" for a bonding
// choice that is not one.
Result<ActivitySettings> activity_settings(const settings::SettingsState& st);

}  // namespace vorna::app
