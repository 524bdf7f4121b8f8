/*
 * Runs one direction of a speed test and works out its rate. QUIC links are dialled first; then
 * the data streams add bytes to shared counters while a sampler reads the total about every 100
 * ms. Once the streams are joined, the sampler is told to stop and returns the best window rate it
 * saw, which becomes the result.
 */
#include "vorna/speedtest/phase.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/exception.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/speedtest/info.hpp"
#include "vorna/speedtest/planes.hpp"

namespace vorna::speedtest {

// With samples about 100 ms apart, 16 of them span some 1.5 s and 6 some 0.5 s.
size_t sample_window(bool upload, size_t links) { return upload || links > 1 ? 16 : 6; }

std::optional<double> WindowRate::add(double seconds, uint64_t total) {
  ring_.emplace_back(seconds, total);
  if (ring_.size() > window_) ring_.erase(ring_.begin());
  const auto [t0, b0] = ring_.front();
  const double span = seconds - t0;
  // No rate comes out until the span reaches three quarters of the window, 1.2 s for 16 samples or
  // 0.45 s for 6, so a brief burst at the start can't set the peak. A window with no new bytes
  // gives none either. 3000000 bytes over 1.5 s give 2000000 per second.
  if (total <= b0 || span < double(window_) * 0.1 * 0.75) return std::nullopt;
  const double rate = double(total - b0) / span;
  peak_ = std::max(peak_, rate);
  return rate;
}

rt::Task<double> sample_window_rate(std::shared_ptr<const PhaseCounters> counters, SharedLive live,
                                    std::shared_ptr<const std::atomic<bool>> stop, size_t window) {
  WindowRate w(window);
  const auto origin = rt::Clock::now();
  for (;;) {
    const double t = std::chrono::duration<double>(rt::Clock::now() - origin).count();
    if (auto rate = w.add(t, counters->total()); rate && live) {
      std::lock_guard lk(live->m);
      live->live_bps = *rate;
    }
    // Tested after the sample, so the last round still counts towards the peak.
    if (stop->load(std::memory_order_relaxed)) co_return w.peak();
    co_await rt::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// The runtime's text for a stream task that did not end by itself.
std::string task_failure(const std::exception_ptr& e) { return "task: " + exception_text(e); }

// One stream of a TLS phase: the interface it binds to (none: the default route) and the
// counter it adds to.
struct TlsSlot {
  std::optional<transport::BondedInterface> bind;
  size_t index = 0;
  bool is_link = false;  // a link of the plane (not the default route standing in for none)
};

// The links that can reach the server, or the default route when none can.
std::vector<TlsSlot> tls_slots(const TlsPlane& p) {
  std::vector<TlsSlot> slots;
  for (size_t i = 0; i < p.links.size(); ++i)
    if (p.links[i].reaches(p.server.address())) slots.push_back({p.links[i].iface, i, true});
  if (slots.empty()) slots.push_back({std::nullopt, 0, false});
  return slots;
}

}  // namespace

rt::Task<Result<PhaseResult>> run_speedtest_phase(SpeedtestPlane plane, uint64_t secs, bool upload, CancelFlag cancel,
                                                  SharedLive live, SpeedtestLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  const bool quic = std::holds_alternative<QuicPlane>(plane);
  // At least 1, because the default route needs a counter at index 0 even when the plane has no
  // links.
  const size_t link_count =
      std::max<size_t>(1, quic ? std::get<QuicPlane>(plane).links.size() : std::get<TlsPlane>(plane).links.size());

  QuicLinks dialled;
  if (quic) {
    const auto& p = std::get<QuicPlane>(plane);
    // Dialling comes before the start time, so QUIC handshakes don't use up measured seconds. If
    // it fails, neither the sampler nor a stream has been spawned.
    VORNA_CO_TRY_ASSIGN(dialled, co_await connect_quic_links(p.server, *p.config, p.links, *cancel, limits));
  }

  auto counters = std::make_shared<PhaseCounters>(link_count);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sampler = rt::spawn(ex, sample_window_rate(counters, live, stop, sample_window(upload, link_count)));

  const auto start = rt::Clock::now();
  // Each stream gets its own copy of job, which is why link_index can change between spawns.
  StreamJob job{start + std::chrono::seconds(secs), cancel, counters, secs, 0, upload, limits};
  std::vector<bool> used(link_count, false);
  std::vector<rt::JoinHandle<Result<void>>> streams;
  if (quic) {
    for (const auto& c : dialled.conns) {
      job.link_index = c.link_index;
      used[c.link_index] = true;
      streams.push_back(rt::spawn(ex, quic_link_stream(c.conn, job)));
    }
  } else {
    const auto& p = std::get<TlsPlane>(plane);
    const auto slots = tls_slots(p);
    for (uint64_t i = 0; i < p.streams; ++i) {
      // Streams take the slots in turn: five streams over links 0 and 2 go to 0, 2, 0, 2, 0.
      const TlsSlot& s = slots[i % slots.size()];
      job.link_index = s.index;
      if (s.is_link) used[s.index] = true;
      streams.push_back(rt::spawn(ex, tls_link_stream(p.server, p.pin, p.server_name, s.bind, job)));
    }
  }

  size_t succeeded = 0;
  std::optional<std::string> first_error;
  // The handles are joined even after a failure. One successful stream is enough for the phase,
  // and the first error in spawn order is kept in case there is none.
  for (auto& h : streams) {
    std::optional<std::string> err;
    try {
      auto r = co_await h.join();
      if (!r)
        err = "task: " + r.error().text;
      else if (!*r)
        err = r->error().text;
      else
        ++succeeded;
    } catch (...) {
      err = task_failure(std::current_exception());
    }
    if (err && !first_error) first_error = std::move(err);
  }
  const double elapsed = std::max(std::chrono::duration<double>(rt::Clock::now() - start).count(), 0.001);
  stop->store(true);
  double peak = 0;
  try {
    if (auto r = co_await sampler.join(); r) peak = *r;
  } catch (...) {
  }
  dialled.close_all();

  // Comes before the success count, because a stream cancelled during its data still reports
  // success.
  if (cancel->load()) co_return fail(ErrorKind::Interrupted, std::string(kCancelled));
  if (succeeded == 0) co_return fail(first_error.value_or("all streams failed"));
  PhaseResult out;
  // A run too short to yield a window rate falls back to the average over the elapsed time.
  out.rate = peak > 0 ? peak : double(counters->total()) / elapsed;
  // Time beyond secs is left out: 10.8 s elapsed in a 10 s phase divides by 10. The floor prevents
  // a division by zero. These are averages, so they need not add up to out.rate.
  const double divisor = std::max(std::min(elapsed, double(secs)), 0.001);
  for (size_t i = 0; i < link_count; ++i) out.link_rates.push_back(double(counters->link(i)) / divisor);
  out.link_used = std::move(used);
  co_return out;
}

}  // namespace vorna::speedtest
