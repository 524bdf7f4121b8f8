#pragma once
// The panels that interrupt the transfer pages: a running session of the other page (the
// conflict panel, or the strip once the user keeps it), the received files saved as copies
// beside files already in the folder with the thread that replaces the old ones, and the
// update-required banner's address.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {
class SinkRecords;
}

namespace vorna::app {

class AppState;
enum class Page : uint8_t;

// A received file saved beside a file of its name: its display name, the file that was there,
// and the copy it was saved as.
struct CopyConflict {
  std::string name, existing, copy;
  bool operator==(const CopyConflict&) const = default;
};

// The name-conflict panel's answer in one frame.
struct ConflictDecision {
  enum class Kind : uint8_t { None, One, All };
  Kind kind = Kind::None;
  size_t index = 0;  // the row, for One
  bool replace = false;
  static ConflictDecision one(size_t i, bool replace) { return {Kind::One, i, replace}; }
  static ConflictDecision all(bool replace) { return {Kind::All, 0, replace}; }
};

// What the window keeps of the conflicts: the rows waiting for a decision, in arrival order,
// and how far the current receive's reports were taken.
struct ConflictsState {
  std::vector<CopyConflict> copies;
  std::shared_ptr<const recv::SinkRecords> source;
  size_t seen = 0;
};

// Once per frame: the files the current receive saved as copies since the last frame join
// the rows.
void take_copy_conflicts(AppState& app);

// Carries out the frame's decision: the row (or every row) leaves the list at once; with
// replace a thread of its own moves the copies over the old files, which are kept in the
// ".vorna-old" folder beside them. Returns the rows taken.
std::vector<CopyConflict> apply_conflict_decision(AppState& app, const ConflictDecision& decision);

// Where an old file goes when a received one takes its name: ".vorna-old/<name>" in its
// folder, or "<name>.2", "<name>.3", ... there when that is taken.
Result<std::filesystem::path> old_version_target(const std::filesystem::path& existing);

// The work of one replace decision, in order; a failed row becomes the notice "Not replaced:
// {name} — {error}" and the others are still tried; nothing is deleted. `rename` moves a file
// onto a path (retried while it fails for up to 8 s in the product); null: the real one.
using RenameFn = std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;
void conflict_replace(const std::vector<CopyConflict>& batch, const transfer::ProgressHandle& progress,
                      const Shared<std::vector<std::string>>& queued_lines, const RepaintHandle& repaint,
                      const RenameFn& rename = nullptr);

// ---------------------------------------------------------------- the other page's session

enum class SessionConflict : uint8_t { None, Panel, Strip };
// On the Send or Receive page while a session of the other one runs: the panel, or the strip
// once the user kept that session.
SessionConflict session_conflict(const AppState& app);
// "A Receive session is running" or "A Send session is running".
std::string session_conflict_title(const AppState& app);
// Disconnect: the running session ends (as the stop confirmation's stop does).
void disconnect_conflicting_session(AppState& app);
// Keep: the strip shows instead of the panel until no session runs.
void keep_conflicting_session(AppState& app);
// The strip's text: "Receive session running" or "Send session running", and, once the
// progress has a total, "{pct}%  ·  {rate}".
struct SessionStripView {
  std::string label;
  std::string progress;  // empty while the total is 0
};
SessionStripView session_strip_view(const AppState& app);

// ---------------------------------------------------------------- update required

// The address the update banner opens: the server's when it is https on the release site,
// else the built-in download page.
inline constexpr std::string_view kReleaseSite = "https://vorna.app";
inline constexpr std::string_view kDownloadPage = "https://vorna.app/download";
std::string update_address(std::string_view server_url);

// The update-required banner, while the signaling server refuses this version.
struct UpdateBannerView {
  std::string title, body, action, address;
};
std::optional<UpdateBannerView> update_banner_view();

}  // namespace vorna::app
