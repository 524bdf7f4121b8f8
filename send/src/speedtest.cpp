/*
 * Fills a peer connection with dummy bytes to measure its throughput, and keeps a token bucket
 * that can ration such tests. run_speed_test splits the requested size over parallel streams,
 * spawns a speed_test_filler for each one it opens, and turns size and elapsed time into a rate.
 * The tasks share the progress handle, which carries the counters, the rate limit and the stop
 * flag. The bucket stands apart from this, under its own mutex.
 */
#include "vorna/send/speedtest.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::send {

namespace {

rt::Task<void> speed_test_filler(transfer::ProgressHandle progress, std::unique_ptr<transport::PeerSend> send,
                                 int64_t share) {
  static const std::vector<uint8_t> filler(kSpeedTestPiece, 0x5A);
  // The stop is looked at between pieces, so a piece already under way is finished first.
  while (share > 0 && progress->speedtest_stop.load() == 0) {
    size_t piece = static_cast<size_t>(std::min<int64_t>(share, static_cast<int64_t>(kSpeedTestPiece)));
    co_await progress->rate_limit_take(piece);

    auto w = co_await rt::write_all(*send, std::span<const uint8_t>(filler.data(), piece));
    if (!w) break;
    auto n = static_cast<int64_t>(piece);
    progress->bytes_done += n;
    progress->note_bytes_moved(n);
    progress->bytes_sent += n;
    progress->last_progress_ms = transfer::process_now_ms();
    share -= n;
  }
  (void)co_await send->finish();
}

}  // namespace

SpeedTestBudget::SpeedTestBudget(Now now) : now_(std::move(now)), refilled_at_(this->now()) {}

bool SpeedTestBudget::take() {
  const auto t = now();
  std::lock_guard lk(mu_);
  // t was read before the lock, so another caller may already have moved refilled_at_ past it;
  // nothing is refilled then.
  if (t > refilled_at_) {
    const auto grown = (t - refilled_at_) / kSpeedTestRefill;
    if (left_ + grown >= kSpeedTestBurst) {
      left_ = kSpeedTestBurst;
      // At the cap the clock restarts at t, so time spent with a full budget earns nothing later.
      refilled_at_ = t;
    } else {
      left_ += static_cast<int>(grown);
      // Advances by whole periods only: below the cap, 2.5 periods add 2 tokens and the half
      // period counts towards the next one.
      refilled_at_ += grown * kSpeedTestRefill;
    }
  }
  if (left_ == 0) return false;
  --left_;
  return true;
}

rt::Task<Result<void>> run_speed_test(transport::SharedPeerConn conn, transfer::ProgressHandle progress,
                                      std::string_view payload) {
  auto req = core::parse_speed_test(payload);
  // A request that does not parse ends in success, with progress left untouched.
  if (!req) co_return Result<void>{};
  const int64_t size = std::clamp<int64_t>(req->size, 0, kSpeedTestMaxBytes);
  const int64_t n = std::clamp<int64_t>(req->streams, 1, 16);
  const uint64_t seq = progress->speedtest_started.fetch_add(1) + 1;
  progress->reset();
  // A test the window cancelled earlier leaves its stop raised; this one starts clear.
  progress->speedtest_stop = 0;
  progress->chunks_total = 0;
  progress->bytes_total = size;
  progress->batch_hidden = 1;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<void>> writers;
  std::optional<Error> open_error;
  for (int64_t i = 0; i < n; ++i) {
    auto s = co_await conn->open_bi();
    if (!s) {
      open_error = std::move(s.error());
      break;
    }
    // The last stream takes the remainder: 10 bytes over 3 streams go as 3, 3 and 4.
    int64_t share = i + 1 < n ? size / n : size - (n - 1) * (size / n);
    writers.push_back(rt::spawn(ex, speed_test_filler(progress, std::move(s->send), share)));
  }
  if (!open_error)
    for (auto& w : writers) (void)co_await w.join();
  else
    for (auto& w : writers) w.detach();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A stopped test moved less than its size: it gives no rate.
  if (!open_error && progress->speedtest_stop.load() == 0 && elapsed > 0.05) {
    double r = static_cast<double>(size) / elapsed;
    // From 2^63 up the cast to int64_t would be undefined, so the rate is capped there; NaN
    // becomes 0.
    progress->speedtest_rate = std::isnan(r) ? 0 : r >= 9.2233720368547758e18 ? INT64_MAX : static_cast<int64_t>(r);
    progress->speedtest_finished = seq;
  }
  progress->batch_hidden = 0;
  progress->reset();
  if (open_error) co_return fail(std::move(*open_error));
  co_return Result<void>{};
}

}  // namespace vorna::send
