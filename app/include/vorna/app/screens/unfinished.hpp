#pragma once
// The unfinished-downloads dialog: after a receive ended with partial files left (or after the
// program was ended in the middle of one), keep them for a later resume, resume at once from
// the same sender, or delete them. The window remembers the receive's unfinished files in the
// profile folder while it runs, so the question survives a crash.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/transfer/progress.hpp"

namespace vorna::app {

class AppState;

// One unfinished download.
struct UnfinishedRow {
  std::string name;          // the file's display name (its path inside the transfer)
  std::string partial_path;  // empty when the partial file is not a file at a path
  std::string journal_path;
  uint64_t have = 0, size = 0;
  bool operator==(const UnfinishedRow&) const = default;
};

// The @tag offer a receive came from: its sender and the offer's id at the service.
struct ResumeOffer {
  std::string peer;
  std::string offer_id;
  bool operator==(const ResumeOffer&) const = default;
};
// What "Resume now" reconnects with: the last receive's code, and for an offer's receive its
// room (the code) with the offer.
struct ResumeTarget {
  std::string code;
  std::optional<ResumeOffer> offer;
  bool operator==(const ResumeTarget&) const = default;
};

struct UnfinishedState {
  std::optional<std::vector<UnfinishedRow>> prompt;  // the dialog shows while present
  std::optional<ResumeTarget> resume_target;         // set when a receive starts, cleared when a send does
  std::vector<std::string> auto_request;             // names the next receive asks for once it shows them
  std::vector<UnfinishedRow> recorded;               // the rows last written to the profile's record
  bool record_written = false;
  std::optional<std::chrono::steady_clock::time_point> record_at;  // the last write
  bool record_loaded = false;
};

enum class UnfinishedChoice : uint8_t { None = 0, Keep = 1, Resume = 2, Delete = 3 };

// The record beside the settings: "unfinished_downloads.json" in the profile folder.
inline constexpr std::string_view kUnfinishedRecordName = "unfinished_downloads.json";
std::optional<std::filesystem::path> unfinished_record_path();

// The progress record's rows as the dialog shows them (the journal beside each partial file).
std::vector<UnfinishedRow> unfinished_rows(const std::vector<transfer::PartialFileRow>& rows);

// Once per frame: the record read at the first frame (its rows whose partial file is still
// there open the dialog, with its code to resume); while this window's receive runs its rows
// are written to the record; once it ended, rows left open the dialog (again only when they
// differ from those shown); the files to ask for again are asked for once the receive shows
// them.
void unfinished_downloads_step(AppState& app);

// A receive started on `page` (a send clears what a resume would reconnect to).
void note_session_start(AppState& app, uint8_t page);

// "Resume now" is offered: there is a code to resume with, no session runs, and for an offer's
// receive no other accepted offer waits for Receive.
bool resume_possible(const AppState& app);
// The dialog's answer, which closes it; the rows act on are the progress record's when it holds
// any, else the dialog's. A resume that cannot start only says why.
void answer_unfinished(AppState& app, UnfinishedChoice choice);

// Deletes each row's journal, its temporary file and the partial file (only files with the
// program's own endings, never folders or links, never one a download holds; a row another
// delete has claimed is left to it); the error texts in order.
std::vector<std::string> delete_partial_rows(const std::vector<UnfinishedRow>& rows);

// "{have} of {size} ({pct}%)".
std::string partial_progress_text(const UnfinishedRow& row);
// Bytes of the chunks a resume journal records, limited to the file's size; 0 when it cannot
// be read or is not this user's own file with one name (a link or a planted file is not read).
uint64_t journal_bytes(const std::filesystem::path& journal);

}  // namespace vorna::app
