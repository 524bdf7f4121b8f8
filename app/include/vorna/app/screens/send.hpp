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
// Drops every file of the list.
void clear_send_list(AppState& app);

// The code on the clipboard, with the short "copied" text.
void copy_send_code(AppState& app, WindowHost& host);
// The code belongs to a send started here (before that, the page says a code will come with
// the start).
bool send_code_shown(const AppState& app);

// The list can be sent: it has files and no session runs.
bool can_start_send(const AppState& app);
// Starts sending the list under a fresh code (words with gen_words on), for no @tag peer; a
// refusal becomes a notice on the page ("already running" while a session runs). True when it
// started.
bool start_send(AppState& app);

}  // namespace vorna::app
