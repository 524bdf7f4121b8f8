/*
 * Measures transfer speed by uploading and downloading zero-filled scratch files through the
 * ordinary client calls. cloud_speedtest creates local and remote scratch folders under one random
 * tag, runs probe, removes both whether or not probe succeeded, and then turns sizes and times
 * into a stored record. Inside probe the order matters, because the download phases fetch what the
 * upload phases left on the server. The QUIC phase is an extra: if its upload fails, the rest of
 * the result still stands.
 */
#include "vorna/cloud/speedtest.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>

#include "vorna/rt/runtime.hpp"

namespace vorna::cloud {

namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t) {
  // The floor of one microsecond keeps later divisions by this time from dividing by zero.
  return std::max(std::chrono::duration<double>(Clock::now() - t).count(), 1e-6);
}

std::string hex16(uint64_t v) {
  // Sixteen digits and the terminator; 255 becomes "00000000000000ff".
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

rt::Task<CloudResult<void>> write_probe_payload(std::filesystem::path path, uint64_t size) {
  auto job = [path, size]() -> Result<void> {
    platform::CreateOptions o;
    // Truncation matters because the same path is rewritten with other sizes, and a leftover tail
    // would make the file larger than the size being timed.
    o.truncate = true;
    auto f = platform::File::create(path, o);
    if (!f) return fail(f.error());
    std::vector<uint8_t> zeros(static_cast<size_t>(size), 0);
    return f->write_at(0, zeros);
  };
  auto r = co_await rt::spawn_blocking(job);
  if (!r) co_return cloud_fail_text("write " + path.string() + ": " + r.error().text);
  co_return CloudResult<void>{};
}

// The time is filled in even when the upload failed, so the result must be checked before it is
// used.
struct Timed {
  CloudResult<void> result;
  double secs = 0;
};

rt::Task<Timed> timed_upload(const CloudClient& c, std::filesystem::path file, std::string remote) {
  const auto start = Clock::now();
  auto r = co_await cloud_upload_dispatch(c, file.string(), remote, {});
  co_return Timed{std::move(r), secs_since(start)};
}

rt::Task<CloudResult<void>> download_only(const CloudClient& c, std::string remote, std::filesystem::path target) {
  auto r = co_await cloud_download_to(c, remote, target, {});
  if (!r) co_return cloud_fail(std::move(r).error());
  co_return CloudResult<void>{};
}

rt::Task<CloudResult<void>> upload_only(const CloudClient& c, std::filesystem::path file, std::string remote) {
  co_return co_await cloud_upload_dispatch(c, file.string(), remote, {});
}

// Runs every task at once and waits for all; the first failure in task order.
rt::Task<CloudResult<void>> all_of(std::vector<rt::Task<CloudResult<void>>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<CloudResult<void>>> handles;
  // Spawning lets the transfers overlap; awaiting the tasks one by one would run them in sequence.
  for (auto& t : tasks) handles.push_back(rt::spawn(ex, std::move(t)));
  std::optional<CloudError> first;
  // Joins every handle even after a failure, so no transfer is still using the client or the
  // scratch files when the caller moves on to cleanup. An outer error means the task itself did
  // not complete, an inner one is the transfer's own error.
  for (auto& h : handles) {
    auto r = co_await h.join();
    if (!r) {
      if (!first) first = CloudError::message(r.error().text);
    } else if (!*r && !first) {
      first = std::move(*r).error();
    }
  }
  if (first) co_return cloud_fail(std::move(*first));
  co_return CloudResult<void>{};
}

// stream_bytes is the size of one stream, not the sum over all of them. quic_up_bps stays empty
// unless an upload really went over QUIC.
struct Sample {
  std::optional<std::string> protocol;
  uint64_t single_bytes = 0, stream_bytes = 0;
  double single_up_secs = 0, parallel_up_secs = 0, single_down_secs = 0, parallel_down_secs = 0;
  std::optional<double> quic_up_bps;
};

rt::Task<CloudResult<Sample>> probe(const CloudClient& single, const CloudClient& caller, std::size_t n,
                                    std::filesystem::path local, std::string remote, PhaseCallback phase) {
  Sample s;
  const auto payload = local / "payload.bin";
  const auto stream_payload = local / "payload-p.bin";
  const std::string remote_single = remote + "/single";
  auto report = [&](std::string_view p) {
    if (phase) phase(p);
  };

  report("up1");
  uint64_t last = 0;
  double last_secs = 0;
  // Grows the payload until one upload lasts at least 1.5 seconds, since a very short one says
  // little about the link. If 2 MiB takes 0.4 s and 8 MiB takes 1.6 s, it stops there, and
  // probe_payload_size then asks for 25 MiB.
  for (uint64_t size : {uint64_t{2097152}, uint64_t{8388608}, uint64_t{33554432}}) {
    if (auto w = co_await write_probe_payload(payload, size); !w) co_return cloud_fail(std::move(w).error());
    auto t = co_await timed_upload(single, payload, remote_single);
    if (!t.result) co_return cloud_fail(std::move(t.result).error());
    last = size;
    last_secs = t.secs;
    if (t.secs >= 1.5) break;
  }
  const uint64_t size = probe_payload_size(last, last_secs);
  // The chosen size is split among the streams, with at least 1 MiB each, so n must not be zero.
  // With 2 MiB and 16 streams the floor raises the total to 16 MiB.
  s.stream_bytes = std::max<uint64_t>(size / n, 1048576);
  // A larger size needs a new timed upload; otherwise the last measurement is reused. Either way
  // the remote file ends up single_bytes long, which the single download phase relies on.
  if (last < size) {
    if (auto w = co_await write_probe_payload(payload, size); !w) co_return cloud_fail(std::move(w).error());
    auto t = co_await timed_upload(single, payload, remote_single);
    if (!t.result) co_return cloud_fail(std::move(t.result).error());
    s.single_bytes = size;
    s.single_up_secs = t.secs;
  } else {
    s.single_bytes = last;
    s.single_up_secs = last_secs;
  }

  report("upn");
  if (auto w = co_await write_probe_payload(stream_payload, s.stream_bytes); !w) co_return cloud_fail(std::move(w).error());
  {
    std::vector<rt::Task<CloudResult<void>>> ups;
    // All streams read the same local file but write to separate remote names, which the parallel
    // download phase later fetches under the same numbering.
    for (std::size_t i = 0; i < n; ++i) ups.push_back(upload_only(single, stream_payload, remote + "/p" + std::to_string(i)));
    const auto start = Clock::now();
    auto r = co_await all_of(std::move(ups));
    s.parallel_up_secs = secs_since(start);
    if (!r) co_return cloud_fail(std::move(r).error());
  }

  report("dn1");
  {
    const auto start = Clock::now();
    auto r = co_await download_only(single, remote_single, local / "single.bin");
    s.single_down_secs = secs_since(start);
    if (!r) co_return cloud_fail(std::move(r).error());
  }

  report("dnn");
  {
    std::vector<rt::Task<CloudResult<void>>> downs;
    for (std::size_t i = 0; i < n; ++i)
      downs.push_back(download_only(single, remote + "/p" + std::to_string(i), local / ("out" + std::to_string(i) + ".bin")));
    const auto start = Clock::now();
    auto r = co_await all_of(std::move(downs));
    s.parallel_down_secs = secs_since(start);
    if (!r) co_return cloud_fail(std::move(r).error());
  }
  s.protocol = last_transport_label(single);

  if (!caller.quic_enabled) co_return s;
  report("quic");
  // Works on a copy, so forcing QUIC does not change the flags of the plain client.
  CloudClient quic = single;
  quic.quic_enabled = true;
  quic.quic_forced = true;
  const uint64_t quic_size = std::max<uint64_t>(size, 16777216);
  std::error_code ec;
  // Writes the payload again only if its size differs: after a 25 MiB run the file is reused,
  // after a 2 MiB run it is replaced by one of 16 MiB.
  if (std::filesystem::file_size(payload, ec) != quic_size || ec)
    if (auto w = co_await write_probe_payload(payload, quic_size); !w) co_return cloud_fail(std::move(w).error());
  const auto start = Clock::now();
  auto up = co_await cloud_upload_dispatch(quic, payload.string(), remote + "/quic", {});
  if (up) {
    auto label = last_transport_label(quic);
    // The label is checked because a successful upload alone does not show that QUIC carried it.
    if (label && label->find("QUIC") != std::string::npos) s.quic_up_bps = static_cast<double>(quic_size) / secs_since(start);
  }
  co_return s;
}

}  // namespace

// Picks the size that would take five seconds at the measured rate, held between 2 MiB and 32 MiB.
// The range is tested before the cast because converting a NaN or too large double to an integer
// is undefined.
uint64_t probe_payload_size(uint64_t bytes, double secs) {
  const double v = static_cast<double>(bytes) / std::max(secs, 1e-6) * 5.0;
  uint64_t size = 0;
  if (std::isnan(v) || v <= 0)
    size = 0;
  else if (v >= 18446744073709551615.0)
    size = UINT64_MAX;
  else
    size = static_cast<uint64_t>(v);
  return std::clamp<uint64_t>(size, 2097152, 33554432);
}

rt::Task<CloudResult<SpeedtestOutcome>> cloud_speedtest(const CloudClient& client, std::size_t streams, PhaseCallback phase) {
  // A request for 0 streams runs 1, and one for 40 runs 16.
  const std::size_t n = std::clamp<std::size_t>(streams, 1, 16);
  CloudClient single = client;
  // Each transfer is kept to a single request without QUIC, so in the parallel phases the
  // concurrency comes from the number of tasks alone.
  single.parallelism = 1;
  single.single_request = true;
  single.quic_enabled = false;

  thread_local std::mt19937_64 gen{std::random_device{}()};
  const std::string tag = std::to_string(::getpid()) + "-" + hex16(gen());
  std::error_code ec;
  const auto local = std::filesystem::temp_directory_path(ec) / ("vorna-cloud-st-" + tag);
  if (!ec) std::filesystem::create_directories(local, ec);
  if (ec) co_return cloud_fail_text("speedtest scratch dir: " + ec.message());
  // The remote scratch folder is this run's own: a user's folder of any name is never touched.
  const std::string remote = ".vorna-speedtest-" + tag;

  // The result is examined only after both cleanups, so a failed probe does not leave early and
  // skip them.
  auto sample = co_await probe(single, client, n, local, remote, phase);
  (void)co_await cloud_delete(single, remote, true);
  auto rm = [local]() {
    std::error_code e;
    std::filesystem::remove_all(local, e);
  };
  co_await rt::spawn_blocking(rm);
  if (!sample) co_return cloud_fail(std::move(sample).error());

  SpeedtestRecord rec;
  // Whole MiB rounded down, but at least 1.
  rec.mb = std::max<uint64_t>(sample->single_bytes / 1048576, 1);
  rec.parallel = n;
  rec.single_up_bps = static_cast<double>(sample->single_bytes) / sample->single_up_secs;
  // Rates are in bytes per second. Four streams of 6553600 bytes that finish together in 2 s give
  // 13107200; the time runs until the slowest stream is done.
  rec.parallel_up_bps = static_cast<double>(n) * static_cast<double>(sample->stream_bytes) / sample->parallel_up_secs;
  rec.single_down_bps = static_cast<double>(sample->single_bytes) / sample->single_down_secs;
  rec.parallel_down_bps = static_cast<double>(n) * static_cast<double>(sample->stream_bytes) / sample->parallel_down_secs;
  rec.protocol = sample->protocol;
  rec.quic_up_bps = sample->quic_up_bps;
  // A system clock set before 1970 is recorded as 0 and not as a negative time.
  rec.at = std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count(), 0);
  store_speedtest_record(client.base_url, rec);
  co_return SpeedtestOutcome{rec.mb, rec.parallel, rec.single_up_bps, rec.parallel_up_bps, rec.single_down_bps,
                             rec.parallel_down_bps, rec.protocol, rec.quic_up_bps};
}

}  // namespace vorna::cloud
