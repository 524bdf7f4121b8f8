#pragma once
// Loading the settings (the account's "gui_settings.json", else the machine-wide defaults),
// applying them to the window and the process, and saving them when they change, with the
// plain "profile.meta.json" that keeps the account's signaling server readable without its key.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/platform/known_folders.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/settings/settings_state.hpp"

namespace vorna::settings {

inline constexpr std::string_view kSettingsFileName = "gui_settings.json";
inline constexpr std::string_view kDefaultsFileName = "defaults.json";
inline constexpr std::string_view kProfileMetaName = "profile.meta.json";
inline constexpr const char* kMachineDefaultsDir = "/etc/vorna";

// Where the machine-wide defaults are looked for: first the machine folder, then the folder of
// the running program when it lies inside a Program Files folder (named by the variables
// ProgramFiles, ProgramFiles(x86) and ProgramW6432). A folder and its "defaults.json" count
// only when both are owned by `trusted_owner` and writable by no group or other user.
struct DefaultsPlaces {
  std::filesystem::path machine_dir = kMachineDefaultsDir;
  std::optional<std::filesystem::path> program_dir;
  platform::EnvLookup env;
  uid_t trusted_owner = 0;
  // The machine folder, the running program's folder and the process environment.
  static DefaultsPlaces process();
};

// The account's settings file when it exists (the defaults are then never read), else the
// first trusted "defaults.json"; migrated. Never fails: a file that cannot be read or parsed
// gives the empty record and a notice ("[settings] ..."), except a profile that is merely locked.
AppSettings load_gui_settings(const DefaultsPlaces& places);
// "defaults.json" in the folder, trusted, read plainly and parsed; none otherwise (an untrusted
// or malformed file with a notice). Not migrated.
std::optional<AppSettings> read_defaults_json(const std::filesystem::path& folder, uid_t trusted_owner = 0);
// Legacy signaling URL → the default one; "auto" HTTP mode of a record before revision 1 →
// unset; revision at least 1.
void migrate_app_settings(AppSettings& s);
// "/" → "\", trailing "\" removed, ASCII lower-cased.
std::string normalize_path_for_compare(std::string_view path);
// True when the folder lies strictly inside one of the Program Files folders.
bool inside_program_files(std::string_view folder, const platform::EnvLookup& env);

using core::parse_cloud_http_mode;

// Makes the record the window's settings (parsed, compared and clamped on the way) and pushes
// the process-wide values and the owners' setters. The caller reset the state to its built-in
// values first.
void apply_gui_settings(SettingsState& st, AppSettings s, ProcessSettings& ps);

// The settings part of the window's profile reload: records the active account, the held key's
// generation and whether the profile is locked, puts the built-in values back, loads, applies,
// and keeps the snapshot as the baseline.
void reload_settings(SettingsState& st, ProcessSettings& ps, const DefaultsPlaces& places,
                     const SettingsBuiltins& builtins);

// Once per frame and at exit: writes "gui_settings.json" (sealed while a key is held) when the
// snapshot differs from the baseline and the account and key generation are those of the load;
// then "profile.meta.json" with a non-empty signal. The baseline moves only once the write
// succeeded, or when the profile is locked (the settings are then not tried again). A failed
// write is reported once and tried again at the next change, or after a pause of a second that
// doubles with each further failure up to a minute (at once when `at_exit`).
void save_gui_settings(SettingsState& st, const ProcessSettings& ps, bool at_exit = false,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// {"signal":URL,"v":1} in the active account's profile folder, through a temporary name;
// nothing without an active account. Failures are dropped.
void write_profile_meta(std::string_view signal_url);
// The "signal" string of "profile.meta.json" (read plainly), or none.
std::optional<std::string> read_profile_meta_signal();

}  // namespace vorna::settings
