#pragma once
// The Send page: the list of files to send as rows to draw, and the code.
#include <cstddef>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

using SendRow = catalog::CatalogRow;

size_t send_file_count(const AppState& app);
// The rows [first, first + count) of the list (fewer at its end), copied under the catalog's
// lock.
std::vector<SendRow> send_rows(const AppState& app, size_t first, size_t count);

// A row with what it says beside its size: still hashing (with the estimate), delivered (with
// that file's statistics), or the file in flight (its share, or the receiver verifying).
struct SendRowState {
  enum class Kind : uint8_t { Plain, Hashing, Delivered, Current };
  SendRow row;
  std::string key;  // relative path, else the name
  Kind kind = Kind::Plain;
  std::string text;     // hashing: "hashing…" and the estimate; delivered: "✓ delivered · …"; current: "42%"
  std::string tooltip;  // delivered: the full statistics line
  bool verifying = false;
};
std::vector<SendRowState> send_row_states(const AppState& app, size_t first, size_t count);

// Empties the offered list, also under a running send (whose receiver sees the files go); the
// empty folders go with it.
void clear_send_list(AppState& app);
// Takes the row with that index out of the list; false when it is gone already.
bool remove_send_row(AppState& app, uint64_t index);
// "Max file size: …" from the server's limits, else by the account's plan; none when there is
// nothing to say.
std::optional<std::string> max_file_size_line(const AppState& app);

// The code on the clipboard, with the short "copied" text.
void copy_send_code(AppState& app, WindowHost& host);
// The code shows while a session runs; otherwise the page says a code will come with the start.
bool send_code_shown(const AppState& app);

// The list can be sent: it has files and no session runs; the recipient of the own offer
// accepted it, or to a @tag a recipient is chosen and no offer is being made or waits for its
// answer.
bool can_start_send(const AppState& app);
// Sends into the room of the own offer its recipient accepted, in either mode; else under a
// fresh code (words with gen_words on) for no @tag peer, or to a @tag it offers the list to the
// chosen recipient (false: nothing runs yet). A refusal becomes a notice on the page ("already
// running" while a session runs). True when a send started.
bool start_send(AppState& app);

}  // namespace vorna::app
