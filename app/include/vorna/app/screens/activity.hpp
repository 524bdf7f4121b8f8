#pragma once
// The Activity overlay: which cards it shows, always in the same order, what each of them
// says, the running transfer's file list row by row, and what Dismiss and Cancel offer change.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/state.hpp"

namespace vorna::app {

enum class ActivityCard : uint8_t { Offer, Running, Packages, Cloud, Storages, Finished, Empty };

// Send: this side sends; Receive: it receives; Other: a transfer of another page (a sync).
enum class ActivityRole : uint8_t { Send, Receive, Other };

struct RunningCardView {
  ActivityRole role = ActivityRole::Other;
  std::string heading;
  std::string stop_label;  // empty: no stop button
  std::string who;         // "Receiving from @tag" / "Sending to @tag"; empty: none
  std::string code;        // the code row, when there is no tag line and a code
  std::string route;       // "Local network (LAN)" or "Internet"
  std::string started_ago;  // empty until connected with a known start
  std::string status;
  std::string current_file;
};

// One recently received package: "{sender} — {name}", "{n} files, {size}", the received date,
// and the package's Nubra folder when it has one.
struct ActivityPackageRow {
  std::string title, body, date;
  std::optional<std::string> path;
  bool operator==(const ActivityPackageRow&) const = default;
};

struct ActivityView {
  std::vector<ActivityCard> cards;  // in drawing order
  std::string offer_text;
  RunningCardView running;
  std::vector<ActivityPackageRow> packages;  // the newest complete ones, at most kActivityPackages
  size_t cloud_transfers = 0, storage_transfers = 0;
  std::string finished_heading;
  // A repaint after at most 150 ms keeps the progress moving.
  bool repaint_soon = false;
};

inline constexpr size_t kActivityPackages = 5;

ActivityRole activity_role(const AppState& app);
ActivityView activity_view(const AppState& app);

// One row of the running card's file list.
struct ActivityFileRow {
  std::string name, status;
  bool operator==(const ActivityFileRow&) const = default;
};
// The rows of the list: the sender's catalog, or the receiver's catalog view; none for any
// other role. Only [first, first + count) are built, so a long list costs what is in view.
size_t activity_file_count(const AppState& app);
std::vector<ActivityFileRow> activity_file_rows(const AppState& app, size_t first, size_t count);

// Forgets the finished or failed transfer: its page, the peer's tag and the session record
// back to idle.
void dismiss_finished_transfer(AppState& app);
// Takes this user's waiting offer out of the state and withdraws it at the service.
void cancel_outgoing_offer(AppState& app);

}  // namespace vorna::app
