/*
 * Estimates a path's bandwidth and round-trip time, turns them into a congestion window, and reads
 * the choice of congestion control from VORNA_CC. The controller's state sits in f_: on_sent and
 * on_ack feed the bandwidth samples, on_ack moves the window, on_congestion_event records losses,
 * and on_end_acks closes a round, judges its losses and steps the state machine. Startup leads to
 * Drain, after which Down, Cruise, Refill and Up repeat; on_ack can cut in with ProbeRtt.
 * ConnDriver::setup takes just the kind from a CcChoice.
 */
#include "vorna/transport/quic/cc.hpp"

#include <algorithm>
#include <atomic>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;

constexpr Duration kProbeRttInterval = 5s;  // min_rtt_stamp older than this starts ProbeRtt
constexpr Duration kProbeRttMinTime = 200ms;
constexpr Duration kCruiseTime = 2500ms;  // from the start of a probe cycle to the refill
constexpr double kLossThreshold = 0.02;
constexpr double kLossBackoff = 0.7;
constexpr double kDownDrainTo = 0.9;
constexpr double kUpRaise = 1.25;
constexpr uint32_t kStartupRoundsWithoutGrowth = 2;  // more than this ends Startup
constexpr uint32_t kUpRounds = 4;

uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// later - earlier, zero when later is not after earlier.
Duration elapsed(Instant later, Instant earlier) {
  const int64_t a = later.time_since_epoch().count();
  const int64_t b = earlier.time_since_epoch().count();
  // Instants that are equal or run backwards give zero, so callers test for zero before they
  // divide by the result.
  if (a <= b) return Duration::zero();
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return Duration::max();
  return Duration(r);
}

Instant plus(Instant t, Duration d) {
  int64_t r;
  // The addition can overflow only when both operands have the same sign, so the sign of d tells
  // which end of the range to clamp to.
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &r))
    r = d.count() < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return Instant(Duration(r));
}

// Counts on Duration ticking in nanoseconds.
double seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

std::string_view state_name(Bbr3State s) {
  switch (s) {
    case Bbr3State::Startup: return "Startup";
    case Bbr3State::Drain: return "Drain";
    case Bbr3State::ProbeBwDown: return "ProbeBwDown";
    case Bbr3State::ProbeBwCruise: return "ProbeBwCruise";
    case Bbr3State::ProbeBwRefill: return "ProbeBwRefill";
    case Bbr3State::ProbeBwUp: return "ProbeBwUp";
    case Bbr3State::ProbeRtt: return "ProbeRtt";
  }
  return "?";
}

Bbr3Controller::Bbr3Controller(uint16_t mtu) { f_.mss = mtu; }

// Four packets of the current size, 4800 bytes for an mss of 1200. It is computed on each call, so
// on_mtu_update moves it at once.
uint64_t Bbr3Controller::floor_window() const { return mul_sat(f_.mss, 4); }

// The best rate of the current and the previous probe cycle, in bytes per second.
uint64_t Bbr3Controller::max_bw() const { return std::max(f_.bw_prev, f_.bw_cur); }

// Bytes that fill the path for one round trip: 10,000,000 bytes/s at a min_rtt of 20 ms give
// 200,000. Empty until there is both a bandwidth sample and an RTT, and callers then fall back on
// a fixed window.
std::optional<uint64_t> Bbr3Controller::bdp() const {
  const uint64_t bw = max_bw();
  if (!f_.min_rtt || bw == 0) return std::nullopt;
  return saturating_u64(seconds(*f_.min_rtt) * static_cast<double>(bw));
}

void Bbr3Controller::start_probe_cycle(Instant now) {
  f_.state = Bbr3State::ProbeBwDown;
  f_.cycle_deadline = plus(now, kCruiseTime);
  // Shifting the samples ages out an old peak after two cycles: with bw_prev 10 and bw_cur 8,
  // max_bw falls from 10 to 8 here. The new cycle starts with no sample of its own.
  f_.bw_prev = f_.bw_cur;
  f_.bw_cur = 0;
}

void Bbr3Controller::on_sent(Instant now, uint64_t bytes, uint64_t last_packet_number) {
  f_.last_sent_pn = last_packet_number;
  f_.bytes_in_flight = add_sat(f_.bytes_in_flight, bytes);
  // Keeps the total from before this report, so that on_ack can work out the last report's bytes
  // over the time between the last two reports.
  f_.prev_sent_total = f_.sent_total;
  f_.sent_total += bytes;  // wraps: the difference to prev_sent_total stays exact
  f_.prev_last_sent = f_.last_sent;
  f_.last_sent = now;
}

void Bbr3Controller::on_ack(Instant now, Instant /*sent*/, uint64_t bytes, bool app_limited,
                            const RttEstimator& rtt) {
  f_.bytes_in_flight = bytes >= f_.bytes_in_flight ? 0 : f_.bytes_in_flight - bytes;
  f_.round_acked = add_sat(f_.round_acked, bytes);
  const std::optional<Instant> t_ack = f_.last_ack;
  f_.last_ack = now;

  // Bandwidth sample: the ack rate since the previous ack, capped by the rate of the last
  // send report.
  if (f_.prev_last_sent && f_.last_sent) {
    // Two reports at the same instant leave the send rate unbounded, and the ack rate alone then
    // decides.
    uint64_t send_rate = kU64Max;
    if (*f_.last_sent > *f_.prev_last_sent) {
      const double interval = seconds(elapsed(*f_.last_sent, *f_.prev_last_sent));
      send_rate = interval > 0.0
                      ? saturating_u64(static_cast<double>(f_.sent_total - f_.prev_sent_total) / interval)
                      : 0;
    }
    if (t_ack) {
      const Duration interval2 = elapsed(now, *t_ack);
      if (interval2 > Duration::zero()) {
        const uint64_t ack_rate = saturating_u64(static_cast<double>(bytes) / seconds(interval2));
        const uint64_t sample = std::min(ack_rate, send_rate);
        // An app-limited sample shows what the application offered, not what the path can carry,
        // so it is left out. Others count only when they raise the cycle's maximum.
        if (!app_limited && sample != 0 && sample != kU64Max && sample > f_.bw_cur) f_.bw_cur = sample;
      }
    }
  }

  // The window drops to the target at once and grows towards it by the acknowledged bytes.
  const std::optional<uint64_t> b = bdp();
  const double base = b ? static_cast<double>(*b) : static_cast<double>(kInitialWindow);
  const uint64_t target = std::max(saturating_u64(base * window_gain(f_.state)), floor_window());
  f_.cwnd = std::min(target, add_sat(f_.cwnd, bytes));

  const Duration sample = rtt.min_rtt();
  if (!f_.min_rtt || sample < *f_.min_rtt) {
    f_.min_rtt = sample;
    f_.min_rtt_stamp = now;
  }

  // The stamp moves when a lower RTT is seen or a ProbeRtt ends. Without either for more than 5 s,
  // ProbeRtt interrupts whatever state is running, for at least 200 ms or one min_rtt if that is
  // longer.
  if (f_.state != Bbr3State::ProbeRtt && f_.min_rtt_stamp &&
      elapsed(now, *f_.min_rtt_stamp) > kProbeRttInterval) {
    f_.state = Bbr3State::ProbeRtt;
    f_.probe_rtt_done = plus(now, std::max(*f_.min_rtt, kProbeRttMinTime));
  }
}

void Bbr3Controller::on_congestion_event(Instant /*now*/, Instant /*sent*/, bool persistent_congestion,
                                         uint64_t lost_bytes) {
  // An ordinary loss is only noted here; on_end_acks reacts once per round, however many losses
  // the round had. Persistent congestion acts at once: the window falls to the floor and the
  // growth test of Startup begins afresh.
  f_.round_lost = add_sat(f_.round_lost, lost_bytes);
  f_.round_had_loss = true;
  if (!persistent_congestion) return;
  f_.cwnd = floor_window();
  f_.inflight_hi.reset();
  f_.full_bw = 0;
  f_.full_bw_rounds = 0;
  f_.state = Bbr3State::Startup;
}

void Bbr3Controller::on_end_acks(Instant now, uint64_t in_flight, bool /*app_limited*/,
                                 std::optional<uint64_t> largest_acked) {
  f_.bytes_in_flight = in_flight;
  // round_end_pn is the last packet sent when the previous round closed. If that was 120, this
  // round ends with the first ack that reaches 120 or beyond.
  if (!largest_acked || *largest_acked < f_.round_end_pn) return;  // the round goes on

  const std::optional<uint64_t> b = bdp();
  if (f_.round_had_loss) {
    // Without an earlier bound the cut starts from twice the BDP. With a BDP of 100,000 the first
    // lossy round sets about 140,000; the next would give 98,000 and is held at 100,000.
    const uint64_t old = f_.inflight_hi ? *f_.inflight_hi : b ? mul_sat(*b, 2) : mul_sat(floor_window(), 2);
    const uint64_t floor = b ? *b : floor_window();
    f_.inflight_hi = std::max({saturating_u64(static_cast<double>(old) * kLossBackoff), floor, floor_window()});
  }
  // Above 2% of the round's bytes: 3 lost against 97 acknowledged is excessive, 1 against 99 is
  // not. The test for zero also keeps 0/0 out of the division.
  const bool excessive =
      f_.round_acked != 0 &&
      static_cast<double>(f_.round_lost) /
              (static_cast<double>(f_.round_acked) + static_cast<double>(f_.round_lost)) >
          kLossThreshold;

  switch (f_.state) {
    case Bbr3State::Startup: {
      const uint64_t bw = max_bw();
      // Growth means more than a quarter above the last mark: from 1000, a rate of 1251 counts and
      // 1250 does not. The third round in a row without growth ends Startup.
      if (bw > add_sat(f_.full_bw, f_.full_bw / 4)) {
        f_.full_bw = bw;
        f_.full_bw_rounds = 0;
      } else {
        if (f_.full_bw_rounds < std::numeric_limits<uint32_t>::max()) ++f_.full_bw_rounds;
        if (f_.full_bw_rounds > kStartupRoundsWithoutGrowth) f_.state = Bbr3State::Drain;
      }
      // Heavy loss ends Startup early, but only once a BDP exists, because Drain cannot finish
      // without one.
      if (excessive && (f_.bw_prev != 0 || f_.bw_cur != 0) && f_.min_rtt) f_.state = Bbr3State::Drain;
      break;
    }
    case Bbr3State::Drain:
      if (b && f_.bytes_in_flight <= *b) start_probe_cycle(now);
      break;
    case Bbr3State::ProbeBwDown:
      if (b && f_.bytes_in_flight <= saturating_u64(static_cast<double>(*b) * kDownDrainTo))
        f_.state = Bbr3State::ProbeBwCruise;
      break;
    case Bbr3State::ProbeBwCruise:
      // The deadline was set when the cycle began, so time spent in ProbeBwDown counts towards the
      // 2.5 s.
      if (f_.cycle_deadline && now >= *f_.cycle_deadline) {
        f_.state = Bbr3State::ProbeBwRefill;
        f_.up_rounds = 0;
      }
      break;
    case Bbr3State::ProbeBwRefill:
      f_.state = Bbr3State::ProbeBwUp;
      f_.up_rounds = 0;
      break;
    case Bbr3State::ProbeBwUp:
      ++f_.up_rounds;
      if (f_.up_rounds >= kUpRounds || excessive) {
        // Rounds without heavy loss prove the path carries more, so the bound rises to at least
        // 1.25 times the BDP. After excessive loss it stays as cut above.
        if (!excessive && b && f_.inflight_hi)
          f_.inflight_hi = std::max(*f_.inflight_hi, saturating_u64(kUpRaise * static_cast<double>(*b)));
        start_probe_cycle(now);
      }
      break;
    case Bbr3State::ProbeRtt:
      if (f_.probe_rtt_done && now >= *f_.probe_rtt_done) {
        f_.probe_rtt_done.reset();
        // Without a fresh stamp the next ack would start ProbeRtt again.
        f_.min_rtt_stamp = now;
        start_probe_cycle(now);
      }
      break;
  }

  f_.round_had_loss = false;
  f_.round_acked = 0;
  f_.round_lost = 0;
  // The next round lasts until a packet sent up to now, or a later one, is acknowledged.
  f_.round_end_pn = f_.last_sent_pn;
}

void Bbr3Controller::on_mtu_update(uint16_t new_mtu) { f_.mss = new_mtu; }

uint64_t Bbr3Controller::window() const {
  uint64_t w = f_.cwnd;
  // The loss bound is applied on reading and leaves cwnd alone, so raising or dropping inflight_hi
  // takes effect at once.
  if (f_.inflight_hi && *f_.inflight_hi < w) w = *f_.inflight_hi;
  return std::max(w, floor_window());
}

CcMetrics Bbr3Controller::metrics() const {
  // max_bw is in bytes per second; the metric is in bits.
  return CcMetrics{window(), f_.inflight_hi, mul_sat(max_bw(), 8)};
}

std::unique_ptr<CongestionController> Bbr3Controller::clone() const {
  return std::make_unique<Bbr3Controller>(*this);
}

std::unique_ptr<CongestionController> Bbr3Factory::build(Instant /*now*/, uint16_t mtu) const {
  return std::make_unique<Bbr3Controller>(mtu);
}

CcChoice cc_choice_from_value(std::optional<std::string_view> value) {
  // Exactly the names: " bbr3" is any other value.
  const std::string_view v = value ? *value : std::string_view{};
  if (v == "bbr3") return CcChoice{CcKind::Bbr3, Bbr3Controller::kInitialWindow, std::make_shared<Bbr3Factory>()};
  if (v == "bbr") return CcChoice{CcKind::Bbr, 240000, nullptr};
  // Unset, empty and unknown names end here, as does "BBR3", since the comparison is
  // case-sensitive.
  return CcChoice{CcKind::Cubic, 12000, nullptr};
}

CcChoice cc_choice_from_env() {
  const std::optional<std::string> v = env_get("VORNA_CC");
  CcChoice c = cc_choice_from_value(v ? std::optional<std::string_view>(*v) : std::nullopt);
  static std::atomic<bool> noticed{false};
  // The kind is tested first, so other choices leave the flag alone and the notice appears once
  // per process, at the first bbr3 choice.
  if (c.kind == CcKind::Bbr3 && !noticed.exchange(true))
    diag::line(kBbr3FallbackNotice);
  return c;
}

}  // namespace vorna::transport
