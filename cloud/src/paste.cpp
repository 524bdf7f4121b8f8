/*
 * Pastes a queue of copied or cut items into one folder, awaiting each server call before the
 * next. All state travels in the job, so a name conflict hands the job back with the blocked item
 * still at the front and the refused target recorded. Running paste_items again with that job
 * resumes at the same item.
 */
#include "vorna/cloud/paste.hpp"

namespace vorna::cloud {

// With word "copy", "a.tar.gz" and n = 2 give "a.tar (copy 2).gz"; n below 2 leaves the number
// out. Folders and names whose only dot comes first, like ".profile", take the suffix at the end.
std::string copy_name(std::string_view name, uint64_t n, bool is_dir, std::string_view word) {
  const std::string suffix = n >= 2 ? std::string(word) + " " + std::to_string(n) : std::string(word);
  const auto dot = name.rfind('.');
  if (!is_dir && dot != std::string_view::npos && dot != 0)
    return std::string(name.substr(0, dot)) + " (" + suffix + ")." + std::string(name.substr(dot + 1));
  return std::string(name) + " (" + suffix + ")";
}

rt::Task<PasteOutcome> paste_items(CloudClient client, PasteJob job, std::shared_ptr<PasteProgress> progress,
                                   std::shared_ptr<std::atomic<bool>> stop) {
  auto finished = [&job](bool stopped) {
    return PasteOutcome{PasteFinished{job.moved, job.done, job.total, job.performed, job.is_move, stopped, job.clear_clipboard}};
  };
  for (;;) {
    if (job.items.empty()) co_return finished(false);
    if (stop && stop->load()) co_return finished(true);
    const PasteItem item = job.items.front();
    const bool in_place = parent_path(item.path) == job.dest;
    // The added slash keeps "/a/bc" from counting as inside "/a/b". Skipped items still leave the
    // queue and count as done.
    const bool into_itself = item.is_dir && (job.dest == item.path || job.dest.starts_with(item.path + "/"));
    if (!into_itself && !(job.is_move && in_place)) {
      std::string target;
      if (job.conflict_target) {
        target = *job.conflict_target;
        job.conflict_target.reset();
      } else if (in_place) {
        target = join_path(job.dest, copy_name(item.name, 1, item.is_dir, job.copy_suffix));
      } else {
        target = join_path(job.dest, item.name);
      }
      uint64_t attempt = 1;
      for (;;) {
        auto r = co_await copy_or_move(client, job.is_move ? "move" : "copy", item.path, target, item.is_dir, job.overwrite);
        if (r) {
          ++job.performed;
          if (job.is_move) job.moved.push_back(item.path);
          break;
        }
        const auto status = cloud_error_status(r.error());
        // Copies made in place retry as "copy 2" up to "copy 100" before the conflict is reported.
        if (status == 409 && !job.overwrite && in_place && !job.is_move && attempt <= 99) {
          ++attempt;
          target = join_path(job.dest, copy_name(item.name, attempt, item.is_dir, job.copy_suffix));
          continue;
        }
        if (status == 409 && !job.overwrite) {
          job.conflict_target = target;
          co_return PasteOutcome{PasteConflict{std::move(job)}};
        }
        co_return PasteOutcome{PasteFailed{cloud_error_text(r.error()), job.moved, job.done, job.total}};
      }
    }
    // Permission to overwrite covers one item only.
    job.overwrite = false;
    job.items.pop_front();
    ++job.done;
    if (progress) {
      std::lock_guard lk(progress->m);
      progress->done = job.done;
      progress->total = job.total;
    }
  }
}

}  // namespace vorna::cloud
