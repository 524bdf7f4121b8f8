/*
 * Turns the state of a running or ended transfer into plain view structs for the screens, and
 * passes row actions such as request and pause back to the receive runner. For the progress panel,
 * the inputs are first copied out of the live objects, and the view is then built from that copy.
 * begin_transfer resets the per-transfer state, and transfer_bookkeeping afterwards compares the
 * session with what it saw on its previous call, samples the live rate and drives the
 * unfinished-downloads step. Receive rows sit behind two nested mutexes, taken in the same order
 * throughout: the holder's first, then the list's own.
 */
#include "vorna/app/screens/transfer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/state.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/core/code.hpp"
#include "vorna/core/pq_mode.hpp"
#include "vorna/session/security.hpp"

namespace vorna::app {

namespace {

// Signed overflow is undefined in C++, so the limit is tested before adding: max - b cannot
// overflow when b is positive, nor min - b when b is negative. Adding 5 to max - 1 gives max.
int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// Has to give the same string that merge_records stores as the key of a finished file, or a saved
// row will not find its statistics.
std::string key_of(const std::string& rel_path, const std::string& name) { return rel_path.empty() ? name : rel_path; }

// How long a Queued mark is kept on trust while the session's own queue does not list the row yet.
// receive_list_view drops older marks.
constexpr auto kRecentRequest = std::chrono::seconds(3);

}  // namespace

// Fractions of a second are cut off: 65.9 gives "1:05" and 3725 gives "1:02:05". Negative, NaN and
// infinite input gives "0:00".
std::string elapsed_clock(double seconds) {
  // The finite check has to come before the cast, since converting NaN or infinity to an integer
  // is undefined.
  const uint64_t s = seconds > 0 && std::isfinite(seconds) ? static_cast<uint64_t>(seconds) : 0;
  char buf[48];
  if (s < 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  return buf;
}

// ---------------------------------------------------------------- finished files

double TransferStats::average() const {
  // Bytes per second over the busy time, so 3000000 bytes in 1500 ms give 2000000. Less than one
  // busy millisecond gives 0 instead of a division by zero.
  return busy_ms < 1 ? 0.0 : static_cast<double>(moved) / (static_cast<double>(busy_ms) / 1000.0);
}

// Folds the records into the totals in the order given. That order matters, because the busy time
// of each record is measured against the latest end seen so far.
void merge_records(TransferStats& st, const std::vector<transfer::FinishedFile>& records, uint64_t total) {
  // The count up to which records have been merged; merge_finished passes it back to ask only for
  // newer ones.
  st.seen = total;
  for (const auto& r : records) {
    FileStat f;
    f.key = r.name;
    f.kx = r.kex_name;
    // The record's counters are unsigned and the statistics are signed. Capping first keeps a huge
    // value from turning negative.
    f.size = static_cast<int64_t>(std::min<uint64_t>(r.size, std::numeric_limits<int64_t>::max()));
    f.moved = static_cast<int64_t>(std::min<uint64_t>(r.transferred, std::numeric_limits<int64_t>::max()));
    f.resumed = static_cast<int64_t>(std::min<uint64_t>(r.resumed, std::numeric_limits<int64_t>::max()));
    f.time_ms = static_cast<int64_t>(std::min<uint64_t>(r.elapsed_ms, std::numeric_limits<int64_t>::max()));
    f.end_ms = r.finished_at;
    f.average = r.rate;
    f.peak = r.peak;
    f.attempts = r.holders;
    f.verified_by_peer = r.sent != 0;
    f.post_quantum = r.post_quantum;

    ++st.files;
    st.bytes = sat_add(st.bytes, f.size);
    st.moved = sat_add(st.moved, f.moved);
    // Files that moved side by side count once.
    const int64_t d = std::max<int64_t>(f.time_ms, 0);
    // A record without an end time cannot be placed on the time line, so it counts with its full
    // duration.
    int64_t part = d;
    // Only the part after the latest end so far is added. If one file ends at 10000 after 4000 ms
    // and the next ends at 12000 after 5000 ms, the second began at 7000 but counts from 10000, so
    // it adds 2000 and the busy time is 6000, not 9000.
    if (f.end_ms >= 1) part = std::clamp<int64_t>(f.end_ms - std::max(f.end_ms - d, st.latest_end), 0, d);
    st.busy_ms = sat_add(st.busy_ms, part);
    st.latest_end = std::max(st.latest_end, f.end_ms);

    auto& by_key = f.verified_by_peer ? st.delivered : st.received;
    // At the cap a new key empties the whole map, while a key already present just replaces its
    // entry. Rows saved earlier then lose their statistics line but still show as saved.
    if (by_key.size() >= kStatsKeys && !by_key.count(f.key)) by_key.clear();
    // Stored as a copy, because f is moved into the rows right after. A file finished twice keeps
    // its latest figures.
    by_key[f.key] = f;
    st.rows.push_back(std::move(f));
    while (st.rows.size() > kStatsRows) st.rows.pop_front();
  }
}

// The count comparison skips fetching records when nothing has finished since the last call.
void merge_finished(TransferStats& st, const transfer::TransferProgress& progress) {
  if (progress.finished_count() == st.seen) return;
  auto [records, total] = progress.finished_since(st.seen);
  merge_records(st, records, total);
}

// ---------------------------------------------------------------- live rate

void sample_live_rate(LiveRate& lr, uint8_t phase, const transfer::ProgressHandle& progress,
                      std::chrono::steady_clock::time_point now) {
  // Phase 1 shows a rate of 0 but keeps the estimator and the active flag. The resume mark tells
  // the estimator about the gap, so measuring goes on afterwards instead of starting over.
  if (phase == 1) {
    if (lr.active) lr.estimator.resume_mark = true;
    lr.rate = 0;
    return;
  }
  if (phase == 2 && progress) {
    const transfer::ProgressSnapshot s = progress->snapshot();
    if (s.total_bytes > 0 || s.batch_active) {
      // The estimator starts fresh only when sampling was off. A pass through phase 1 leaves
      // active set, so its history survives.
      if (!lr.active) {
        lr.estimator = {};
        lr.active = true;
      }
      // The remaining byte count is held at 0 or above, as the done count may run past the total.
      lr.latest = transfer::smooth_transfer_rate(lr.estimator, now, progress->bytes_moved.load(),
                                                 std::max<int64_t>(s.total_bytes - s.done_bytes, 0));
      lr.rate = lr.latest.rate;
      return;
    }
  }
  // Reached in the other phases, without a progress object, or before a total or batch is known.
  // The next usable sample then starts with a new estimator.
  lr.active = false;
  lr.latest = {};
  lr.rate = 0;
}

// ---------------------------------------------------------------- progress panel

ProgressPanelInputs progress_panel_inputs(const AppState& app) {
  // The figures are read one after another while the transfer goes on, so they can stem from
  // slightly different moments. The view clamps its fractions for that reason.
  ProgressPanelInputs in;
  in.session = app.session->copy();
  in.sending = session_side(app) == Page::Send;
  in.fanout = in.session.fanout;
  in.rate = app.live_rate.latest;
  in.pq_required_here = pq_required_here();
  if (const auto& p = app.progress) {
    in.snap = p->snapshot();
    in.reconnects = p->reconnects.load();
    in.bytes_done = p->bytes_done.load();
    in.bytes_resumed = p->bytes_resumed.load();
    in.files_finished = p->files_finished.load();
    in.stages = p->stage_values();
    in.peer_write_rate = p->peer_write_rate.load();
  }
  // A receiver without progress still gets an entry, which keeps receiver_figures in step with
  // session.receivers; receivers_view pairs them by index.
  for (const auto& r : in.session.receivers) {
    ReceiverFigures f;
    if (r.progress) {
      const auto snap = r.progress->snapshot();
      f = {snap.total_bytes, snap.done_bytes};
    }
    in.receiver_figures.push_back(f);
  }
  return in;
}

// Keeps what follows the last '#': "room#3" becomes "#3", and a name without one, such as "abc",
// becomes "#abc".
std::string receiver_label(const std::string& sub_room) {
  const size_t at = sub_room.rfind('#');
  return "#" + (at == std::string::npos ? sub_room : sub_room.substr(at + 1));
}

namespace {

void receivers_view(ProgressPanelView& v, const ProgressPanelInputs& in) {
  const auto& rows = in.session.receivers;
  v.receivers_heading = fill_placeholders(tr("status.receivers"), {{"n", std::to_string(rows.size())}});
  if (rows.empty()) v.receivers_waiting = tr("status.waiting_receivers_join");
  for (size_t i = 0; i < rows.size(); ++i) {
    const ReceiverRow& r = rows[i];
    // Tolerates inputs that carry fewer figures than receivers.
    const ReceiverFigures f = i < in.receiver_figures.size() ? in.receiver_figures[i] : ReceiverFigures{};
    ReceiverLineView line;
    line.label = receiver_label(r.name);
    line.sas = r.sas;
    line.relayed = r.relayed;
    line.post_quantum = r.kx_group && is_pq_group(*r.kx_group);
    line.pq_tip = pq_tooltip(r.kx_group);
    // Without a known total there is no fraction and no rate, which also keeps the division away
    // from zero.
    if (f.total >= 1) {
      line.fraction = std::clamp(static_cast<float>(f.done) / static_cast<float>(f.total), 0.0f, 1.0f);
      line.rate = format_rate(r.rate);
    }
    v.receivers.push_back(std::move(line));
  }
}

}  // namespace

// Rounds down, so 999 of 1000 bytes shows "99%". An unknown total shows "0%".
std::string current_file_percent(const transfer::ProgressSnapshot& s) {
  int64_t pct = 0;
  if (s.sel_bytes_total >= 1)
    pct = std::clamp<int64_t>(static_cast<int64_t>(static_cast<double>(s.sel_bytes_done) /
                                                   static_cast<double>(s.sel_bytes_total) * 100.0),
                              0, 100);
  return std::to_string(pct) + "%";
}

// A selected total larger than the file cannot describe this file alone, so it gives 0. For a
// 500-byte file, a total of 800 gives 0, while 250 of 500 gives 50.
int received_file_percent(const transfer::ProgressSnapshot& s, uint64_t file_size) {
  if (s.sel_bytes_total < 1 || static_cast<uint64_t>(s.sel_bytes_total) > file_size) return 0;
  return static_cast<int>(std::clamp<int64_t>(
      static_cast<int64_t>(static_cast<double>(s.sel_bytes_done) / static_cast<double>(s.sel_bytes_total) * 100.0), 0, 100));
}

// FileStat holds a single key, so it fills both name and path. The direction comes from the
// caller, who knows which map the entry was found in.
FinishedFileRecord stats_record(const FileStat& f, bool sent) {
  FinishedFileRecord r;
  r.name = f.key;
  r.path = f.key;
  r.kx_group = f.kx;
  r.size = f.size;
  r.moved = f.moved;
  r.resumed = f.resumed;
  r.duration_ms = f.time_ms;
  r.avg_rate = f.average;
  r.peak_rate = f.peak;
  r.end_ms = f.end_ms;
  r.attempts = f.attempts;
  r.sent = sent;
  r.pq = f.post_quantum;
  return r;
}

// Until the amount to check is known, the text depends only on the side. After that it shows a
// whole percentage: 30 of 120 gives 25.
std::string verifying_text(const transfer::ProgressSnapshot& snap, bool sending) {
  if (snap.aux_total < 1) return tr(sending ? "xfer.verifying_peer" : "xfer.verifying_start");
  const double pct = std::clamp(static_cast<double>(snap.aux_done) / static_cast<double>(snap.aux_total) * 100.0, 0.0, 100.0);
  return fill_placeholders(tr("xfer.verifying"), {{"pct", std::to_string(static_cast<int>(pct))}});
}

// Phase 4 fills only the failure fields, phase 2 the live panel, and any other phase gives an
// empty view.
ProgressPanelView progress_panel_view(const ProgressPanelInputs& in) {
  ProgressPanelView v;
  const SessionShared& s = in.session;
  if (s.phase == 4) {
    if (s.status_text.empty()) return v;
    // A post-quantum mismatch is told in terms of which side requires it, with the raw error kept
    // as the tooltip. Other errors are shown as they came.
    if (core::classify_error_text(s.status_text) == core::FailureKind::PqMismatch) {
      v.failure = tr(in.pq_required_here ? "error.pq_required_here" : "error.pq_required_there");
      v.failure_tip = s.status_text;
    } else {
      v.failure = s.status_text;
    }
    return v;
  }
  if (s.phase != 2) return v;
  // The flag pointer may be null. A relaxed load is enough, since no other data is read on the
  // strength of this value.
  v.relay_limited = s.relay_limited && s.relay_limited->load(std::memory_order_relaxed) != 0;
  // With kind 2 the group is not used: the session counts as not post-quantum and the tooltip gets
  // no group. A fan-out sender shows no session-wide warning, as each receiver line carries its
  // own tip.
  const bool pq = s.kx.kind != 2 && is_pq_group(s.kx.group);
  if (!(in.sending && in.fanout) && !pq)
    v.pq_warning = pq_tooltip(s.kx.kind != 2 ? std::optional<uint16_t>(s.kx.group) : std::nullopt);

  const auto& snap = in.snap;
  if ((snap.has_total || snap.batch_active) && snap.total_bytes >= 1) {
    const float f = static_cast<float>(snap.done_bytes) / static_cast<float>(snap.total_bytes);
    v.fraction = std::clamp(f, 0.0f, 1.0f);
    v.bar_text = std::to_string(static_cast<int>(*v.fraction * 100.0f)) + "%";
    const std::string done = format_bytes(snap.done_bytes), size = format_bytes(snap.total_bytes);
    if (snap.batch_files >= 2) {
      // Names the file being worked on, one past the finished ones: 3 of 10 finished shows 4, and
      // 10 of 10 stays at 10.
      const int64_t n = std::min(snap.batch_files, snap.batch_done_files < snap.batch_files ? snap.batch_done_files + 1
                                                                                             : snap.batch_files);
      v.bytes_line = fill_placeholders(tr("xfer.files_progress"), {{"n", std::to_string(n)},
                                                                    {"total", std::to_string(snap.batch_files)},
                                                                    {"done", done},
                                                                    {"size", size}});
    } else {
      v.bytes_line = fill_placeholders(tr("xfer.progress"), {{"done", done}, {"size", size}});
    }
    const std::string elapsed = elapsed_clock(in.rate.active);
    // Tested before the stall, because no file bytes move during verification and it could
    // otherwise be shown as a stalled transfer.
    if (snap.waiting) {
      // Every byte is in: the checksum is being verified (on the sending side, by the receiver).
      v.rate_kind = RateLine::Verifying;
      v.rate_line = verifying_text(snap, in.sending);
    } else if (in.rate.stalled) {
      v.rate_kind = RateLine::Stalled;
      // Whole idle seconds, so 4900 ms shows 4; an unknown idle time shows 0.
      v.rate_line = fill_placeholders(tr("xfer.stalled"), {{"secs", std::to_string(snap.idle_known ? snap.idle_ms / 1000 : 0)},
                                                            {"elapsed", elapsed}});
    } else {
      v.rate_kind = RateLine::Rate;
      v.rate_line = fill_placeholders(tr("status.rate_line2"),
                                      {{"speed", format_rate(in.rate.rate)},
                                       {"eta", format_eta(in.rate.eta_shown ? std::optional<double>(in.rate.eta) : std::nullopt)},
                                       {"elapsed", elapsed}});
    }
    if (in.reconnects > 0)
      v.reconnects_line = fill_placeholders(tr("xfer.reconnects"), {{"n", std::to_string(in.reconnects)}});
    // Bytes already present from an earlier attempt did not cross the network this time, so they
    // are taken off before judging speed.
    const int64_t transferred = in.bytes_done - in.bytes_resumed;
    // A bottleneck is named only after 64 MiB, and only if the finished files average at least 1
    // MiB. 100 MiB over 200 files is about 512 KiB each, so no line appears. The test for zero
    // files also guards the division.
    if (transferred >= (int64_t{64} << 20) && (in.files_finished <= 0 || transferred / in.files_finished >= (1 << 20))) {
      const auto b = transfer::classify_bottleneck(in.stages, in.rate.rate, in.peer_write_rate > 0,
                                                   static_cast<double>(in.peer_write_rate), in.sending);
      if (const std::string key = transfer::bottleneck_key(b); !key.empty())
        v.bottleneck_line = fill_placeholders(tr("bn.line"), {{"what", tr(key)}});
    }
  }
  // Set even when every link is below the rate cut-off used next, so idle links can be told apart
  // from no links.
  v.any_link = !s.links.empty();
  for (const auto& l : s.links)
    if (l.rate >= 1) v.links.emplace_back(l.name, format_rate(l.rate));
  if (in.sending && in.fanout) receivers_view(v, in);
  return v;
}

// app.code has to hold the new session's code already, because note_session_start copies it as the
// resume target.
void begin_transfer(AppState& app, Page page, transfer::ProgressHandle progress) {
  app.last_kind = static_cast<uint8_t>(page);
  app.progress = std::move(progress);
  app.live_rate = {};
  // The seen count in the statistics belonged to the previous progress object; kept, it would make
  // merge_finished skip or misjudge the new one's records.
  app.stats = {};
  app.requested_at.reset();
  note_session_start(app, static_cast<uint8_t>(page));
}

// The notice waits until the runners have finished stopping. Clearing the flag first means it is
// said once, however often this is called.
void say_stop_when_settled(AppState& app) {
  if (!app.stop_notice_pending || (app.runners && app.runners->stopping())) return;
  app.stop_notice_pending = false;
  push_notice(app, tr("status.disconnected_msg"));
}

void transfer_bookkeeping(AppState& app) {
  const bool active = session_active(app.session);
  // An @tag transfer's room code is no code to show or start with once it has ended.
  if (!active && app.code.starts_with("t#"))
    app.code = app.page == Page::Send ? (app.settings.gen_words ? core::random_code_words() : core::random_base32_code())
                                      : std::string();
  // The last state of an ended session is drawn for a while even when nothing else moves.
  if (!active && app.session_was_active) app.ended_repaint_until = app.now() + std::chrono::seconds(3);
  // Has to follow the comparison above, which spots the moment a session ends; updated earlier,
  // that moment would be missed.
  app.session_was_active = active;
  // Each call before the deadline asks for another repaint 200 ms later, so drawing goes on by
  // itself until the 3 seconds are over.
  if (app.ended_repaint_until) {
    if (app.now() < *app.ended_repaint_until) {
      if (app.repaint) app.repaint->request_after(std::chrono::milliseconds(200));
    } else {
      app.ended_repaint_until.reset();
    }
  }
  say_stop_when_settled(app);
  // The Security section's switch holds for the next session's gate.
  session::set_enforce_verification(app.process_settings.enforce_verification.load());
  const uint8_t phase = app.session->with([](SessionShared& s) { return s.phase; });
  sample_live_rate(app.live_rate, phase, app.progress, app.now());
  take_copy_conflicts(app);
  unfinished_downloads_step(app);
}

bool pq_required_here() { return session::SecurityPolicy::process().effective_pq_mode() == core::pq::kRequire; }

// Gives a note only for a post-quantum mismatch; for other reasons the caller gets nothing and has
// to word the refusal itself.
std::optional<RefusedNote> refused_receiver_note(const std::string& refused_reason, bool pq_required_here) {
  if (core::classify_error_text(refused_reason) != core::FailureKind::PqMismatch) return std::nullopt;
  return RefusedNote{tr(pq_required_here ? "error.pq_required_here" : "error.pq_required_there"), refused_reason};
}

// ---------------------------------------------------------------- receive rows

namespace {

// Null unless the last transfer was a receive, so row actions cannot reach a receive that a later
// send has replaced on screen.
std::shared_ptr<const ReceiveActivity> receiving(const AppState& app) {
  if (!app.runners || !last_kind_is(app, Page::Receive)) return nullptr;
  return app.runners->receive();
}

bool recent_request(const AppState& app) {
  return app.requested_at && app.now() - *app.requested_at <= kRecentRequest;
}

}  // namespace

namespace {

// The order decides: a current row can be paused, a saved, hashing or queued one offers nothing,
// and only then does the pause mark choose between Resume and Download.
RowAction row_action(const ReceiveRowView& r) {
  if (r.current) return RowAction::Pause;
  if (r.saved || r.pending || r.queued) return RowAction::None;
  return r.paused ? RowAction::Resume : RowAction::Download;
}

}  // namespace

// Works in two passes: flags for all rows under the locks, then texts for the copied rows with the
// locks released. It also writes, as it clears stale Queued marks. Without a receive or a list the
// view stays empty.
ReceiveListView receive_list_view(AppState& app, RowRange range) {
  ReceiveListView v;
  auto r = receiving(app);
  if (!r || !r->records.receive_rows) return v;
  std::optional<uint64_t> current;
  std::vector<uint8_t> in_queue;
  transfer::ProgressSnapshot snap;
  if (r->progress) {
    current = r->progress->awaited_index();
    snap = r->progress->snapshot();
  }
  const bool connected = app.session->with([](SessionShared& s) { return s.phase == 2; });
  const bool recent = recent_request(app);
  std::vector<uint64_t> hash_estimates;  // of the copied rows
  {
    // Every row is looked at (marks, Download all), but only the asked-for ones are copied.
    std::lock_guard outer(r->records.receive_rows->mu);
    // Declared before the lock on its mutex, so it outlives that lock when the block ends.
    auto list = r->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    v.total = list->rows.size();
    // Sized under the lock, so entry i belongs to row i in both loops.
    in_queue.assign(list->rows.size(), 0);
    if (r->progress) r->progress->mark_selected(in_queue);
    // Both ends are cut to the list: first 90 and count 50 in 100 rows give 90 to 100, and first
    // 200 gives no rows. Comparing count with what is left avoids overflow in first + count.
    v.first = std::min(range.first, list->rows.size());
    const size_t end = v.first + std::min(range.count, list->rows.size() - v.first);
    v.rows.reserve(end - v.first);
    for (size_t i = 0; i < list->rows.size(); ++i) {
      auto& row = list->rows[i];
      ReceiveRowView rv;
      rv.index = i;
      // A saved file stays "saved" while the session still names it the current one.
      rv.saved = row.saved;
      rv.pending = row.pending;
      rv.current = !rv.saved && current && *current == i;
      // A request the session never queued, or no longer lists, would leave its row stuck as
      // queued. After the grace time the mark goes, and the row can be asked for again.
      if (row.mark == static_cast<uint8_t>(RowState::Queued) && !recent && !rv.current && !in_queue[i]) row.mark = 0;
      rv.queued = !rv.saved && !rv.current && (row.mark == static_cast<uint8_t>(RowState::Queued) || in_queue[i]);
      rv.paused = !rv.saved && !rv.current && row.mark == static_cast<uint8_t>(RowState::Paused);
      rv.action = row_action(rv);
      // Counted before the range check, so can_request speaks for the whole list and not just the
      // visible rows.
      if (rv.action == RowAction::Download || rv.action == RowAction::Resume) v.can_request = true;
      if (i < v.first || i >= end) continue;
      rv.name = row.name();
      rv.rel_path = row.rel_path();
      rv.size = row.size;
      // Runs parallel to v.rows, so the second pass indexes it with k and not with the row's index
      // in the list.
      hash_estimates.push_back(row.hash_estimate_ms);
      v.rows.push_back(std::move(rv));
    }
  }
  // The texts, with the list unlocked.
  for (size_t k = 0; k < v.rows.size(); ++k) {
    ReceiveRowView& rv = v.rows[k];
    if (rv.current) rv.percent = received_file_percent(snap, rv.size);
    if (rv.pending) {
      rv.status = tr("host.hashing") + format_eta_clock(static_cast<int64_t>(hash_estimates[k]));
      rv.spinner = true;
    } else if (rv.saved) {
      // With the file's statistics when its finished record is at hand.
      if (const auto stat = app.stats.received.find(key_of(rv.rel_path, rv.name)); stat != app.stats.received.end()) {
        const FinishedFileRecord rec = stats_record(stat->second, false);
        rv.status = fill_placeholders(tr("client.saved_stats"), {{"stats", transfer_stats_line_short(rec)}});
        rv.tooltip = transfer_stats_line(rec);
      } else {
        rv.status = tr("client.saved");
      }
      rv.green = true;
    } else if (rv.current && connected) {
      // From the flush on, before the size to check is known.
      rv.status = snap.waiting ? tr("xfer.verifying_short") : std::to_string(rv.percent) + "%";
      rv.spinner = true;
    } else if (rv.current || in_queue[rv.index]) {
      // Gets here for a current row without a connection, or one in the session's queue. in_queue
      // covers the full list, hence rv.index instead of k.
      rv.status = tr(connected ? "client.queued" : "client.waiting_link");
    } else if (rv.queued) {
      rv.status = tr("client.queued");
      rv.spinner = true;
    } else if (rv.paused) {
      rv.status = tr("client.paused");
    }
  }
  return v;
}

bool a_file_marked_requested(const AppState& app) {
  auto r = receiving(app);
  if (!r || !r->records.receive_rows) return false;
  std::lock_guard outer(r->records.receive_rows->mu);
  auto list = r->records.receive_rows->list;
  std::lock_guard lk(list->mu);
  // Asked for here and not yet taken, or still in the session's queue.
  std::vector<uint8_t> in_queue(list->rows.size(), 0);
  // Unlike receive_list_view, this clears no marks: a stale Queued mark still counts here until
  // the list view drops it.
  if (r->progress) r->progress->mark_selected(in_queue);
  for (size_t i = 0; i < list->rows.size(); ++i)
    if (in_queue[i] || list->rows[i].mark == static_cast<uint8_t>(RowState::Queued)) return true;
  return false;
}

namespace {

// Sets the mark of row i; false when there is no such row.
bool set_mark(const ReceiveActivity& r, size_t i, RowState state) {
  std::lock_guard outer(r.records.receive_rows->mu);
  auto list = r.records.receive_rows->list;
  std::lock_guard lk(list->mu);
  // The index was chosen before the locks were taken, and the list may have changed since, so it
  // is checked again here.
  if (i >= list->rows.size()) return false;
  list->rows[i].mark = static_cast<uint8_t>(state);
  return true;
}

// The session is asked first and rows are marked only once it has accepted, so a refused request
// leaves the marks as they were.
bool ask(AppState& app, const ReceiveActivity& r, std::vector<uint64_t> indices) {
  if (indices.empty()) return true;  // nothing left to ask for
  auto asked = r.request_files(indices);
  if (!asked) return false;
  // Set before the marks, since a list view that found a Queued mark without a recent request
  // could clear it at once.
  app.requested_at = app.now();
  for (uint64_t i : indices) set_mark(r, static_cast<size_t>(i), RowState::Queued);
  return true;
}

}  // namespace

bool request_row(AppState& app, size_t i) {
  auto r = receiving(app);
  if (!r) return false;
  return ask(app, *r, {static_cast<uint64_t>(i)});
}

// Only the file the session is currently on can be paused; with no such file the comparison fails
// for every index. The mark follows a successful pause and makes the row offer Resume.
bool pause_row(AppState& app, size_t i) {
  auto r = receiving(app);
  if (!r || !r->progress || r->progress->awaited_index() != i) return false;
  if (!r->pause()) return false;
  return set_mark(*r, i, RowState::Paused);
}

// Goes by the same actions the rows offer, so saved, hashing, queued and current ones are left
// out. The list locks are free again before ask runs, which matters because set_mark takes them
// itself. With nothing to request it reports success.
bool download_all(AppState& app) {
  auto r = receiving(app);
  if (!r) return false;
  std::vector<uint64_t> all;
  for (const auto& row : receive_list_view(app).rows)
    if (row.action == RowAction::Download || row.action == RowAction::Resume) all.push_back(row.index);
  return ask(app, *r, std::move(all));
}

}  // namespace vorna::app
