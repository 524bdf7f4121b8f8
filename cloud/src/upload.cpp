/*
 * Uploads local files and folders to the cloud service, choosing for each file between QUIC, one
 * PUT of the whole file, and a planned upload in parts. Control runs from cloud_upload_items or
 * cloud_upload_dispatch into dispatch_upload, which opens the source off the event loop and then
 * picks the route. The planned route goes through init, parts and complete, and keeps a journal
 * entry per remote path so that a later call can ask the server what it already holds. Part tasks
 * share one progress counter and hand their hashes back over a channel; the hashes are combined in
 * part order into the partsum sent at the end. File reads and hashing run as blocking jobs, each
 * holding its own share of the open file.
 */
#include "vorna/cloud/upload.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "body_pipe.hpp"
#include "records.hpp"
#include "vorna/cloud/quic_plane.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/rt/blocking.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/base/text.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

// Messages bring their own newline. The flag is looked up at each call, so the caller has built
// the text even when nothing is printed.
void debug_line(const std::string& line) {
  if (env_flag("VORNA_CLOUD_QUIC_DEBUG")) diag::line(line);
}

std::optional<uint64_t> parse_plus_digits(std::string_view s) {
  return plus_decimal_value(utf8::trim_space(s));
}

// One generator per thread, so part tasks on different threads draw jitter without a lock.
uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// The ordered type writes keys in the order they were inserted. dump throws on a string that is
// not valid UTF-8, so remote paths must be UTF-8 before they reach a request body; the folder walk
// ensures this for the names it collects.
std::string json_text(const nlohmann::ordered_json& j) { return j.dump(); }

}  // namespace

// Returns exactly len bytes or an error. A single read may give fewer bytes than asked for, so the
// loop continues from where the last one stopped; a read of zero bytes means the file ends before
// offset + len and becomes UnexpectedEof. The whole chunk is held in memory.
rt::Task<Result<std::string>> read_chunk_blocking(OpenFile f, uint64_t offset, uint64_t len) {
  // Captures f by value: the copy shares ownership of the file, which keeps it open while the job
  // runs on another thread.
  auto job = [f, offset, len]() -> Result<std::string> {
    std::string buf(static_cast<size_t>(len), '\0');
    size_t done = 0;
    while (done < buf.size()) {
      auto n = f.file->read_at(offset + done, std::span(reinterpret_cast<uint8_t*>(buf.data()) + done, buf.size() - done));
      if (!n) return fail(n.error());
      if (*n == 0) return fail(ErrorKind::UnexpectedEof, "short read");
      done += *n;
    }
    return buf;
  };
  co_return co_await rt::spawn_blocking(job);
}

rt::Task<CloudResult<std::string>> read_chunk(OpenFile f, uint64_t offset, uint64_t len) {
  auto r = co_await read_chunk_blocking(f, offset, len);
  if (!r) co_return cloud_fail_text("read " + f.name + ": " + r.error().text);
  co_return std::move(*r);
}

// Hashes the first size bytes of the file as one job with a 1 MiB buffer. The call inside the job
// goes to a different overload of hash_file_range, one that feeds a PartsumHasher, not to the
// coroutine below.
rt::Task<CloudResult<core::Partsum>> hash_file_parts(OpenFile f, uint64_t size, uint64_t part_size) {
  // Zero stands for "no choice" and selects the whole-file part size.
  if (part_size == 0) part_size = kWholeFilePartSize;
  auto job = [f, size, part_size]() -> Result<core::Partsum> {
    core::PartsumHasher h(part_size);
    std::vector<uint8_t> buf(1048576, 0);
    if (auto r = hash_file_range(*f.file, 0, size, std::span(buf), h); !r) return fail(std::move(r).error());
    return h.finish();
  };
  auto r = co_await rt::spawn_blocking(job);
  if (!r) co_return cloud_fail_text("read " + f.name + ": " + r.error().text);
  co_return *r;
}

// The job captures the shared pointer, so the bytes stay alive until the hash is done even if the
// caller lets go of them.
rt::Task<crypto::Blake3Hash> hash_part(std::shared_ptr<const std::string> bytes) {
  auto job = [bytes] { return crypto::blake3(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size())); };
  co_return co_await rt::spawn_blocking(job);
}

// Hashes len bytes from offset without loading them all: a range of 2.5 MiB takes at least three
// reads, of at most 1 MiB, 1 MiB and 0.5 MiB. A len of zero skips the loop and gives the hash of
// empty input. If the file ends early the call fails, so a hash of fewer bytes is not returned.
rt::Task<CloudResult<crypto::Blake3Hash>> hash_file_range(OpenFile f, uint64_t offset, uint64_t len) {
  auto job = [f, offset, len]() -> Result<crypto::Blake3Hash> {
    crypto::Blake3 h;
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, 1048576)), 0);
    uint64_t done = 0;
    while (done < len) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
      auto n = f.file->read_at(offset + done, std::span(buf.data(), want));
      if (!n) return fail(n.error());
      if (*n == 0) return fail(ErrorKind::UnexpectedEof, "short read");
      h.update(std::span(buf.data(), *n));
      done += *n;
    }
    return h.finalize();
  };
  auto r = co_await rt::spawn_blocking(job);
  if (!r) co_return cloud_fail_text("read " + f.name + ": " + r.error().text);
  co_return *r;
}

namespace {

constexpr std::size_t kBodyPiece = 262144;

// Serves the bytes [start, end) of a file as a request body. Offsets passed to read_at count from
// the start of the range, not of the file. It keeps no read position, so the same object can be
// sent again from offset 0, which upload_part relies on when it repeats a refused part.
class FileRangeBody final : public http::BodySource {
 public:
  FileRangeBody(OpenFile f, uint64_t start, uint64_t end, ProgressCallback progress)
      : f_(std::move(f)), start_(start), end_(std::max(start, end)), progress_(std::move(progress)) {}
  uint64_t size() const override { return end_ - start_; }
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    // Zero bytes is the normal end of the body here, unlike a zero read inside the range, which is
    // reported as an error below.
    if (offset >= size()) return std::size_t{0};
    // Limits a read to the caller's span, one piece, and what is left of the range. With a range
    // of 1,000,000 bytes, offset 900,000 and a 512 KiB span, the limits are 524,288, 262,144 and
    // 100,000, so 100,000 bytes are asked for.
    out = out.first(static_cast<size_t>(std::min<uint64_t>({out.size(), kBodyPiece, size() - offset})));
    auto n = f_.file->read_at(start_ + offset, out);
    if (!n) return fail(n.error().kind, "read " + f_.name + ": " + n.error().text);
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "read " + f_.name + ": short read");
    // Reports the position in the file, not in the range; the two agree for a range that starts at
    // 0, as in cloud_upload_single.
    if (progress_) progress_(start_ + offset + *n, end_);
    return *n;
  }

 private:
  OpenFile f_;
  uint64_t start_, end_;
  ProgressCallback progress_;
};

}  // namespace

std::shared_ptr<http::BodySource> upload_body_stream(OpenFile f, uint64_t start, uint64_t end, ProgressCallback progress) {
  return std::make_shared<FileRangeBody>(std::move(f), start, end, std::move(progress));
}

// Needs both a status outside 2xx and the header; the header's value is not looked at. In
// upload_part this is the one kind of reply that leads to another attempt.
bool is_busy_reply(const http::Response& r) {
  return (r.status < 200 || r.status > 299) && r.header("x-vorna-busy").has_value();
}

// How long upload_part may keep retrying a busy server, in seconds. An unset or unparsable
// variable gives 120. A window of 0 gives up at the first refusal, since busy_wait returns at
// least 250 ms.
uint64_t cloud_busy_retry_secs() {
  auto v = env_get("VORNA_CLOUD_BUSY_RETRY_SECS");
  if (!v) return 120;
  return parse_plus_digits(*v).value_or(120);
}

// Finds the server's wait hint. An unsigned retryAfterMs in a JSON object body wins over the
// header, so a header of 2 with a body value of 500 gives 500 ms and not 2000. A negative,
// fractional or textual body value is passed over, and the header result, if there is one, is
// returned.
std::optional<std::chrono::milliseconds> parse_retry_after(const http::Response& r) {
  std::optional<std::chrono::milliseconds> header;
  if (auto h = r.header("retry-after")) {
    bool visible = true;
    for (unsigned char c : *h)
      if (!(c == '\t' || (c >= 32 && c <= 126))) visible = false;
    if (visible)
      if (auto secs = parse_plus_digits(*h); secs && *secs <= UINT64_MAX / 1000)
        header = std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(*secs * 1000, INT64_MAX)));
  }
  if (!r.body_error) {
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so an
    // ordinary error page leaves the header hint in force.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("retryAfterMs");
      if (it != j.end() && it->is_number_unsigned())
        return std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX)));
    }
  }
  return header;
}

// Computes the pause before the next attempt: 250 ms per refusal or the hint, whichever is longer,
// capped at 5000 ms. Three refusals without a hint give 750 ms; a hint of 2000 gives 2000; a hint
// of 60,000 is cut to 5000.
std::chrono::milliseconds busy_wait(uint32_t refusals, std::optional<std::chrono::milliseconds> hint,
                                    std::optional<uint64_t> jitter_random) {
  const int64_t k = std::max<uint32_t>(refusals, 1);
  int64_t wait = std::max<int64_t>(k * 250, hint.value_or(std::chrono::milliseconds(0)).count());
  wait = std::min<int64_t>(wait, 5000);
  // Adds 0 to 49 percent so that parts refused together do not all come back together. It is added
  // after the cap, so the longest possible wait is 7450 ms.
  if (jitter_random) wait += wait * static_cast<int64_t>(*jitter_random % 50) / 100;
  return std::chrono::milliseconds(wait);
}

// Reads the plan shape shared by the init and status replies. The part list is optional and stays
// empty when absent. Only the form is checked here: sizes are judged by validate_upload_plan, and
// the numbers in the part list are filtered by cloud_upload_planned.
Result<UploadPlan> parse_upload_plan(std::string_view body) {
  UploadPlan p;
  auto have = [&p](Reader& r) -> Result<void> {
    // Starts from an empty list, so reading the field again would replace the earlier numbers and
    // not add to them.
    p.have.clear();
    return r.read_array([&]() -> Result<void> {
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      p.have.push_back(*v);
      return {};
    });
  };
  auto count = [&p](Reader& r) -> Result<void> {
    auto v = r.read_u32();
    if (!v) return fail(v.error());
    p.part_count = *v;
    return {};
  };
  auto r = core::json::read_document(body, [&](Reader& rd) -> Result<void> {
    const Field f[] = {{"uploadId", true, detail::text_field(p.upload_id)},
                       {"partSize", true, detail::u64_field(p.part_size)},
                       {"partCount", true, count},
                       {"have", false, have}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return p;
}

// Accepts a plan only if its parts cover the file exactly. Later code relies on this when it
// computes size minus offset for a part number below the count, which must not wrap.
CloudResult<void> validate_upload_plan(uint64_t size, uint64_t part_size, uint32_t part_count) {
  if (part_size < kMinPartSize || part_size > kMaxPartSize)
    return cloud_fail_text("bad upload plan: part size " + std::to_string(part_size) + " outside " +
                           std::to_string(kMinPartSize) + "..=" + std::to_string(kMaxPartSize));
  // Rounds up: 25 MiB in 8 MiB parts gives 3 full parts plus 1 for the remainder, so 4. An empty
  // file gives 0 and is refused, so this route cannot carry one.
  const uint64_t expected = size / part_size + (size % part_size != 0);
  if (part_count != expected || expected == 0)
    return cloud_fail_text("bad upload plan: " + std::to_string(part_count) + " parts of " + std::to_string(part_size) +
                           " B do not tile " + std::to_string(size) + " B (expected " + std::to_string(expected) + ")");
  return {};
}

// Replaces a 422 with the fixed mismatch text and passes other errors through. Callers that still
// need the status must read it before calling this.
CloudError upload_checksum_mismatch(CloudError e) {
  if (cloud_error_status(e) == 422) return CloudError::message(std::string(kChecksumMismatchText));
  return e;
}

// The largest part size to request so that a full set of parallel parts fits the budget. A budget
// of 64 MiB with 8 parts gives 8 MiB, raised to kMinPartSize if that is larger. No value means no
// limit is sent: either the budget is 0, meaning unlimited, or the share is 16 MiB or more.
std::optional<uint64_t> max_part_size_for(const CloudClient& client) {
  if (client.inflight_budget == 0) return std::nullopt;
  const uint64_t q = client.inflight_budget / std::max<std::size_t>(client.parallelism, 1);
  if (q >= 16777216) return std::nullopt;
  return std::max<uint64_t>(q, kMinPartSize);
}

// Decides how many parts run at once; the result is at least 1. A usable speed test replaces the
// client's own setting unless single_request is set, and the memory budget then has the last word.
std::size_t parts_in_flight(const CloudClient& client, uint64_t part_size, const std::optional<SpeedtestRecord>& measured) {
  std::size_t n = client.parallelism;
  if (!client.single_request && measured) {
    // Zero, infinite or NaN results say nothing useful about speed, so they leave the configured
    // parallelism in place.
    const double best = std::max(measured->parallel_up_bps, std::max(measured->single_up_bps, 0.0));
    if (best != 0 && !std::isinf(best) && !std::isnan(best)) {
      const double threshold = 0.9 * best;
      // One connection is enough if it reaches 90 percent of the best rate. Single 95 and parallel
      // 100 give a threshold of 90 and so 1 part at a time; single 50 and parallel 100 use the
      // measured connection count, held to 1 through 16.
      if (measured->single_up_bps >= threshold)
        n = 1;
      else if (measured->parallel_up_bps >= threshold)
        n = static_cast<std::size_t>(std::min<uint64_t>(std::max<uint64_t>(measured->parallel, 1), 16));
    }
  }
  if (n == 0) n = 1;
  // With a 32 MiB budget and 8 MiB parts, at most 4 run together. A part larger than the whole
  // budget divides to 0 and is raised to 1, so the upload still moves.
  if (client.inflight_budget != 0 && part_size != 0)
    n = std::min<std::size_t>(n, std::max<uint64_t>(client.inflight_budget / part_size, 1));
  return n;
}

// Small files and a disabled client rule QUIC out even when it is forced. Forcing it, or having no
// measurement yet, means trying it. Otherwise QUIC needs a measured rate at least equal to the
// parallel rate; a measurement without a QUIC figure counts against it.
bool should_try_quic(const CloudClient& client, uint64_t size, const std::optional<SpeedtestRecord>& measured) {
  if (size < kMultipartFrom || !client.quic_enabled) return false;
  if (client.quic_forced || !measured) return true;
  return measured->quic_up_bps && *measured->quic_up_bps >= measured->parallel_up_bps;
}

namespace {

// Carries the part number with the result because parts finish in any order.
struct PartOutcome {
  uint32_t n = 0;
  CloudResult<crypto::Blake3Hash> digest;
};

// State common to the part tasks of one upload, held by shared_ptr so it lasts as long as any of
// them. The counter is atomic; the mutex lets only one task at a time into the progress callback.
struct UploadShared {
  std::atomic<uint64_t> done{0};
  uint64_t size = 0;
  ProgressCallback progress;
  std::mutex progress_m;
  void report(uint64_t v) {
    if (!progress) return;
    std::lock_guard lk(progress_m);
    progress(v, size);
  }
};

// Sends one part, repeating it while the server says it is busy, and returns its hash or the
// reason it failed. It runs as a spawned task, so it takes its own copies of the client, file and
// plan instead of references into the caller.
rt::Task<PartOutcome> upload_part(CloudClient client, OpenFile file, UploadPlan plan, uint32_t n,
                                  std::shared_ptr<UploadShared> shared) {
  // Begins as a failure with no text; each exit below replaces it before returning.
  PartOutcome out{n, cloud_fail_text("")};
  const uint64_t offset = uint64_t{n} * plan.part_size;
  // The last part may be short: with 25 MiB in 8 MiB parts, part 3 starts at 24 MiB and is 1 MiB
  // long.
  const uint64_t len = std::min(plan.part_size, shared->size - offset);
  // The part goes out as it is read; its hash is taken from the file beside the send.
  auto hash_task = hash_file_range(file, offset, len);
  auto hashing = rt::spawn(co_await boost::asio::this_coro::executor, std::move(hash_task));
  // No progress callback is given. Bytes are counted once, when the part is accepted, so a refused
  // and repeated part does not count twice.
  const auto body = upload_body_stream(file, offset, offset + len, {});
  const std::string url = client.base_url + "/upload/part?id=" + encode_query_value(plan.upload_id) + "&n=" + std::to_string(n);
  const auto window_start = std::chrono::steady_clock::now();
  const uint64_t window = cloud_busy_retry_secs();
  uint32_t refusals = 0;
  for (;;) {
    // Asked for again on each attempt, since the waits between attempts can add up to the whole
    // retry window.
    auto auth = co_await bearer_header(client);
    if (!auth) {
      out.digest = cloud_fail(std::move(auth).error());
      co_return out;
    }
    http::Request req(http::Method::Put, url, {{"Authorization", *auth}});
    req.body_source = body;
    insert_size_header(req, len);
    auto r = co_await send_recorded(client, std::move(req));
    // A failed send ends the part at once; the loop repeats only for a busy reply.
    if (!r) {
      out.digest = cloud_fail_text("upload part " + std::to_string(n) + ": " + r.error().text);
      co_return out;
    }
    // A reply that broke off says nothing about whether the part was kept.
    if (r->body_error) {
      out.digest = cloud_fail_text("upload part " + std::to_string(n) + ": the reply broke off: " + reply_body_error(*r));
      co_return out;
    }
    if (r->status >= 200 && r->status <= 299) {
      // Waits for the hash only once the part is accepted. Two layers can fail: the outer result
      // is the task itself, the inner one is the file read.
      auto digest = co_await hashing.join();
      if (!digest) {
        out.digest = cloud_fail_text("read " + file.name + ": " + digest.error().text);
        co_return out;
      }
      if (!*digest) {
        out.digest = cloud_fail(std::move(*digest).error());
        co_return out;
      }
      // fetch_add returns the value from before the addition, so len is added again to get this
      // task's new total.
      const uint64_t now = shared->done.fetch_add(len) + len;
      shared->report(now);
      out.digest = **digest;
      co_return out;
    }
    if (!is_busy_reply(*r)) {
      out.digest = cloud_fail(cloud_error_from_response(*r));
      co_return out;
    }
    ++refusals;
    const auto wait = busy_wait(refusals, parse_retry_after(*r), thread_random());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - window_start);
    // Counts the coming wait as well as the time already spent, so it gives up now instead of
    // sleeping past the window. With 120 s, 119,600 ms elapsed and a wait of 500 ms make 120,100,
    // which is over 120,000.
    if (static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0) + wait.count()) > window * 1000) {
      out.digest = cloud_fail_text(std::to_string(r->status) + ": server busy — part " + std::to_string(n) + " was refused " +
                                   std::to_string(refusals) + " times over " + std::to_string(window) +
                                   " s (VORNA_CLOUD_BUSY_RETRY_SECS raises the window)");
      co_return out;
    }
    co_await rt::sleep_for(wait);
  }
}

// The stored upload's plan from the status request; none: start over (after an abort when
// `abort` is set).
struct Resumed {
  std::optional<UploadPlan> plan;
  bool abort = false;
};

// Asks the server about a journaled upload. The outcomes differ in what happens to the old upload:
// a failed send, a broken reply or a body that is not JSON gives no plan and leaves the journal
// entry alone; a status outside 2xx forgets the entry; readable JSON with an unusable plan asks
// the caller to abort it.
rt::Task<Resumed> resume_plan(const CloudClient& client, const std::string& auth, const ResumeEntry& entry,
                              const std::string& remote, uint64_t size) {
  Resumed out;
  http::Request req(http::Method::Get, client.base_url + "/upload/status?id=" + encode_query_value(entry.upload_id),
                    {{"Authorization", auth}});
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) co_return out;
  if (r->status < 200 || r->status > 299) {
    forget_upload(remote);
    co_return out;
  }
  if (r->body_error) co_return out;
  // Walks over one JSON value without using it, only to tell a body that is not JSON from one
  // whose fields are wrong; the latter is what leads to an abort below.
  if (!core::json::read_document(r->body, [](Reader& rd) { return rd.skip_value(); })) co_return out;
  auto plan = parse_upload_plan(r->body);
  if (!plan) {
    debug_line("resume: unreadable status plan (" + plan.error().text + "); starting over\n");
    out.abort = true;
    co_return out;
  }
  if (auto ok = validate_upload_plan(size, plan->part_size, plan->part_count); !ok) {
    debug_line("resume: refused stored plan (" + ok.error().text + "); starting over\n");
    out.abort = true;
    co_return out;
  }
  out.plan = std::move(*plan);
  co_return out;
}

// Tells the server to abort the journaled upload and then forgets it. The abort is best effort:
// its result is ignored and the entry goes either way. Without an authorization header nothing is
// sent and the entry stays.
rt::Task<void> drop_stored_upload(const CloudClient& client, const std::string& remote) {
  ResumeStore store = load_uploads_journal();
  auto it = store.uploads.find(remote);
  if (it == store.uploads.end()) co_return;
  auto auth = co_await bearer_header(client);
  if (!auth) co_return;
  nlohmann::ordered_json body;
  body["uploadId"] = it->second.upload_id;
  http::Request req(http::Method::Post, client.base_url + "/upload/abort",
                    {{"Authorization", *auth}, {"Content-Type", "application/json"}}, json_text(body));
  (void)co_await send_recorded(client, std::move(req));
  forget_upload(remote);
}

}  // namespace

// Uploads in parts, continuing an earlier attempt when the journal and the server agree on one.
// Failures while sending parts leave the journal entry in place, so the next call for the same
// remote path can resume.
rt::Task<CloudResult<void>> cloud_upload_planned(const CloudClient& client, OpenFile file, std::string remote_path,
                                                 uint64_t size, std::optional<int64_t> mtime, ProgressCallback progress) {
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());

  std::optional<UploadPlan> plan;
  {
    ResumeStore store = load_uploads_journal();
    auto it = store.uploads.find(remote_path);
    // An entry is used only for a file that looks unchanged. The size must match, and the
    // modification time too if the caller gave one; entries made without a time were stored with
    // 0.
    if (it != store.uploads.end() && it->second.size == size && (!mtime || it->second.mtime == *mtime)) {
      const ResumeEntry entry = it->second;
      Resumed resumed = co_await resume_plan(client, *auth, entry, remote_path, size);
      if (resumed.abort) co_await drop_stored_upload(client, remote_path);
      plan = std::move(resumed.plan);
    }
  }
  if (!plan) {
    nlohmann::ordered_json body;
    if (auto m = max_part_size_for(client)) body["maxPartSize"] = *m;
    body["path"] = remote_path;
    body["size"] = size;
    http::Request req(http::Method::Post, client.base_url + "/upload/init",
                      {{"Authorization", *auth}, {"Content-Type", "application/json"}}, json_text(body));
    auto r = co_await send_recorded(client, std::move(req));
    if (!r) co_return cloud_fail_text("upload init: " + r.error().text);
    if (r->status < 200 || r->status > 299) co_return cloud_fail(cloud_error_from_response(*r));
    if (r->body_error) co_return cloud_fail_text("bad init response: " + reply_body_error(*r));
    auto p = parse_upload_plan(r->body);
    if (!p) co_return cloud_fail_text("bad init response: " + p.error().text);
    // Checked before the journal is written, so a plan that does not fit the file is never
    // remembered.
    if (auto ok = validate_upload_plan(size, p->part_size, p->part_count); !ok) co_return cloud_fail(std::move(ok).error());
    // Written before the first part is sent, so an upload interrupted during the parts can be
    // found again.
    remember_upload(remote_path, ResumeEntry{p->upload_id, size, mtime.value_or(0), p->part_size, p->part_count});
    plan = std::move(*p);
  }

  // The set drops duplicates and the test drops numbers out of range: [0, 2, 2, 9] with 4 parts
  // becomes {0, 2}. A duplicate would count its bytes twice, and an out-of-range number would make
  // the size subtraction below wrap.
  std::set<uint32_t> have;
  for (uint32_t n : plan->have)
    if (n < plan->part_count) have.insert(n);
  auto shared = std::make_shared<UploadShared>();
  shared->size = size;
  shared->progress = progress;
  // Progress starts from what the server already holds. For 25 MiB in 8 MiB parts with 0 and 3
  // held, that is 8 + 1 = 9 MiB.
  uint64_t held_bytes = 0;
  for (uint32_t n : have) held_bytes += std::min(plan->part_size, size - uint64_t{n} * plan->part_size);
  shared->done = held_bytes;
  shared->report(held_bytes);

  const std::size_t in_flight = parts_in_flight(client, plan->part_size, speedtest_tune(client.base_url));
  debug_line("multipart: " + std::to_string(plan->part_count) + " parts \u00d7 " + std::to_string(plan->part_size) + " B, " +
             std::to_string(in_flight) + "-way (budget " + std::to_string(client.inflight_budget) + " B)\n");

  std::map<uint32_t, crypto::Blake3Hash> digests;
  std::optional<CloudError> first_failure;
  {
    // This scope keeps its own sender, so the channel does not close when the tasks finish. The
    // loop below must therefore end by counting active tasks, and each task must send exactly one
    // outcome.
    auto [tx, rx] = rt::unbounded_channel<PartOutcome>();
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<rt::JoinHandle<void>> running;
    std::size_t active = 0;
    uint32_t next = 0;
    // Starts the lowest part that is neither held nor started yet, and returns false when none is
    // left.
    auto start_next = [&]() -> bool {
      while (next < plan->part_count && have.count(next)) ++next;
      if (next >= plan->part_count) return false;
      auto part = upload_part(client, file, *plan, next, shared);
      // Takes the task and sender as parameters and captures nothing. Parameters are kept in the
      // coroutine's own frame, while captures would belong to the lambda object, which is gone
      // before the spawned coroutine finishes.
      auto body = [](rt::Task<PartOutcome> t, rt::Sender<PartOutcome> out) -> rt::Task<void> {
        auto r = co_await std::move(t);
        co_await out.send(std::move(r));
      };
      running.push_back(rt::spawn(ex, body(std::move(part), tx)));
      ++active;
      ++next;
      return true;
    };
    while (active < in_flight && start_next()) {
    }
    // Each finished part makes room for the next, so at most in_flight run together. A failure
    // does not stop the queue: the remaining parts are still sent, and the first error is returned
    // once all have ended.
    while (active > 0) {
      auto done = co_await rx.recv();
      if (!done) break;
      --active;
      if (done->digest)
        digests[done->n] = *done->digest;
      else if (!first_failure)
        first_failure = std::move(done->digest).error();
      start_next();
    }
  }
  if (first_failure) co_return cloud_fail(std::move(*first_failure));

  // Parts held from an earlier run were not hashed in this one, so they are hashed from the local
  // file here. The partsum needs a hash for every part, whoever sent it.
  for (uint32_t n : have) {
    const uint64_t off = uint64_t{n} * plan->part_size;
    auto digest = co_await hash_file_range(file, off, std::min(plan->part_size, size - off));
    if (!digest) co_return cloud_fail(std::move(digest).error());
    digests[n] = *digest;
  }
  std::vector<crypto::Blake3Hash> ordered;
  // Puts the hashes in part order, whatever order they arrived in. Every number is either held or
  // was uploaded without failure by now, so at() finds it; a gap would throw.
  for (uint32_t n = 0; n < plan->part_count; ++n) ordered.push_back(digests.at(n));
  auto partsum = core::partsum_digest(size, plan->part_size, ordered);
  if (!partsum) co_return cloud_fail_text("bad upload plan: the parts do not tile the file");

  // Fetched anew because sending the parts may have taken far longer than the first header remains
  // usable.
  auto auth2 = co_await bearer_header(client);
  if (!auth2) co_return cloud_fail(std::move(auth2).error());
  nlohmann::ordered_json body;
  body["partsum"] = core::partsum_to_text(*partsum);
  body["uploadId"] = plan->upload_id;
  http::Request req(http::Method::Post, client.base_url + "/upload/complete",
                    {{"Authorization", *auth2}, {"Content-Type", "application/json"}}, json_text(body));
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) co_return cloud_fail_text("upload complete: " + r.error().text);
  if (r->status >= 200 && r->status <= 299) {
    forget_upload(remote_path);
    if (progress) shared->report(size);
    co_return CloudResult<void>{};
  }
  CloudError e = cloud_error_from_response(*r);
  // After a checksum mismatch the entry is dropped, so the next call starts with a new plan and
  // does not resume the rejected parts. Other failures keep it. The status is read here, before
  // the error is moved and possibly reworded.
  if (cloud_error_status(e) == 422) forget_upload(remote_path);
  co_return cloud_fail(upload_checksum_mismatch(std::move(e)));
}

// Sends the whole file in one PUT. The file is read twice: once in full for the partsum, which
// travels in a header and so must be known before the body starts, and once more as the body is
// sent.
rt::Task<CloudResult<void>> cloud_upload_single(const CloudClient& client, OpenFile file, std::string remote_path,
                                                uint64_t size, ProgressCallback progress) {
  auto partsum = co_await hash_file_parts(file, size, kWholeFilePartSize);
  if (!partsum) co_return cloud_fail(std::move(partsum).error());
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());
  http::Request req(http::Method::Put, client.base_url + "/file?path=" + encode_query_value(remote_path),
                    {{"Authorization", *auth}});
  req.body_source = upload_body_stream(file, 0, size, progress);
  insert_size_header(req, size);
  req.headers.push_back({"x-vorna-partsum", core::partsum_to_text(*partsum)});
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) co_return cloud_fail_text("upload: " + r.error().text);
  if (r->body_error) co_return cloud_fail_text("upload: the reply broke off: " + reply_body_error(*r));
  if (r->status < 200 || r->status > 299) co_return cloud_fail(upload_checksum_mismatch(cloud_error_from_response(*r)));
  // Reports completion explicitly; an empty file has no body reads and would otherwise report
  // nothing.
  if (progress) progress(size, size);
  co_return CloudResult<void>{};
}

namespace {

// Takes size and time from the open handle, not from the path, so they describe the very file that
// will be read. Times before 1970 become 0. The handle is moved into shared ownership last, after
// info() has been used.
Result<UploadSource> upload_source_of(Result<platform::File> f, const std::string& local_path) {
  if (!f) return fail("open " + local_path + ": " + f.error().text);
  auto info = f->info();
  if (!info) return fail("open " + local_path + ": " + info.error().text);
  UploadSource s;
  s.size = info->size;
  s.mtime = std::max<int64_t>(info->modified.sec, 0);
  s.file = OpenFile{std::make_shared<platform::File>(std::move(*f)), local_path};
  return s;
}

rt::Task<CloudResult<void>> dispatch_upload(const CloudClient& client, std::string local_path,
                                            std::function<Result<UploadSource>()> open, std::string remote_path,
                                            ProgressCallback progress);

}  // namespace

Result<UploadSource> open_upload_source(const std::string& local_path) {
  return upload_source_of(platform::File::open_read(local_path, platform::FollowLinks::Yes), local_path);
}

// Opens a file by stepping down from the folder one name at a time. For folder /a/b and file
// /a/b/c/d.txt it opens /a/b, then c inside it, then d.txt inside that. The chosen folder itself
// may be a link; the final name may not.
Result<UploadSource> open_folder_entry(const std::filesystem::path& folder, const std::filesystem::path& local_path) {
  const std::string shown = local_path.string();
  const std::filesystem::path rel = local_path.lexically_relative(folder);
  std::vector<std::string> parts;
  for (const auto& p : rel) parts.push_back(p.string());
  // An empty result means no relative path exists, a leading ".." means the file lies outside the
  // folder, and "." means it is the folder itself.
  if (parts.empty() || parts.front() == ".." || parts.front() == ".") return fail("open " + shown + ": not inside " + folder.string());
  auto dir = platform::Dir::open(folder, platform::FollowLinks::Yes);
  if (!dir) return fail("open " + shown + ": " + dir.error().text);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto sub = dir->open_dir(parts[i]);
    if (!sub) return fail("open " + shown + ": " + sub.error().text);
    *dir = std::move(*sub);
  }
  auto source = upload_source_of(dir->open_read(parts.back(), platform::FollowLinks::No), shown);
  // The type is asked of the opened handle, since the entry may have changed after the folder was
  // walked. A failed query counts as not regular.
  if (source && !source->file.file->info().map([](const platform::FileInfo& i) { return i.is_regular(); }).value_or(false))
    return fail("open " + shown + ": not a regular file");
  return source;
}

rt::Task<CloudResult<void>> cloud_upload_dispatch(const CloudClient& client, std::string local_path,
                                                  std::string remote_path, ProgressCallback progress) {
  auto open = [local_path] { return open_upload_source(local_path); };
  co_return co_await dispatch_upload(client, local_path, std::move(open), std::move(remote_path), std::move(progress));
}

namespace {

// Opens the source, then tries the routes in order: QUIC if should_try_quic allows it, then a
// single PUT or the planned upload. The opener is passed in so that folder entries can be opened
// in their own way while sharing the rest.
rt::Task<CloudResult<void>> dispatch_upload(const CloudClient& client, std::string local_path,
                                            std::function<Result<UploadSource>()> open, std::string remote_path,
                                            ProgressCallback progress) {
  auto opened = co_await rt::spawn_blocking_caught("open " + local_path, std::move(open));
  if (!opened) co_return cloud_fail_text(opened.error().text);
  const uint64_t size = opened->size;
  const auto measured = speedtest_tune(client.base_url);
  if (!should_try_quic(client, size, measured)) {
    debug_line(std::string("dispatch: QUIC not tried (enabled=") + (client.quic_enabled ? "true" : "false") +
               ", forced=" + (client.quic_forced ? "true" : "false") + ", measured=" + (measured ? "true" : "false") +
               ", total=" + std::to_string(size) + ")\n");
  } else {
    debug_line("dispatch: trying QUIC (enabled; measurement/toggle favours it)\n");
    // An error from QUIC ends the upload. Only an outcome other than Stored falls through to
    // HTTPS.
    auto q = co_await cloud_quic_upload(client, opened->file, remote_path, size, progress);
    if (!q) co_return cloud_fail(std::move(q).error());
    if (*q == QuicOutcome::Stored) {
      debug_line("dispatch: QUIC done\n");
      co_return CloudResult<void>{};
    }
    debug_line("dispatch: QUIC unavailable \u2192 HTTPS\n");
  }
  if (size < kMultipartFrom || (client.parallelism < 2 && client.single_request))
    co_return co_await cloud_upload_single(client, opened->file, remote_path, size, progress);
  auto r = co_await cloud_upload_planned(client, opened->file, remote_path, size, opened->mtime, progress);
  // A planned upload that ends in a message starting with 404 is repeated as a single PUT, sending
  // the file from the beginning.
  if (!r && r.error().kind == CloudError::Kind::Message && r.error().text.starts_with("404"))
    co_return co_await cloud_upload_single(client, opened->file, remote_path, size, progress);
  co_return r;
}

}  // namespace

// Walks the folder recursively and appends each regular file with its slash-separated path below
// the top. File b.txt in subfolder a is listed as a/b.txt. Folders without files leave no entry.
// On failure, out may already hold some entries.
Result<void> collect_folder_files(const std::filesystem::path& folder, const std::string& prefix,
                                  std::vector<FolderEntry>& out) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    const auto& entry = *it;
    // The name the server gets: text, with what is not UTF-8 replaced.
    const std::string name = utf8::lossy(entry.path().filename().string());
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    // Looks at the entry itself and not at a link's target, so links are skipped below and a link
    // back to a parent cannot make the walk endless.
    auto st = entry.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (std::filesystem::is_symlink(st)) continue;
    if (std::filesystem::is_directory(st)) {
      if (auto r = collect_folder_files(entry.path(), rel, out); !r) return r;
      continue;
    }
    // Pipes, sockets and devices hold no file to store (and opening a pipe would wait).
    if (!std::filesystem::is_regular_file(st)) continue;
    const uint64_t size = entry.file_size(ec);
    if (ec) return fail(ec.message());
    out.push_back(FolderEntry{entry.path(), rel, size});
  }
  return {};
}

std::string uploaded_text(const TextLookup& texts, std::string_view name) {
  return look_up_fill(texts, "s3.uploaded", "Uploaded {name}", {{"name", name}});
}

std::string uploaded_folder_text(const TextLookup& texts, uint64_t n, std::string_view name) {
  return look_up_fill(texts, "s3.uploaded_folder", "Uploaded {n} file(s) from {name}/",
                      {{"n", std::to_string(n)}, {"name", name}});
}

// Uploads one file or a whole folder and turns the outcome into text to show; the flag in
// UploadFinished is true on failure. Folder files go one after another, and the first failure ends
// the run, leaving the files already stored in place.
rt::Task<UploadFinished> cloud_upload_items(CloudClient client, std::filesystem::path local_path, std::string remote_folder,
                                           std::string display_name, std::string remote_file, bool is_folder,
                                           ProgressCallback progress, TextLookup texts) {
  if (!is_folder) {
    auto r = co_await cloud_upload_dispatch(client, local_path.string(), remote_file, progress);
    if (!r) co_return UploadFinished{true, cloud_error_text(r.error())};
    co_return UploadFinished{false, uploaded_text(texts, display_name)};
  }
  std::string folder_name = utf8::lossy(local_path.filename().string());
  // A path with a trailing slash has an empty file name, so /a/photos/ takes its name from the
  // parent path and still gives photos. The root has no name either way and becomes "folder".
  if (folder_name.empty()) folder_name = utf8::lossy(local_path.parent_path().filename().string());
  if (folder_name.empty()) folder_name = "folder";
  std::vector<FolderEntry> entries;
  if (auto r = collect_folder_files(local_path, "", entries); !r)
    co_return UploadFinished{true, "read " + local_path.string() + ": " + r.error().text};
  uint64_t total = 0;
  for (const auto& e : entries) total += e.size;
  // Trims slashes at both ends so that joining adds just one: remote folder /docs/ with folder
  // photos and file a/b.txt gives docs/photos/a/b.txt.
  std::string_view base = remote_folder;
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  uint64_t done = 0;
  for (const auto& e : entries) {
    const std::string remote = remote_folder.empty() ? folder_name + "/" + e.relative_path
                                                     : std::string(base) + "/" + folder_name + "/" + e.relative_path;
    ProgressCallback each;
    // Turns one file's progress into progress for the folder. done is captured by value as the sum
    // of the files before this one: with 300 of 1000 bytes done, a report of 50 becomes 350 of
    // 1000. The file's own total is ignored.
    if (progress) each = [progress, done, total](uint64_t d, uint64_t) { progress(done + d, total); };
    // Opened below the chosen folder without following a link, as the walk saw it.
    auto open = [local_path, file = e.local_path] { return open_folder_entry(local_path, file); };
    auto r = co_await dispatch_upload(client, e.local_path.string(), std::move(open), remote, each);
    if (!r) co_return UploadFinished{true, cloud_error_text(r.error())};
    done += e.size;
  }
  // Closes the progress at the full total, which also gives a folder without files its one report,
  // 0 of 0. Such a folder still counts as a success.
  if (progress) progress(total, total);
  co_return UploadFinished{false, uploaded_folder_text(texts, entries.size(), display_name)};
}

}  // namespace vorna::cloud
