#include "vorna/app/screens/conflicts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/core/download.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
using platform::FollowLinks;

namespace {

constexpr uint32_t kMaxOldVersions = 10'000;

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

Result<std::optional<platform::FileInfo>> info_of(const std::string& path) {
  auto info = platform::file_info_if_present(path, FollowLinks::No);
  if (!info) return fail(info.error().kind, path + ": " + info.error().text);
  return info;
}

// One replacement: the old file into ".vorna-old", the copy under its name. A failure after the
// old file moved puts it back.
Result<void> replace_one(const CopyConflict& c, const RenameFn& rename) {
  auto copy = VORNA_TRY(info_of(c.copy));
  if (!copy) return fail(ErrorKind::NotFound, c.copy + ": " + std::error_code(ENOENT, std::generic_category()).message());
  if (copy->is_dir() || copy->is_symlink()) return fail(c.copy + ": no longer a plain file \u2014 nothing was replaced");
  auto old = VORNA_TRY(info_of(c.existing));
  std::optional<fs::path> kept;
  if (old) {
    if (old->is_dir() || old->is_symlink() || !old->is_regular())
      return fail(c.existing + ": no longer a plain file \u2014 not replaced");
    kept = VORNA_TRY(old_version_target(c.existing));
    VORNA_TRY(rename(c.existing, *kept));
  }
  auto placed = rename(c.copy, c.existing);
  if (!placed) {
    if (kept) (void)platform::rename_path(*kept, c.existing, platform::Replace::No);
    return placed;
  }
  return {};
}

std::shared_ptr<const recv::SinkRecords> current_sink_records(const AppState& app) {
  if (!app.runners || !last_kind_is(app, Page::Receive)) return nullptr;
  auto r = app.runners->receive();
  return r ? r->sink_records : nullptr;
}


}  // namespace

void take_copy_conflicts(AppState& app) {
  auto source = current_sink_records(app);
  if (source != app.conflicts.source) {
    app.conflicts.source = source;
    app.conflicts.seen = 0;
  }
  if (!source) return;
  auto [changes, total] = source->name_changes_since(app.conflicts.seen);
  app.conflicts.seen = total;
  for (auto& c : changes) app.conflicts.copies.push_back({std::move(c.rel_key), std::move(c.first_choice), std::move(c.saved)});
}

std::vector<CopyConflict> apply_conflict_decision(AppState& app, const ConflictDecision& d) {
  auto& rows = app.conflicts.copies;
  std::vector<CopyConflict> batch;
  if (d.kind == ConflictDecision::Kind::One) {
    if (d.index >= rows.size()) return batch;
    batch.push_back(std::move(rows[d.index]));
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(d.index));
  } else if (d.kind == ConflictDecision::Kind::All) {
    batch = std::exchange(rows, {});
  }
  if (batch.empty() || !d.replace) return batch;
  auto body = [batch, progress = app.progress, queued = app.queued_lines, repaint = app.repaint] {
    conflict_replace(batch, progress, queued, repaint);
  };
  // Without a thread of its own the window does the work itself rather than lose the choice.
  if (!spawn_detached(body)) body();
  return batch;
}

Result<fs::path> old_version_target(const fs::path& existing) {
  const fs::path dir = existing.parent_path() / std::string(recv::kOldVersionsFolder);
  auto there = platform::file_info_if_present(dir, FollowLinks::No);
  if (!there) return fail(there.error().kind, dir.string() + ": " + there.error().text);
  if (*there && !(*there)->is_dir()) return fail(dir.string() + ": not a folder \u2014 the old file has nowhere to go");
  if (!*there) {
    std::error_code ec;
    fs::create_directory(dir, ec);
    if (ec && ec != std::errc::file_exists) return fail(dir.string() + ": " + ec.message());
  }
  const std::string name = existing.filename().string();
  for (uint32_t n = 1; n <= kMaxOldVersions; ++n) {
    fs::path p = dir / (n == 1 ? name : name + "." + std::to_string(n));
    auto taken = platform::file_info_if_present(p, FollowLinks::No);
    if (!taken) return fail(taken.error().kind, p.string() + ": " + taken.error().text);
    if (!*taken) return p;
  }
  return fail(dir.string() + ": too many old versions of " + name);
}

void conflict_replace(const std::vector<CopyConflict>& batch, const transfer::ProgressHandle& progress,
                      const Shared<std::vector<std::string>>& queued_lines, const RepaintHandle& repaint,
                      const RenameFn& rename) {
  const RenameFn move = rename ? rename : RenameFn([](const fs::path& from, const fs::path& to) {
    return core::rename_with_retry(from, to);
  });
  for (const CopyConflict& c : batch) {
    Result<void> r = replace_one(c, move);
    if (r) {
      if (progress) progress->repoint_received(c.copy, c.existing);
      continue;
    }
    std::string line = tr_fill("conflict.replace_failed", "Not replaced: {name} \u2014 {error}",
                               {{"name", c.name}, {"error", r.error().text}});
    if (queued_lines) queued_lines->with([&](std::vector<std::string>& q) { q.push_back(std::move(line)); });
  }
  if (repaint) repaint->request();
}

// ---------------------------------------------------------------- the other page's session

SessionConflict session_conflict(const AppState& app) {
  if (app.overlay) return SessionConflict::None;
  if (app.page != Page::Send && app.page != Page::Receive) return SessionConflict::None;
  if (app.last_kind != kKindSend && app.last_kind != kKindReceive) return SessionConflict::None;
  if (last_kind_is(app, app.page) || !session_active(app.session)) return SessionConflict::None;
  return app.conflict_kept_kind == app.last_kind ? SessionConflict::Strip : SessionConflict::Panel;
}

std::string session_conflict_title(const AppState& app) {
  return tr(last_kind_is(app, Page::Receive) ? "conflict.receive_active_title" : "conflict.send_active_title");
}

void disconnect_conflicting_session(AppState& app) { stop_transfer(app); }

void keep_conflicting_session(AppState& app) {
  if (app.last_kind != kKindNone) app.conflict_kept_kind = app.last_kind;
}

SessionStripView session_strip_view(const AppState& app) {
  SessionStripView v;
  v.label = tr(last_kind_is(app, Page::Receive) ? "conflict.strip_receive" : "conflict.strip_send");
  if (!app.progress) return v;
  const transfer::ProgressSnapshot s = app.progress->snapshot();
  if (s.total_bytes < 1) return v;
  const double pct = std::clamp(static_cast<double>(s.done_bytes) / static_cast<double>(s.total_bytes) * 100.0, 0.0, 100.0);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%.0f", pct);
  v.progress = std::string(buf) + "%  \u00B7  " + format_rate(app.live_rate.rate);
  return v;
}

// ---------------------------------------------------------------- update required

std::string update_address(std::string_view server_url) {
  const std::string url(server_url);
  if (url.empty() || !check_open_url(url) || !starts_with_ascii_ci(url, kReleaseSite)) return std::string(kDownloadPage);
  // The site's own host: the next character ends the host (no port, user or longer name).
  if (url.size() > kReleaseSite.size()) {
    const char next = url[kReleaseSite.size()];
    if (next != '/' && next != '?' && next != '#') return std::string(kDownloadPage);
  }
  return url;
}

std::optional<UpdateBannerView> update_banner_view() {
  const std::optional<signal::SignalError> notice = signal::upgrade_notice();
  if (!notice) return std::nullopt;
  UpdateBannerView v;
  v.title = tr("update.required_title");
  v.action = tr("update.required_action");
  v.body = !notice->message.empty()
               ? notice->message
               : fill_placeholders(tr("update.required"), {{"min", tr("update.required_latest")}});
  v.address = update_address(notice->update_url);
  return v;
}

}  // namespace vorna::app
