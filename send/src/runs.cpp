/*
 * Sends many small files over one data stream while the control channel carries their
 * announcements and the receiver's answers. drive_send starts two coroutines that share a
 * RunWindow: the planner prepares files, admits them, writes a LaneFiles frame and then the data,
 * and the reader takes the receiver's frames and pops the front of the window for each file
 * answered. Each wakes the other through the window's signals, and decide makes one result of
 * their two. Answers must come in the order of the announcements, since the window is a queue and
 * only its front can be settled.
 */
#include "vorna/send/runs.hpp"

#include <algorithm>

#include "test_hooks.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/core/servercaps.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/send/offered_view.hpp"
#include "vorna/send/replies.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {

using Clock = std::chrono::steady_clock;
using wire::FrameType;

namespace {
// Largest frame in bytes, header included, that is joined with others into one write.
constexpr size_t kGatherMax = 65'536;
// Payload written between two waits on the rate limit: 600,000 bytes go out as 262,144, 262,144
// and 75,712.
constexpr size_t kSlice = 262'144;
}  // namespace

// Cuts the sizes into consecutive half-open ranges, closing one before the file that would break a
// limit. With run_files 3 and run_bytes 100, sizes 60, 30, 20, 10 give [0,2) and [2,4), because 60
// + 30 + 20 is over 100.
std::vector<std::pair<size_t, size_t>> group_runs(const std::vector<uint64_t>& sizes, const RunLimits& limits) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t start = 0, count = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Testing count first keeps a run from being empty: a file larger than run_bytes gets a run of
    // its own.
    if (count > 0 && (count >= limits.run_files || sum + sizes[i] > limits.run_bytes)) {
      runs.emplace_back(start, i);
      start = i;
      count = 0;
      sum = 0;
    }
    count += 1;
    sum += sizes[i];
  }
  if (count > 0) runs.emplace_back(start, sizes.size());
  return runs;
}

// Whether one more file of the given size fits beside n files of b bytes. The byte limit is waived
// when n is 0; otherwise a file above window_bytes could never be admitted, and the planner would
// wait with nothing in flight to wake it.
bool run_admits(size_t n, uint64_t b, uint64_t size, const RunLimits& limits) {
  return n + 1 <= limits.window_files && (n == 0 || b + size <= limits.window_bytes);
}

// Packed mode is on unless "zctl" is among the disabled capabilities or VORNA_PACKED is 0, with
// spaces around it ignored; other values leave it on.
bool packed_mode_from_env() {
  for (const auto& w : core::server_disabled_caps())
    if (w == "zctl") return false;
  auto v = env_get("VORNA_PACKED");
  if (!v) return true;
  return utf8::trim_space(*v) != "0";
}

// --- window -------------------------------------------------------------------------------------

void RunWindow::append_batch(std::vector<InFlightFile>& batch, uint64_t bytes) {
  {
    // Files and byte total change under one lock, so planner_view cannot see one without the
    // other.
    std::lock_guard lk(mu_);
    in_flight_bytes_ += bytes;
    for (auto& f : batch) in_flight_.push_back(std::move(f));
  }
  batch.clear();
  reader_signal.notify_one();
}

std::optional<InFlightFile> RunWindow::pop_in_flight() {
  std::lock_guard lk(mu_);
  if (in_flight_.empty()) return std::nullopt;
  auto f = std::move(in_flight_.front());
  in_flight_.pop_front();
  // Takes back what append_batch added, so the bytes given there must be the sum of the sizes of
  // the batch.
  in_flight_bytes_ -= f.size;
  return f;
}

RunWindow::Front RunWindow::peek_front() const {
  std::lock_guard lk(mu_);
  if (in_flight_.empty()) return {};
  return {false, in_flight_.front().index, in_flight_.front().data.has_value()};
}

// Reads the state in one step and clears the resend request, so the caller must act on the flag it
// gets: the next view no longer carries it. Requests made between two views count as one. A stop
// stays set.
RunWindow::PlannerView RunWindow::planner_view() {
  std::lock_guard lk(mu_);
  PlannerView v{stop_, resend_, in_flight_.size(), in_flight_bytes_};
  resend_ = false;
  return v;
}

void RunWindow::request_resend() {
  {
    std::lock_guard lk(mu_);
    resend_ = true;
  }
  planner_signal.notify_one();
}

// Lets the reader end once the window is empty, and wakes it if it is already waiting there.
void RunWindow::mark_sending_finished() {
  {
    std::lock_guard lk(mu_);
    finished_ = true;
  }
  reader_signal.notify_one();
}

void RunWindow::request_stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  planner_signal.notify_one();
}

bool RunWindow::sending_finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

// Copies the frames out in window order, so they can be written without the lock while the reader
// goes on popping files.
std::vector<transfer::DataFrame> RunWindow::collect_data() const {
  std::lock_guard lk(mu_);
  std::vector<transfer::DataFrame> out;
  for (const auto& f : in_flight_)
    if (f.data) out.push_back(*f.data);
  return out;
}

size_t RunWindow::size() const {
  std::lock_guard lk(mu_);
  return in_flight_.size();
}

uint64_t RunWindow::bytes() const {
  std::lock_guard lk(mu_);
  return in_flight_bytes_;
}

// --- data stream --------------------------------------------------------------------------------

rt::Task<bool> RunStream::open_stream() {
  auto s = co_await peer_->open_bi();
  if (!s) co_return false;
  // The tag must be the first thing on the stream. stream_ is set only after it was written, so a
  // failure here leaves no untagged stream behind.
  if (!(co_await rt::write_all(*s->send, tag_))) co_return false;
  stream_ = std::move(*s);
  co_return true;
}

// A failure drops the stream and keeps this object failed until resend; time and bytes are counted
// only for writes that went through.
void RunStream::finish_write(uint64_t ns, uint64_t payload, bool ok) {
  if (!ok) {
    stream_ = {};
    failed_ = true;
    return;
  }
  progress_->stage.net_ns += ns;
  progress_->stage.net_bytes += payload;
}

// payload is the share of bytes that is file data without headers, used for the statistics alone.
// The stream is opened by the first write, and after a failure further calls return at once.
rt::Task<void> RunStream::write_one(std::span<const uint8_t> bytes, uint64_t payload) {
  if (failed_) co_return;
  if (!stream_.send && !(co_await open_stream())) {
    failed_ = true;
    co_return;
  }
  auto t0 = Clock::now();
  writes_ += 1;
  bool ok = static_cast<bool>(co_await rt::write_all(*stream_.send, bytes));
  // Taken before the flush, so net_ns covers the write alone.
  auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  if (ok) ok = static_cast<bool>(co_await stream_.send->flush());
  finish_write(ns, payload, ok);
}

rt::Task<void> RunStream::write_frames(const std::vector<transfer::DataFrame>& frames) {
  if (!progress_->rate_limit_active()) {
    gather_.clear();
    uint64_t gathered = 0;
    for (const auto& f : frames) {
      const auto& b = *f.bytes;
      if (b.size() <= kGatherMax) {
        gather_.insert(gather_.end(), b.begin(), b.end());
        gathered += b.size() - f.header_len;
        continue;
      }
      // What was gathered goes out before the large frame, so the frames keep their order on the
      // stream.
      if (!gather_.empty()) {
        co_await write_one(gather_, gathered);
        gather_.clear();
        gathered = 0;
      }
      co_await write_one(b, b.size() - f.header_len);
    }
    if (!gather_.empty()) co_await write_one(gather_, gathered);
    gather_.clear();
    co_return;
  }
  for (const auto& f : frames) {
    const auto& b = *f.bytes;
    // Asked again for each frame: if the limit is lifted midway, the remaining frames go out in
    // one write each.
    if (!progress_->rate_limit_active()) {
      co_await write_one(b, b.size() - f.header_len);
      continue;
    }
    // After a failure the remaining frames are passed over; resend can write them again on a new
    // stream.
    if (failed_) continue;
    if (!stream_.send && !(co_await open_stream())) {
      failed_ = true;
      continue;
    }
    std::span<const uint8_t> all(b);
    uint64_t ns = 0;
    bool ok = true;
    // Adds up only the time spent writing. The waits on the rate limit lie outside it, so they do
    // not lower the measured speed.
    auto timed = [&](std::span<const uint8_t> part) -> rt::Task<bool> {
      auto t0 = Clock::now();
      writes_ += 1;
      bool w = static_cast<bool>(co_await rt::write_all(*stream_.send, part));
      ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
      co_return w;
    };
    co_await progress_->rate_limit_acquire(f.header_len);
    ok = co_await timed(all.first(f.header_len));
    auto payload = all.subspan(f.header_len);
    for (size_t off = 0; ok && off < payload.size(); off += kSlice) {
      auto slice = payload.subspan(off, std::min(kSlice, payload.size() - off));
      co_await progress_->rate_limit_acquire(slice.size());
      ok = co_await timed(slice);
    }
    if (ok) ok = static_cast<bool>(co_await stream_.send->flush());
    finish_write(ns, payload.size(), ok);
  }
}

// Replaces the stream by a new one with the same tag, which also clears an earlier failure. When
// the new one cannot be opened nothing is written and failed_ is set again.
rt::Task<void> RunStream::resend(const std::vector<transfer::DataFrame>& frames) {
  stream_ = {};
  failed_ = !(co_await open_stream());
  if (!failed_) co_await write_frames(frames);
}

rt::Task<void> RunStream::finish() {
  if (stream_.send) (void)co_await stream_.send->finish();
  stream_ = {};
}

// Gives the tag of the stream that will carry this index. Indexes on one stream must rise: after 3
// and 5, index 7 keeps the tag, while 5 again or 4 starts a new stream with a fresh random tag, as
// does a retired stream.
std::array<uint8_t, 16> LaneHelloStream::tag_for(uint64_t index) {
  if (!stream_ || retired_ || !last_ || index <= *last_) {
    std::array<uint8_t, 16> tag{};
    crypto::random_bytes(tag);
    stream_.emplace(peer_, progress_, tag);
    retired_ = false;
  }
  last_ = index;
  return stream_->tag();
}

// tag_for must come first, since it makes the stream; without one this returns false. A failed
// write is tried once more on a new stream with the same tag.
rt::Task<bool> LaneHelloStream::write(transfer::DataFrame frame) {
  if (!stream_) co_return false;
  const std::vector<transfer::DataFrame> frames{std::move(frame)};
  co_await stream_->write_frames(frames);
  if (stream_->failed()) co_await stream_->resend(frames);
  co_return !stream_->failed();
}

rt::Task<void> LaneHelloStream::finish() {
  if (stream_) co_await stream_->finish();
  stream_.reset();
}

// --- preparing ----------------------------------------------------------------------------------

namespace {

// Checks that the served file is still the offered one. For an entry offered as pending, only
// name, path and size are compared, not the root or the chunk layout.
bool entry_matches(const core::FileManifest& entry, const core::FileManifest& got) {
  if (!core::validate_manifest(got)) return false;
  if (got.name != entry.name || got.rel_path != entry.rel_path || got.size != entry.size) return false;
  if (!entry.pending &&
      (got.root_hash != entry.root_hash || got.chunk_size != entry.chunk_size || got.chunk_count != entry.chunk_count))
    return false;
  return true;
}

// The test hook's corrupted file: chunk 0 read, its first byte changed and sent under the hash
// of what is sent, so that only the file's root shows the change.
transfer::RunFile corrupted_run_file(const core::ChunkSource& src, transfer::RunFile file, uint64_t index, uint8_t codec,
                                     int level, transfer::TransferProgress& progress) {
  auto bytes = core::read_chunk_at(src, 0);
  if (!bytes) return transfer::read_and_encode_chunk(src, std::move(file), index, codec, level, progress);
  if (!bytes->empty()) (*bytes)[0] ^= 0x5A;
  return transfer::encode_chunk_frame(*bytes, crypto::chunk_hash(*bytes), std::move(file), index, codec, level, progress);
}

// A record whose file is unset, which is how the planner tells a failure from a prepared file.
PreparedRunFile error_record(std::string code, std::string message) {
  PreparedRunFile r;
  r.error = transfer::FileError{std::move(code), std::move(message)};
  return r;
}

}  // namespace

rt::Task<std::vector<PreparedRunFile>> prepare_from_catalog(
    catalog::CatalogHandle catalog, std::shared_ptr<const std::vector<core::FileManifest>> shared_entries, uint8_t codec,
    int level, transfer::ProgressHandle progress, std::chrono::milliseconds serve_wait, std::vector<uint64_t> indices);

RunPreparer catalog_run_preparer(catalog::CatalogHandle catalog, std::vector<core::FileManifest> entries,
                                 uint8_t codec, int level, transfer::ProgressHandle progress,
                                 std::chrono::milliseconds serve_wait) {
  auto shared_entries = std::make_shared<const std::vector<core::FileManifest>>(std::move(entries));
  // The coroutine gets its handles by value, so it does not need this lambda to outlive the call;
  // the planner's copy is gone as soon as the task is spawned.
  return [catalog, shared_entries, codec, level, progress, serve_wait](std::vector<uint64_t> indices) {
    return prepare_from_catalog(catalog, shared_entries, codec, level, progress, serve_wait, std::move(indices));
  };
}

// Looks the files up in the catalog first, then reads and encodes their chunks in a blocking task.
// The result has one record for each index, in the same order, and a file that fails becomes an
// error record without stopping the others.
rt::Task<std::vector<PreparedRunFile>> prepare_from_catalog(
    catalog::CatalogHandle catalog, std::shared_ptr<const std::vector<core::FileManifest>> shared_entries, uint8_t codec,
    int level, transfer::ProgressHandle progress, std::chrono::milliseconds serve_wait, std::vector<uint64_t> indices) {
  {
    struct Kept {
      std::optional<catalog::ServedFile> served;
      PreparedRunFile error;
    };
    // Shared with the blocking task, which keeps the served sources alive for as long as it runs.
    auto kept = std::make_shared<std::vector<Kept>>();
    std::vector<catalog::EntryLocator> locates;
    locates.reserve(indices.size());
    // The receiver names the file by its position in its copy; the live entry may sit lower.
    for (uint64_t idx : indices)
      locates.push_back(idx < shared_entries->size() ? live_locator((*shared_entries)[idx], idx)
                                                     : catalog::at_position(idx));
    auto all_served = co_await catalog::serve_offered_files(catalog, std::move(locates), serve_wait);
    for (size_t n = 0; n < indices.size(); ++n) {
      const uint64_t idx = indices[n];
      Kept k;
      auto& served = all_served[n];
      if (!served) {
        k.error = error_record(std::string(core::codes::kNotReady), served.error().text);
      } else if (idx >= shared_entries->size() || !entry_matches((*shared_entries)[idx], served->manifest) ||
                 served->manifest.pending || served->manifest.chunk_count > 1 ||
                 served->manifest.size > static_cast<int64_t>(kRunFileMax)) {
        // A file of a run has at most one chunk and kRunFileMax bytes. One that changed, is still
        // pending or is larger is reported as not ready instead of being sent under the index of
        // the offered file.
        k.error = error_record(std::string(core::codes::kNotReady), "the list of offered files changed");
      } else {
        k.served = std::move(*served);
      }
      kept->push_back(std::move(k));
    }
    const std::string corrupt = send_test_hooks().corrupt_name;
    auto fn = [kept, codec, level, progress, indices, corrupt] {
      std::vector<PreparedRunFile> out;
      for (size_t i = 0; i < kept->size(); ++i) {
        auto& k = (*kept)[i];
        if (!k.served) {
          out.push_back(k.error);
          continue;
        }
        const auto& m = k.served->manifest;
        transfer::RunFile rf;
        // A file with no chunks takes neither branch below: it is announced with its index, but
        // nothing is read for it.
        rf.manifest = m;
        if (m.chunk_count > 0 && !corrupt.empty() && m.name.find(corrupt) != std::string::npos)
          rf = corrupted_run_file(*k.served->source, std::move(rf), indices[i], codec, level, *progress);
        else if (m.chunk_count > 0)
          rf = transfer::read_and_encode_chunk(*k.served->source, std::move(rf), indices[i], codec, level, *progress);
        if (rf.error) {
          out.push_back(error_record(rf.error->code, rf.error->message));
          continue;
        }
        InFlightFile f;
        f.name = m.rel_path.empty() ? m.name : m.rel_path;
        f.index = static_cast<uint32_t>(indices[i]);
        f.size = static_cast<uint64_t>(m.size);
        f.chunk_count = static_cast<uint64_t>(m.chunk_count);
        f.root = m.root_hash;
        f.data = rf.frame;
        PreparedRunFile p;
        p.file = std::move(f);
        out.push_back(std::move(p));
      }
      return out;
    };
    // An exception fails the whole group: each index gets an io_error record, so the caller still
    // finds as many records as it asked for.
    try {
      co_return co_await rt::spawn_blocking(fn);
    } catch (const std::exception& e) {
      std::vector<PreparedRunFile> out;
      for (size_t i = 0; i < indices.size(); ++i) out.push_back(error_record("io_error", std::string("read task: ") + e.what()));
      co_return out;
    }
  }
}

// --- planner ------------------------------------------------------------------------------------

namespace {

// ch and in are references and must outlive both branches. nonce has to be filled before the
// planner starts, as it is both the tag of the data stream and the file_nonce announced.
struct Shared {
  ControlChannel& ch;
  RunInput& in;
  RunWindow window;
  std::array<uint8_t, 16> nonce{};
};

// The sending half. batch holds files admitted but not yet announced; they count against the
// limits together with those in the window until hello moves them there.
struct Planner {
  Shared& sh;
  RunStream stream;
  core::LaneFiles tmpl;
  std::vector<InFlightFile> batch;
  uint64_t batch_bytes = 0;
  // Reopenings after a failure, counted over the whole call; a resend asked for by the reader is
  // not counted.
  int reopened = 0;

  rt::Task<Result<void>> hello() {
    if (batch.empty()) co_return Result<void>{};
    tmpl.files.clear();
    std::vector<transfer::DataFrame> frames;
    const auto kx = sh.in.peer ? sh.in.peer->kx_group() : std::nullopt;
    for (auto& f : batch) {
      tmpl.files.push_back(f.index);
      // Collected now, because append_batch moves the files away and empties the batch.
      if (f.data) frames.push_back(*f.data);
      f.row = std::make_shared<transfer::LiveFileGuard>(
          sh.in.progress->file_entry(f.name + std::string(1, '\0') + to_hex(f.root), 0, kx));
    }
    sh.in.progress->set_current_file(batch.back().name);
    const size_t n = batch.size();
    // The files enter the window before their frame is written: the receiver may answer as soon as
    // it has the frame, and the reader checks answers against the window.
    sh.window.append_batch(batch, batch_bytes);
    batch_bytes = 0;
    sh.in.progress->run_files_announced += static_cast<int64_t>(n);
    const std::string json = core::lane_files_to_json(tmpl);
    if (auto w = co_await wire::write_frame(sh.ch.send(), FrameType::LaneFiles, bytes_of(json)); !w)
      co_return fail("send hello: " + w.error().message());
    // No result is taken here: a failure stays in stream.failed(), where repair finds it.
    co_await stream.write_frames(frames);
    co_return Result<void>{};
  }

  // Resend on request, or reopen a failed stream; whether either happened.
  rt::Task<bool> repair(bool resend) {
    if (resend) {
      // Everything unanswered goes out again, even files the receiver may already have, since a
      // file stays in the window until its answer is read.
      auto frames = sh.window.collect_data();
      co_await stream.resend(frames);
      co_return true;
    }
    if (stream.failed() && reopened < sh.in.limits.reopens) {
      reopened += 1;
      auto frames = sh.window.collect_data();
      co_await stream.resend(frames);
      co_return true;
    }
    co_return false;
  }

  rt::Task<Result<void>> run() {
    const auto& in = sh.in;
    tmpl.transfer_id = in.transfer_id;
    tmpl.file_nonce = to_hex(sh.nonce);
    tmpl.codec = in.codec == 0 ? "" : in.codec == 1 ? "zstd" : "lz4";
    tmpl.packed = packed_mode_from_env();
    auto runs = group_runs(in.sizes, in.limits);
    auto ex = co_await boost::asio::this_coro::executor;
    // runs holds positions in in.sizes, used here on in.requested, so both lists must have the
    // same length and order.
    auto spawn_prepare = [&](size_t k) {
      std::vector<uint64_t> idx(in.requested.begin() + static_cast<ptrdiff_t>(runs[k].first),
                                in.requested.begin() + static_cast<ptrdiff_t>(runs[k].second));
      auto prep = in.prepare;
      return rt::spawn(ex, prep(std::move(idx)));
    };
    std::optional<rt::JoinHandle<std::vector<PreparedRunFile>>> ahead;
    if (!runs.empty()) ahead = spawn_prepare(0);
    for (size_t k = 0; k < runs.size(); ++k) {
      // ahead is set on each pass: the line before the loop started run 0, and each pass starts
      // the next, so one run is read while another is sent.
      auto current = std::move(*ahead);
      ahead.reset();
      if (k + 1 < runs.size()) ahead = spawn_prepare(k + 1);
      auto joined = co_await current.join();
      std::vector<PreparedRunFile> records;
      // When the join fails, records stays empty and each file of the run gets the error record
      // below, so none is silently dropped.
      if (joined) records = std::move(*joined);
      for (size_t i = runs[k].first; i < runs[k].second; ++i) {
        size_t pos = i - runs[k].first;
        PreparedRunFile rec = pos < records.size() ? std::move(records[pos])
                                                   : error_record("io_error", "read task: the file was not read");
        if (!rec.file) {
          // The batch is announced first, so the Skip follows the files that come before it in the
          // request.
          if (auto h = co_await hello(); !h) co_return h;
          const std::string skip = core::skip_to_json(
              core::Skip{static_cast<int64_t>(in.requested[i]), rec.error.code, rec.error.message});
          if (auto w = co_await wire::write_frame(sh.ch.send(), FrameType::Skip, bytes_of(skip)); !w)
            co_return fail("send hello: " + w.error().message());
          RunOutcome o;
          o.kind = RunOutcome::Kind::NotSent;
          o.message = rec.error.message;
          // Settled here, as a file that was not sent never enters the window and the reader
          // expects no answer for it.
          in.settled(in.requested[i], o);
          continue;
        }
        for (;;) {
          auto v = sh.window.planner_view();
          if (v.stop) {
            // The run being read ahead is let go, so a stop does not wait for it.
            if (ahead) ahead->detach();
            co_return Result<void>{};
          }
          if (co_await repair(v.resend)) continue;
          // Window and batch count together: with window_files 8, 5 in flight and 2 in the batch,
          // this file is the eighth and fits if the bytes allow; the next must wait.
          if (run_admits(v.files + batch.size(), v.bytes + batch_bytes, rec.file->size, in.limits)) {
            batch_bytes += rec.file->size;
            batch.push_back(std::move(*rec.file));
            break;
          }
          // Announce before waiting: files still held in the batch get no answer, so with an empty
          // window the wait would have nothing to end it.
          if (!batch.empty()) {
            if (auto h = co_await hello(); !h) co_return h;
            continue;
          }
          co_await sh.window.planner_signal.notified();
        }
      }
      if (auto h = co_await hello(); !h) co_return h;
    }
    // All files are announced, but the stream is kept until the window is empty, since unanswered
    // files may still need a resend or a reopened stream.
    for (;;) {
      auto v = sh.window.planner_view();
      if (v.stop) co_return Result<void>{};
      if (v.files == 0) break;
      if (co_await repair(v.resend)) continue;
      co_await sh.window.planner_signal.notified();
    }
    co_await stream.finish();
    co_return Result<void>{};
  }
};

rt::Task<Result<void>> run_planner(Shared& sh) {
  Planner p{sh, RunStream(sh.in.peer, sh.in.progress, sh.nonce), {}, {}, 0, 0};
  auto r = co_await p.run();
  // Set after an error or a stop too, so the reader does not wait for files that will not come.
  sh.window.mark_sending_finished();
  co_return r;
}

// Held to 0 through 2^40, so a negative figure becomes 0 before the unsigned cast. Without a
// figure the old rate stands.
void note_peer_rate(transfer::TransferProgress& progress, std::optional<int64_t> dw) {
  if (dw) progress.peer_write_rate = static_cast<uint64_t>(std::clamp<int64_t>(*dw, 0, int64_t{1} << 40));
}

Result<std::vector<core::Hash32>> checked_roots(const core::LaneDone& d) {
  const auto bad = [] { return fail(ErrorKind::InvalidData, "bad LaneDone from peer: not one root for each file"); };
  // Each root takes 64 lower-case hex digits in one joined string, so 3 files need exactly 192
  // characters.
  if (d.files.empty() || d.files.size() > 4096 || d.roots.size() != 64 * d.files.size()) return bad();
  for (char c : d.roots)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return bad();
  return core::lane_done_roots(d);
}

rt::Task<Result<void>> run_reader(Shared& sh) {
  auto& w = sh.window;
  auto& progress = *sh.in.progress;
  // zero counts heartbeats in a row with rx 0; asked counts the resends requested since the last
  // file was answered.
  uint32_t zero = 0, asked = 0;
  for (;;) {
    auto front = w.peek_front();
    // The control channel is not read while the window is empty, so the stall limit runs only when
    // an answer is due.
    if (front.empty) {
      if (w.sending_finished()) co_return Result<void>{};
      co_await w.reader_signal.notified();
      continue;
    }
    // A file is out: the receiver that took it answers, or at least beats, within the limit.
    Result<wire::ControlFrame> frame = fail("not read");
    if (sh.in.stall) {
      auto timed = co_await rt::select_until(rt::deadline_after(*sh.in.stall), sh.ch.next_frame());
      if (!timed) co_return fail(receiver_silent_text(*sh.in.stall));
      frame = std::move(*timed);
    } else {
      frame = co_await sh.ch.next_frame();
    }
    if (!frame) co_return fail("control closed: " + frame.error().message());
    const std::string_view payload(reinterpret_cast<const char*>(frame->payload.data()), frame->payload.size());
    switch (frame->type) {
      case FrameType::Ack: {
        auto ack = core::parse_ack(payload);
        // An unreadable Ack is passed over, but it ended this wait, so the stall limit starts
        // anew.
        if (!ack) break;
        note_peer_rate(progress, ack->dw_bps);
        if (!ack->heartbeat()) break;
        if (ack->rx && *ack->rx == 0) {
          zero += 1;
          // The second beat in a row with rx 0 asks for a resend if the front file has data. At
          // most two are asked for before an answered file resets both counters.
          if (zero >= 2 && asked <= 1 && front.has_data) {
            w.request_resend();
            progress.run_resends += 1;
            asked += 1;
            zero = 0;
          }
        } else {
          // A beat without rx also breaks the row.
          zero = 0;
        }
        break;
      }
      case FrameType::ProtoError: {
        // The fixed marker is what decide compares with to tell a pause from other failures.
        if (is_pause_error(core::parse_proto_error(payload))) co_return fail(std::string(kPausedMarker));
        co_return fail(core::proto_error_from_slice(payload));
      }
      case FrameType::Skip: {
        auto skip = describe_receiver_skip(payload, front.index);
        if (!skip) co_return fail(skip.error().message());
        auto entry = w.pop_in_flight();
        // The planner may be waiting for room, or for the window to become empty.
        w.planner_signal.notify_one();
        RunOutcome o;
        o.kind = RunOutcome::Kind::Refused;
        o.skip = *skip;
        if (entry) sh.in.settled(entry->index, o);
        zero = asked = 0;
        break;
      }
      case FrameType::LaneDone: {
        auto done = core::parse_lane_done(payload);
        if (!done) co_return fail("bad LaneDone from peer: " + done.error().message());
        auto roots = checked_roots(*done);
        if (!roots) co_return fail(roots.error().message());
        note_peer_rate(progress, done->dw_bps);
        for (size_t k = 0; k < done->files.size(); ++k) {
          // Files must be named in window order. With 4, 6, 7 in flight, an answer for 4 and 6
          // settles both, while one for 6 alone ends the run; files settled earlier in the same
          // frame stay settled.
          auto f = w.peek_front();
          if (f.empty || f.index != done->files[k])
            co_return fail("the receiver answered for a file that was not next (bad frame)");
          auto entry = w.pop_in_flight();
          w.planner_signal.notify_one();
          // Compared before progress is counted and before the file is settled, so a differing
          // root is not reported as a success.
          if ((*roots)[k] != entry->root) co_return fail("receiver confirmed a different root hash (hash mismatch)");
          const auto size = static_cast<int64_t>(entry->size);
          // A file without chunks adds nothing to the counts but is still settled below.
          if (entry->chunk_count >= 1) {
            progress.chunks_done += 1;
            progress.bytes_done += size;
            progress.note_bytes_moved(size);
            progress.last_progress_ms = std::max<uint64_t>(1, transfer::process_now_ms());
            progress.note_bytes_sent(size);
          }
          if (entry->row) progress.file_update(std::move(*entry->row), entry->name, entry->size, true, "", 0);
          sh.in.settled(entry->index, RunOutcome{});
        }
        zero = asked = 0;
        break;
      }
      default:
        co_return fail("expected the receiver's answer for a file of the run");
    }
  }
}

using BranchResult = std::pair<int, Result<void>>;

// Waits for the branches' results (0 the planner, 1 the reader) and decides the call's result.
rt::Task<Result<void>> decide(RunWindow& window, rt::Receiver<BranchResult>& rx, std::chrono::milliseconds grace) {
  bool planner_done = false;
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return fail("run driver ended");
    // The planner's success decides nothing yet, as files may still await answers; its failure
    // ends the call at once.
    if (ev->first == 0) {
      if (!ev->second) co_return std::move(ev->second);
      planner_done = true;
      continue;
    }
    if (ev->second) {
      if (planner_done) co_return Result<void>{};
      // The reader can see the window empty and sending finished before the planner's own result
      // arrives, so that result is awaited and returned.
      auto next = co_await rx.recv();
      if (!next) co_return fail("run driver ended");
      co_return std::move(next->second);
    }
    // Only a pause gives a planner still at work time to stop by itself. Other reader errors, or a
    // planner already done, end the call here.
    if (ev->second.error().message() != kPausedMarker || planner_done) co_return std::move(ev->second);
    window.request_stop();
    auto timed = co_await rt::select_until(rt::deadline_after(grace), rx.recv());
    if (!timed || !*timed) co_return fail("the stopped run did not end");
    // An error from the planner takes precedence over the pause.
    if (!(*timed)->second) co_return std::move((*timed)->second);
    co_return fail(std::string(kPausedMarker));
  }
}

// Adds the branch's number to its result, so decide can tell from one channel which branch ended.
rt::Task<void> report_branch(int who, rt::Task<Result<void>> t, rt::Sender<BranchResult> out) {
  auto r = co_await std::move(t);
  BranchResult b{who, std::move(r)};
  (void)co_await out.send(std::move(b));
}

}  // namespace

// in is taken by value and lives in this coroutine's frame, where Shared refers to it; ch must
// stay valid until the call has ended.
rt::Task<Result<void>> drive_send(ControlChannel& ch, RunInput in) {
  auto ex = co_await boost::asio::this_coro::executor;
  Shared sh{ch, in, {}, {}};
  crypto::random_bytes(sh.nonce);
  auto [tx, rx] = rt::channel<BranchResult>(2);
  auto planner = rt::spawn(ex, report_branch(0, run_planner(sh), tx));
  auto reader = rt::spawn(ex, report_branch(1, run_reader(sh), tx));
  Result<void> result = co_await decide(sh.window, rx, in.limits.stop_grace);
  // Both branches end before the state they share goes.
  planner.abort();
  reader.abort();
  (void)co_await planner.join();
  (void)co_await reader.join();
  co_return result;
}

}  // namespace vorna::send
