// Measurements on an open storage with a scratch object: the parallelism autotune (4 MiB range
// reads at 1, 2, 4 and 8 at a time) and the upload and download speed test.
#include <chrono>
#include <cmath>

#include "bounded.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/ops.hpp"

namespace vorna::storage {

namespace {

// Content up to and including this size goes to a store as one put; anything larger is written
// through the multipart writer.
constexpr uint64_t kSingleRequestLimit = 8ull << 20;
constexpr uint64_t kScratchPart = 5ull << 20;
constexpr uint64_t kHandOver = 8ull << 20;
constexpr unsigned kAutotuneParts = 8;
constexpr unsigned kLevels[] = {1, 2, 4, 8};
constexpr auto kDriveLevelLimit = std::chrono::seconds(600);

// The clock in nanoseconds keeps the names of separate runs apart; a clock set before 1970 counts
// as 0.
std::string scratch_name(std::string_view what) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ".vorna-" + std::string(what) + "-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp";
}

// The floor of one microsecond keeps the rates finite, since callers divide by this value.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 0.000001);
}

// Names the uploaded object for later reads and removal: a store uses `key`, Drive uses
// `drive_id`, which stays empty for a store.
struct Scratch {
  std::string key;
  std::optional<std::string> drive_id;
};

rt::Task<Result<Scratch>> write_scratch(const StorageClient& c, std::string key, const std::string& content,
                                        unsigned parts) {
  Scratch s{key, std::nullopt};
  if (c.drive) {
    auto id = co_await gdrive::drive_upload_bytes(*c.drive, key, content);
    if (!id) co_return fail(id.error());
    s.drive_id = *id;
    co_return s;
  }
  if (content.size() <= kSingleRequestLimit) {
    auto r = co_await c.store->put(key, content);
    if (!r) co_return fail(r.error());
    co_return s;
  }
  // A 32 MiB probe is handed over in four 8 MiB slices, which the writer sends on in 5 MiB parts;
  // substr shortens the last slice when the size is no multiple of 8 MiB.
  auto writer = c.store->multipart(key, kScratchPart);
  if (!writer) co_return fail(writer.error());
  for (uint64_t at = 0; at < content.size(); at += kHandOver) {
    std::string slice = content.substr(at, kHandOver);
    auto w = co_await (*writer)->write(std::move(slice), parts);
    if (!w) co_return fail(w.error());
  }
  // The object is complete only after finish, so its error counts as a failed upload.
  auto f = co_await (*writer)->finish();
  if (!f) co_return fail(f.error());
  co_return s;
}

// The results are dropped on purpose: a failed delete does not spoil a finished measurement.
rt::Task<void> remove_scratch(const StorageClient& c, const Scratch& s) {
  if (c.drive) {
    if (s.drive_id) (void)co_await gdrive::drive_delete(*c.drive, *s.drive_id);
  } else {
    (void)co_await c.store->remove(s.key);
  }
}

// One level: every range read, at most n at a time; the bytes read.
rt::Task<Result<uint64_t>> read_level(const StorageClient& c, const Scratch& s, uint64_t size, unsigned n) {
  // Rounds up so that a short tail gets its own range: 10 MiB gives 3 ranges, the last holding 2
  // MiB. Size 0 gives none.
  const size_t ranges = static_cast<size_t>(size / kProbeRange + (size % kProbeRange ? 1 : 0));
  uint64_t total = 0;
  auto received = std::make_shared<std::atomic<uint64_t>>(0);
  std::function<rt::Task<Result<uint64_t>>(size_t)> job = [&](size_t k) -> rt::Task<Result<uint64_t>> {
    // [start, end): Drive takes the end exclusive, the store's ranges hold their last byte.
    const uint64_t start = k * kProbeRange, end = std::min(start + kProbeRange, size);
    // The inner lambda captures nothing and takes its values as parameters, so they live in the
    // coroutine's own frame for as long as the read is suspended.
    return [](StorageClient cl, Scratch sc, uint64_t a, uint64_t b,
              std::shared_ptr<std::atomic<uint64_t>> got) -> rt::Task<Result<uint64_t>> {
      // For the first full range a = 0 and b = 4194304, so the last byte is 4194303. Rounding up
      // the range count keeps b above a, so b - 1 cannot wrap.
      const std::optional<s3::ByteRange> range = s3::ByteRange{a, b - 1};
      Result<std::string> bytes = fail("unset");
      if (cl.drive)
        bytes = co_await gdrive::drive_download_range(*cl.drive, *sc.drive_id, a, b, got);
      else
        bytes = co_await cl.store->get(sc.key, range);
      if (!bytes) co_return fail(bytes.error());
      co_return static_cast<uint64_t>(bytes->size());
    }(c, s, start, end, received);
  };
  std::function<void(size_t, uint64_t&)> finished = [&](size_t, uint64_t& got) { total += got; };
  auto run = co_await detail::run_bounded<uint64_t>(ranges, n, job, finished);
  if (!run) co_return fail(run.error());
  co_return total;
}

}  // namespace

// A linear congruential generator with a fixed seed, wrapping modulo 2^32. Each byte is the top
// eight bits of the state, because the low bits of such a generator repeat after short periods.
std::string scratch_content(uint64_t size) {
  std::string out(size, '\0');
  uint32_t x = 0x9E3779B9u;
  for (auto& b : out) {
    x = 1664525u * x + 1013904223u;
    b = static_cast<char>(x >> 24);
  }
  return out;
}

// Prefers the lowest sufficient level, relying on samples in ascending order. With rates 40, 70,
// 95 and 100 for levels 1, 2, 4 and 8 the threshold is 90, so 4 is chosen. NaN rates neither raise
// the best nor pass the comparison.
unsigned pick_parallelism(const std::vector<std::pair<uint64_t, double>>& samples) {
  double best = 0;
  for (const auto& [n, rate] : samples)
    if (!std::isnan(rate)) best = std::max(best, rate);
  const double threshold = 0.9 * best;
  for (const auto& [n, rate] : samples)
    if (rate >= threshold) return static_cast<unsigned>(n);
  return 8;
}

rt::Task<Result<AutotuneOutcome>> storage_autotune(StorageClient client, uint64_t probe_size) {
  const std::string key = object_key(client.prefix, "", scratch_name("autotune"));
  const std::string content = scratch_content(probe_size);
  auto scratch = co_await write_scratch(client, key, content, kAutotuneParts);
  if (!scratch) co_return fail(scratch.error());
  AutotuneOutcome out;
  for (unsigned n : kLevels) {
    const auto start = std::chrono::steady_clock::now();
    Result<uint64_t> total = 0;
    if (client.drive) {
      auto level = read_level(client, *scratch, probe_size, n);
      // The limit applies to each level separately, and running into it ends the whole autotune
      // with an error.
      auto timed = co_await rt::select_timeout(kDriveLevelLimit, std::move(level));
      if (!timed) co_return fail("autotune probe timed out");
      total = std::move(*timed);
    } else {
      total = co_await read_level(client, *scratch, probe_size, n);
    }
    if (!total) co_return fail(total.error());
    out.samples.emplace_back(n, static_cast<double>(*total) / seconds_since(start));
  }
  // Removed only after the last level, because every level reads the same object.
  co_await remove_scratch(client, *scratch);
  out.chosen = pick_parallelism(out.samples);
  co_return out;
}

rt::Task<Result<SpeedOutcome>> speed_test(StorageClient client) {
  const std::string key = object_key(client.prefix, "", scratch_name("speedtest"));
  const std::string content = scratch_content(kSpeedTestSize);
  // Started after the content is generated, so that work does not lower the upload rate.
  const auto t0 = std::chrono::steady_clock::now();
  // A parallelism of 0 is raised to 1.
  auto scratch = co_await write_scratch(client, key, content, std::max(client.parallel, 1u));
  if (!scratch) co_return fail(scratch.error());
  const double up = seconds_since(t0);
  const auto t1 = std::chrono::steady_clock::now();
  Result<uint64_t> got = fail("unset");
  if (client.drive)
    got = co_await gdrive::drive_download_count(*client.drive, *scratch->drive_id);
  else
    got = co_await client.store->get_count(scratch->key);
  if (!got) co_return fail(got.error());
  const double down = seconds_since(t1);
  co_await remove_scratch(client, *scratch);
  // The download rate uses the bytes that were counted on arrival, the upload rate the fixed test
  // size.
  co_return SpeedOutcome{kSpeedTestSize, static_cast<double>(kSpeedTestSize) / up, static_cast<double>(*got) / down};
}

// An error travels inside the outcome, so the page gets its one message whether the test succeeds
// or fails.
rt::Task<void> storage_speedtest(StorageClient client, PageReply reply) {
  auto r = co_await speed_test(std::move(client));
  SpeedTested t{reply.integration, reply.generation, std::move(r)};
  StorageResult msg(std::move(t));
  co_await reply.out.send(std::move(msg));
}

}  // namespace vorna::storage
