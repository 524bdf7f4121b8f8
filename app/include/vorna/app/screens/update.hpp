#pragma once
// The window's side of updates: starting the check and the download, the install click, the
// once-per-run update notices, and the Update section's view.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/app/update.hpp"

namespace vorna::app {

class AppState;

// The configuration the window's checks use (the environment's unless a test set one).
const UpdateConfig& update_config(AppState& app);

// Checking, then the check on the window's runtime.
void start_update_check(AppState& app);
// Starts a check only while the status is Idle, UpToDate or Failed.
void ensure_update_check(AppState& app);
// Available -> Downloading, then the download on the window's runtime.
void start_update_download(AppState& app);
// The Install and restart click: starts the staged file and asks the window to close, or
// stores Failed with the reason.
void install_update(AppState& app);

// The sentence after an advised-update notice for a `hardAfter` text read on the day of
// `now_unix` (UTC seconds); none when the text holds no date or the clock is before 1970.
std::optional<std::string> grace_sentence(std::string_view hard_after, int64_t now_unix);
// The update-available, update-required and update-advised lines, each once per run.
void post_update_notices(AppState& app);

struct UpdateSectionView {
  bool auto_update = false;
  bool check_enabled = true;
  std::string version_line;               // "vorna 0.34.0"
  std::optional<std::string> small_line;  // checking, up to date, downloading
  std::optional<std::string> headline;    // available, ready
  std::optional<std::string> file_line;   // the asset's file name
  std::optional<std::string> download;    // the Download update button's text
  std::optional<std::string> install;     // the Install and restart button's text
  bool action_enabled = true;             // download or install; off while a transfer runs
  std::optional<std::string> notes_url;
  std::optional<std::string> busy_line;
  std::optional<std::string> failed_line;
};
UpdateSectionView update_section_view(AppState& app, bool session_active);

}  // namespace vorna::app
