#pragma once
// Per-user folders: the roaming and local application-data folders and the configuration
// root below them. Here the roaming folder is $XDG_CONFIG_HOME (or ~/.config) and the local
// one $XDG_DATA_HOME (or ~/.local/share); VORNA_CONFIG_ROOT replaces the configuration root.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vorna/base/result.hpp"

namespace vorna::platform {

enum class KnownFolder { RoamingAppData, LocalAppData };

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, falling back to the password database for HOME.
EnvLookup process_env();

inline constexpr const char* kConfigRootVar = "VORNA_CONFIG_ROOT";
inline constexpr const char* kNoConfigDirText = "cannot locate a config directory for this platform";

// The folder itself (not created). An XDG variable counts only when it holds an absolute
// path; otherwise HOME with the usual suffix. Fails with NotFound when neither is usable.
Result<std::filesystem::path> known_folder(KnownFolder which, const EnvLookup& env);
Result<std::filesystem::path> known_folder(KnownFolder which);

// Where the configuration root would be, without creating it: VORNA_CONFIG_ROOT when set
// and not empty (used unchanged, relative paths included), else roaming/"vorna"/"vorna"/
// "config". Resolving the default needs both known folders; without them the error text is
// kNoConfigDirText.
Result<std::filesystem::path> config_root_location(const EnvLookup& env);
Result<std::filesystem::path> config_root_location();

// True when VORNA_CONFIG_ROOT replaces the default root.
bool config_root_overridden(const EnvLookup& env);

}  // namespace vorna::platform
