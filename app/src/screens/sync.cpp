#include "vorna/app/screens/sync.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/base/text.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/sink.hpp"

namespace vorna::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kRunRepaint = milliseconds(150);

void repaint_now(const RepaintHandle& r) {
  if (r) r->request();
}

int64_t transferred_of(const transfer::TransferProgress& p) {
  return std::max<int64_t>(p.bytes_done.load() - p.bytes_resumed.load(), 0);
}

uint64_t unchanged_in(const SharedPlan& plan) {
  if (!plan) return 0;
  return static_cast<uint64_t>(std::count_if(plan->begin(), plan->end(), [](const sync::SyncPlanEntry& e) {
    return e.kind == sync::PlanKind::Unchanged;
  }));
}

void fill_left_out(SyncSummary& s, const transfer::ProgressHandle& progress) {
  if (!progress) return;
  auto [notices, dropped] = progress->notices();
  for (auto& n : notices) s.left_out.push_back({std::move(n.name), std::move(n.text), n.severe == 1});
  s.left_out_more = dropped;
}

bool spawn_body(SyncTab& tab, std::function<void()> body) {
  if (tab.spawn) return tab.spawn(std::move(body));
  return spawn_detached(std::move(body));
}

}  // namespace

// ---------------------------------------------------------------- old versions

std::string not_plain_folder_text(const fs::path& destination) {
  return std::string(recv::kOldVersionsFolder) + " in " + destination.string() + " is not a plain folder \u2014 not deleted";
}

void measure_sync_old_folder(const fs::path& destination, const OldVersionsSlot& slot, const RepaintHandle& repaint) {
  const auto [files, bytes] = recv::measure_old_versions(destination);
  if (files == 0) return;
  slot->with([&](OldVersionsState& st) { st = {OldVersionsState::Kind::Measured, files, bytes, {}}; });
  repaint_now(repaint);
}

void delete_sync_old_folder(const fs::path& destination, const OldVersionsSlot& slot, const RepaintHandle& repaint,
                            const platform::BeforeFolderOpen& before_open) {
  OldVersionsState result;
  if (recv::old_versions_dir(destination)) {
    const auto [files, bytes] = recv::measure_old_versions(destination);
    auto parent = platform::FolderFd::open(destination, platform::FollowLinks::Yes);
    Result<platform::RemovedTree> removed =
        parent ? platform::remove_tree(*parent, recv::kOldVersionsFolder, before_open)
               : Result<platform::RemovedTree>(tl::unexpected(parent.error()));
    if (removed) result = {OldVersionsState::Kind::Deleted, files, bytes, {}};
    else result = {OldVersionsState::Kind::Failed, 0, 0, removed.error().message()};
  } else {
    auto there = platform::file_info(destination / recv::kOldVersionsFolder, platform::FollowLinks::No);
    if (!there) result = {OldVersionsState::Kind::Deleted, 0, 0, {}};
    else result = {OldVersionsState::Kind::Failed, 0, 0, not_plain_folder_text(destination)};
  }
  slot->with([&](OldVersionsState& st) { st = std::move(result); });
  repaint_now(repaint);
}

void keep_old_versions(SyncTab& tab) {
  tab.old_versions->with([](OldVersionsState& st) { st = {OldVersionsState::Kind::Kept, 0, 0, {}}; });
}

void delete_old_versions(SyncTab& tab, const RepaintHandle& repaint) {
  const auto* done = std::get_if<SyncOutcomeDone>(&tab.outcome);
  if (!done) return;
  OldVersionsSlot slot = tab.old_versions;
  const bool asked = slot->with([](OldVersionsState& st) {
    if (st.kind != OldVersionsState::Kind::Measured) return false;
    st = {OldVersionsState::Kind::Deleting, 0, 0, {}};
    return true;
  });
  if (!asked) return;
  fs::path folder = done->summary.folder;
  if (!spawn_body(tab, [folder, slot, repaint] { delete_sync_old_folder(folder, slot, repaint); })) {
    // No thread: never left at Deleting.
    slot->with([](OldVersionsState& st) {
      st = {OldVersionsState::Kind::Failed, 0, 0, "could not start the deleting thread"};
    });
  }
}

bool old_versions_panel_shows(const SyncSummary& s, const OldVersionsState& st) {
  return s.applied && !s.stopped && st.kind != OldVersionsState::Kind::None;
}

bool open_old_shows(const SyncSummary& s, const OldVersionsState& st) {
  return s.old_versions_dir && st.kind != OldVersionsState::Kind::Deleting &&
         st.kind != OldVersionsState::Kind::Deleted;
}

// ---------------------------------------------------------------- form

void typed_sync_code(SyncTab& tab) {
  std::string out;
  const std::string_view in = tab.code;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    const size_t n = utf8::decode(in, i, cp);
    if (n == 0) {
      out += in[i++];
      continue;
    }
    if (!utf8::is_space(cp)) out.append(in.substr(i, n));
    i += n;
  }
  tab.code = std::move(out);
}

void paste_sync_code(SyncTab& tab, std::string_view clipboard) { tab.code = std::string(utf8::trim_space(clipboard)); }

std::optional<std::string> sync_form_message(const SyncTab& tab) {
  if (utf8::trim_space(tab.code).size() < kSyncMinCodeBytes)
    return tr_fill("sync.need_code", "Enter the sender's code (at least {n} characters).",
                   {{"n", std::to_string(kSyncMinCodeBytes)}});
  if (utf8::trim_space(tab.folder).empty()) return tr("sync.need_folder");
  if (!tab.consent) return tr("sync.need_consent");
  return std::nullopt;
}

void default_sync_folder(SyncTab& tab, const std::string& receive_folder) {
  if (!tab.run && tab.folder.empty()) tab.folder = receive_folder;
}

void start_folder_sync(AppState& app) {
  SyncTab& tab = app.sync_tab;
  if (tab.run || sync_form_message(tab) || !app.runners) return;
  const std::string code(utf8::trim_space(tab.code));
  const std::string folder(utf8::trim_space(tab.folder));
  tab.start_error.reset();
  auto started = app.runners->start_sync(code, fs::path(folder), tab.quick);
  if (!started) {
    tab.start_error = started.error().message();
    return;
  }
  const uint64_t id = tab.next_job_id++;
  tab.outcome = SyncOutcomeSetup{};
  tab.old_versions = make_shared_record<OldVersionsState>();
  SyncRun run;
  run.job_id = id;
  run.destination = folder;
  run.progress = (*started)->progress;
  run.activity = *started;
  tab.run = std::move(run);
  repaint_now(app.repaint);
}

// ---------------------------------------------------------------- events

SyncSummary finished_summary(const SyncRun& run, const SyncFinish& finish) {
  SyncSummary s;
  s.folder = run.destination.string();
  fill_left_out(s, run.progress);
  s.old_versions_dir = finish.old_versions_dir;
  s.updated_files = finish.updated_files;
  s.changed_files = s.replaced_files = finish.replaced_files;
  s.new_files = finish.updated_files > finish.replaced_files ? finish.updated_files - finish.replaced_files : 0;
  s.unchanged_files = unchanged_in(finish.plan ? finish.plan : run.plan);
  if (run.progress) {
    s.transferred_bytes = static_cast<uint64_t>(transferred_of(*run.progress));
    s.kept_bytes = static_cast<uint64_t>(std::max<int64_t>(run.progress->bytes_resumed.load(), 0));
  }
  s.average_rate = run.rate.average;
  s.applied = finish.applied;
  return s;
}

void apply_sync_message(SyncTab& tab, SyncMessage msg, const RepaintHandle& repaint) {
  if (!tab.run || msg.job_id != tab.run->job_id) return;
  SyncRun& run = *tab.run;
  if (auto* c = std::get_if<SyncConnectingEvent>(&msg.event)) {
    if (c->attempt < 2) run.reconnect_reason.reset();
    if (run.phase == SyncPhase::Review) return;
    run.route.reset();
    if (run.phase != SyncPhase::Transferring) run.phase = SyncPhase::Connecting;
  } else if (auto* up = std::get_if<SyncConnectedEvent>(&msg.event)) {
    run.route = std::move(*up);
    run.reconnect_reason.reset();
    if (run.phase == SyncPhase::Connecting) run.phase = SyncPhase::Comparing;
  } else if (auto* r = std::get_if<SyncReconnectingEvent>(&msg.event)) {
    run.route.reset();
    run.reconnect_reason = std::move(r->reason);
    run.rate_state.resume_mark = true;
  } else if (auto* rv = std::get_if<SyncReviewEvent>(&msg.event)) {
    run.plan = std::move(rv->plan);
    run.decision_pending = true;
    run.phase = SyncPhase::Review;
  } else if (auto* f = std::get_if<SyncFinishedEvent>(&msg.event)) {
    SyncRun ended = std::move(*tab.run);
    tab.run.reset();
    tab.consent = false;
    if (auto* finish = std::get_if<SyncFinish>(&f->result)) {
      if (finish->applied) {
        fs::path dest = ended.destination;
        OldVersionsSlot slot = tab.old_versions;
        (void)spawn_body(tab, [dest, slot, repaint] { measure_sync_old_folder(dest, slot, repaint); });
      }
      tab.outcome = SyncOutcomeDone{finished_summary(ended, *finish)};
    } else {
      tab.outcome = SyncOutcomeFailed{std::get<std::string>(f->result)};
    }
  }
}

void poll_sync_run(AppState& app) {
  SyncTab& tab = app.sync_tab;
  if (tab.run && tab.run->activity) {
    const uint64_t id = tab.run->job_id;
    std::vector<SyncEvent> events =
        tab.run->activity->events->with([](std::vector<SyncEvent>& q) { return std::exchange(q, {}); });
    for (auto& e : events) apply_sync_message(tab, SyncMessage{id, std::move(e)}, app.repaint);
  }
  if (!tab.run) {
    // Only what this page set is taken back.
    if (std::exchange(tab.shows_run, false)) app.sync_run.reset();
    return;
  }
  SyncRun& run = *tab.run;
  if (run.phase == SyncPhase::Transferring && run.progress && !run.reconnect_reason) {
    const transfer::ProgressSnapshot snap = run.progress->snapshot();
    run.rate = transfer::smooth_transfer_rate(run.rate_state, app.now(), transferred_of(*run.progress),
                                              std::max<int64_t>(snap.total_bytes - snap.done_bytes, 0));
  }
  if (run.progress) (void)run.progress->take_events();
  SyncRunView view;
  view.phase = run.phase == SyncPhase::Transferring ? 3 : run.route ? 2 : 1;
  view.transferring = run.phase == SyncPhase::Transferring;
  view.rate = run.rate.rate;
  app.sync_run = view;
  tab.shows_run = true;
  if (app.repaint) app.repaint->request_after(kRunRepaint);
}

// ---------------------------------------------------------------- review

PlanCounts plan_counts(const SyncPlanEntries& plan) {
  PlanCounts c;
  for (const auto& e : plan) {
    switch (e.kind) {
      case sync::PlanKind::New:
        ++c.new_files;
        c.new_bytes += e.size;
        break;
      case sync::PlanKind::Changed:
        ++c.changed;
        c.changed_bytes += e.size;
        break;
      case sync::PlanKind::Unchanged: ++c.unchanged; break;
      case sync::PlanKind::Blocked: ++c.blocked; break;
    }
  }
  return c;
}

ReviewTitle review_title(const PlanCounts& c) {
  if (c.new_files + c.changed > 0) return ReviewTitle::Ready;
  return c.blocked > 0 ? ReviewTitle::Blocked : ReviewTitle::Nothing;
}

namespace {
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> wrong_folder_hint(const SyncPlanEntries& plan, std::string_view destination) {
  if (plan.empty()) return std::nullopt;
  const std::string& first = plan.front().name;
  const std::string top = first.substr(0, first.find('/'));
  for (const auto& e : plan) {
    if (e.kind != sync::PlanKind::New) return std::nullopt;
    if (e.name.size() <= top.size() || e.name.compare(0, top.size(), top) != 0 || e.name[top.size()] != '/')
      return std::nullopt;
  }
  while (!destination.empty() && (destination.back() == '/' || destination.back() == '\\')) destination.remove_suffix(1);
  const size_t cut = destination.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? destination : destination.substr(cut + 1);
  if (last.empty() || !ascii_iequal(last, top)) return std::nullopt;
  return top;
}

std::vector<size_t> review_rows(const SyncPlanEntries& plan, bool show_unchanged) {
  std::vector<size_t> rows;
  for (size_t i = 0; i < plan.size(); ++i)
    if (show_unchanged || plan[i].kind != sync::PlanKind::Unchanged) rows.push_back(i);
  return rows;
}

void decide_sync_review(SyncTab& tab, bool apply) {
  if (!tab.run || !tab.run->decision_pending) return;
  SyncRun& run = *tab.run;
  run.decision_pending = false;
  // A job that has ended finds no review waiting; its end arrives as an event.
  if (run.activity) (void)run.activity->answer_review(apply);
  if (!apply) return;
  run.phase = SyncPhase::Transferring;
  run.rate_state = {};
  run.rate = {};
}

SyncSummary stopped_summary(const SyncRun& run) {
  SyncSummary s;
  s.folder = run.destination.string();
  fill_left_out(s, run.progress);
  uint64_t replaced = 0;
  if (run.progress) {
    s.updated_files = static_cast<uint64_t>(std::max<int64_t>(run.progress->files_finished.load(), 0));
    auto [kept, folder] = run.progress->old_versions();
    replaced = kept;
    s.old_versions_dir = folder;
    s.transferred_bytes = static_cast<uint64_t>(transferred_of(*run.progress));
    s.kept_bytes = static_cast<uint64_t>(std::max<int64_t>(run.progress->bytes_resumed.load(), 0));
  }
  if (run.activity) {
    if (sync::SyncJobHandle job = run.activity->job->copy(); job && job->sink) {
      replaced = std::max<uint64_t>(replaced, job->sink->kept_versions().size());
      if (!s.old_versions_dir && replaced > 0)
        if (auto p = job->sink->old_version_path()) s.old_versions_dir = p->string();
    }
  }
  s.changed_files = s.replaced_files = std::min(s.updated_files, replaced);
  s.new_files = s.updated_files - s.changed_files;
  s.unchanged_files = unchanged_in(run.plan);
  s.average_rate = run.rate.average;
  s.applied = true;
  s.stopped = true;
  return s;
}

void stop_folder_sync(AppState& app) {
  SyncTab& tab = app.sync_tab;
  if (!tab.run) return;
  SyncRun run = std::move(*tab.run);
  tab.run.reset();
  if (app.runners && run.activity) app.runners->stop(ActivityKind::Sync);
  if (run.phase == SyncPhase::Transferring) tab.outcome = SyncOutcomeDone{stopped_summary(run)};
  else tab.outcome = SyncOutcomeSetup{};
  tab.consent = false;
  if (std::exchange(tab.shows_run, false)) app.sync_run.reset();
}

// ---------------------------------------------------------------- transfer and result

SyncTransferView sync_transfer_view(const SyncRun& run) {
  SyncTransferView v;
  if (run.plan) {
    const PlanCounts c = plan_counts(*run.plan);
    v.files = c.new_files + c.changed;
  }
  if (run.progress) {
    const transfer::ProgressSnapshot snap = run.progress->snapshot();
    v.done = std::max<int64_t>(snap.done_bytes, 0);
    v.total = std::max<int64_t>(snap.total_bytes, 0);
    v.fraction = v.total < 1 ? 0.0f : std::clamp(static_cast<float>(double(v.done) / double(v.total)), 0.0f, 1.0f);
    v.files_done = std::min<uint64_t>(v.files, static_cast<uint64_t>(std::max<int64_t>(run.progress->files_finished.load(), 0)));
    v.current_file = run.progress->current_file();
    v.kept = std::max<int64_t>(run.progress->bytes_resumed.load(), 0);
  }
  return v;
}

bool has_left_out(const SyncSummary& s) { return !s.left_out.empty() || s.left_out_more > 0; }

ResultTitle result_title(const SyncSummary& s) {
  if (s.stopped) return ResultTitle::Stopped;
  if (has_left_out(s)) return ResultTitle::Partial;
  return s.updated_files > 0 ? ResultTitle::Done : ResultTitle::Nothing;
}

void back_to_sync_setup(SyncTab& tab) {
  tab.outcome = SyncOutcomeSetup{};
  tab.consent = false;
}

void open_sync_folder(AppState& app, const std::string& folder) {
  if (app.desktop) (void)app.desktop->open_folder(folder);
}

}  // namespace vorna::app
