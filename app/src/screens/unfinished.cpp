/*
 * Remembers downloads that did not finish, even across a restart, and carries out the choice to
 * resume, keep or delete them. While a receive runs, unfinished_downloads_step mirrors the files
 * in flight into a small JSON record; its first call reads a record left behind earlier and turns
 * the files still on disk into a prompt. answer_unfinished consumes that prompt, drops the record
 * and then acts. A resume leaves the wanted names in auto_request, and later steps request them as
 * their rows turn up in the new receive.
 */
#include "vorna/app/screens/unfinished.hpp"

#include <algorithm>
#include <bit>

#include <nlohmann/json.hpp>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/sink.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
using platform::FollowLinks;

namespace {

// Least time between two rewrites of the record while the set of files keeps changing, since each
// rewrite is synced to disk.
constexpr auto kRecordPause = std::chrono::seconds(2);

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test has to come first: for a shorter string the subtraction would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string text_of(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// ---- the record in the profile folder ----

nlohmann::json record_json(const ResumeTarget& target, const std::vector<UnfinishedRow>& rows) {
  // The bytes already held are not stored; they are read from each journal again on loading, so
  // they cannot go out of date here.
  nlohmann::json j;
  j["code"] = target.code;
  if (target.offer) j["offer"] = {{"peer", target.offer->peer}, {"id", target.offer->offer_id}};
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : rows)
    list.push_back({{"name", r.name}, {"partial", r.partial_path}, {"journal", r.journal_path}, {"size", r.size}});
  j["rows"] = std::move(list);
  return j;
}

// Writes through a temporary file next to the record. Mode 0600 keeps it to the owner, as it
// contains the session code. A failed write is only logged, and the transfer goes on.
void write_record(const ResumeTarget& target, const std::vector<UnfinishedRow>& rows) {
  auto path = unfinished_record_path();
  if (!path) return;
  fs::path tmp = *path;
  tmp += ".tmp";
  const std::string text = record_json(target, rows).dump();
  if (auto r = platform::replace_file(*path, tmp, bytes_of(text), 0600, platform::SyncToDisk::Yes); !r)
    diag::linef("[app] could not write %s: %s", path->string().c_str(), r.error().text.c_str());
}

void remove_record() {
  if (auto path = unfinished_record_path()) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

struct StoredRecord {
  ResumeTarget target;
  std::vector<UnfinishedRow> rows;
};

std::optional<StoredRecord> read_record() {
  auto path = unfinished_record_path();
  if (!path) return std::nullopt;
  auto bytes = platform::read_whole_file(*path);
  if (!bytes || !*bytes) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, which the is_object test
  // below rejects.
  nlohmann::json j = nlohmann::json::parse(text_of(**bytes), nullptr, false);
  if (!j.is_object() || !j["code"].is_string() || !j["rows"].is_array()) return std::nullopt;
  StoredRecord rec;
  rec.target.code = j["code"].get<std::string>();
  // An incomplete offer is left out while the code and the rows are still used.
  if (const auto o = j.find("offer"); o != j.end() && o->is_object() && (*o)["peer"].is_string() && (*o)["id"].is_string())
    rec.target.offer = ResumeOffer{(*o)["peer"].get<std::string>(), (*o)["id"].get<std::string>()};
  for (const auto& r : j["rows"]) {
    if (!r.is_object() || !r["name"].is_string() || !r["partial"].is_string() || !r["journal"].is_string() ||
        !r["size"].is_number_unsigned())
      continue;
    // The 0 is a placeholder for the bytes held, which still_there fills in from the journal.
    rec.rows.push_back({r["name"].get<std::string>(), r["partial"].get<std::string>(), r["journal"].get<std::string>(),
                        0, r["size"].get<uint64_t>()});
  }
  return rec;
}

// Leaves out the bytes held, so a file that merely grows does not cause the record to be
// rewritten. Order counts as well.
bool same_files(const std::vector<UnfinishedRow>& a, const std::vector<UnfinishedRow>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].partial_path != b[i].partial_path || a[i].size != b[i].size) return false;
  return true;
}

// Uses the rows' full equality instead of the three fields of same_files, to decide whether the
// prompt needs refreshing.
bool differs(const std::vector<UnfinishedRow>& a, const std::vector<UnfinishedRow>& b) { return a != b; }

// The rows of a stored record whose partial file is still a plain file, with what their
// journals hold.
std::vector<UnfinishedRow> still_there(std::vector<UnfinishedRow> rows) {
  std::erase_if(rows, [](const UnfinishedRow& r) {
    if (r.partial_path.empty()) return true;
    // Links are not followed, so a link in the partial's place does not count as a plain file and
    // its row is dropped.
    auto info = platform::file_info_if_present(r.partial_path, FollowLinks::No);
    return !info || !*info || !(*info)->is_regular();
  });
  // A row without a usable journal stays, with 0 bytes held. The cap keeps a journal from claiming
  // more than the file's size.
  for (auto& r : rows) r.have = std::min(journal_bytes(r.journal_path), r.size);
  return rows;
}

std::shared_ptr<const ReceiveActivity> our_receive(const AppState& app) {
  if (!app.runners || !last_kind_is(app, Page::Receive)) return nullptr;
  return app.runners->receive();
}

// Asks for the rows the last answer named once the receive shows them.
void request_again(AppState& app) {
  // Called on every step of an active session and works the names off bit by bit, as rows may
  // appear late or still be hashing.
  auto& names = app.unfinished.auto_request;
  if (names.empty() || !our_receive(app)) return;
  const ReceiveListView list = receive_list_view(app);
  for (const ReceiveRowView& row : list.rows) {
    const std::string key = row.rel_path.empty() ? row.name : row.rel_path;
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) continue;
    // A file the sender is still hashing is asked for once it can be; one asked for already
    // (queued, paused, saved) is left as it is.
    if (row.pending) continue;
    if (row.action == RowAction::Download) {
      // A refused request keeps the name, so the next step tries it again.
      if (!request_row(app, row.index)) continue;
    }
    names.erase(it);
  }
}

// One of the three files of a row: only with the program's own ending, only a regular file.
void delete_one(const std::string& path, std::string_view suffix, std::vector<std::string>& errors) {
  // The path may come from the stored record, so a name without the expected ending is reported
  // and left alone.
  if (!ends_with(path, suffix)) {
    errors.push_back(path + ": not a vorna partial");
    return;
  }
  auto info = platform::file_info(path, FollowLinks::No);
  if (!info) {
    // A file that is already gone is what a delete wants, so it is no error.
    if (info.error().kind != ErrorKind::NotFound) errors.push_back(path + ": " + info.error().text);
    return;
  }
  if (info->is_dir() || info->is_symlink() || !info->is_regular()) {
    errors.push_back(path + ": not a regular file");
    return;
  }
  std::error_code ec;
  // remove also returns false when the file vanished in between; only a real error code is
  // reported.
  if (!fs::remove(path, ec) && ec) errors.push_back(path + ": " + ec.message());
}

// The journal's temporaries under random names, left by a write cut short: only this user's
// regular files of exactly that pattern for this journal, links never followed.
void delete_fallback_temps(const std::string& journal, std::vector<std::string>& errors) {
  if (!ends_with(journal, catalog::kResumeSuffix)) return;
  const fs::path path(journal);
  const std::string leaf = path.filename().string();
  const fs::path parent = path.parent_path();
  // A bare file name has an empty parent, which stands for the current folder.
  auto dir = platform::FolderFd::open(parent.empty() ? fs::path(".") : parent, FollowLinks::Yes);
  if (!dir) {
    if (dir.error().kind != ErrorKind::NotFound) errors.push_back(parent.string() + ": " + dir.error().text);
    return;
  }
  // An entry named "." concerns the folder itself, so the message shows the parent path without a
  // file name.
  for (const auto& [n, e] : catalog::remove_fallback_journal_temps(*dir, leaf))
    errors.push_back((n == "." ? parent : parent / n).string() + ": " + e.text);
}

}  // namespace

// Without a profile folder there is no path, and reading, writing and removing the record quietly
// do nothing.
std::optional<fs::path> unfinished_record_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kUnfinishedRecordName);
}

std::vector<UnfinishedRow> unfinished_rows(const std::vector<transfer::PartialFileRow>& rows) {
  std::vector<UnfinishedRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    UnfinishedRow u{r.name, r.detail, "", r.present, r.size};
    // An empty detail means there is no file at a path; the row then has no journal either, and
    // deleting it reports that.
    if (!r.detail.empty()) {
      const std::string_view p = r.detail;
      // The journal sits beside the partial: the partial ending is swapped for the journal ending,
      // or the latter is appended if the former is not there.
      const std::string base(ends_with(p, recv::kPartialSuffix) ? p.substr(0, p.size() - recv::kPartialSuffix.size()) : p);
      u.journal_path = base + std::string(recv::kJournalSuffix);
    }
    out.push_back(std::move(u));
  }
  return out;
}

// Counts the chunks marked as held and corrects for a short last one. With size 2500, chunks of
// 1000 and the first and third of three held, 2 x 1000 is 2000; the last chunk is 500 short of
// full, so the result is 1500. An unreadable journal or a chunk size of 0 gives 0.
uint64_t journal_bytes(const fs::path& journal) {
  auto sidecar = catalog::read_own_sidecar(journal);
  if (!sidecar || sidecar->chunk_size == 0) return 0;
  uint64_t chunks = 0;
  for (uint8_t b : sidecar->have_bitmap) chunks += static_cast<uint64_t>(std::popcount(b));
  uint64_t total = chunks * sidecar->chunk_size;
  const uint64_t last = sidecar->chunk_count == 0 ? 0 : sidecar->chunk_count - 1;
  const size_t byte = static_cast<size_t>(last / 8);
  // Bits run from the high end of each byte, so chunk 0 is 0x80 and chunk 2 is 0x20. The
  // correction applies only if the last chunk is held.
  if (sidecar->chunk_count > 0 && byte < sidecar->have_bitmap.size() &&
      (sidecar->have_bitmap[byte] & (0x80 >> (last % 8))) != 0) {
    const uint64_t full = sidecar->chunk_count * sidecar->chunk_size;
    if (full > sidecar->size) total -= std::min(total, full - sidecar->size);
  }
  // Bits set beyond the last chunk would push the sum past the file, so it is capped at the size.
  return std::min(total, sidecar->size);
}

std::string partial_progress_text(const UnfinishedRow& row) {
  // The percentage helper gets signed values, so sizes beyond INT64_MAX are capped instead of
  // turning negative.
  auto signed_of = [](uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX)); };
  const int pct = partial_percent(signed_of(row.have), signed_of(row.size));
  return fill_placeholders(tr("partial.file_progress"),
                           {{"have", format_bytes_u(row.have)}, {"size", format_bytes_u(row.size)}, {"pct", std::to_string(pct)}});
}

// Starting any session discards an open prompt. A receive keeps auto_request, while another kind
// of session drops it together with the resume target. record_written is left alone, so a record
// still on disk can be removed later.
void note_session_start(AppState& app, uint8_t page) {
  app.unfinished.prompt.reset();
  app.unfinished.recorded.clear();
  if (page == static_cast<uint8_t>(Page::Receive)) {
    app.unfinished.resume_target = ResumeTarget{app.code};
  } else {
    app.unfinished.resume_target.reset();
    app.unfinished.auto_request.clear();
  }
}

void unfinished_downloads_step(AppState& app) {
  UnfinishedState& u = app.unfinished;
  if (!u.record_loaded) {
    // Set before reading, so an unreadable record is tried once and not on every step.
    u.record_loaded = true;
    if (auto rec = read_record()) {
      auto rows = still_there(std::move(rec->rows));
      if (rows.empty()) {
        remove_record();
      } else {
        u.prompt = std::move(rows);
        // The loaded rows count as already recorded, so the same files are not written straight
        // back.
        u.recorded = *u.prompt;
        u.record_written = true;
        u.resume_target = std::move(rec->target);
        if (app.repaint) app.repaint->request();
      }
    }
  }
  if (!last_kind_is(app, Page::Receive) || !app.progress) return;
  const bool active = session_active(app.session);
  std::vector<UnfinishedRow> rows = unfinished_rows(app.progress->file_rows());
  // The record follows the files in flight, so a crash leaves it naming them.
  if (active || !rows.empty()) {
    // The first rows at once, later changes at most every 2 s while files keep starting.
    const bool due = rows.empty() || !u.record_written || !active || !u.record_at || app.now() - *u.record_at >= kRecordPause;
    // A change that is not due yet stays different from recorded, so a later step picks it up.
    // Without a resume target nothing is written.
    if (!same_files(rows, u.recorded) && u.resume_target && due) {
      // An empty list is always due, so the record goes as soon as no file is left in flight.
      if (rows.empty()) remove_record();
      else write_record(*u.resume_target, rows);
      u.recorded = rows;
      u.record_written = !rows.empty();
      u.record_at = app.now();
    }
  } else if (u.record_written && !u.prompt) {
    // Nothing is running, unfinished or waiting for an answer, so the record has served its
    // purpose. An open prompt keeps it, which lets the question come back after a restart.
    remove_record();
    u.recorded.clear();
    u.record_written = false;
  }
  if (active) {
    request_again(app);
    return;
  }
  // Names not yet requested end with their session, or they would be asked for in an unrelated
  // later receive.
  u.auto_request.clear();
  if (rows.empty()) return;
  // Replaced only when something changed, so an ended session does not ask for a repaint on every
  // step.
  if (!u.prompt || differs(*u.prompt, rows)) {
    u.prompt = std::move(rows);
    if (app.repaint) app.repaint->request();
  }
}

// Does not look at the output folder; resume_refusal checks that and gives the reason in words.
bool resume_possible(const AppState& app) {
  const auto& target = app.unfinished.resume_target;
  return target && !session_active(app.session) && (!target->offer || !app.tags.accepted_offer);
}

std::vector<std::string> delete_partial_rows(const std::vector<UnfinishedRow>& rows) {
  std::vector<std::string> errors;
  for (const UnfinishedRow& r : rows) {
    if (r.partial_path.empty()) {
      errors.push_back(r.name + ": its partial is not a file at a path (the sink it went through removes it)");
      continue;
    }
    std::error_code ec;
    // The claim key is built from the absolute path, so a relative spelling leads to the same key.
    // If that fails, the path is used as it stands.
    const fs::path abs = fs::absolute(r.partial_path, ec);
    // The claim keeps a download that wants the file waiting until the three files are gone.
    auto claim = recv::PartialsInUse::try_claim(recv::partial_key(ec ? fs::path(r.partial_path) : abs));
    if (const auto* holder = std::get_if<recv::PartialsInUse::Holder>(&claim)) {
      // Another delete is at it already: those files go anyway.
      if (*holder == recv::PartialsInUse::Holder::Writer)
        errors.push_back(r.partial_path + ": a download is using this file right now");
      continue;
    }
    // Each call adds its own errors and returns, so one file that cannot be removed does not hold
    // up the others.
    delete_one(r.journal_path, catalog::kResumeSuffix, errors);
    delete_one(r.journal_path + ".tmp", catalog::kResumeTempSuffix, errors);
    delete_fallback_temps(r.journal_path, errors);
    delete_one(r.partial_path, recv::kPartialSuffix, errors);
  }
  return errors;
}

namespace {

// Why Resume cannot start a receive now; none when it can.
std::optional<std::string> resume_refusal(const AppState& app) {
  const auto& target = app.unfinished.resume_target;
  // No reason is given without a target; answer_unfinished has already returned in that case.
  if (!target) return std::nullopt;
  if (session_active(app.session)) return tr("conflict.already_running");
  if (target->offer && app.tags.accepted_offer) return tr("partial.resume_offer_waiting");
  if (utf8::trim_space(app.settings.out_dir).empty()) return tr("partial.resume_no_folder");
  return std::nullopt;
}

}  // namespace

void answer_unfinished(AppState& app, UnfinishedChoice choice) {
  UnfinishedState& u = app.unfinished;
  if (choice == UnfinishedChoice::None || !u.prompt) return;
  // The live rows are newer than the prompt and have to be read before clear_file_rows empties
  // them. The prompt is the fallback, as after a restart, when there is no progress object.
  std::vector<UnfinishedRow> rows = app.progress ? unfinished_rows(app.progress->file_rows()) : std::vector<UnfinishedRow>{};
  if (rows.empty()) rows = *u.prompt;
  if (app.progress) app.progress->clear_file_rows();
  u.prompt.reset();
  // Done for every choice, so Keep leaves the files on disk but does not ask about them again at
  // the next start.
  remove_record();
  u.recorded.clear();
  u.record_written = false;
  switch (choice) {
    case UnfinishedChoice::Keep:
    case UnfinishedChoice::None: return;
    case UnfinishedChoice::Resume: {
      if (!u.resume_target) return;
      // A resume that cannot start says why; the files stay for a later one.
      if (auto why = resume_refusal(app)) {
        push_notice(app, *why);
        return;
      }
      // A copy, because note_session_start replaces the stored target when the new session begins.
      const ResumeTarget target = *u.resume_target;
      // Asked for again: the unfinished files, then the rest of what the last receive asked for.
      std::vector<std::string> names;
      // Keeps the first occurrence and the order, as a file can be both unfinished and still
      // pending.
      const auto add = [&names](const std::string& n) {
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
      };
      for (const auto& r : rows) add(r.name);
      // Read before start_receive, while the runners still hand out the previous receive.
      if (const auto last = app.runners ? app.runners->receive() : nullptr; last && last->progress)
        for (const auto& n : last->progress->pending_names()) add(n);
      set_page(app, Page::Receive);
      if (target.offer) {
        app.tags.accepted_offer = AcceptedOffer{target.code, target.offer->peer, target.offer->offer_id, 1};
        app.code.clear();
      } else {
        app.code = target.code;
      }
      // The page and the code or offer have to be in place first, as the start takes its input
      // from app.
      start_receive(app);
      // A refused start leaves nothing to ask for.
      if (session_active(app.session)) u.auto_request = std::move(names);
      else u.auto_request.clear();
      return;
    }
    case UnfinishedChoice::Delete: {
      const std::vector<std::string> errors = delete_partial_rows(rows);
      // Each failure gets its own notice, and the success message appears only when there were
      // none.
      for (const auto& e : errors) push_notice(app, fill_placeholders(tr("partial.delete_failed"), {{"err", e}}));
      if (errors.empty())
        push_notice(app, fill_placeholders(tr("partial.deleted"), {{"n", std::to_string(rows.size())}}));
      return;
    }
  }
}

}  // namespace vorna::app
