// bench_signal [DATAGRAMS] [SIZE] [ROUND_TRIPS]
// Through the Node test signaling server on loopback, with its relay byte cap off:
//   - relayed-datagram throughput from one session to its peer (datagrams/s, MB/s with
//     MB = 10^6 bytes), the sender keeping at most 2 MiB in flight so that neither its own
//     bounded queue nor the server's drops anything (a run that stalls for 2 s stops);
//   - message latency: candidate messages bounced between the two sessions, half the round
//     trip (median, 99th percentile and worst).
// Defaults: 20000 datagrams of 1200 bytes, 2000 round trips.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <vorna/rt/rt.hpp>
#include <vorna/signal/session.hpp>

#include "session_fixture.hpp"

namespace {

using namespace vorna;
using namespace vorna::signal;
using Clock = std::chrono::steady_clock;

// At most this many bytes in flight: within the sender's own queue bound and the server's.
constexpr uint64_t kWindowBytes = 2u << 20;

rt::Task<Result<void>> peer_joined(SignalClient& c) {
  for (;;) {
    auto e = co_await c.recv();
    if (!e) co_return fail("the events ended before the peer joined");
    if (e->is<SignalEvent::PeerJoined>()) co_return Result<void>{};
  }
}

rt::Task<void> count_datagrams(SignalClient& c, uint64_t want, std::atomic<uint64_t>& got, std::atomic<uint64_t>& bytes) {
  while (got.load() < want) {
    auto e = co_await c.recv();
    if (!e) co_return;
    if (auto* d = e->get<SignalEvent::RelayData>()) {
      bytes += d->bytes.size();
      ++got;
    }
  }
}

rt::Task<void> bounce(SignalClient& c, SignalSender back, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    for (;;) {
      auto e = co_await c.recv();
      if (!e) co_return;
      if (auto* k = e->get<SignalEvent::Candidate>()) {
        (void)back.send_candidate(k->candidate);
        break;
      }
    }
  }
}

rt::Task<int> bench(std::string url, uint64_t count, size_t size, uint64_t trips) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string code = "BENCHROOMABCDEFGHIJKLMNOPQRST";
  auto a = co_await signal_connect(url, code, SignalRole::Sender, false);
  auto b = co_await signal_connect(url, code, SignalRole::Receiver, false);
  for (auto* c : {&a, &b}) {
    Result<void> r = tl::unexpected(Error("no session"));
    if (*c) r = co_await peer_joined(**c);
    else r = tl::unexpected(c->error());
    if (!r) {
      std::fprintf(stderr, "bench_signal: %s\n", r.error().text.c_str());
      co_return 1;
    }
  }
  // Throughput.
  std::atomic<uint64_t> got{0}, bytes{0};
  auto counter = rt::spawn(ex, count_datagrams(*b, count, got, bytes));
  SignalSender sa = make_signal_sender(*a);
  std::vector<uint8_t> d(size, 0x5a);
  auto t0 = Clock::now();
  const uint64_t window = std::max<uint64_t>(1, kWindowBytes / size);
  auto stalled = [&](uint64_t& seen, Clock::time_point& since) {
    uint64_t now_got = got.load();
    if (now_got != seen) {
      seen = now_got;
      since = Clock::now();
    }
    return Clock::now() - since > std::chrono::seconds(2);
  };
  uint64_t seen = 0;
  auto since = Clock::now();
  bool stall = false;
  for (uint64_t i = 0; i < count && !stall; ++i) {
    while (i - got.load() >= window && !(stall = stalled(seen, since)))
      co_await rt::sleep_for(std::chrono::microseconds(50));
    (void)sa.send_datagram(d);
  }
  while (got.load() < count && !stalled(seen, since)) co_await rt::sleep_for(std::chrono::milliseconds(1));
  counter.abort();
  (void)co_await counter.join();  // gone before the next phase reads the same session
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("relayed datagrams: %llu of %llu x %zu B in %.3f s: %.0f datagrams/s, %.1f MB/s (dropped unread: %llu)\n",
              (unsigned long long)got.load(), (unsigned long long)count, size, secs, got.load() / secs,
              bytes.load() / secs / 1e6, (unsigned long long)b->dropped_datagrams());

  // Latency.
  auto bouncer = rt::spawn(ex, bounce(*b, make_signal_sender(*b), trips));
  std::vector<double> half_rtt_us;
  half_rtt_us.reserve(trips);
  for (uint64_t i = 0; i < trips; ++i) {
    auto s = Clock::now();
    (void)sa.send_candidate(std::to_string(i));
    for (;;) {
      auto e = co_await a->recv();
      if (!e) {
        std::fprintf(stderr, "bench_signal: the events ended\n");
        co_return 1;
      }
      if (e->is<SignalEvent::Candidate>()) break;
    }
    half_rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count() / 2);
  }
  std::sort(half_rtt_us.begin(), half_rtt_us.end());
  auto at = [&](double q) { return half_rtt_us[std::min(half_rtt_us.size() - 1, size_t(q * half_rtt_us.size()))]; };
  std::printf("message latency (half round trip, %llu trips): median %.0f us, p99 %.0f us, worst %.0f us\n",
              (unsigned long long)trips, at(0.5), at(0.99), half_rtt_us.back());
  (void)co_await bouncer.join();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  size_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1200;
  uint64_t trips = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  if (count == 0 || size == 0 || size > 65536 || trips == 0) {
    std::fputs("usage: bench_signal [DATAGRAMS] [SIZE (1..65536)] [ROUND_TRIPS]\n", stderr);
    return 2;
  }
  vorna::signal::test::NodeServer srv({"--relay-bytes-per-sec", "0"});
  vorna::rt::Runtime runtime(2, 2);
  int rc = runtime.block_on(bench(srv.url(), count, size, trips));
  runtime.shutdown();
  return rc;
}
