#include "vorna/recv/saver.hpp"

#include <pthread.h>

#include <algorithm>
#include <unordered_set>

#include "vorna/catalog/resume.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/transfer/compress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
// Between polls of a busy wait: lets the other hardware thread of the core run.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

std::vector<uint8_t> encode_control(uint8_t type, std::string_view json) {
  std::vector<uint8_t> f;
  f.reserve(5 + json.size());
  f.push_back(type);
  const auto n = static_cast<uint32_t>(json.size());
  f.push_back(static_cast<uint8_t>(n >> 24));
  f.push_back(static_cast<uint8_t>(n >> 16));
  f.push_back(static_cast<uint8_t>(n >> 8));
  f.push_back(static_cast<uint8_t>(n));
  f.insert(f.end(), json.begin(), json.end());
  return f;
}

// ---- control writer ----

void ControlWriterState::write_lane_done() {
  if (pending_files_.empty()) return;
  auto ld = core::make_lane_done(std::exchange(pending_files_, {}), pending_roots_,
                                 pending_dwbps_ ? std::optional<int64_t>(static_cast<int64_t>(*pending_dwbps_))
                                                : std::nullopt);
  pending_roots_.clear();
  pending_dwbps_.reset();
  const std::string json = core::lane_done_to_json(ld);
  if (packed_) {
    auto body = wire::compress_control_frame(
        wire::FrameType::LaneDone, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (body) {
      append(encode_control(19, std::string_view(reinterpret_cast<const char*>(body->data()), body->size())));
      return;
    }
  }
  append(encode_control(18, json));
}

void ControlWriterState::handle(ControlCommand c) {
  switch (c.kind) {
    case ControlCommand::Kind::Frame:
      if (c.seq <= next_expected_) {
        write_lane_done();
        append(c.frame);
      } else {
        parked_.push_back(std::move(c));
      }
      return;
    case ControlCommand::Kind::SetPacked: packed_ = c.packed; return;
    case ControlCommand::Kind::Flush:
      if (c.done) waiters_.push_back(std::move(c.done));
      return;
    case ControlCommand::Kind::Replies:
      for (auto& r : c.replies) {
        if (r.root) {
          pending_files_.push_back(r.root->first);
          pending_roots_.push_back(r.root->second);
          if (r.dw_bps) pending_dwbps_ = r.dw_bps;
          if (pending_files_.size() >= kMaxLaneDone) write_lane_done();
        } else {
          write_lane_done();
          for (auto& f : r.frames) append(f);
        }
        next_expected_ = r.seq + 1;
        while (!parked_.empty() && parked_.front().seq <= next_expected_) {
          write_lane_done();
          append(parked_.front().frame);
          parked_.pop_front();
        }
      }
      return;
  }
}

// ---- clash keys ----

bool has_short_alias_pattern(std::span<const std::string> components) {
  for (const auto& c : components)
    for (size_t i = 0; i + 1 < c.size(); ++i)
      if (c[i] == '~' && c[i + 1] >= '0' && c[i + 1] <= '9') return true;
  return false;
}

// ---- parallel work list ----

std::vector<std::pair<size_t, size_t>> parallel_ranges(std::span<const Components> paths, size_t workers) {
  const size_t n = paths.size();
  const size_t per = std::max<size_t>(1, (n + std::max<size_t>(workers, 1) - 1) / std::max<size_t>(workers, 1));
  auto parent_eq = [&](size_t a, size_t b) {
    const auto& x = paths[a];
    const auto& y = paths[b];
    if (x.size() != y.size()) return false;
    return std::equal(x.begin(), x.end() - (x.empty() ? 0 : 1), y.begin());
  };
  std::vector<std::vector<std::pair<size_t, size_t>>> groups;
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && parent_eq(i, j)) ++j;
    std::vector<std::pair<size_t, size_t>> pieces;
    for (size_t s = i; s < j; s += per) pieces.emplace_back(s, std::min(j, s + per));
    groups.push_back(std::move(pieces));
    i = j;
  }
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t round = 0;; ++round) {
    bool any = false;
    for (auto& g : groups)
      if (round < g.size()) {
        out.push_back(g[round]);
        any = true;
      }
    if (!any) break;
  }
  return out;
}

// ---- one file ----

namespace {

struct Failure {
  std::string text, code, peer;
};

SaveOutcome failed(const SaveRequest& r, Failure f) {
  SaveOutcome o;
  o.text = std::move(f.text);
  o.code = std::move(f.code);
  o.peer_message = std::move(f.peer);
  o.chunk_count = r.manifest.chunk_count > 0 ? static_cast<uint64_t>(r.manifest.chunk_count) : 0;
  o.size = r.manifest.size > 0 ? static_cast<uint64_t>(r.manifest.size) : 0;
  return o;
}

const char* kCannotSave = "the receiver cannot save a file at this path";
const char* kCannotOpen = "the receiver cannot open the destination";

// A file that cannot be saved: skipped with `peer` told to the sender, unless the destination
// cannot be written at all, which stops the run as a full disk does.
Failure cannot(const Error& e, std::string text, const char* peer) {
  if (destination_refused(e)) return {destination_refused_text(e), "io_error", ""};
  return {std::move(text), "io_error", peer};
}

// A file opened on either road.
struct Opened {
  std::unique_ptr<PreparedFile> prepared;
  // the general way
  FolderSink* sink = nullptr;
  Components comps;
  std::optional<platform::FdFile> file;
  bool taken = false;
  catalog::ResumeJournalPtr journal;
  PartialsInUse::Hold hold;
  bool published = false;
  bool general = false;

  Opened() = default;
  Opened(Opened&&) = default;
  Opened& operator=(Opened&&) = default;
  ~Opened() {
    if (general && sink && !published) (void)sink->delete_partial(comps);
  }
};

struct Written {
  Result<Hash32> root = Hash32{};
  bool flush_due = false;  // written with its flush left to the batch's
  uint64_t flush_ns = 0;   // what its own flush took
};

// Now: each file is flushed before it is published. WithBatch: its flush is left to one flush
// of the file system for its whole batch.
enum class FileFlush { Now, WithBatch };

const platform::FdFile& file_of(const Opened& o) { return o.prepared ? o.prepared->file() : *o.file; }

// The file system an opened file is on (one no file system shares when it cannot be told).
uint64_t device_of(const Opened& o) {
  auto info = file_of(o).info();
  return info ? info->device : ~uint64_t{0};
}

Failure flush_failure(const Error& e) {
  return {"the receiver could not flush the file (" + e.text + ")", "io_error", ""};
}

// One flush of the file systems a batch's files were written to, in place of one per file:
// a flush costs about as much for a batch as for one file.
class BatchFlush {
 public:
  void add(const Opened& o) {
    const uint64_t dev = device_of(o);
    if (std::find(devices_.begin(), devices_.end(), dev) != devices_.end()) return;
    devices_.push_back(dev);
    files_.push_back(&file_of(o));
  }
  // Every file added must still be open. The first failure, as the text a file failed with.
  std::optional<Failure> run() {
    for (const auto* f : files_) {
      if (auto r = f->sync_file_system(); !r) return flush_failure(r.error());
    }
    files_.clear();
    devices_.clear();
    return std::nullopt;
  }

 private:
  std::vector<uint64_t> devices_;
  std::vector<const platform::FdFile*> files_;
};

std::optional<SaveOutcome> prepare_destination(FolderSink& sink, SaveRequest& r) {
  auto p = sink.prepare_file(r.components, r.manifest, r.mtime_ms);
  if (!p) return failed(r, cannot(p.error(), p.error().text, kCannotSave));
  if (*p) {
    r.prepared = std::move(*p);
    return std::nullopt;
  }
  if (r.mtime_ms > 0) sink.remember_mtime(r.components, r.mtime_ms);
  if (auto res = sink.reserve(r.components, r.manifest); !res)
    return failed(r, cannot(res.error(), res.error().text, kCannotSave));
  return std::nullopt;
}

Result<Opened> open_destination(FolderSink& sink, SaveRequest& r, std::optional<SaveOutcome>& fail_out) {
  Opened o;
  if (r.prepared) {
    o.prepared = std::move(r.prepared);
    if (auto c = o.prepared->create(); !c) {
      fail_out = failed(r, cannot(c.error(), "the destination could not be opened (" + c.error().text + ")", kCannotOpen));
      return fail("open");
    }
    return o;
  }
  o.general = true;
  o.sink = &sink;
  o.comps = r.components;
  auto pp = sink.partial_path(r.components);
  if (!pp) {
    fail_out = failed(r, {"the destination could not be opened (" + pp.error().text + ")", "io_error", kCannotOpen});
    o.general = false;
    return fail("open");
  }
  o.hold = PartialsInUse::acquire(partial_key(fs::absolute(pp->first)));
  auto j = sink.load_journal(r.components, r.manifest);
  if (!j) {
    fail_out = failed(r, cannot(j.error(), "the resume journal could not be opened (" + j.error().text + ")", kCannotOpen));
    return fail("open");
  }
  o.journal = *j;
  const uint64_t size = r.manifest.size > 0 ? static_cast<uint64_t>(r.manifest.size) : 0;
  auto f = sink.open_partial(r.components);
  Result<void> sized = f ? f->set_len(size) : Result<void>(tl::unexpected(f.error()));
  if (!sized) {
    fail_out = failed(r, cannot(sized.error(), "the destination could not be opened (" + sized.error().text + ")", kCannotOpen));
    return fail("open");
  }
  o.file = std::move(*f);
  return o;
}

// Checks chunk 0, writes it and reads the file back.
std::optional<SaveOutcome> verify_and_write(FolderSink& sink, SaveRequest& r, Opened& o, Written& w,
                                           FileFlush when = FileFlush::Now) {
  const auto started = Clock::now();
  const auto& m = r.manifest;
  const uint64_t expected = m.chunk_count <= 0 ? 0 : m.chunk_count == 1 ? static_cast<uint64_t>(std::max<int64_t>(m.size, 0))
                                                                       : static_cast<uint64_t>(m.chunk_size);
  std::vector<uint8_t> plain;
  std::span<const uint8_t> data;
  if (r.frame) {
    if (r.frame->compressed == 1) {
      auto d = transfer::decompress_chunk(r.codec, r.frame->payload, expected);
      if (!d) return failed(r, {"decompress chunk 0: " + d.error().text, "bad_frame", ""});
      plain = std::move(*d);
      data = plain;
    } else {
      data = r.frame->payload;
    }
    if (data.size() != expected) return failed(r, {"invalid frame index=0 (bad length)", "bad_frame", ""});
    if (crypto::blake3(data) != r.frame->hash) return failed(r, {"chunk 0 hash mismatch", "hash_mismatch", ""});
  }
  // The hash of what is written: the frame's own once it was checked.
  const Hash32 data_hash = r.frame ? r.frame->hash : crypto::blake3(data);
  const bool flush = catalog::fsync_enabled() && when == FileFlush::Now;
  w.flush_due = r.frame && catalog::fsync_enabled() && when == FileFlush::WithBatch;
  const auto writing = Clock::now();
  if (o.prepared) {
    if (r.frame) {
      if (auto wr = o.prepared->write_all(data); !wr) return failed(r, {"write chunk 0: " + wr.error().text, "io_error", ""});
    }
    o.prepared->finish();
  } else {
    if (o.taken) return failed(r, {"internal: a file was written twice", "io_error", ""});
    o.taken = true;
    if (r.frame) {
      if (auto wr = o.file->write_at(0, data); !wr) return failed(r, {"write chunk 0: " + wr.error().text, "io_error", ""});
      if (auto mk = catalog::mark_chunk_received(*o.journal, 0); !mk)
        return failed(r, {"journal mark 0: " + mk.error().text, "io_error", ""});
    }
    sink.apply_mtime(r.components, *o.file);
  }
  if (r.frame && flush) {
    const auto t0 = Clock::now();
    auto fl = o.prepared ? o.prepared->flush() : o.file->sync();
    w.flush_ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    if (!fl) return failed(r, flush_failure(fl.error()));
  }
  if (r.frame) {
    r.written = true;
    if (r.progress) {
      auto& st = r.progress->stage;
      const auto now = Clock::now();
      st.verify_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(writing - started).count());
      st.write_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - writing).count());
      st.write_bytes += expected;
    }
  }
  // Read back.
  if (o.prepared) {
    w.root = o.prepared->read_back_root(data, data_hash);
  } else {
    auto& f = *o.file;
    auto reader = [&f](uint64_t off, std::span<uint8_t> b) { return f.read_at(off, b); };
    auto rb = sink.read_back_root(r.components, m, reader);
    if (!rb) w.root = tl::unexpected(rb.error());
    else if (*rb) w.root = **rb;
    else {
      auto hf = sink.hash_file(r.components, m, {});
      if (hf) w.root = *hf;
      else w.root = tl::unexpected(hf.error());
    }
  }
  return std::nullopt;
}

SaveOutcome check_read_back_and_publish(FolderSink& sink, SaveRequest& r, Opened& o, Written& w) {
  if (!w.root)
    return failed(r, {"it could not be read back to be verified (" + w.root.error().text + ")", "io_error",
                      "the receiver could not read the file back to verify it"});
  if (*w.root != r.manifest.root_hash)
    return failed(r, {"it did not match the checksum the sender gave for it (it may have been changed on the sending "
                      "side while it was being sent) — nothing of it was kept",
                      "hash_mismatch", "the file did not match its checksum"});
  // The folder of a small file is flushed once for its whole batch, before the answers go out.
  Result<fs::path> p = o.prepared ? o.prepared->publish(FolderFlush::Later) : sink.publish(r.components);
  if (!p)
    return failed(r, cannot(p.error(), "it arrived and verified, but could not be put in place (" + p.error().text + ")",
                            "the receiver verified the file but could not save it"));
  o.published = true;
  SaveOutcome out;
  out.saved = true;
  out.path = *p;
  out.root = *w.root;
  return out;
}

// A file written and read back, waiting for its batch's flush and its publish.
struct Staged {
  Opened opened;
  Written written;
  uint64_t device = 0;      // of the file system it is on
  uint64_t seen_flush = 0;  // the batch's flushes started when it was written
};

// Opens, writes and reads back the file, its flush left to the batch; a failure as its outcome.
std::optional<SaveOutcome> stage_one_file(FolderSink& sink, SaveRequest& r, std::optional<Staged>& out) {
  std::optional<SaveOutcome> f;
  auto o = open_destination(sink, r, f);
  if (!o) return std::move(*f);
  Written w;
  if (auto bad = verify_and_write(sink, r, *o, w, FileFlush::WithBatch)) return bad;
  out.emplace(Staged{std::move(*o), std::move(w)});
  return std::nullopt;
}

// flush_ns: what the file's flush took, added to.
SaveOutcome save_one_file(FolderSink& sink, SaveRequest& r, std::atomic<uint64_t>& flush_ns) {
  std::optional<SaveOutcome> f;
  auto o = open_destination(sink, r, f);
  if (!o) return std::move(*f);
  Written w;
  auto bad = verify_and_write(sink, r, *o, w);
  flush_ns += w.flush_ns;
  if (bad) return std::move(*bad);
  return check_read_back_and_publish(sink, r, *o, w);
}

}  // namespace

std::thread start_named_thread(const char* name, std::function<void()> fn) {
  std::thread t(std::move(fn));
  pthread_setname_np(t.native_handle(), name);
  return t;
}

// ---- the saver ----

struct SaveSlot {
  std::mutex mu;
  std::optional<SaveRequest> pending;
  std::optional<std::pair<SaveRequest, SaveOutcome>> finished;
  // Batch flush: written and read back, published once a flush begun after that has ended.
  std::optional<std::pair<SaveRequest, Staged>> staged;
  bool taken = false;
  // Staged, and left to a worker to publish once its batch's flush has ended; the in-order
  // walk waits for `publishing_done` meanwhile.
  bool worker_publishes = false;
  std::condition_variable publishing_done;
};

namespace {
// The flushes of one parallel batch, shared by the threads that publish its files: for each
// file system, the number of its last flush that ended, and the flush running now.
class BatchFlushes {
 public:
  // Returns once a flush of the file's file system begun after the file was written has
  // ended: one that already did, one running that began late enough, or one of its own.
  std::optional<Failure> cover(std::atomic<uint64_t>& seq, const Staged& st) {
    std::unique_lock lk(mu_);
    for (;;) {
      Device& d = device(st.device);
      if (d.ended > st.seen_flush) return std::nullopt;
      if (d.running) {
        cv_.wait(lk);
        continue;
      }
      const uint64_t n = seq.fetch_add(1) + 1;
      d.running = true;
      lk.unlock();
      auto r = file_of(st.opened).sync_file_system();
      lk.lock();
      Device& again = device(st.device);
      again.running = false;
      if (r) again.ended = std::max(again.ended, n);
      cv_.notify_all();
      // A failed flush fails this file; a file waiting for it starts a flush of its own.
      if (!r) return flush_failure(r.error());
    }
  }

 private:
  struct Device {
    uint64_t id = 0;
    uint64_t ended = 0;
    bool running = false;
  };
  Device& device(uint64_t id) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.id == id; });
    if (it != devices_.end()) return *it;
    return devices_.emplace_back(Device{id});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Device> devices_;
};
}  // namespace

struct SaveJob {
  std::vector<std::unique_ptr<SaveSlot>> slots;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> summed_ns{0};
  std::atomic<uint64_t> flush_ns{0};  // what the files' own flushes took
  std::atomic<uint64_t> saved{0};
  // The first slot whose failure stops the run: slots after it are no longer saved, since
  // they will be answered as stopped.
  std::atomic<size_t> halt_at{SIZE_MAX};
  FolderSink* sink = nullptr;
  std::atomic<bool>* cancel = nullptr;
  FileFlush flush = FileFlush::Now;
  // Batch flush: how many file system flushes were started. A file staged when this read n
  // is on the disk once a flush numbered above n of its file system has ended.
  std::atomic<uint64_t> flush_seq{0};
  BatchFlushes flushes;
  // Batch flush, on its own thread: the files are only written at first, and published and
  // answered after the next batch is written, while the flush runs meanwhile.
  size_t width = 1;                     // the threads that write it
  std::atomic<bool> publishing{false};  // written and flushed: the workers publish it
  std::atomic<size_t> next_publish{0};
  std::vector<const Staged*> flush_files;  // one file on each file system written to
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool flushed = false;
};

namespace {
// With the slot's lock held: the file's outcome; a failure that stops the run stops the
// saving of later files.
void finish_locked(SaveJob& job, size_t index, SaveSlot& slot, SaveRequest r, SaveOutcome out) {
  if (!out.saved && out.peer_message.empty()) {
    size_t cur = job.halt_at.load();
    while (index < cur && !job.halt_at.compare_exchange_weak(cur, index)) {
    }
  }
  slot.finished.emplace(std::move(r), std::move(out));
}

// With the slot's lock held.
void save_locked(SaveJob& job, size_t index, SaveSlot& slot) {
  if (slot.pending && !job.cancel->load() && index < job.halt_at.load()) {
    SaveRequest r = std::move(*slot.pending);
    slot.pending.reset();
    const auto t0 = Clock::now();
    std::optional<SaveOutcome> out;
    std::optional<Staged> staged;
    // Prepared here, on the saving thread: the names a batch claims never clash.
    if (auto bad = prepare_destination(*job.sink, r)) out = std::move(*bad);
    else if (job.flush == FileFlush::WithBatch) out = stage_one_file(*job.sink, r, staged);
    else out = save_one_file(*job.sink, r, job.flush_ns);
    job.summed_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    ++job.saved;
    if (staged) {
      staged->device = device_of(staged->opened);
      staged->seen_flush = job.flush_seq.load();
      slot.staged.emplace(std::move(r), std::move(*staged));
      return;
    }
    finish_locked(job, index, slot, std::move(r), std::move(*out));
  }
}

// With the slot's lock held: publishes a staged file once a flush covers it.
void publish_staged_locked(SaveJob& job, size_t index, SaveSlot& slot) {
  auto [r, st] = std::move(*slot.staged);
  slot.staged.reset();
  std::optional<Failure> bad;
  if (st.written.flush_due) bad = job.flushes.cover(job.flush_seq, st);
  SaveOutcome out = bad ? failed(r, *bad) : check_read_back_and_publish(*job.sink, r, st.opened, st.written);
  finish_locked(job, index, slot, std::move(r), std::move(out));
}

// Saves a slot after `from` that nobody has started; false when there is none. `from` moves
// past the slots looked at.
bool save_a_later_slot(SaveJob& job, size_t& from) {
  for (; from < job.slots.size(); ++from) {
    SaveSlot& slot = *job.slots[from];
    std::unique_lock lk(slot.mu, std::try_to_lock);
    if (!lk.owns_lock() || !slot.pending) continue;
    save_locked(job, from, slot);
    ++from;
    return true;
  }
  return false;
}

// Publishes the files of range `i` that a worker staged.
void publish_range(SaveJob& job, size_t i) {
  for (size_t s = job.ranges[i].first; s < job.ranges[i].second; ++s) {
    SaveSlot& slot = *job.slots[s];
    std::lock_guard lk(slot.mu);
    if (!slot.worker_publishes) continue;
    if (slot.staged && s < job.halt_at.load()) publish_staged_locked(job, s, slot);
    slot.worker_publishes = false;
    slot.publishing_done.notify_all();
  }
}

void publish_ranges(SaveJob& job) {
  for (size_t i; (i = job.next_publish.fetch_add(1)) < job.ranges.size();) publish_range(job, i);
}

void work_ranges(SaveJob& job) {
  if (job.publishing.load()) return publish_ranges(job);
  for (;;) {
    size_t i = job.next.fetch_add(1);
    if (i >= job.ranges.size()) return;
    // A slot another thread holds is being saved by it, or is left to the in-order walk.
    for (size_t s = job.ranges[i].first; s < job.ranges[i].second; ++s) {
      SaveSlot& slot = *job.slots[s];
      std::unique_lock lk(slot.mu, std::try_to_lock);
      if (!lk.owns_lock()) continue;
      save_locked(job, s, slot);
    }
  }
}

// The flush of a written batch: one of each file system its files were written to.
void flush_job(SaveJob& job) {
  // A failed flush is met again by the files, which each try one of their own.
  for (const Staged* st : job.flush_files) (void)job.flushes.cover(job.flush_seq, *st);
  {
    std::lock_guard lk(job.flush_mu);
    job.flushed = true;
  }
  job.flush_cv.notify_all();
}

enum class FillState { Opened, Written, Failed, Taken };
struct FillRecord {
  SaveRequest req;
  FillState state = FillState::Taken;
  std::optional<Opened> opened;
  Written written;
  std::optional<SaveOutcome> failure;
};
struct FillBatch {
  std::vector<FillRecord> records;
  Clock::duration write_time{};
  FileFlush flush = FileFlush::Now;
  uint64_t flush_ns = 0;  // what the files' own flushes took
};

void write_fill_records(FillBatch& b, FolderSink& sink, const std::atomic<bool>& cancel) {
  for (auto& rec : b.records) {
    if (cancel.load()) return;
    if (rec.state != FillState::Opened) continue;
    rec.state = FillState::Taken;
    auto bad = verify_and_write(sink, rec.req, *rec.opened, rec.written, b.flush);
    b.flush_ns += rec.written.flush_ns;
    if (bad) {
      rec.failure = std::move(bad);
      rec.opened.reset();
      rec.state = FillState::Failed;
      return;
    }
    rec.state = FillState::Written;
  }
}

// Writes the batch's files, then flushes what was written at once.
void write_fill_batch(FillBatch& b, FolderSink& sink, const std::atomic<bool>& cancel) {
  write_fill_records(b, sink, cancel);
  BatchFlush flush;
  for (auto& rec : b.records)
    if (rec.state == FillState::Written && rec.written.flush_due) flush.add(*rec.opened);
  const auto failure = flush.run();
  if (!failure) return;
  for (auto& rec : b.records) {
    if (rec.state != FillState::Written || !rec.written.flush_due) continue;
    rec.failure = failed(rec.req, *failure);
    rec.opened.reset();
    rec.state = FillState::Failed;
  }
}

}  // namespace

struct FileSaver::Impl {
  std::shared_ptr<FolderSink> sink;
  std::function<void(ControlCommand)> control;
  std::shared_ptr<std::atomic<bool>> cancel;
  SaverOptions options;
  FileSaver* owner = nullptr;

  std::deque<SaveRequest> backlog;
  std::vector<LaneReply> pending_replies;
  // Set while outcomes are out and their answers not yet sent; commands sent meanwhile wait
  // in `held_control` and follow the answers.
  std::mutex control_mu;
  bool answers_owed = false;
  std::vector<ControlCommand> held_control;
  std::vector<SettledFile> pending_outcomes;
  uint64_t save_cost_ns = 0;
  bool stopped = false;
  bool fill_lost = false;

  // parallel workers
  std::vector<std::pair<std::shared_ptr<BlockingQueue<std::shared_ptr<SaveJob>>>, std::thread>> workers;
  // the fill writer
  std::shared_ptr<BlockingQueue<std::unique_ptr<FillBatch>>> fill_work, fill_results;
  std::thread fill_thread;
  std::optional<Clock::duration> in_flight_open;
  std::unordered_set<uint64_t> in_flight_keys;
  // The parallel batch being flushed, published and answered once the next one is written,
  // and the flush thread.
  std::shared_ptr<SaveJob> flushing_job;
  std::unordered_set<uint64_t> flushing_keys;
  std::shared_ptr<BlockingQueue<std::shared_ptr<SaveJob>>> flush_work;
  std::thread flush_thread;

  ~Impl() {
    for (auto& w : workers) w.first->close();
    for (auto& w : workers)
      if (w.second.joinable()) w.second.join();
    if (fill_work) fill_work->close();
    if (fill_thread.joinable()) fill_thread.join();
    if (flush_work) flush_work->close();
    if (flush_thread.joinable()) flush_thread.join();
  }

  // A thread of the saver, or none when it cannot be made.
  std::optional<std::thread> start_thread(const char* name, std::function<void()> fn) const {
    try {
      return options.start_thread ? options.start_thread(name, std::move(fn)) : start_named_thread(name, std::move(fn));
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  }

  bool parallel_ok() const { return options.parallel_allowed && sink->parallel_saves_allowed(); }
  uint64_t cost() const { return options.fixed_cost_ns ? *options.fixed_cost_ns : save_cost_ns; }

  // Files flushed one by one until their flushes are seen to be slow (a disk, not memory);
  // from then on a batch's files are flushed together.
  uint64_t flush_cost_ns = 0;
  FileFlush flush_mode() const {
    const bool batch = options.batch_flush ? *options.batch_flush : flush_cost_ns > kBatchFlushCostNs;
    return catalog::fsync_enabled() && batch ? FileFlush::WithBatch : FileFlush::Now;
  }
  void note_flushes(uint64_t ns, uint64_t files) {
    if (files == 0) return;
    const uint64_t each = ns / files;
    flush_cost_ns = flush_cost_ns == 0 ? each : (each + 3 * flush_cost_ns) >> 2;
  }
  void add_cost(uint64_t s) { save_cost_ns = save_cost_ns == 0 ? s : (s + 7 * save_cost_ns) >> 3; }

  // Outcomes are booked before the replies go out: a sender that ends the connection on a
  // reply must not beat this side's own record of why.
  void flush_queues() {
    const bool answers = !pending_replies.empty();
    if (answers) {
      sink->flush_published_folders();
      std::lock_guard lk(control_mu);
      answers_owed = true;
    }
    if (!pending_outcomes.empty()) {
      if (owner->outcome_sink_) owner->outcome_sink_(&pending_outcomes);
      else (void)owner->outcomes_.push_all(pending_outcomes);
    }
    pending_outcomes.clear();
    if (answers) {
      ControlCommand c;
      c.kind = ControlCommand::Kind::Replies;
      c.replies = std::exchange(pending_replies, {});
      std::lock_guard lk(control_mu);
      control(std::move(c));
      for (auto& held : held_control) control(std::move(held));
      held_control.clear();
      answers_owed = false;
    }
  }

  void send_control(ControlCommand c) {
    std::lock_guard lk(control_mu);
    if (answers_owed) held_control.push_back(std::move(c));
    else control(std::move(c));
  }

  // A saved file counts as done, once, and its timer ends; a file that is not saved was never
  // counted, so nothing of it has to be taken back.
  static void count_saved(SaveRequest& r, const SaveOutcome& o) {
    if (!r.progress) return;
    auto& p = *r.progress;
    const int64_t size = std::max<int64_t>(r.manifest.size, 0);
    if (r.manifest.chunk_count >= 1 && p.reset_count.load() == r.generation) {
      p.chunks_done += 1;
      p.bytes_done += size;
    }
    p.note_bytes_moved(size);
    if (r.row) {
      p.file_update(std::move(*r.row), r.display_name, static_cast<uint64_t>(size), false, o.path.string(), 0);
      r.row.reset();
    }
  }

  void send_file_reply(SaveRequest& r, const SaveOutcome& o) {
    LaneReply rep;
    rep.seq = r.seq;
    const uint64_t size = r.manifest.size > 0 ? static_cast<uint64_t>(r.manifest.size) : 0;
    if (o.saved) {
      count_saved(r, o);
      if (r.lane_done) {
        rep.root = std::make_pair(r.catalog_index, o.root);
        if (auto dw = r.progress ? r.progress->due_write_rate() : std::nullopt) rep.dw_bps = static_cast<uint64_t>(*dw);
      } else {
        core::Done d;
        d.ok = true;
        d.root_hash = o.root;
        rep.frames.push_back(encode_control(4, core::done_to_json(d)));
      }
      pending_outcomes.push_back({SettledFile::Kind::Saved, o.path.string(), r.catalog_index, size});
    } else if (!o.peer_message.empty()) {
      core::Skip s;
      s.index = r.catalog_index;
      s.code = o.code;
      s.message = o.peer_message;
      rep.frames.push_back(encode_control(13, core::skip_to_json(s)));
      pending_outcomes.push_back({SettledFile::Kind::Saved, std::nullopt, r.catalog_index, size, o.text});
    } else {
      stopped = true;
      core::ProtoError e;
      e.code = o.code;
      e.message = o.text;
      rep.frames.push_back(encode_control(5, core::proto_error_to_json(e)));
      pending_outcomes.push_back({SettledFile::Kind::Failed, o.code + ": " + o.text, r.catalog_index, size});
    }
    pending_replies.push_back(std::move(rep));
  }

  void report_stopped(SaveRequest& r) {
    const uint64_t size = r.manifest.size > 0 ? static_cast<uint64_t>(r.manifest.size) : 0;
    pending_outcomes.push_back({SettledFile::Kind::Failed, std::string(kSaverStoppedText), r.catalog_index, size});
  }

  // ---- pipelined ----
  std::optional<std::unique_ptr<FillBatch>> collect_fill() {
    if (!in_flight_open) return std::nullopt;
    const auto open = *in_flight_open;
    in_flight_open.reset();
    in_flight_keys.clear();
    auto b = fill_results->pop();
    if (!b) {
      fill_lost = true;
      return std::nullopt;
    }
    (*b)->write_time += open;
    return std::move(*b);
  }

  void settle_fill(FillBatch& b, Clock::duration t) {
    if (b.flush == FileFlush::Now) note_flushes(b.flush_ns, b.records.size());
    const auto t0 = Clock::now();
    for (auto& rec : b.records) {
      if (cancel->load()) continue;
      if (stopped) {
        report_stopped(rec.req);
        rec.opened.reset();
        continue;
      }
      switch (rec.state) {
        case FillState::Written: {
          auto out = check_read_back_and_publish(*sink, rec.req, *rec.opened, rec.written);
          rec.opened.reset();
          send_file_reply(rec.req, out);
          break;
        }
        case FillState::Failed: send_file_reply(rec.req, *rec.failure); break;
        default:
          rec.opened.reset();
          report_stopped(rec.req);
      }
    }
    if (!b.records.empty()) {
      const auto total = t + (Clock::now() - t0);
      add_cost(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()) / b.records.size());
    }
  }

  // Answers what is in flight: the pipelined batch or the flushing parallel one.
  void collect_and_settle() {
    if (auto b = collect_fill(); b) settle_fill(**b, (*b)->write_time);
    settle_flushing_job();
  }

  // False when the writer's thread cannot be made; the next batch tries again.
  bool ensure_fill_thread() {
    if (fill_work) return true;
    auto work = std::make_shared<BlockingQueue<std::unique_ptr<FillBatch>>>();
    auto results = std::make_shared<BlockingQueue<std::unique_ptr<FillBatch>>>();
    auto s = sink;
    auto c = cancel;
    auto t = start_thread("vorna-fill", [work, results, s, c] {
      while (auto b = work->pop()) {
        const auto t0 = Clock::now();
        write_fill_batch(**b, *s, *c);
        (*b)->write_time = Clock::now() - t0;
        (void)results->push(std::move(*b));
      }
      results->close();
    });
    if (!t) return false;
    fill_thread = std::move(*t);
    fill_work = std::move(work);
    fill_results = std::move(results);
    return true;
  }

  void pipelined(std::vector<SaveRequest>& batch, std::unordered_set<uint64_t> keys) {
    settle_flushing_job();
    const auto t0 = Clock::now();
    auto b = std::make_unique<FillBatch>();
    b->flush = flush_mode();
    for (auto& r : batch) {
      if (cancel->load()) continue;
      FillRecord rec;
      rec.req = std::move(r);
      if (auto bad = prepare_destination(*sink, rec.req)) {
        rec.state = FillState::Failed;
        rec.failure = std::move(bad);
      } else {
        std::optional<SaveOutcome> f;
        auto o = open_destination(*sink, rec.req, f);
        if (!o) {
          rec.state = FillState::Failed;
          rec.failure = std::move(f);
        } else {
          rec.opened.emplace(std::move(*o));
          rec.state = FillState::Opened;
        }
      }
      b->records.push_back(std::move(rec));
    }
    const auto open_time = Clock::now() - t0;
    auto prev = collect_fill();
    if (fill_lost) return;
    const bool sent = ensure_fill_thread() && fill_work->offer(b);
    if (sent) in_flight_open = open_time;
    if (prev) settle_fill(**prev, (*prev)->write_time);
    if (!sent) {
      // No writer to take it: the batch is written and answered here.
      const auto t1 = Clock::now();
      write_fill_batch(*b, *sink, *cancel);
      settle_fill(*b, open_time + (Clock::now() - t1));
      return;
    }
    in_flight_keys = std::move(keys);
  }

  // ---- parallel ----
  void start_workers(const std::shared_ptr<SaveJob>& job) {
    for (size_t i = 0; i < job->width - 1 && i < workers.size(); ++i) (void)workers[i].first->push(job);
  }

  // Waits for the slot's lock; meanwhile saves later slots nobody has started.
  void lock_helping(SaveJob& job, size_t i, std::unique_lock<std::mutex>& lk, size_t& ahead) {
    while (!lk.owns_lock()) {
      ahead = std::max(ahead, i + 1);
      if (!save_a_later_slot(job, ahead)) lk.lock();
      else lk.try_lock();
    }
  }

  // The in-order walk's saving of slot i, its lock held. After a cancel a slot nobody started
  // stays pending and is dropped; the slots being saved meanwhile are answered.
  void save_in_order(SaveJob& job, size_t i, SaveSlot& slot) {
    save_locked(job, i, slot);
    slot.taken = true;
  }

  // The in-order walk's answer for slot i, its lock held.
  void answer_in_order(SaveJob& job, size_t i, SaveSlot& slot, std::unique_lock<std::mutex>& lk) {
    slot.publishing_done.wait(lk, [&] { return !slot.worker_publishes; });
    // A file still staged is published here, once a flush begun after it was written has ended.
    if (slot.staged && !stopped) publish_staged_locked(job, i, slot);
    if (slot.finished) {
      if (stopped) report_stopped(slot.finished->first);
      else send_file_reply(slot.finished->first, slot.finished->second);
      slot.finished.reset();
    } else if (slot.staged) {
      // Left unpublished after an earlier file stopped the run.
      report_stopped(slot.staged->first);
      slot.staged.reset();
    } else if (slot.pending && !cancel->load()) {
      // Left unsaved after an earlier file stopped the run.
      report_stopped(*slot.pending);
    }
    slot.pending.reset();
  }

  void note_job(const SaveJob& job) {
    if (job.saved) add_cost(job.summed_ns / job.saved);
    if (job.flush == FileFlush::Now) note_flushes(job.flush_ns, job.saved);
  }

  // Publishes and answers the flushing batch, once its flush has ended.
  void settle_flushing_job() {
    if (!flushing_job) return;
    auto job = std::move(flushing_job);
    flushing_keys.clear();
    {
      std::unique_lock lk(job->flush_mu);
      job->flush_cv.wait(lk, [&] { return job->flushed; });
    }
    if (!stopped) {
      for (auto& slot : job->slots) {
        std::lock_guard lk(slot->mu);
        if (slot->staged) slot->worker_publishes = true;
      }
      job->publishing = true;
      start_workers(job);
      publish_ranges(*job);
    }
    for (size_t i = 0; i < job->slots.size(); ++i) {
      std::unique_lock lk(job->slots[i]->mu);
      answer_in_order(*job, i, *job->slots[i], lk);
    }
  }

  // Hands a written batch to the flush thread, or flushes it here when there is none.
  void start_flush(const std::shared_ptr<SaveJob>& job) {
    std::vector<uint64_t> devices;
    for (auto& slot : job->slots) {
      if (!slot->staged || !slot->staged->second.written.flush_due) continue;
      const Staged& st = slot->staged->second;
      if (std::find(devices.begin(), devices.end(), st.device) != devices.end()) continue;
      devices.push_back(st.device);
      job->flush_files.push_back(&st);
    }
    if (!flush_work) {
      auto q = std::make_shared<BlockingQueue<std::shared_ptr<SaveJob>>>();
      if (auto t = start_thread("vorna-flush", [q] {
            while (auto j = q->pop()) flush_job(**j);
          })) {
        flush_thread = std::move(*t);
        flush_work = std::move(q);
      }
    }
    if (!flush_work || !flush_work->push(job)) flush_job(*job);
  }

  void parallel(std::vector<SaveRequest>& batch, size_t w, std::unordered_set<uint64_t> keys) {
    if (auto b = collect_fill(); b) settle_fill(**b, (*b)->write_time);
    if (fill_lost) return;
    auto job = std::make_shared<SaveJob>();
    job->sink = sink.get();
    job->cancel = cancel.get();
    job->flush = flush_mode();
    job->width = w;
    const bool flushed_later = job->flush == FileFlush::WithBatch;
    // Answered as it is saved: what is in flight is answered first.
    if (!flushed_later) settle_flushing_job();
    std::vector<Components> paths;
    for (auto& r : batch) {
      paths.push_back(r.components);
      auto slot = std::make_unique<SaveSlot>();
      slot->pending.emplace(std::move(r));
      job->slots.push_back(std::move(slot));
    }
    job->ranges = parallel_ranges(paths, w);
    while (workers.size() < w - 1) {
      auto q = std::make_shared<BlockingQueue<std::shared_ptr<SaveJob>>>();
      auto t = start_thread("vorna-save", [q] {
        while (auto j = q->pop()) work_ranges(**j);
      });
      if (!t) break;
      workers.emplace_back(q, std::move(*t));
    }
    start_workers(job);
    work_ranges(*job);
    size_t ahead = 0;
    for (size_t i = 0; i < job->slots.size(); ++i) {
      auto& slot = *job->slots[i];
      std::unique_lock lk(slot.mu, std::try_to_lock);
      lock_helping(*job, i, lk, ahead);
      save_in_order(*job, i, slot);
      if (!flushed_later) answer_in_order(*job, i, slot, lk);
    }
    note_job(*job);
    if (!flushed_later) return;
    // Written: its flush runs while the batch before is answered and the next one written.
    start_flush(job);
    settle_flushing_job();
    flushing_job = std::move(job);
    flushing_keys = std::move(keys);
    // After a stop nothing of it is published.
    if (stopped) settle_flushing_job();
  }

  // ---- serial ----
  void serial(std::vector<SaveRequest>& batch) {
    collect_and_settle();
    if (fill_lost) return;
    for (auto& r : batch) {
      if (cancel->load()) continue;
      if (stopped) {
        report_stopped(r);
        continue;
      }
      const auto t0 = Clock::now();
      SaveOutcome out;
      if (auto bad = prepare_destination(*sink, r)) out = std::move(*bad);
      else {
        std::atomic<uint64_t> flushed{0};
        out = save_one_file(*sink, r, flushed);
        note_flushes(flushed, 1);
      }
      add_cost(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
      send_file_reply(r, out);
    }
  }

  // Possible clash: the batch's keys, or none.
  std::optional<std::unordered_set<uint64_t>> clash_free_keys(const std::vector<SaveRequest>& batch) {
    std::unordered_set<uint64_t> keys;
    keys.reserve(batch.size());
    for (auto& r : batch) {
      if (has_short_alias_pattern(r.components)) return std::nullopt;
      const uint64_t k = clash_key(r.components);
      if (in_flight_keys.contains(k) || flushing_keys.contains(k) || !keys.insert(k).second) return std::nullopt;
    }
    return keys;
  }

  void save_batch(std::vector<SaveRequest>& batch) {
    // Each batch walks its folders afresh from the root, so a folder swapped for a link since
    // the last batch is met, and refused, instead of being written through an old handle.
    sink->release_cached_folders();
    const size_t n = batch.size();
    const bool allowed = n >= 2 && !stopped && parallel_ok();
    const bool parallel_mode = cost() > kParallelCostNs && n >= 2 && !stopped && parallel_ok();
    const bool pipelined_mode = !parallel_mode && allowed && n >= 8;
    if (parallel_mode || pipelined_mode) {
      if (auto keys = clash_free_keys(batch)) {
        if (parallel_mode) {
          ++owner->counts_.parallel;
          parallel(batch, std::min(n, kMaxThreads), std::move(*keys));
        } else {
          ++owner->counts_.pipelined;
          pipelined(batch, std::move(*keys));
        }
        return;
      }
    }
    ++owner->counts_.serial;
    serial(batch);
  }

  void run() {
    auto& ch = owner->requests_;
    for (;;) {
      std::optional<SaveRequest> first;
      if (!backlog.empty()) {
        first = std::move(backlog.front());
        backlog.pop_front();
      } else {
        bool closed = false;
        first = ch.try_pop(&closed);
        if (!first && closed) break;
        if (!first) {
          collect_and_settle();
          if (fill_lost) break;
          const auto poll_end = Clock::now() + kIdlePoll;
          while (!first && Clock::now() < poll_end) {
            first = ch.try_pop(&closed);
            if (closed || first) break;
            cpu_pause();
          }
          if (!first && closed) break;
          if (!first) {
            flush_queues();
            auto w = ch.pop_for(options.idle_release, first);
            if (w == BlockingQueue<SaveRequest>::Wait::Closed) break;
            if (w == BlockingQueue<SaveRequest>::Wait::Timeout) {
              sink->release_cached_folders();
              first = ch.pop();
              if (!first) break;
            }
          }
        }
      }
      size_t limit = kMinBatch;
      if (cost() > kParallelCostNs && !stopped && parallel_ok()) {
        while (backlog.size() < kMaxBacklog) {
          auto more = ch.try_pop();
          if (!more) break;
          backlog.push_back(std::move(*more));
        }
        const size_t b = backlog.size();
        limit = std::clamp<size_t>(b - b / 2, kMinBatch, kMaxParallelBatch);
      }
      std::vector<SaveRequest> batch;
      batch.push_back(std::move(*first));
      while (batch.size() < limit && !backlog.empty()) {
        batch.push_back(std::move(backlog.front()));
        backlog.pop_front();
      }
      while (batch.size() < limit) {
        auto more = ch.try_pop();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      save_batch(batch);
      if (fill_lost) break;
      if (pending_replies.size() >= 16) flush_queues();
    }
    collect_and_settle();
    flush_queues();
    sink->release_cached_folders();
  }
};

FileSaver::FileSaver(std::shared_ptr<FolderSink> sink, std::function<void(ControlCommand)> control,
                     std::shared_ptr<std::atomic<bool>> cancel, SaverOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->control = std::move(control);
  impl_->cancel = std::move(cancel);
  impl_->options = options;
  impl_->owner = this;
}

void FileSaver::start() {
  if (thread_.joinable()) return;
  auto t = impl_->start_thread("vorna-saver", [this] {
    impl_->run();
    outcomes_.close();
    if (outcome_sink_) outcome_sink_(nullptr);
  });
  if (t) {
    thread_ = std::move(*t);
    return;
  }
  requests_.close();
  outcomes_.close();
  if (outcome_sink_) outcome_sink_(nullptr);
}

FileSaver::~FileSaver() {
  requests_.close();
  join();
}

void FileSaver::send_control(ControlCommand c) { impl_->send_control(std::move(c)); }

void FileSaver::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorna::recv
