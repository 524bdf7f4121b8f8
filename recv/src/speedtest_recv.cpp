#include "vorna/recv/speedtest_recv.hpp"

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "vorna/rt/time.hpp"

namespace vorna::recv {

namespace {

using Clock = std::chrono::steady_clock;

void count_bytes(transfer::TransferProgress& p, std::atomic<uint64_t>& total, uint64_t n) {
  total.fetch_add(n);
  p.bytes_done.fetch_add(int64_t(n));
  p.receive_activity_ms.store(std::max<uint64_t>(transfer::process_now_ms(), 1));
}

rt::Task<uint64_t> meter_stream(transfer::ProgressHandle progress, DataStream stream,
                                std::shared_ptr<std::atomic<uint64_t>> total, uint64_t already, RateMeterOptions opt) {
  uint64_t own = already;
  std::vector<uint8_t> buf(kSpeedTestReadBuffer);
  for (;;) {
    if (progress->speedtest_stop.load() != 0) break;
    auto n = co_await rt::select_timeout(opt.read_wait, stream->read_some(buf));
    if (!n) continue;  // idle: look at the cancel flag again
    if (!*n || **n == 0) break;
    own += **n;
    count_bytes(*progress, *total, **n);
  }
  co_return own;
}

int64_t to_i64(double r) {
  if (std::isnan(r)) return 0;
  if (r >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (r <= 0) return 0;
  return int64_t(r);
}

}  // namespace

size_t speed_test_stream_count(uint64_t streams) {
  return streams == 0 ? 1 : size_t(std::min<uint64_t>(streams, kSpeedTestMaxStreams));
}

rt::Task<double> sample_peak_rate(std::shared_ptr<std::atomic<uint64_t>> total, std::shared_ptr<std::atomic<bool>> stop,
                                  RateMeterOptions opt) {
  struct Sample {
    Clock::time_point at;
    uint64_t total;
  };
  std::deque<Sample> ring;
  double peak = 0;
  for (;;) {
    const auto now = Clock::now();
    ring.push_back({now, total->load()});
    if (ring.size() > 6) ring.pop_front();
    const Sample& ref = ring.front();
    const double span = std::chrono::duration<double>(now - ref.at).count();
    const uint64_t t = ring.back().total;
    if (t > ref.total && span >= std::chrono::duration<double>(opt.min_span).count()) {
      const double rate = double(t - ref.total) / span;
      if (!std::isnan(rate) && rate > peak) peak = rate;
    }
    if (stop->load()) co_return peak;
    co_await rt::sleep_for(opt.sample_every);
  }
}

rt::Task<void> spawn_rate_meters(int64_t size, uint64_t streams, transport::SharedPeerConn conn,
                                 transfer::ProgressHandle progress, StreamRouterPtr router, RateMeterOptions opt) {
  auto ex = co_await boost::asio::this_coro::executor;
  const uint64_t seq = progress->speedtest_started.fetch_add(1) + 1;
  progress->reset();
  progress->speedtest_stop = 0;
  progress->aux_done = 0;
  progress->bytes_total = size < 0 ? 0 : size;
  progress->batch_hidden = 1;

  const auto start = Clock::now();
  auto total = std::make_shared<std::atomic<uint64_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sampler = rt::spawn(ex, sample_peak_rate(total, stop, opt));

  std::optional<rt::Receiver<DataStream>> claimed;
  if (router) claimed = router->claim(kSpeedTestTag);
  const size_t n = speed_test_stream_count(streams);
  std::vector<rt::JoinHandle<uint64_t>> meters;
  for (size_t i = 0; i < n; ++i) {
    if (progress->speedtest_stop.load() != 0) break;
    DataStream s;
    uint64_t already = 0;
    if (claimed) {
      auto got = co_await rt::select_timeout(opt.accept_wait, claimed->recv());
      if (!got || !*got) break;
      s = std::move(**got);
      already = kSpeedTestTag.size();
      count_bytes(*progress, *total, already);
    } else {
      auto got = co_await rt::select_timeout(opt.accept_wait, conn->accept_bi());
      if (!got || !*got) break;
      (**got).send.reset();
      s = std::move((**got).recv);
    }
    meters.push_back(rt::spawn(ex, meter_stream(progress, std::move(s), total, already, opt)));
  }
  if (router) router->release(kSpeedTestTag);
  uint64_t received = 0;
  for (auto& m : meters) {
    auto r = co_await m.join();
    if (r) received += *r;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop->store(true);
  auto peak_r = co_await sampler.join();
  const double peak = peak_r ? *peak_r : 0;
  if (progress->speedtest_stop.load() == 0) {
    const double rate = peak > 0 ? peak : elapsed > 0 ? double(received) / elapsed : 0;
    progress->speedtest_rate = to_i64(rate);
    progress->speedtest_finished = seq;
  }
  progress->batch_hidden = 0;
}

}  // namespace vorna::recv
