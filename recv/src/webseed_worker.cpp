// One range worker of a web-seed pull. States: taking (next index from the queue) ->
// requesting (one range) -> backing off (transient failure, sleep, request again) or checking
// and writing (chaining value, write job) -> taking; any state -> ended (queue empty, stop
// flag, a stop reason or write error recorded).
#include <algorithm>
#include <cstring>

#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

#ifndef MADV_POPULATE_WRITE
// Pulls chunks of one file from a web seed by HTTP range requests, checks them and stores them.
// web_seed_worker runs worker_loop, which takes an index from the shared queue, fills a RangeBody
// through request_range, compares its BLAKE3 value with the expected one and leaves the write to a
// blocking job while the next range comes in. Workers meet in SeedPullShared, which holds the
// queue, the stop flag and its reason, recent durations, the count of troubled ranges and the
// write error. A raised stop flag ends the other workers when they next look at it.
#define MADV_POPULATE_WRITE 23
#endif

namespace vorna::recv {

namespace {

using namespace std::chrono_literals;
using rt::Clock;

// Transient and Timeout are tried again while retries, range budget and pull deadline allow; Fatal
// stops the seed at once.
enum class AttemptKind { Success, Transient, Fatal, Timeout };
struct Attempt {
  AttemptKind kind;
  std::string text;
};

// The collected body of one range: filled on the client's thread, read after the answer.
struct RangeBody {
  std::vector<uint8_t> bytes;
  uint64_t want = 0;
  bool overflow = false;
  RangeCvHasher cv;
};


// "60", "1.5": the budget in seconds, shortest exact form.
std::string secs_text(std::chrono::milliseconds d) {
  std::string t = format_pull_time(d);
  t.pop_back();
  return t;
}

// The body goes into the worker's buffer, reserved once at the chunk size and reused for every
// range (fresh 4 MiB buffers would cost page faults and zeroing per chunk).
rt::Task<Attempt> request_range(const http::Client& client, const std::string& url, uint64_t offset, uint64_t length,
                                std::chrono::milliseconds limit, std::chrono::milliseconds budget,
                                const std::shared_ptr<RangeBody>& body) {
  // The state of the previous attempt must go first, since a retry uses the same body and starts
  // the range from its first byte. clear keeps the capacity, so reserve allocates again only for a
  // larger length.
  body->want = length;
  body->overflow = false;
  body->bytes.clear();
  body->bytes.reserve(length);
  // BLAKE3 numbers its 1024-byte chunks through the whole file, so the range starts at its own
  // number: offset 4194304 gives 4096.
  body->cv.reset(offset / crypto::kBlake3ChunkLen, length);
  // Both ends of a Range are inclusive: offset 4096 and length 1024 ask for bytes=4096-5119. A
  // length of 0 would put the end before the start, so worker_loop does not send one.
  http::Request req{http::Method::Get, url,
                    {{"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1)}}};
  req.timeout = limit;
  req.body_sink = [body](std::span<const uint8_t> piece) {
    // Tested before the insert, so the body stays within the capacity reserved above, however much
    // the server sends.
    if (body->bytes.size() + piece.size() > body->want) {
      body->overflow = true;
      return false;
    }
    body->bytes.insert(body->bytes.end(), piece.begin(), piece.end());
    body->cv.advance(body->bytes);
    return true;
  };
  auto r = co_await client.send(std::move(req));
  if (!r) {
    if (r.error().kind == ErrorKind::TimedOut)
      co_return Attempt{AttemptKind::Timeout, "no complete answer within " + secs_text(budget) + " s"};
    co_return Attempt{http::is_connect_failure(r.error()) ? AttemptKind::Fatal : AttemptKind::Transient,
                      "request failed: " + r.error().text};
  }
  // The status is judged before the body: a server that ignores Range and answers 200 with the
  // whole file is reported as such, not as an overflow. Overflow in turn comes before the read
  // errors, so it stays Fatal if the client reports those as well.
  const int st = r->status;
  if (st == 500 || st == 502 || st == 503 || st == 504 || st == 429)
    co_return Attempt{AttemptKind::Transient, "http " + std::to_string(st)};
  if (st != 206) co_return Attempt{AttemptKind::Fatal, "http " + std::to_string(st) + " (not a usable Range server)"};
  if (body->overflow) co_return Attempt{AttemptKind::Fatal, "body exceeds the requested range"};
  if (r->timed_out) co_return Attempt{AttemptKind::Timeout, "no complete answer within " + secs_text(budget) + " s"};
  if (r->body_error) co_return Attempt{AttemptKind::Transient, "read failed mid-body: " + *r->body_error};
  if (body->bytes.size() < length)
    co_return Attempt{AttemptKind::Transient,
                      "short body " + std::to_string(body->bytes.size()) + "/" + std::to_string(length)};
  co_return Attempt{AttemptKind::Success};
}

bool past(const std::optional<Clock::time_point>& t) { return t && Clock::now() >= *t; }

}  // namespace

std::shared_ptr<PartialMapping> PartialMapping::map(const platform::FdFile& file, uint64_t size) {
  // A null result need not end the pull: write_seed_chunk then uses write_at.
  if (size == 0 || size > SIZE_MAX) return nullptr;
  auto info = file.info();
  if (!info) return nullptr;
  if (info->size < size) {
    // The whole length, as holes: a page is given its space when a chunk is copied in.
    if (!file.set_len(size)) return nullptr;
  }
  auto m = file.map(static_cast<size_t>(size), platform::MapAccess::ReadWrite);
  if (!m) return nullptr;
  return std::shared_ptr<PartialMapping>(new PartialMapping(std::move(*m)));
}

bool PartialMapping::copy_in(uint64_t offset, std::span<const uint8_t> bytes) {
  // Pages allocated and writable before the copy, so that a full disk is an error here and
  // never a fault in the copy.
  if (offset > SIZE_MAX || !mapping_.prepare_write(static_cast<size_t>(offset), bytes.size())) return false;
  if (!bytes.empty()) std::memcpy(mapping_.writable().data() + offset, bytes.data(), bytes.size());
  return true;
}

void RangeCvHasher::reset(uint64_t chunk_counter, uint64_t length) {
  counter_ = chunk_counter;
  length_ = length;
  hashed_ = 0;
  cvs_.clear();
}

// Takes the whole body so far, not the new piece, and hashes the full blocks past hashed_; a
// remainder waits for the next call or for finish. A range of one block or less is left to finish,
// which hashes it in one go.
void RangeCvHasher::advance(std::span<const uint8_t> all) {
  if (length_ <= kBlock) return;
  while (all.size() - hashed_ >= kBlock) {
    cvs_.push_back(crypto::subtree_cv(all.subspan(hashed_, kBlock), counter_ + hashed_ / crypto::kBlake3ChunkLen));
    hashed_ += kBlock;
  }
}

crypto::Blake3Hash RangeCvHasher::finish(std::span<const uint8_t> all) {
  advance(all);
  if (cvs_.empty()) return crypto::subtree_cv(all, counter_);
  if (hashed_ < all.size())
    cvs_.push_back(crypto::subtree_cv(all.subspan(hashed_), counter_ + hashed_ / crypto::kBlake3ChunkLen));
  // Neighbours paired level by level, an odd last value moving up: every left subtree is
  // whole, as in the tree itself.
  size_t n = cvs_.size();
  // Five values become three, (0,1), (2,3) and 4, then two, then one, with the fifth joined last.
  // Writing in place works because out does not pass i, so no unread value is overwritten.
  while (n > 1) {
    size_t out = 0;
    for (size_t i = 0; i + 1 < n; i += 2) cvs_[out++] = crypto::parent_cv(cvs_[i], cvs_[i + 1]);
    if (n & 1) cvs_[out++] = cvs_[n - 1];
    n = out;
  }
  return cvs_[0];
}

// The first reason stays and later ones are dropped. The flag goes up after the reason is stored,
// so whoever sees it raised from here finds the reason in place.
void set_stop_reason(SeedPullShared& shared, SeedStopReason reason) {
  {
    std::lock_guard lk(shared.stop_mu);
    if (!shared.stop_reason) shared.stop_reason = std::move(reason);
  }
  shared.stop.store(true);
}

// Two troubled ranges per worker, but at least 3: one worker gives 3, two give 4, eight give 16.
uint32_t troubled_range_limit(uint32_t workers) {
  const uint32_t l = 2 * workers;
  return l < 4 ? 3 : l;
}

// Tells whether a range was slow against recent ones, then adds it to them. With 100, 120, 130 and
// 900 ms on record the median is sorted[2], 130, so the bound is 520, or the floor if that is
// higher. The duration is entered after the comparison and so does not shift its own bound. Fewer
// than four samples give no verdict of slow.
bool record_range_duration(SeedPullShared& shared, uint64_t elapsed_ms, uint64_t floor_ms) {
  std::lock_guard lk(shared.ring_mu);
  const size_t n = shared.durations_ms.size();
  bool slow = false;
  if (n >= 4) {
    std::vector<uint64_t> sorted(shared.durations_ms.begin(), shared.durations_ms.end());
    std::sort(sorted.begin(), sorted.end());
    const uint64_t median = sorted[n / 2];
    const uint64_t times4 = median > UINT64_MAX / 4 ? UINT64_MAX : median * 4;
    slow = elapsed_ms > std::max(times4, floor_ms);
  }
  if (n >= 64) shared.durations_ms.pop_front();
  shared.durations_ms.push_back(elapsed_ms);
  return slow;
}

// Writes first and marks the journal after, so a failed write leaves the chunk unmarked and
// worker_loop, which skips marked chunks, can fetch it again. If there is no mapping or its pages
// cannot be prepared, the plain write is used, under one_writer if given.
Result<void> write_seed_chunk(const platform::FdFile& partial, catalog::ResumeJournal& journal, uint64_t index,
                              uint64_t chunk_size, std::span<const uint8_t> bytes, std::mutex* one_writer,
                              PartialMapping* mapping) {
  Result<void> w;
  if (!mapping || !mapping->copy_in(index * chunk_size, bytes)) {
    std::unique_lock<std::mutex> lk;
    if (one_writer) lk = std::unique_lock(*one_writer);
    w = partial.write_at(index * chunk_size, bytes);
  }
  if (!w) return fail("web-seed write chunk " + std::to_string(index) + ": " + w.error().text);
  if (auto m = catalog::mark_chunk_received(journal, static_cast<int64_t>(index)); !m)
    return fail("web-seed journal mark " + std::to_string(index) + ": " + m.error().text);
  return {};
}

namespace {

using PendingWrite = std::shared_ptr<rt::JoinHandle<Result<void>>>;

rt::Task<Result<void>> write_job(std::shared_ptr<const platform::FdFile> partial, catalog::ResumeJournalPtr journal,
                                 uint64_t index, uint64_t cs, std::shared_ptr<RangeBody> body,
                                 std::shared_ptr<SeedPullShared> shared) {
  // The captured shared pointers keep file, journal, buffer and mapping alive until the job ends.
  auto job = [partial, journal, index, cs, body, shared] {
    return write_seed_chunk(*partial, *journal, index, cs, body->bytes, &shared->partial_write_mu,
                            shared->mapping.get());
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

// Awaits the worker's write in flight: counts the chunk, or records the write error, raises the
// stop flag and gives false.
rt::Task<bool> finish_write(std::shared_ptr<SeedPullShared> shared, PendingWrite pending) {
  Result<void> written;
  try {
    auto joined = co_await pending->join();
    written = joined ? std::move(*joined) : Result<void>(fail("web-seed io task: " + joined.error().text));
  } catch (const std::exception& e) {
    written = fail(std::string("web-seed io task: ") + e.what());
  }
  *pending = {};
  if (!written) {
    {
      std::lock_guard lk(shared->write_error_mu);
      shared->write_error = written.error().text;
    }
    shared->stop.store(true);
    co_return false;
  }
  shared->pulled.fetch_add(1);
  co_return true;
}

rt::Task<void> worker_loop(std::shared_ptr<SeedPullShared> shared, SeedWorkerInput in, PendingWrite pending) {
  const uint64_t size = static_cast<uint64_t>(in.manifest.size);
  const uint64_t cs = static_cast<uint64_t>(in.manifest.chunk_size);
  const uint64_t count = static_cast<uint64_t>(in.manifest.chunk_count);
  uint32_t consecutive = 0;
  const http::Client& client = shared->clients[in.client_index % shared->clients.size()];
  auto body = std::make_shared<RangeBody>();
  auto spare = std::make_shared<RangeBody>();
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Taking.
    if (shared->stop.load()) co_return;
    uint64_t index;
    {
      std::lock_guard lk(shared->queue_mu);
      if (shared->queue.empty()) co_return;
      index = shared->queue.front();
      shared->queue.pop_front();
    }
    if (catalog::journal_has_chunk(*in.journal, static_cast<int64_t>(index))) continue;
    const uint64_t offset = index * cs;
    // The last chunk takes what remains: 10 MiB in chunks of 4 MiB gives a count of 3, and index 2
    // gets 10 - 8 = 2 MiB. An index past the end gets 0 and is marked without a request.
    const uint64_t length = index >= count ? 0 : index == count - 1 ? size - offset : cs;
    if (length == 0) {
      (void)catalog::mark_chunk_received(*in.journal, static_cast<int64_t>(index));
      continue;
    }
    uint64_t retries = 0;
    // One budget for the chunk: its attempts and the pauses between them draw on it together.
    const Clock::time_point budget_deadline = rt::deadline_after(in.tuning.chunk_budget);

    // Requesting, and backing off after a transient failure.
    Attempt got;
    Clock::time_point attempt_start;
    for (;;) {
      if (past(in.pull_deadline)) {
        set_stop_reason(*shared, SeedStopDeadline{});
        co_return;
      }
      Clock::time_point until = budget_deadline;
      if (in.pull_deadline) until = std::min(until, *in.pull_deadline);
      const auto now = Clock::now();
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(until > now ? until - now : Clock::duration::zero());
      limit = std::min(limit, in.tuning.request_timeout);
      // Set anew for each attempt, so the duration recorded below leaves out earlier failures and
      // pauses.
      attempt_start = Clock::now();
      got = co_await request_range(client, in.url, offset, length, limit, in.tuning.chunk_budget, body);
      if (got.kind == AttemptKind::Success) break;
      if (got.kind == AttemptKind::Fatal) {
        set_stop_reason(*shared, SeedStopFailed{"chunk " + std::to_string(index) + ": " + got.text});
        co_return;
      }
      if (got.kind == AttemptKind::Timeout && past(in.pull_deadline)) {
        set_stop_reason(*shared, SeedStopDeadline{});
        co_return;
      }
      if (shared->stop.load()) co_return;
      const auto t = Clock::now();
      const auto left = budget_deadline > t ? budget_deadline - t : Clock::duration::zero();
      if (past(in.pull_deadline)) {
        set_stop_reason(*shared, SeedStopDeadline{});
        co_return;
      }
      std::string give_up;
      // Retries 0, 1 and 2 have a pause, so a chunk gets four attempts at most. This test must
      // come first, as it keeps the index into pauses at 2 or below.
      if (retries > 2) {
        give_up = "retries exhausted";
      } else if (left <= in.tuning.pauses[retries]) {
        give_up = "range budget spent";
      }
      if (!give_up.empty()) {
        set_stop_reason(*shared, SeedStopFailed{"chunk " + std::to_string(index) + ": " + got.text + " (" + give_up +
                                                " after " + std::to_string(retries) + " retries)"});
        co_return;
      }
      const auto pause = in.tuning.pauses[retries];
      // Ends now instead of sleeping up to the deadline and finding out afterwards.
      if (in.pull_deadline && *in.pull_deadline - t <= pause) {
        set_stop_reason(*shared, SeedStopDeadline{});
        co_return;
      }
      ++retries;
      co_await rt::sleep_for(pause);
    }

    // Checking and writing.
    const auto elapsed = Clock::now() - attempt_start;
    const uint64_t elapsed_ms =
        elapsed.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    const bool slow = record_range_duration(*shared, elapsed_ms, in.tuning.slow_floor_ms);
    const auto cv = body->cv.finish(body->bytes);
    // The comparison comes before the write is spawned, so bytes with a wrong value reach neither
    // the file nor the journal.
    if (!crypto::ct_equal(cv, (*in.cvs)[index])) {
      set_stop_reason(*shared, SeedStopCorrupt{"web-seed served chunk " + std::to_string(index) +
                                               " failing its authenticated hash \u2014 ejecting seed"});
      co_return;
    }
    // The write of the previous range ends before this one's starts; this range's write then
    // runs while the next range comes in, into the other buffer.
    if (pending->valid() && !co_await finish_write(shared, pending)) co_return;
    *pending = rt::spawn(ex, write_job(in.partial, in.journal, index, cs, body, shared));
    // The write just spawned is still reading body, so the next range goes into spare, whose own
    // write, if there was one, has been awaited above.
    std::swap(body, spare);
    // A range that needed retries or was slow counts as troubled. The third in a row on this
    // worker, or the shared count reaching its limit, stops the seed; a clean range on any worker
    // sets the shared count back to 0. The chunk in hand is kept, for its write is already under
    // way.
    if (retries > 0 || slow) {
      ++consecutive;
      const uint32_t across = shared->troubled.fetch_add(1) + 1;
      if (consecutive > 2 || across >= in.troubled_limit) {
        set_stop_reason(*shared, SeedStopFailed{"degraded seed: " + std::to_string(consecutive) +
                                                " consecutive troubled range(s) on one worker, " + std::to_string(across) +
                                                " across the seed (last: chunk " + std::to_string(index) + ", " +
                                                std::to_string(retries) + " retries, slow=" + (slow ? "true" : "false") + ")"});
        co_return;
      }
    } else {
      consecutive = 0;
      shared->troubled.store(0);
    }
  }
}

}  // namespace

rt::Task<void> web_seed_worker(std::shared_ptr<SeedPullShared> shared, SeedWorkerInput in) {
  auto pending = std::make_shared<rt::JoinHandle<Result<void>>>();
  co_await worker_loop(shared, std::move(in), pending);
  // Whichever way the loop returned, a write may still be running. Awaiting it here counts that
  // chunk or records its error; without this the last chunk would be missing from pulled.
  if (pending->valid()) (void)co_await finish_write(shared, pending);
}

}  // namespace vorna::recv
