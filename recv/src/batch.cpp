/*
 * Decides which files the receiver asks for next and keeps those decisions valid while the
 * sender's catalog changes. request_next picks between ordinary senders, which take one request
 * after another, and one-shot senders, which take a single selection; both write a Select frame,
 * then update the RequestBook and the shown selection. Queue entries are plain catalog indices, so
 * apply_catalog_update first builds a CatalogIndexMap from the old list, remaps the queue and only
 * then edits the held copy. Files that can no longer be had go into UnsentFiles, leave the
 * progress totals and produce a notice.
 */
#include "vorna/recv/batch.hpp"

#include <algorithm>
#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/control.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

// Upper bound on the catalog length a delta may produce; make refuses a longer one.
constexpr uint64_t kMaxFiles = 1000000;
constexpr size_t kMaxEmptyDirs = 1000000;

rt::Task<Result<void>> write_select(ControlSend& control, const core::Select& sel) {
  const auto payload = byte_vector_of(core::file_request_to_json(sel));
  // The payload is built before the lock is taken, and the lock is then held until the frame is
  // written.
  auto hold = co_await control.lock.lock();
  co_return co_await wire::write_frame(control.stream, wire::FrameType::Select, payload);
}

core::Select select_of(const std::vector<uint64_t>& indices, core::FeatureList features,
                       const transfer::TransferProgress& progress, std::optional<uint64_t> req) {
  core::Select s;
  s.indices.assign(indices.begin(), indices.end());
  s.all = false;
  s.features = std::move(features);
  s.batch = progress.batch_info();
  // A request without an id goes out as 0.
  s.req = req.value_or(0);
  return s;
}

std::vector<uint64_t> to_vector(const std::deque<uint64_t>& q) { return {q.begin(), q.end()}; }

// std::unique drops only neighbouring duplicates, so the sort has to come first.
void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Files at the front of the queue that may ride in one flight.
size_t flight_riders(const std::deque<uint64_t>& queue, const HeldCatalog& catalog) {
  // Counting stops at the first unsuitable file instead of skipping it, so a flight is always an
  // unbroken run from the front and queue order is kept. A pending file, one of several chunks, or
  // one that would push the total past kFlightMaxBytes ends the run.
  size_t n = 0;
  uint64_t bytes = 0;
  for (uint64_t idx : queue) {
    if (n == kFlightMaxFiles) break;
    if (idx >= catalog.files.size()) break;
    const auto& m = catalog.files[idx];
    if (m.pending || m.chunk_count > 1 || m.size > kFlightFileMax) break;
    if (bytes + static_cast<uint64_t>(m.size) > kFlightMaxBytes) break;
    bytes += static_cast<uint64_t>(m.size);
    ++n;
  }
  return n;
}

rt::Task<RequestStart> request_next_ordinary(RequestBook& b, ControlSend& control,
                                             transfer::TransferProgress& progress) {
  if (b.state.batches_allowed && b.state.runs_allowed) {
    // A lone rider gains nothing from a batch, so it falls through to the single-file request
    // below.
    if (size_t n = flight_riders(b.queue, b.catalog); n >= 2) {
      std::vector<uint64_t> taken(b.queue.begin(), b.queue.begin() + static_cast<std::ptrdiff_t>(n));
      // The riders must leave the queue before the send, because send_batch_request lists whatever
      // is still queued behind them and would show them twice.
      b.queue.erase(b.queue.begin(), b.queue.begin() + static_cast<std::ptrdiff_t>(n));
      sort_unique(taken);
      const uint64_t id = b.state.next_request_id++;
      auto sent = co_await send_batch_request(b, id, std::move(taken), control, progress);
      if (!sent) co_return RequestStart::ConnectionLost;
      b.in_flight = true;
      // A batch has no single current file; its files are tracked in state.flight.
      b.current.reset();
      co_return RequestStart::Started;
    }
  }
  while (!b.queue.empty() && b.queue.front() >= b.catalog.files.size()) b.queue.pop_front();
  // Out-of-range indices at the front have just been dropped, so the front entry is now a valid
  // catalog index.
  if (b.queue.empty()) {
    progress.set_selection(std::nullopt, {});
    co_return RequestStart::Nothing;
  }
  const uint64_t idx = b.queue.front();
  b.queue.pop_front();
  const std::vector<uint64_t> one{idx};
  const core::Select sel = select_of(one, b.state.features, progress, std::nullopt);
  auto w = co_await write_select(control, sel);
  if (!w) co_return RequestStart::ConnectionLost;
  // Marked only after the write succeeded; on a lost connection in_flight stays false, though the
  // index has already left the queue.
  b.in_flight = true;
  b.current = idx;
  progress.set_selection(idx, to_vector(b.queue));
  co_return RequestStart::Started;
}

// The sender accepts one Select for the whole send. The first call sends everything queued, later
// calls only step through pending without writing anything, and files queued after that are
// reported as not sent.
rt::Task<RequestStart> request_next_one_shot(RequestBook& b, ControlSend& control,
                                             transfer::TransferProgress& progress, UnsentFiles& unsent) {
  auto& os = b.one_shot;
  // Runs before pending is looked at, so late additions are reported at once even while selected
  // files are still to come.
  if (os.selection_sent && !b.queue.empty()) {
    std::vector<std::string> notices;
    for (uint64_t idx : b.queue) {
      if (idx >= b.catalog.files.size()) continue;
      const auto& m = b.catalog.files[idx];
      unsent.insert(file_key(m));
      progress.batch_remove_file(m.size);
      notices.push_back(display_name(m) +
                        ": not sent — this sender serves one selection per send, and it was already under way. "
                        "Ask them to send it again");
    }
    b.queue.clear();
    progress.add_names(notices);
  }
  if (!os.pending.empty()) {
    const uint64_t idx = os.pending.front();
    os.pending.pop_front();
    // This file was part of the selection already sent, so it only has to be marked as current.
    b.in_flight = true;
    b.current = idx;
    progress.set_selection(idx, to_vector(os.pending));
    co_return RequestStart::Started;
  }
  if (os.selection_sent) {
    progress.set_selection(std::nullopt, to_vector(b.queue));
    co_return RequestStart::Nothing;
  }
  std::vector<uint64_t> all;
  for (uint64_t idx : b.queue)
    if (idx < b.catalog.files.size()) all.push_back(idx);
  b.queue.clear();
  // Example: a queue of 7, 2, 7 becomes 2, 7; on the plain path below 2 is then current and 7
  // waits in pending.
  sort_unique(all);
  if (all.empty()) {
    progress.set_selection(std::nullopt, {});
    co_return RequestStart::Nothing;
  }
  if (all.size() > 1 && b.state.runs_allowed) {
    // No request id is passed, as this sender gets only one selection and nothing needs telling
    // apart.
    auto sent = co_await send_batch_request(b, std::nullopt, std::move(all), control, progress);
    if (!sent) co_return RequestStart::ConnectionLost;
    os.selection_sent = true;
    b.in_flight = true;
    b.current.reset();
    co_return RequestStart::Started;
  }
  const core::Select sel = select_of(all, b.state.features, progress, std::nullopt);
  auto w = co_await write_select(control, sel);
  if (!w) co_return RequestStart::ConnectionLost;
  os.selection_sent = true;
  os.pending.assign(all.begin() + 1, all.end());
  b.current = all.front();
  b.in_flight = true;
  progress.set_selection(b.current, to_vector(os.pending));
  co_return RequestStart::Started;
}

}  // namespace

// Identifies a file across catalogs, where its index may shift. Content plays no part, so two
// entries with equal name, path and size count as the same file.
FileKey file_key(const core::FileManifest& m) { return FileKey{m.name, m.rel_path, m.size}; }

std::string display_name(const core::FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

std::string no_longer_offered_notice(std::string_view shown_name) {
  return std::string(shown_name) + ": no longer offered by the sender — removed from the queue";
}

// Each method takes the mutex by itself, so a contains followed by an insert is not one atomic
// step.
void UnsentFiles::insert(FileKey k) {
  std::lock_guard lk(mu_);
  keys_.insert(std::move(k));
}
bool UnsentFiles::contains(const FileKey& k) const {
  std::lock_guard lk(mu_);
  return keys_.count(k) != 0;
}
size_t UnsentFiles::size() const {
  std::lock_guard lk(mu_);
  return keys_.size();
}

RequestedFile requested_file(const HeldCatalog& catalog, uint64_t index) {
  RequestedFile f;
  (void)catalog.files.at(index);
  f.manifest = catalog.files.entry(index);
  f.catalog_index = index;
  // web_seeds and mtimes run parallel to files but may be shorter or empty; a missing or blank
  // entry leaves the field at its default.
  if (index < catalog.web_seeds.size()) {
    auto url = utf8::trim_space(catalog.web_seeds[index]);
    if (!url.empty()) f.web_seed = std::string(url);
  }
  if (index < catalog.mtimes.size()) f.mtime_ms = catalog.mtimes[index];
  return f;
}

// On by default: only "0", with or without surrounding space, turns it off, so an empty value or
// "00" leaves it on.
bool runs_switch_on(std::optional<std::string_view> value) { return !value || utf8::trim_space(*value) != "0"; }

void set_request_switches(RequestBook& book, const RequestSwitches& s, core::FeatureList features) {
  book.state.features = std::move(features);
  book.state.runs_allowed = s.skip_agreed && s.runs_on;
  // Reads runs_allowed, so it must follow the line above. A one-shot sender can still be asked for
  // a run, but never for several batches.
  book.state.batches_allowed = book.state.runs_allowed && !s.sender_one_shot && s.sender_runs;
  book.state.redial = s.redial;
  book.one_shot.one_shot = s.sender_one_shot;
}

rt::Task<RequestStart> request_next(RequestBook& book, ControlSend& control, transfer::TransferProgress& progress,
                                    UnsentFiles& unsent) {
  // One request at a time. Whoever finishes or abandons a request must clear in_flight first, or
  // this call does nothing.
  if (book.in_flight) co_return RequestStart::Nothing;
  if (book.one_shot.one_shot) co_return co_await request_next_one_shot(book, control, progress, unsent);
  co_return co_await request_next_ordinary(book, control, progress);
}

// Every index must lie inside the catalog; both callers filter for that. If the write fails, the
// book is left unchanged and no flight is recorded.
rt::Task<Result<void>> send_batch_request(RequestBook& book, std::optional<uint64_t> req, std::vector<uint64_t> indices,
                                          ControlSend& control, transfer::TransferProgress& progress) {
  core::FeatureList features = book.state.features;
  if (book.state.redial && pipeline_enabled())
    for (auto& w : core::pipeline_features()) features.push_back(w);
  auto has = [&](std::string_view w) { return std::find(features.begin(), features.end(), w) != features.end(); };
  // Looked up before features is moved into select_of, after which the list can no longer be
  // searched.
  const bool pipe = has("pipe"), batch = has("batch");
  auto sel = select_of(indices, std::move(features), progress, req);
  if (auto w = co_await write_select(control, sel); !w) co_return w;
  // The first index is shown as current, so the queued list starts at the second; the test keeps
  // an empty list from stepping past its end.
  std::vector<uint64_t> queued(indices.begin() + (indices.empty() ? 0 : 1), indices.end());
  queued.insert(queued.end(), book.queue.begin(), book.queue.end());
  progress.set_selection(indices.empty() ? std::nullopt : std::optional<uint64_t>(indices.front()), queued);
  Flight f;
  f.req = req;
  f.pipe = pipe;
  f.batch = batch;
  for (uint64_t idx : indices) f.files.push_back(requested_file(book.catalog, idx));
  book.state.flight = std::move(f);
  co_return Result<void>{};
}

// --- catalog changes --------------------------------------------------------------------------

Result<CatalogIndexMap> CatalogIndexMap::make(const EntryList& old_files, uint64_t catalog_seq,
                                              const CatalogUpdate& update) {
  // The map keeps pointers to both arguments, so it must be dropped before either is changed or
  // moved.
  CatalogIndexMap m;
  m.old_ = &old_files;
  m.update_ = &update;
  const auto* delta = std::get_if<core::CatalogDelta>(&update);
  if (!delta) return m;
  // Deltas must arrive without gaps, since each edits the result of the one before. Testing for
  // the maximum first keeps catalog_seq + 1 from wrapping to 0.
  if (catalog_seq == std::numeric_limits<uint64_t>::max() || delta->seq != catalog_seq + 1)
    return fail(std::string(kLostChange));
  auto out_of_step = [] { return fail(std::string(kOutOfStep)); };
  uint64_t len = old_files.size();
  uint64_t prev_end = 0;
  int64_t shift = 0;
  for (const auto& op : delta->ops) {
    // Checked first so that op.at + op.remove cannot overflow in the next test.
    if (op.remove > std::numeric_limits<uint64_t>::max() - op.at) return out_of_step();
    if (op.at < prev_end || op.at + op.remove > len) return out_of_step();
    const auto n = static_cast<int64_t>(op.files.size());
    // op.at counts positions after the earlier ops, and subtracting the shift so far gives the old
    // position. Example with 10 files: at 2, remove 1, add 3 gives first_old 2 and shift +2; then
    // at 8, remove 2, add 0 gives first_old 6 and shift 0.
    const auto first_old = static_cast<uint64_t>(static_cast<int64_t>(op.at) - shift);
    shift = shift - static_cast<int64_t>(op.remove) + n;
    m.steps_.push_back(Step{first_old, shift});
    len = len - op.remove + op.files.size();
    prev_end = op.at + op.files.size();
  }
  if (len > kMaxFiles || len != delta->total) return out_of_step();
  return m;
}

std::optional<uint64_t> CatalogIndexMap::map(uint64_t old_index) const {
  if (old_index >= old_->size()) return std::nullopt;
  const FileKey key = file_key((*old_)[old_index]);
  if (const auto* full = std::get_if<core::Catalog>(update_)) {
    // Most cheaply answered when the file kept its place; the key index is built only once a file
    // has moved.
    if (old_index < full->files.size() && file_key(full->files[old_index]) == key) return old_index;
    if (!new_keys_) {
      new_keys_.emplace();
      for (uint64_t i = 0; i < full->files.size(); ++i) new_keys_->emplace(file_key(full->files[i]), i);
    }
    auto it = new_keys_->find(key);
    if (it == new_keys_->end()) return std::nullopt;
    return it->second;
  }
  const auto& ops = std::get<core::CatalogDelta>(*update_).ops;
  size_t k = steps_.size();
  while (k > 0 && steps_[k - 1].first_old > old_index) --k;
  // No edit starts at or before this index, so it has not moved.
  if (k == 0) return old_index;
  const Step& s = steps_[k - 1];
  const auto& op = ops[k - 1];
  // Past the removed range only the shift applies: with first_old 2, remove 1 and shift +2, old
  // index 4 becomes 6.
  if (old_index >= s.first_old + op.remove) return static_cast<uint64_t>(static_cast<int64_t>(old_index) + s.shift);
  const uint64_t offset = old_index - s.first_old;
  // The file was in the replaced range, so it survives only if the same op puts its key back. The
  // same offset is tried first, then the other new files; if old A, B is replaced by B, A, then A
  // maps to the second place.
  if (offset < op.files.size() && file_key(op.files[offset]) == key) return op.at + offset;
  for (uint64_t j = 0; j < op.files.size(); ++j)
    if (file_key(op.files[j]) == key) return op.at + j;
  return std::nullopt;
}

// True when every old index still names the same file, which lets the remap be skipped. A full
// catalog is never assumed to qualify.
bool CatalogIndexMap::identity() const {
  const auto* delta = std::get_if<core::CatalogDelta>(update_);
  if (!delta) return false;
  for (size_t k = 0; k < delta->ops.size(); ++k) {
    const auto& op = delta->ops[k];
    const uint64_t first_old = steps_[k].first_old;
    if (op.files.size() < op.remove) return false;
    for (uint64_t j = 0; j < op.remove; ++j)
      if (file_key(op.files[j]) != file_key((*old_)[first_old + j])) return false;
    // Extra files are harmless only when appended at the old end; anywhere else they push later
    // files along.
    if (op.files.size() > op.remove && first_old + op.remove != old_->size()) return false;
  }
  return true;
}

// Returns whether anything shown may have changed. A current file that vanished only becomes empty
// here; reporting it is left to the caller, which still holds its entry.
bool remap_request_queue(const CatalogIndexMap& map, std::deque<uint64_t>& queue, std::optional<uint64_t>& current,
                         transfer::TransferProgress& progress, UnsentFiles& unsent) {
  if (map.identity()) return false;
  bool changed = false;
  if (current) {
    auto moved = map.map(*current);
    if (moved != current) changed = true;
    current = moved;
  }
  std::deque<uint64_t> rebuilt;
  std::set<uint64_t> kept;
  std::vector<std::string> notices;
  for (uint64_t idx : queue) {
    if (auto moved = map.map(idx)) {
      if (*moved != idx) changed = true;
      // Two old indices can land on one new index when keys repeat, and asking for the same file
      // twice is avoided by dropping the second.
      if (kept.count(*moved) || current == *moved) {
        changed = true;
        continue;
      }
      kept.insert(*moved);
      rebuilt.push_back(*moved);
      continue;
    }
    changed = true;
    // An index beyond the old catalog has no name or size to report, so it is dropped silently.
    if (idx >= map.old_count()) continue;
    const auto& m = map.old_file(idx);
    unsent.insert(file_key(m));
    progress.batch_remove_file(m.size);
    notices.push_back(no_longer_offered_notice(display_name(m)));
  }
  queue = std::move(rebuilt);
  progress.add_names(notices);
  return changed;
}

namespace {

template <class T>
void fit(std::vector<T>& v, size_t n, const T& fill) {
  v.resize(n, fill);
}

}  // namespace

// Expects an update that CatalogIndexMap::make accepted, since op positions are used here
// unchecked. A full catalog leaves catalog_seq as it was.
void update_catalog_copy(HeldCatalog& copy, uint64_t& catalog_seq, CatalogUpdate update) {
  if (auto* full = std::get_if<core::Catalog>(&update)) {
    copy.files.assign(std::move(full->files));
    copy.empty_dirs = std::move(full->empty_dirs);
    copy.web_seeds = std::move(full->web_seeds);
    copy.mtimes = std::move(full->mtimes);
    return;
  }
  auto& d = std::get<core::CatalogDelta>(update);
  catalog_seq = d.seq;
  bool seeds = !copy.web_seeds.empty(), times = !copy.mtimes.empty();
  for (const auto& op : d.ops) {
    seeds = seeds || !op.web_seeds.empty();
    times = times || !op.mtimes.empty();
  }
  // The side lists are padded to the old file count before any op runs, so that op positions fit
  // them too. Example: 5 files without mtimes and an op appending one file with mtime 900 give
  // five zeros, then 900.
  if (seeds) fit(copy.web_seeds, copy.files.size(), std::string());
  if (times) fit(copy.mtimes, copy.files.size(), int64_t{0});
  for (auto& op : d.ops) {
    const auto at = static_cast<std::ptrdiff_t>(op.at), rm = static_cast<std::ptrdiff_t>(op.remove);
    // Taken before op.files is moved away on the next line; the side lists need it to match the
    // new count.
    const size_t n = op.files.size();
    copy.files.replace(op.at, op.remove, std::move(op.files));
    if (seeds) {
      auto& s = op.web_seeds;
      fit(s, n, std::string());
      copy.web_seeds.erase(copy.web_seeds.begin() + at, copy.web_seeds.begin() + at + rm);
      copy.web_seeds.insert(copy.web_seeds.begin() + at, std::make_move_iterator(s.begin()),
                            std::make_move_iterator(s.end()));
    }
    if (times) {
      auto& t = op.mtimes;
      fit(t, n, int64_t{0});
      copy.mtimes.erase(copy.mtimes.begin() + at, copy.mtimes.begin() + at + rm);
      copy.mtimes.insert(copy.mtimes.begin() + at, t.begin(), t.end());
    }
  }
  // Clearing comes before the additions, so a reset delta can carry the complete new list.
  if (d.dirs_reset) copy.empty_dirs.clear();
  for (auto& dir : d.empty_dirs) {
    if (copy.empty_dirs.size() >= kMaxEmptyDirs) break;
    copy.empty_dirs.push_back(std::move(dir));
  }
}

rt::Task<Result<UpdateOutcome>> apply_catalog_update(RequestBook& book, CatalogUpdate update,
                                                     ControlSend& control, transfer::TransferProgress& progress,
                                                     UnsentFiles& unsent) {
  // Holds on to the requested file's entry, because after the update its old index may name
  // another file or none.
  CatalogEntry kept;
  if (book.in_flight && book.request_start && book.current && *book.current < book.catalog.files.size())
    kept = book.catalog.files.entry(*book.current);
  bool changed = false;
  {
    // The scope ends the map before the update is moved and the catalog edited, as it points into
    // both. A refused update returns here with queue and catalog untouched.
    auto map = CatalogIndexMap::make(book.catalog.files, book.catalog_seq, update);
    if (!map) co_return fail(std::move(map).error());
    changed = remap_request_queue(*map, book.queue, book.current, progress, unsent);
  }
  update_catalog_copy(book.catalog, book.catalog_seq, std::move(update));
  // The file being waited for is gone, so its request is abandoned and the next one sent.
  // in_flight has to be cleared first, or request_next would return at once.
  if (kept && !book.current) {
    unsent.insert(file_key(*kept));
    progress.batch_remove_file(kept->size);
    progress.add_names({no_longer_offered_notice(display_name(*kept))});
    book.in_flight = false;
    book.request_start.reset();
    auto r = co_await request_next(book, control, progress, unsent);
    if (r == RequestStart::ConnectionLost) co_return UpdateOutcome::ConnectionLost;
    if (r == RequestStart::Started) book.request_start = rt::Clock::now();
  } else if (changed) {
    progress.set_selection(book.current, to_vector(book.queue));
  }
  co_return UpdateOutcome::Applied;
}

// The first unsettled file from position on that still has a catalog index is shown as current.
// With position 0, files 4 (settled), 6, 7 and a queue of 9, current is 6 and 7, 9 follow.
void publish_flight_selection(const std::vector<FlightFile>& files, size_t position, const std::deque<uint64_t>& queue,
                              transfer::TransferProgress& progress) {
  std::optional<uint64_t> current;
  std::vector<uint64_t> queued;
  for (size_t i = position; i < files.size(); ++i) {
    if (files[i].settled || !files[i].index) continue;
    if (!current) current = files[i].index;
    else queued.push_back(*files[i].index);
  }
  queued.insert(queued.end(), queue.begin(), queue.end());
  progress.set_selection(current, queued);
}

// True means publish now. Small catalogs and the first change always pass; for a large one,
// changes within kGap of the last publish are merged into one that due() schedules.
bool CatalogPublishPacer::changed(size_t files, rt::Clock::time_point now) {
  if (files <= kSmallCatalog || !last_ || now - *last_ >= kGap) {
    last_ = now;
    pending_ = false;
    return true;
  }
  pending_ = true;
  return false;
}

std::optional<rt::Clock::time_point> CatalogPublishPacer::due() const {
  if (!pending_) return std::nullopt;
  // last_ is set here whenever pending_ is, because changed() postpones only after an earlier
  // publish.
  return *last_ + kGap;
}

// To be called after a publish that changed() did not approve, such as one made when due() came
// up; otherwise the pending mark would stay.
void CatalogPublishPacer::shown(rt::Clock::time_point now) {
  last_ = now;
  pending_ = false;
}

}  // namespace vorna::recv
