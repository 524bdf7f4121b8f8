#pragma once
// Process entry: the command line as a launch intent, the application icon drawn in code, the
// running marker, and the desktop entry through which notifications and "vorna://" links find
// the program.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::app {

// The identity that notifications and the desktop entry carry.
inline constexpr std::string_view kAppId = "app.vorna.Vorna";
inline constexpr std::string_view kAppDisplayName = "Vorna";
inline constexpr std::string_view kWindowTitle = "vorna";
inline constexpr int kWindowWidth = 1280, kWindowHeight = 940;
inline constexpr int kWindowMinWidth = 900, kWindowMinHeight = 600;

struct LaunchFiles {
  std::vector<std::string> paths;  // as given, in command-line order
  bool operator==(const LaunchFiles&) const = default;
};
struct LaunchReceiveCode {
  std::string code;
  bool operator==(const LaunchReceiveCode&) const = default;
};
using LaunchIntent = std::variant<std::monostate, LaunchFiles, LaunchReceiveCode>;

// Whether something exists at a path (a metadata query succeeds).
using PathExists = std::function<bool(const std::string& path)>;
bool path_exists(const std::string& path);

// The arguments after the program path: "-…" skipped, the first "vorna://" link ends the walk
// (its code, or nothing when malformed, and earlier paths dropped), other arguments kept when
// something exists there. Arguments are raw bytes; the existence test uses them unchanged.
LaunchIntent launch_intent_from_args(const std::vector<std::string>& args, const PathExists& exists = path_exists);

// A second launch hands its command line to the running window over a socket beside the
// running marker: the arguments, file names made absolute against `cwd`, each ended by a NUL.
std::filesystem::path handoff_socket_path(const std::filesystem::path& marker);
std::string handoff_message(const std::vector<std::string>& args, const std::filesystem::path& cwd);
// The arguments of a handoff message; none when it is not one.
std::optional<std::vector<std::string>> handoff_args(std::string_view message);
// The line the second launch prints once the running window took its message.
std::string handoff_done_text(const LaunchIntent& intent);

inline constexpr int kIconSize = 64;
// 64 × 64 RGBA, rows top to bottom, unpremultiplied: a bolt on a rounded blue square.
std::vector<uint8_t> app_icon_rgba();

// A lock file held for the life of the process; the second process that asks for it is
// refused.
class RunningMarker {
 public:
  // $XDG_RUNTIME_DIR/vorna-gui-running, else the temporary folder with the user id in the name.
  static std::filesystem::path default_path();
  // AlreadyExists when another process holds the marker.
  static Result<RunningMarker> acquire(const std::filesystem::path& path);

  RunningMarker(RunningMarker&&) noexcept = default;
  RunningMarker& operator=(RunningMarker&&) noexcept = default;

 private:
  explicit RunningMarker(platform::ByteLock lock) : lock_(std::move(lock)) {}
  platform::ByteLock lock_;
};

// The desktop entry text: name, icon, the program with "%u", and the "vorna" URL scheme.
std::string desktop_entry_text(const std::string& exec_path, const std::string& icon_path);

// Writes {data}/applications/{kAppId}.desktop and the icon as a PNG under
// {data}/icons/hicolor/64x64/apps/{kAppId}.png, replacing earlier ones. `data` is the local
// data folder ($XDG_DATA_HOME or ~/.local/share).
Result<void> register_desktop_entry(const std::filesystem::path& data, const std::string& exec_path);

// The running program's path; none when it cannot be read.
std::optional<std::string> executable_path();

// A PNG of RGBA pixels; empty when it cannot be made.
std::vector<uint8_t> encode_png_rgba(const uint8_t* rgba, int width, int height);

}  // namespace vorna::app
