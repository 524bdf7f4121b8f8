// Adding files and folders to the send list: each path walked into pending catalog entries,
// what could not be taken said in one notice per path, the plan's size limit applied, and the
// new files hashed on a thread of their own.
#include <filesystem>
#include <string>
#include <vector>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/base/text.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::app {

namespace {

struct Scanned {
  catalog::WalkOutput walk;
  std::string error;  // the path failed: nothing of it is taken
};

Scanned scan(const std::string& p, size_t room, bool skip_junk) {
  Scanned out;
  const std::filesystem::path path(p);
  auto info = platform::file_info(path, platform::FollowLinks::Yes);
  if (!info) {
    out.error = p + ": " + info.error().text;
    return out;
  }
  if (info->is_dir()) {
    // The folder's own name heads every relative path, as text like the names inside it.
    const std::string own =
        utf8::lossy(path.filename().empty() ? path.parent_path().filename().string() : path.filename().string());
    if (own.empty() || !core::is_safe_name_component(own)) {
      out.error = p + ": unusable folder name";
      return out;
    }
    catalog::walk_filter_source(path, own, "", catalog::WalkFilter{skip_junk}, out.walk);
  } else {
    const int64_t ms = info->modified.sec * 1000 + info->modified.nsec / 1'000'000;
    out.walk.files.push_back({path, "", info->size, ms, std::nullopt});
  }
  const auto& w = out.walk;
  if (w.files.empty() && w.empty_dirs.empty()) {
    out.error = w.left_out.empty() ? "no files to send (folder empty or all entries skipped)"
                                   : "no files to send (" + w.left_out[0].rel_path + ": " + w.left_out[0].reason + ")";
  } else if (w.files.size() + w.empty_dirs.size() > room) {
    out.error = "too many entries (more than " + std::to_string(room) + ") for one transfer";
  }
  return out;
}

std::vector<std::string> skip_lines(const catalog::WalkOutput& w) {
  std::vector<std::string> lines = w.symlinks;
  if (w.excluded > 0) lines.push_back(std::to_string(w.excluded) + " item(s) left out by the exclude rules");
  if (w.leftovers > 0) lines.push_back(std::to_string(w.leftovers) + " unfinished-download leftover(s) not sent");
  for (const auto& l : w.left_out) lines.push_back(l.rel_path + ": " + l.reason);
  return lines;
}

}  // namespace

void add_send_paths(AppState& app, const std::vector<std::string>& paths) {
  std::vector<catalog::HashJob> jobs;
  for (const std::string& p : paths) {
    const size_t held = app.catalog->size();
    const size_t room = held < kMaxSendEntries ? kMaxSendEntries - held : 0;
    Scanned s = scan(p, room, app.settings.skip_junk);
    if (!s.error.empty()) {
      push_notice(app, fill_placeholders(tr("notices.add_failed"), {{"path", p}, {"error", s.error}}));
      continue;
    }
    for (auto& f : s.walk.files) {
      const uint64_t index = catalog::catalog_add_walked(*app.catalog, f, s.walk.root);
      auto info = platform::file_info(f.path, platform::FollowLinks::Yes);
      const std::string name = f.path.filename().string();
      if (info && info->is_regular() && utf8::valid(name)) app.send_list.push_back(SendEntry{f.path.string(), name});
      jobs.push_back({index, f.path});
    }
    catalog::catalog_add_empty_dirs(*app.catalog, s.walk.empty_dirs);
    catalog::catalog_changed(*app.catalog);
    const std::vector<std::string> lines = skip_lines(s.walk);
    if (!lines.empty()) {
      std::string items = lines[0];
      if (lines.size() > 1) items += ", " + lines[1];
      if (lines.size() > 2) items += fill_placeholders(tr("notices.more"), {{"n", std::to_string(lines.size() - 2)}});
      push_notice(app, fill_placeholders(tr("notices.skipped"), {{"name", catalog::base_name(p)},
                                                                  {"n", std::to_string(lines.size())},
                                                                  {"items", items}}));
    }
  }
  if (auto plan = signal::limits_plan(); plan && plan->max_bytes > 0) {
    for (const auto& [name, size] : catalog::catalog_drop_oversized(*app.catalog, plan->max_bytes))
      push_notice(app, fill_placeholders(tr("plan.file_too_big"), {{"name", name},
                                                                    {"size", format_bytes_u(size)},
                                                                    {"plan", plan->plan},
                                                                    {"limit", format_bytes_u(plan->max_bytes)}}));
  }
  if (jobs.empty()) return;
  auto cat = app.catalog;
  auto notices = app.catalog_notices;
  auto repaint = app.repaint;
  catalog::HashOptions options;
  options.cache = &app.hash_cache;
  options.not_shared = tr("notices.not_shared");
  std::vector<catalog::HashJob> unhashed = jobs;
  const bool started = spawn_detached([jobs = std::move(jobs), cat, notices, repaint, options] {
    catalog::hash_catalog_parallel(jobs, cat, *notices, options);
    // Kept at once: a window closed right after the hashing still knows these files next time.
    options.cache->save_now();
    if (repaint) repaint->request();
  });
  if (started) return;
  // Nothing would ever hash them: they leave the list rather than stay "hashing…".
  for (const catalog::HashJob& j : unhashed) {
    catalog::catalog_remove_pending(*app.catalog, j.index);
    std::erase_if(app.send_list, [&](const SendEntry& e) { return e.path == j.path.string(); });
  }
  catalog::catalog_changed(*app.catalog);
  push_notice(app, fill_placeholders(tr("notices.hash_not_started"), {{"n", std::to_string(unhashed.size())}}));
}

}  // namespace vorna::app
