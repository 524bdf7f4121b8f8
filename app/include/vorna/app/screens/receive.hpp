#pragma once
// The Receive page.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/app/state.hpp"

namespace vorna::app {

// After an edit of the code box: every white-space character taken out, wherever it stands.
void typed_receive_code(AppState& app);
// The clipboard's text, every white-space character taken out, as the code to receive with.
void paste_receive_code(AppState& app, std::string_view clipboard);

// The shortest code a receive starts with.
inline constexpr size_t kMinCodeBytes = 26;
// The code box's height in rows for the code in a box `width` units wide: nine units a
// character (not a byte), from 1 to 4 rows.
int code_box_rows(std::string_view code, float width);
// The code as the read-only box shows it: broken into lines of as many characters as fit.
std::string code_box_lines(std::string_view code, float width);
// A code of at least kMinCodeBytes, or an accepted incoming offer while the code field is empty
// or holds a room; a download folder is given, and no session runs.
bool can_start_receive(const AppState& app);
// Starts receiving into the download folder: with the accepted incoming offer's room, checking
// its sender's @tag and never on the LAN route, while the code field is empty or holds a room;
// else with the page's code for no @tag peer. A refusal becomes a notice on the page ("already
// running" while a session runs).
void start_receive(AppState& app);
// "Paste code and receive": the clipboard's text (when it gave one, not blank) becomes the code, and a code
// of at least kMinCodeBytes with a download folder starts the receive; a shorter one stays in the
// field to be completed, also while an accepted offer waits.
void paste_and_receive(AppState& app, const char* clipboard);

// The contacts' file offers waiting for an answer, as the Receive page lists them beside the
// dialog.
struct PendingOfferRow {
  std::string id;
  std::string from;   // "@tag"
  std::string names;  // "a, b +3"
  std::string size;
  bool trusted = false;  // a trusted contact, or a pinned key
};
struct PendingOffersView {
  std::string title;  // "{n} pending file offer(s)"
  std::vector<PendingOfferRow> rows;
  std::optional<std::string> ready_note;  // an accepted offer waits for Receive
};
// Also reads the contacts again when the last list is older than 60 s and an offer waits.
PendingOffersView pending_offers_view(AppState& app);
// The offered names: none, one, two joined, or the first two and "+n".
std::string offered_names(const std::vector<signal::TagFile>& files);
// Accept waits while a transfer runs or this user's own accepted offer is not sent yet (each
// says why in a notice); Decline always goes.
void accept_pending_offer(AppState& app, const std::string& id);
void decline_pending_offer(AppState& app, const std::string& id);

// The lost connection's count of files asked for that have no partial file yet.
size_t lost_queue_count(size_t queued, size_t file_rows);

}  // namespace vorna::app
