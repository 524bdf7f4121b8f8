#pragma once
// Start at login and the "Send with Vorna" entry of the file manager.
//
// Here both are desktop entry files: the autostart entry "vorna.desktop" in
// $XDG_CONFIG_HOME/autostart, and "vorna-send.desktop" in $XDG_DATA_HOME/applications, which
// offers the program for files and folders (the file manager's "Open With") and carries a
// "Send with Vorna" desktop action. A copy of the latter in one of $XDG_DATA_DIRS is the
// machine's: it is only read.
//
// On Windows both live in the current user's registry and are changed by runs of reg.exe; that
// command plan is written against `RegRunner`, so it runs and is tested on any platform.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/platform/known_folders.hpp"

namespace vorna::platform {

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;
  virtual bool autostart_present() = 0;
  // Writes or removes the start-at-login entry; the error says why it could not.
  virtual Result<void> set_autostart(bool on) = 0;
  // The menu entry for this user or for the machine.
  virtual bool menu_present() = 0;
  virtual Result<void> set_menu(bool on) = 0;
  // The machine's copy of the menu entry exists (the program cannot remove it).
  virtual bool menu_machine_wide() = 0;
};

// One argument of a desktop entry's Exec value: in double quotes, with ", `, $ and \ escaped
// by a backslash, then the string escape of the backslashes, and % written as %%.
std::string desktop_exec_arg(std::string_view arg);
// A desktop entry string value: backslashes, new lines, tabs and carriage returns escaped.
std::string desktop_string_value(std::string_view text);

struct XdgPlaces {
  std::filesystem::path config_home;             // autostart/ is below it
  std::filesystem::path data_home;               // applications/ is below it
  std::vector<std::filesystem::path> data_dirs;  // the machine's; applications/ below each
};
// $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_DATA_DIRS (each with its usual default).
Result<XdgPlaces> xdg_places(const EnvLookup& env);

inline constexpr std::string_view kAutostartFile = "vorna.desktop";
inline constexpr std::string_view kMenuFile = "vorna-send.desktop";

// The entries' text for a program at `exe`, with the action's name.
std::string autostart_entry_text(const std::filesystem::path& exe);
std::string menu_entry_text(const std::filesystem::path& exe, std::string_view send_name);

std::shared_ptr<DesktopIntegration> xdg_integration(XdgPlaces places, std::filesystem::path exe,
                                                    std::string send_name = "Send with Vorna");

// ---- Windows: the registry through reg.exe

struct RegRun {
  std::optional<std::string> start_error;  // set when reg.exe could not run
  int exit_code = 0;
  std::string err;  // standard error
};
using RegRunner = std::function<RegRun(const std::vector<std::string>& args)>;

inline constexpr std::string_view kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kRunValue = "Vorna";
inline constexpr std::string_view kVerbName = "VornaSend";
inline constexpr std::string_view kMachineVerbKey = "HKLM\\Software\\Classes\\*\\shell\\VornaSend";
std::string user_verb_key(std::string_view cls);

// The error text of a run: the start error, or the trimmed standard error of a failed one.
std::string reg_error_text(const RegRun& run);

std::shared_ptr<DesktopIntegration> registry_integration(RegRunner runner, std::string exe);

// This platform's integration for the running program; null when its path is unknown.
std::shared_ptr<DesktopIntegration> platform_desktop_integration();

}  // namespace vorna::platform
