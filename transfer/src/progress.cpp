/*
 * Keeps the shared record of a running transfer, which the transfer code writes and a display can
 * read at any time. Counters for the current selection are atomics; batch figures, texts, notices,
 * selection and file lists each sit under a mutex of their own. When a selection ends, its
 * counters are zeroed and its bytes added to the batch under one lock, and snapshot joins both
 * under that lock, so the sum doesn't dip in between. A file's timing runs from file_entry through
 * a LiveFileGuard to file_update, which moves it to the finished list.
 */
#include "vorna/transfer/progress.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "vorna/base/diag.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/crypto/siphash.hpp"
#include "vorna/transport/trust/groups.hpp"

namespace vorna::transfer {

namespace {

constexpr int64_t kSatMax = std::numeric_limits<int64_t>::max();
// These caps leave room to add figures without overflow: two values of 2^60 make 2^61, well inside
// int64_t.
constexpr int64_t kFilesCap = int64_t{1} << 40;
constexpr int64_t kBytesCap = int64_t{1} << 60;

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  // A sum can only overflow when both numbers have the same sign, so the sign of b tells which end
  // was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kSatMax : std::numeric_limits<int64_t>::min();
  return r;
}

// Wall-clock time, for showing when a file finished. Durations are measured with the steady clock,
// which doesn't jump when the system time is set.
int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Counts from the first call. The result is at least 1, because the stored times use 0 to mean
// "not yet".
uint64_t process_now_ms() {
  static const auto zero = std::chrono::steady_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - zero).count();
  return std::max<uint64_t>(static_cast<uint64_t>(ms), 1);
}

// The hash is keyed, so the same name falls into different buckets under different keys.
size_t LiveFileHash::operator()(const std::string& name) const {
  return static_cast<size_t>(
      crypto::siphash13(k0, k1, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size())));
}

LiveFileHash LiveFileHash::random() {
  uint8_t key[16];
  crypto::random_bytes(key);
  LiveFileHash h;
  std::memcpy(&h.k0, key, 8);
  std::memcpy(&h.k1, key + 8, 8);
  return h;
}

// Objects are handed out under shared ownership, which file_entry relies on when it calls
// shared_from_this.
ProgressHandle TransferProgress::create() { return ProgressHandle(new TransferProgress()); }

// --- whole record ---

ProgressSnapshot TransferProgress::snapshot() const noexcept {
  std::lock_guard lk(batch_mu_);
  ProgressSnapshot s;
  uint64_t last = last_progress_ms.load(std::memory_order_relaxed);
  // 0 means nothing has moved yet, so the idle time stays unknown instead of covering the whole
  // run.
  if (last != 0) {
    s.idle_known = true;
    uint64_t now = process_now_ms();
    s.idle_ms = now > last ? now - last : 0;
  }
  int64_t total = bytes_total.load();
  int64_t done = bytes_done.load();
  int64_t fb = file_bytes.load();
  // Finished chunks plus the bytes of the one under way, held within the total: 90 done and 20 in
  // flight of 100 give 100, not 110.
  int64_t sel_done = std::clamp<int64_t>(sat_add(done, std::max<int64_t>(fb, 0)), 0, std::max<int64_t>(total, 0));
  s.sel_bytes_total = total;
  s.sel_bytes_done = sel_done;
  if (batch_.files >= 1 && batch_hidden.load() == 0) {
    // The selection may hold more than the batch announced, so the larger figure wins. With 1000
    // announced, 900 done and a selection of 200, the total becomes 1100.
    s.total_bytes = std::max(batch_.bytes, sat_add(total, batch_.done_bytes));
    s.done_bytes = std::min(s.total_bytes, sat_add(sel_done, batch_.done_bytes));
    s.batch_files = batch_.files;
    s.batch_done_files = batch_.done_files;
  } else {
    s.total_bytes = total;
    s.done_bytes = sel_done;
  }
  s.bytes_sent = bytes_sent.load();
  s.aux_done = aux_done.load();
  s.aux_total = aux_total.load();
  s.has_total = total > 0;
  s.batch_active = batch_.active;
  s.waiting = waiting.load() != 0;
  return s;
}

namespace {

// fold_stages pairs counters by position, so a new counter belongs here and in the two StageValues
// lists, values_of and stage_values, which also go by position.
std::array<std::atomic<uint64_t>*, 11> stage_fields(StageCounters& s) {
  return {&s.read_ns, &s.read_bytes, &s.cpu_ns,  &s.hash_ns,  &s.compress_ns, &s.cpu_bytes,
          &s.net_ns,  &s.net_bytes,  &s.verify_ns, &s.write_ns, &s.write_bytes};
}

// Zeroes every counter of `from`, adding what it held to `into`.
void fold_stages(StageCounters& from, StageCounters& into) {
  const auto src = stage_fields(from);
  const auto dst = stage_fields(into);
  // The exchange reads and clears in one step, so an amount added at the same moment is either
  // moved now or left for the next fold, but not lost.
  for (size_t i = 0; i < src.size(); ++i) dst[i]->fetch_add(src[i]->exchange(0));
}

StageValues values_of(const StageCounters& c) {
  return {c.read_ns.load(),     c.read_bytes.load(), c.cpu_ns.load(),    c.hash_ns.load(),
          c.compress_ns.load(), c.cpu_bytes.load(),  c.net_ns.load(),    c.net_bytes.load(),
          c.verify_ns.load(),   c.write_ns.load(),   c.write_bytes.load()};
}

}  // namespace

// Clears what belongs to the current selection. bytes_sent, bytes_moved and the finished files run
// on. Callers that also change batch_ hold batch_mu_ across both, so that snapshot sees either the
// old state or the new.
void TransferProgress::reset_file_stats_locked_batch() noexcept {
  chunks_total = 0;
  chunks_done = 0;
  bytes_total = 0;
  bytes_done = 0;
  batch_hidden = 0;
  file_bytes = 0;
  last_progress_ms = 0;
  waiting = 0;
  aux_done = 0;
  aux_total = 0;
  // Moves the stage counters aside instead of dropping them, which lets stage_totals still cover
  // the whole transfer. To LevelController the drop to zero looks like a step back, and it skips
  // that tick.
  fold_stages(stage, stage_folded);
  bytes_resumed = 0;
  setup_ns = 0;
  files_finished = 0;
  // Tells a reader that falling counters come from a reset.
  reset_count.fetch_add(1);
  std::lock_guard lk(current_file_mu_);
  current_file_.clear();
}

void TransferProgress::reset_file_stats() noexcept { reset_file_stats_locked_batch(); }

void TransferProgress::reset() noexcept {
  std::lock_guard lk(batch_mu_);
  reset_file_stats_locked_batch();
}

void TransferProgress::uncount(int64_t chunks, int64_t bytes) noexcept {
  std::lock_guard lk(batch_mu_);
  // The total is not taken below what is already done: of 10 chunks with 8 done, removing 4 leaves
  // 8. Negative amounts are ignored.
  chunks_total = std::max(chunks_total.load() - std::max<int64_t>(chunks, 0), chunks_done.load());
  bytes_total = std::max(bytes_total.load() - std::max<int64_t>(bytes, 0), bytes_done.load());
}

// A negative n takes back bytes counted earlier. It doesn't count as activity, so the idle time
// keeps growing.
void TransferProgress::note_bytes_sent(int64_t n) {
  if (n == 0) return;
  bytes_sent.fetch_add(n, std::memory_order_relaxed);
  if (n > 0) last_progress_ms.store(process_now_ms(), std::memory_order_relaxed);
}

void TransferProgress::note_bytes_moved(int64_t n) {
  if (n > 0) bytes_moved.fetch_add(n, std::memory_order_relaxed);
}

void TransferProgress::touch_receive_activity() { receive_activity_ms.store(process_now_ms()); }

uint64_t TransferProgress::halve_send_window(uint64_t window) {
  uint64_t stored = send_window.load();
  // Starts from the stored window if it is the smaller one, so repeated calls keep shrinking it:
  // with a window of 64, the first call gives 32 and the second 16. The result never reaches 0,
  // which stands for "not set".
  uint64_t base = stored != 0 && stored <= window ? stored : window;
  uint64_t w = std::max<uint64_t>(base / 2, 1);
  send_window.store(w);
  window_halved_ms.store(process_now_ms());
  return w;
}

void TransferProgress::raise_live_rate(int64_t rate) {
  int64_t cur = live_rate.load(std::memory_order_relaxed);
  // Raises the rate only if it is higher. A failed exchange reloads cur, so the loop ends as soon
  // as another thread has stored an equal or higher value.
  while (rate > cur && !live_rate.compare_exchange_weak(cur, rate, std::memory_order_relaxed)) {
  }
}

std::optional<int64_t> TransferProgress::due_write_rate() {
  const uint64_t ns = stage.write_ns.load(), bytes = stage.write_bytes.load();
  // Too little has been written for a rate worth reporting: over 50 ms and over 8 MiB are needed.
  if (ns <= 50'000'000 || bytes <= 8 * 1024 * 1024) return std::nullopt;
  const uint64_t now = process_now_ms();
  uint64_t last = receive_mark_ms.load();
  if (last != 0 && now < last + 300) return std::nullopt;
  // Several threads may pass the time check together. Only the one that moves the mark reports,
  // which keeps reports at least 300 ms apart.
  if (!receive_mark_ms.compare_exchange_strong(last, now)) return std::nullopt;
  const double rate = double(bytes) / (double(ns) / 1e9);
  if (std::isnan(rate)) return 0;
  // This is 2^63, the first value that no longer fits; converting it to int64_t would be
  // undefined.
  if (rate >= 9.2233720368547758e18) return kSatMax;
  return int64_t(rate);
}

StageValues TransferProgress::stage_values() const {
  return {stage.read_ns.load(),   stage.read_bytes.load(), stage.cpu_ns.load(),    stage.hash_ns.load(),
          stage.compress_ns.load(), stage.cpu_bytes.load(), stage.net_ns.load(),    stage.net_bytes.load(),
          stage.verify_ns.load(), stage.write_ns.load(),   stage.write_bytes.load()};
}

// Adds the parts set aside by resets to the running counters, so the result spans every selection
// so far.
StageValues TransferProgress::stage_totals() const {
  const StageValues now = stage_values(), folded = values_of(stage_folded);
  return {now.read_ns + folded.read_ns,         now.read_bytes + folded.read_bytes,
          now.cpu_ns + folded.cpu_ns,           now.hash_ns + folded.hash_ns,
          now.compress_ns + folded.compress_ns, now.cpu_bytes + folded.cpu_bytes,
          now.net_ns + folded.net_ns,           now.net_bytes + folded.net_bytes,
          now.verify_ns + folded.verify_ns,     now.write_ns + folded.write_ns,
          now.write_bytes + folded.write_bytes};
}

// --- texts and notices ---

void TransferProgress::add_names(const std::vector<std::string>& texts) noexcept {
  // Texts are queued once while they wait. After take_events has emptied the list, the same text
  // can be queued again.
  if (texts.empty()) return;
  std::lock_guard lk(lines_mu_);
  for (const auto& t : texts)
    if (std::find(lines_.begin(), lines_.end(), t) == lines_.end()) lines_.push_back(t);
}

std::vector<std::string> TransferProgress::take_events() noexcept {
  std::lock_guard lk(lines_mu_);
  return std::exchange(lines_, {});
}

void TransferProgress::add_notices(const std::vector<Notice>& notices) noexcept {
  if (notices.empty()) return;
  // Lines are collected under notices_mu_ and added after it is released, so notices_mu_ and
  // lines_mu_ are never held together.
  std::vector<std::string> lines;
  {
    std::lock_guard lk(notices_mu_);
    for (const auto& n : notices) {
      // A notice already listed is skipped before its line is made, so repeating it causes no new
      // event.
      if (std::find(notices_.begin(), notices_.end(), n) != notices_.end()) continue;
      lines.push_back(n.name + ": " + n.text);
      // A full list counts the notice as dropped, but its line has already been collected and
      // still reaches the events.
      if (notices_.size() > kMaxNotices - 1)
        notices_dropped.fetch_add(1);
      else
        notices_.push_back(n);
    }
  }
  add_names(lines);
}

void TransferProgress::remove_notice(const std::string& name) noexcept {
  std::lock_guard lk(notices_mu_);
  std::erase_if(notices_, [&](const Notice& n) { return n.name == name; });
}

std::pair<std::vector<Notice>, uint64_t> TransferProgress::notices() const noexcept {
  std::lock_guard lk(notices_mu_);
  // Both are read under the lock that add_notices holds while changing them, so list and drop
  // count match.
  return {notices_, notices_dropped.load()};
}

void TransferProgress::log_line(const std::string& name, const std::string& reason, int64_t chunks, int64_t bytes) noexcept {
  diag::linef("[receiver] %s: skipped \xe2\x80\x94 %s\n", name.c_str(), reason.c_str());
  // Takes the skipped file's outstanding share off the totals; otherwise the transfer could never
  // reach its end.
  uncount(chunks, bytes);
  waiting = 0;
  aux_done = 0;
  aux_total = 0;
  add_notices({Notice{name, reason, 1}});
}

void TransferProgress::set_public_ip(std::optional<std::string> ip) noexcept {
  std::lock_guard lk(public_ip_mu_);
  public_ip_ = std::move(ip);
}
std::optional<std::string> TransferProgress::public_ip() const noexcept {
  std::lock_guard lk(public_ip_mu_);
  return public_ip_;
}
void TransferProgress::set_peer_ip(std::optional<std::string> ip) noexcept {
  std::lock_guard lk(peer_ip_mu_);
  peer_ip_ = std::move(ip);
}
std::optional<std::string> TransferProgress::peer_ip() const noexcept {
  std::lock_guard lk(peer_ip_mu_);
  return peer_ip_;
}
void TransferProgress::set_current_file(std::string name) noexcept {
  std::lock_guard lk(current_file_mu_);
  current_file_ = std::move(name);
}
std::string TransferProgress::current_file() const noexcept {
  std::lock_guard lk(current_file_mu_);
  return current_file_;
}

void TransferProgress::attach_pending_requests(std::shared_ptr<const PendingNames> pending) noexcept {
  std::lock_guard lk(pending_mu_);
  pending_ = std::move(pending);
}

std::vector<std::string> TransferProgress::pending_names() const noexcept {
  // The local pointer keeps the object alive after the lock is gone, so names() runs outside
  // pending_mu_ even if another list is attached meanwhile.
  std::shared_ptr<const PendingNames> pending;
  {
    std::lock_guard lk(pending_mu_);
    pending = pending_;
  }
  return pending ? pending->names() : std::vector<std::string>{};
}

// --- partial files ---

std::vector<PartialFileRow> TransferProgress::file_rows() const noexcept {
  std::lock_guard lk(partial_mu_);
  return partial_files_;
}
void TransferProgress::clear_file_rows() noexcept {
  std::lock_guard lk(partial_mu_);
  partial_files_.clear();
}
void TransferProgress::book_file_row(PartialFileRow row) noexcept {
  std::lock_guard lk(partial_mu_);
  // Removing the old row first keeps one row per key; an updated file moves to the end of the
  // list.
  std::erase_if(partial_files_, [&](const PartialFileRow& r) { return r.key == row.key; });
  partial_files_.push_back(std::move(row));
}
void TransferProgress::forget_file(const std::string& key) noexcept {
  std::lock_guard lk(partial_mu_);
  std::erase_if(partial_files_, [&](const PartialFileRow& r) { return r.key == key; });
}

// --- batch ---

void TransferProgress::batch_start(const std::optional<core::BatchInfo>& info, int64_t files, int64_t bytes) noexcept {
  std::lock_guard lk(batch_mu_);
  int64_t f = std::max<int64_t>(files, 1), b = std::max<int64_t>(bytes, 0);
  // Without batch information the selection itself is the whole batch, with at least one file.
  if (!info) {
    batch_ = {f, b, 0, 0, true};
    return;
  }
  int64_t pf = std::clamp<int64_t>(info->files, 0, kFilesCap);
  int64_t pb = std::clamp<int64_t>(info->bytes, 0, kBytesCap);
  // Limited by the announced total, so done can't exceed it whatever the incoming figures say.
  batch_.done_files = std::clamp<int64_t>(info->done_files, 0, pf);
  batch_.done_bytes = std::clamp<int64_t>(info->done_bytes, 0, pb);
  // Covers the files already done plus this selection: with 10 announced, 4 done and 8 selected,
  // the batch becomes 12.
  batch_.files = std::max(pf, std::min(f, kFilesCap) + batch_.done_files);
  batch_.bytes = std::max(pb, std::min(b, kBytesCap) + batch_.done_bytes);
  batch_.active = true;
}

void TransferProgress::batch_extend(int64_t files, int64_t bytes) noexcept {
  std::lock_guard lk(batch_mu_);
  // The figures of an ended batch are dropped before the new files are added.
  if (!batch_.active) batch_ = {0, 0, 0, 0, true};
  batch_.files = sat_add(batch_.files, files);
  if (bytes > 0) batch_.bytes = sat_add(batch_.bytes, bytes);
}

void TransferProgress::batch_remove_file(int64_t bytes) noexcept {
  std::lock_guard lk(batch_mu_);
  if (!batch_.active) return;
  // Totals don't fall below what is done. If the removed file was the last one outstanding, the
  // batch ends here.
  batch_.files = std::max(batch_.files - 1, batch_.done_files);
  batch_.bytes = std::max(batch_.bytes - std::max<int64_t>(bytes, 0), batch_.done_bytes);
  if (batch_.done_files >= batch_.files) batch_.active = false;
}

void TransferProgress::batch_file_done() noexcept {
  std::lock_guard lk(batch_mu_);
  // Counts the file only; its bytes arrive through batch_add_bytes. Calls beyond the last file are
  // ignored.
  if (batch_.active && batch_.done_files < batch_.files) batch_.done_files += 1;
}

void TransferProgress::batch_add_bytes(int64_t n) noexcept {
  std::lock_guard lk(batch_mu_);
  // Clears the selection's counters and books its bytes under the same lock, so n must be the
  // bytes that just finished. The reset happens even when there is no batch.
  reset_file_stats_locked_batch();
  if (batch_.files <= 0) return;
  batch_.done_bytes = sat_add(batch_.done_bytes, std::max<int64_t>(n, 0));
  batch_.bytes = std::max(batch_.bytes, batch_.done_bytes);
  // With every file done, the plan gives way to the real figures: 950 bytes done of 1000 planned
  // ends as 950 of 950.
  if (batch_.done_files >= batch_.files) {
    batch_.bytes = batch_.done_bytes;
    batch_.files = batch_.done_files;
    batch_.active = false;
  }
}

void TransferProgress::batch_settle(int64_t n) noexcept {
  std::lock_guard lk(batch_mu_);
  reset_file_stats_locked_batch();
  if (!batch_.active) return;
  // Counts the file here, so batch_file_done must not be called for the same one as well.
  batch_.done_files = sat_add(batch_.done_files, 1);
  batch_.done_bytes = sat_add(batch_.done_bytes, std::max<int64_t>(n, 0));
  if (batch_.done_files >= batch_.files) {
    batch_.bytes = batch_.done_bytes;
    batch_.files = batch_.done_files;
    batch_.active = false;
  }
}

void TransferProgress::batch_complete() noexcept {
  std::lock_guard lk(batch_mu_);
  reset_file_stats_locked_batch();
  if (!batch_.active) return;
  // Takes the planned figures as reached instead of adding up what was booked, the opposite of
  // batch_add_bytes.
  batch_.done_files = batch_.files;
  batch_.done_bytes = batch_.bytes;
  batch_.active = false;
}

void TransferProgress::batch_end() noexcept {
  std::lock_guard lk(batch_mu_);
  // Only the flag changes. The figures stay, so snapshot and batch_figures still show them, while
  // batch_info returns nothing.
  batch_.active = false;
}

std::optional<core::BatchInfo> TransferProgress::batch_info() const noexcept {
  std::lock_guard lk(batch_mu_);
  if (!batch_.active) return std::nullopt;
  return core::BatchInfo{batch_.files, batch_.bytes, batch_.done_files, batch_.done_bytes};
}

BatchFigures TransferProgress::batch_figures() const noexcept {
  std::lock_guard lk(batch_mu_);
  return batch_;
}

// --- selection ---

void TransferProgress::set_selection(std::optional<uint64_t> awaited, const std::vector<uint64_t>& indices) noexcept {
  std::lock_guard lk(selection_mu_);
  // The awaited index is kept apart from the queue; it is the one in hand, and the queue holds
  // those after it.
  awaited_ = awaited;
  queued_.assign(indices.begin(), indices.end());
}
std::optional<uint64_t> TransferProgress::awaited_index() const noexcept {
  std::lock_guard lk(selection_mu_);
  return awaited_;
}
std::vector<uint64_t> TransferProgress::selection_indices() const noexcept {
  std::lock_guard lk(selection_mu_);
  return {queued_.begin(), queued_.end()};
}
// Moves the front of the queue into awaited: from 5 and 7, awaited is 5, then 7, then empty.
void TransferProgress::selection_advance() noexcept {
  std::lock_guard lk(selection_mu_);
  if (queued_.empty()) {
    awaited_.reset();
    return;
  }
  awaited_ = queued_.front();
  queued_.pop_front();
}
// Only a queued index can be removed; for the awaited one this returns false.
bool TransferProgress::selection_remove(uint64_t index) noexcept {
  std::lock_guard lk(selection_mu_);
  auto it = std::find(queued_.begin(), queued_.end(), index);
  if (it == queued_.end()) return false;
  queued_.erase(it);
  return true;
}
void TransferProgress::mark_selected(std::vector<uint8_t>& flags) const noexcept {
  std::lock_guard lk(selection_mu_);
  // Sets flags for queued indices and clears none, so the caller provides a zeroed list. The
  // awaited index is not marked.
  for (uint64_t i : queued_)
    if (i < flags.size()) flags[i] = 1;
}

// --- file timers ---

LiveFileGuard::LiveFileGuard(LiveFileGuard&& o) noexcept
    : name_(std::move(o.name_)), start_(o.start_), progress_(std::move(o.progress_)), finished_(o.finished_) {
  // Marks the source as finished, so its destructor doesn't book the same time again.
  o.finished_ = true;
}

LiveFileGuard::~LiveFileGuard() {
  // A guard dropped on an early return still books its time. The row stays in live_, so a later
  // attempt under the same name continues it.
  if (!finished_ && progress_) finish();
}

std::optional<LiveFile> LiveFileGuard::finish() noexcept {
  if (finished_ || !progress_) return std::nullopt;
  finished_ = true;
  auto& p = *progress_;
  p.waiting = 0;
  p.aux_done = 0;
  p.aux_total = 0;
  std::lock_guard lk(p.live_mu_);
  auto it = p.live_.find(name_);
  // Another guard for the same name may already have completed the file and removed the row.
  if (it == p.live_.end()) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  // Adds instead of setting, so retries and parallel guards for one file sum up; two that overlap
  // for 3 seconds count as 6.
  it->second.elapsed_ms += ms;
  double live = static_cast<double>(p.live_rate.load());
  if (!std::isnan(live)) it->second.peak_rate = std::max(it->second.peak_rate, live);
  return it->second;
}

LiveFileGuard TransferProgress::file_entry(const std::string& name, uint64_t start_bytes,
                                           std::optional<uint16_t> kex_group) noexcept {
  {
    std::lock_guard lk(live_mu_);
    // An existing row keeps its first start_bytes and its time so far; only a new name starts from
    // these values.
    auto [it, inserted] = live_.try_emplace(name, LiveFile{start_bytes, 0, 0, 0, kex_group});
    auto& row = it->second;
    row.holders += 1;
    if (!inserted) {
      if (row.kex_group && kex_group) {
        // A post-quantum group is replaced by the newer one, while any other group stays. The row
        // therefore shows post-quantum only if every connection for the file was.
        if (transport::is_pq_group(*row.kex_group)) row.kex_group = kex_group;
      } else {
        // One unknown group clears the entry for good, since later calls end up here too.
        row.kex_group.reset();
      }
    }
  }
  // Starts the measured rate afresh, so that this file's peak isn't the previous file's.
  live_rate = 0;
  return LiveFileGuard(name, std::chrono::steady_clock::now(), shared_from_this());
}

void TransferProgress::file_update(LiveFileGuard guard, const std::string& name, uint64_t size, bool sent,
                                   std::string note, int64_t note_value) noexcept {
  // Nothing is recorded if the guard had already finished or its row is gone, which keeps a file
  // from being listed twice.
  auto row = guard.finish();
  if (!row) return;
  files_finished.fetch_add(1);
  {
    std::lock_guard lk(live_mu_);
    // The row is found by the guard's name, while the finished entry uses `name`, which may
    // differ.
    live_.erase(guard.name());
  }
  FinishedFile f;
  f.name = name;
  f.note = std::move(note);
  if (row->kex_group) f.kex_name = transport::kx_group_name(*row->kex_group);
  f.size = size;
  // With 100 bytes and a start at 30, 70 count as transferred and 30 as resumed. A start beyond
  // the size gives 0 and 100.
  f.transferred = size > row->start_bytes ? size - row->start_bytes : 0;
  f.resumed = std::min(row->start_bytes, size);
  f.elapsed_ms = static_cast<uint64_t>(std::max<int64_t>(row->elapsed_ms, 0));
  // Under a millisecond there is no time to divide by, so the rate is given as 0.
  f.rate = f.elapsed_ms < 1 ? 0.0 : static_cast<double>(f.transferred) / (static_cast<double>(f.elapsed_ms) / 1000.0);
  // A peak below the average can't be right, for instance when no live rate was measured, so it is
  // left at 0.
  f.peak = row->peak_rate >= f.rate ? row->peak_rate : 0.0;
  f.note_value = static_cast<uint64_t>(std::max<int64_t>(note_value, 0));
  f.finished_at = unix_ms_now();
  f.holders = row->holders;
  f.sent = sent ? 1 : 0;
  f.post_quantum = row->kex_group && transport::is_pq_group(*row->kex_group);
  std::lock_guard lk(finished_mu_);
  // The oldest entries go first and are counted, which keeps the positions used by finished_since
  // valid.
  while (finished_.size() >= kMaxFinishedFiles) {
    finished_.pop_front();
    finished_trimmed.fetch_add(1);
  }
  finished_.push_back(std::move(f));
}

uint64_t TransferProgress::finished_count() const noexcept {
  std::lock_guard lk(finished_mu_);
  uint64_t a = finished_.size(), b = finished_trimmed.load();
  return a + b < a ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::vector<FinishedFile> TransferProgress::finished_files() const noexcept {
  std::lock_guard lk(finished_mu_);
  return {finished_.begin(), finished_.end()};
}

// `seen` is the count returned by the previous call. With 5 trimmed, 10 held and seen at 8, it
// skips 3 and returns the last 7 along with 15. A reader that fell behind the trimming gets all
// that is still held.
std::pair<std::vector<FinishedFile>, uint64_t> TransferProgress::finished_since(uint64_t seen) const noexcept {
  std::lock_guard lk(finished_mu_);
  const uint64_t removed = finished_trimmed.load(), held = finished_.size();
  const uint64_t from = seen > removed ? std::min(seen - removed, held) : 0;
  return {{finished_.begin() + static_cast<std::ptrdiff_t>(from), finished_.end()}, removed + held};
}

bool TransferProgress::repoint_received(const std::string& from, const std::string& to) noexcept {
  std::lock_guard lk(finished_mu_);
  // Searches from the newest entry and changes only the first match, so an older file received at
  // the same path keeps its note. Sent files are passed over.
  for (auto it = finished_.rbegin(); it != finished_.rend(); ++it) {
    if (it->sent != 0 || it->note != from) continue;
    it->note = to;
    return true;
  }
  return false;
}

void TransferProgress::note_old_version(const std::string& path) noexcept {
  std::lock_guard lk(old_mu_);
  // Keeps the first path as an example and only counts the ones after it.
  if (old_count_++ == 0) old_first_ = path;
}
std::pair<uint64_t, std::optional<std::string>> TransferProgress::old_versions() const noexcept {
  std::lock_guard lk(old_mu_);
  return {old_count_, old_first_};
}

}  // namespace vorna::transfer
