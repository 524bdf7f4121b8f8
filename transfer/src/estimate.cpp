/*
 * Smooths a growing byte count into a shown rate and a remaining time, and names the stage that
 * limits a transfer. smooth_transfer_rate keeps its state in the RateEstimator between calls: a
 * quick average feeds the shown rate, and a slower one feeds the remaining time so that it doesn't
 * jump. classify_bottleneck keeps no state; it compares the speed each stage reaches while busy
 * with the rate actually achieved. bottleneck_key turns its answer into a text key.
 */
#include "vorna/transfer/estimate.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorna::transfer {

// `a` is the running byte count and `b` the bytes still to go; with b at 0 no remaining time is
// shown.
RateEstimate smooth_transfer_rate(RateEstimator& s, std::chrono::steady_clock::time_point now, int64_t a,
                                  int64_t b) {
  if (!s.last) {
    s.last = now;
    // The first call only sets a baseline, so bytes already present are not taken for speed.
    s.last_bytes = s.first_bytes = a;
    s.resume_mark = false;
    s.output = {};
    return s.output;
  }
  double dt = now > *s.last ? std::chrono::duration<double>(now - *s.last).count() : 0.0;
  // After a pause the baseline moves without a measurement, so the gap doesn't count as slow
  // transfer. A gap of 6 seconds or more also makes the slow average wait through a new start.
  if (s.resume_mark) {
    if (dt >= 6.0) s.started = false;
    s.last = now;
    s.last_bytes = a;
    s.resume_mark = false;
    s.no_change = false;
    s.quiet_time = 0;
    s.quiet_bytes = 0;
    s.last_move_at = s.active;
    return s.output;
  }
  if (dt < 0.2) return s.output;
  // A short spell without new bytes only counts the remaining time down in a copy. The state is
  // left alone, so the next sample spans the whole gap: 10 MB after 2 seconds reads as 5 MB/s, not
  // as zero and then a spike.
  if (b != 0 && dt < 2.5 && a == s.last_bytes && !s.no_change) {
    RateEstimate o = s.output;
    o.active = s.active + dt;
    o.eta = std::max(s.eta - dt, 0.0);
    o.eta_shown = s.eta_valid;
    return o;
  }
  // Full sample.
  s.last = now;
  int64_t delta = a - s.last_bytes;
  s.last_bytes = a;
  s.no_change = delta == 0;
  double prev = s.active;
  s.active += dt;
  s.moved += delta;
  if (delta > 0) {
    s.last_move_at = s.active;
    if (!s.started) {
      s.started = true;
      s.started_at = prev;
    }
  }
  // Dividing by the weight corrects for an average that began at 0: after one step with factor
  // 0.1, both sum and weight hold a tenth, and the quotient is the full sample.
  double slow = std::max(s.slow_num / std::max(s.slow_weight, 1e-9), 0.0);
  double inst = static_cast<double>(delta) / dt;
  // After a long silence, less than half of what the slow rate would have delivered means a real
  // stall. At 10 MB/s and 8 quiet seconds, anything under 40 MB restarts the quick average.
  bool burst = s.quiet_time >= 6.0 && delta > 0 && slow > 0 && static_cast<double>(delta) < 0.5 * slow * s.quiet_time;
  if (burst) {
    s.started = true;
    s.started_at = prev;
    s.fast_num = 0;
    s.fast_weight = 0;
  }
  // Derived from dt, so uneven call intervals smooth alike; one second moves the average about 28%
  // of the way.
  double k = 1.0 - std::exp(-dt / 3.0);
  double pf = std::max(s.fast_num / std::max(s.fast_weight, 1e-9), 0.0);
  double sample = std::max(inst, -pf);
  s.fast_num += (sample - s.fast_num) * k;
  s.fast_weight += (1.0 - s.fast_weight) * k;
  double rate = std::max(s.fast_num / std::max(s.fast_weight, 1e-9), 0.0);

  // The slow average normally follows over 20 seconds. Once the quick rate has differed by more
  // than 30% for 8 seconds it follows over 6, until they are within 10%. A quick rate under a
  // fifth of the slow one counts as a dip and doesn't start this.
  double tau = 20.0;
  if (slow > 0) {
    double rel = std::abs(rate - slow) / slow;
    if (s.fast_follow) {
      if (rate >= 0.2 * slow && rel > 0.1) {
        tau = 6.0;
      } else {
        s.fast_follow = false;
        s.divergence = 0;
      }
    } else if (rate >= 0.2 * slow && rel > 0.3) {
      s.divergence += dt;
      if (s.divergence >= 8.0) {
        s.fast_follow = true;
        tau = 6.0;
      }
    } else {
      s.divergence = 0;
    }
  } else {
    s.fast_follow = false;
    s.divergence = 0;
  }

  if (delta > 0) {
    double period, smp, at;
    if (burst) {
      period = dt;
      smp = inst;
      at = prev;
    } else {
      // The silent time is charged to the bytes that end it: 3 quiet seconds and then 40 MB in 1
      // second count as 10 MB/s over 4 seconds.
      period = dt + s.quiet_time;
      smp = static_cast<double>(s.quiet_bytes + delta) / period;
      at = prev - s.quiet_time;
    }
    s.quiet_time = 0;
    s.quiet_bytes = 0;
    // Samples that begin within two seconds of the start are left out, so the ramp-up doesn't
    // weigh on the estimate.
    if (s.started && at >= s.started_at + 2.0) {
      double kk = 1.0 - std::exp(-period / tau);
      s.slow_num += (smp - s.slow_num) * kk;
      s.slow_weight += (1.0 - s.slow_weight) * kk;
      s.slow_time += period;
      slow = std::max(s.slow_num / std::max(s.slow_weight, 1e-9), 0.0);
    }
  } else {
    s.quiet_time += dt;
    s.quiet_bytes += delta;
  }

  double average = s.active > 0 ? static_cast<double>(std::max<int64_t>(s.moved, 0)) / s.active : 0.0;
  bool stalled = false;
  std::optional<double> r;
  if (b != 0) {
    stalled = s.active - s.last_move_at >= 6.0;
    if (slow >= 1.0 && !stalled && s.slow_time >= 1.5) {
      double est = static_cast<double>(b) / slow;
      // More than 2,592,000 seconds, 30 days, is treated as no estimate.
      if (est <= 2'592'000.0) r = est;
    }
    if (!r) s.eta_valid = false;
  } else {
    r = 0.0;
  }
  bool eta_shown = false;
  if (r) {
    double v = *r;
    if (s.eta_valid) {
      // The old value is first counted down by dt, then moved towards the new one, faster when
      // they are more than 35% apart. From 100 with dt 1 and a new value of 50, it starts at 99
      // and lands near 75.
      double g = std::max(s.eta - dt, 0.0);
      double t = std::abs(v - g) / std::max({v, g, 1.0}) > 0.35 ? 1.5 : 6.0;
      v = std::max(g + (v - g) * (1.0 - std::exp(-dt / t)), 0.0);
    }
    s.eta_valid = true;
    s.eta = v;
    eta_shown = b != 0;
  }
  s.output = {eta_shown, s.eta, rate, average, s.active, stalled};
  return s.output;
}

namespace {

constexpr uint64_t kBusyNs = 50'000'000;
constexpr uint64_t kStageBytes = 8'388'608;

struct Stage {
  bool measurable = false;
  double rate = 0;
};

Stage stage_of(uint64_t bytes, uint64_t ns) {
  Stage s;
  // Both limits must be passed, 50 ms busy and 8 MiB, or the rate rests on too little to judge by.
  s.measurable = ns > kBusyNs && bytes > kStageBytes;
  s.rate = ns > 0 ? static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9) : 0.0;
  return s;
}

}  // namespace

Bottleneck classify_bottleneck(const StageValues& st, double R, bool known, double P, bool sending) {
  // Written as a negation so that a NaN rate also ends here.
  if (!(R > 1.0)) return Bottleneck::None;
  // Up to 1.3 times the achieved rate a stage may be the limit; above 2 times it has room to
  // spare. Between the two it is neither, and mostly leads to no verdict.
  auto near = [&](const Stage& s) { return s.rate <= 1.3 * R; };
  auto fast = [&](const Stage& s) { return s.rate > 2.0 * R; };
  if (sending) {
    Stage read = stage_of(st.read_bytes, st.read_ns);
    Stage cpu = stage_of(st.read_bytes, st.cpu_ns);
    Stage net = stage_of(st.net_bytes, st.net_ns);
    auto network = [&] { return known && P <= 1.3 * R ? Bottleneck::ReceiverSide : Bottleneck::Network; };
    if (read.measurable && near(read) && (st.cpu_ns <= kBusyNs || fast(cpu)) && (!net.measurable || fast(net)))
      return Bottleneck::SourceDisk;
    if (cpu.measurable) {
      if (near(cpu) && (!read.measurable || fast(read)) && (!net.measurable || fast(net))) {
        // The larger of the two sums is the base, so a share can't exceed the whole when the
        // counters are read at slightly different moments.
        double x = static_cast<double>(std::max(st.hash_ns + st.compress_ns, st.cpu_ns));
        if (static_cast<double>(st.compress_ns) > 0.7 * x) return Bottleneck::SenderCompress;
        if (static_cast<double>(st.hash_ns) > 0.7 * x) return Bottleneck::SenderHash;
        return Bottleneck::SenderCpu;
      }
      if (!net.measurable || !near(net)) return Bottleneck::None;
      if (read.measurable && !fast(read)) return Bottleneck::None;
      if (fast(cpu)) return network();
      return Bottleneck::None;
    }
    if (net.measurable && near(net) && !(read.measurable && !fast(read))) return network();
    return Bottleneck::None;
  }
  Stage verify = stage_of(st.write_bytes, st.verify_ns);
  Stage write = stage_of(st.write_bytes, st.write_ns);
  if (write.measurable && near(write) && (st.verify_ns <= kBusyNs || fast(verify))) return Bottleneck::DestDisk;
  if (verify.measurable) {
    if (near(verify) && !(st.write_ns > kBusyNs && write.rate <= 2.0 * R)) return Bottleneck::ReceiverVerify;
    if (!fast(verify)) return Bottleneck::None;
    if (!write.measurable || fast(write)) return Bottleneck::SenderOrNetwork;
    return Bottleneck::None;
  }
  if (write.measurable && fast(write)) return Bottleneck::SenderOrNetwork;
  return Bottleneck::None;
}

std::string bottleneck_key(Bottleneck b) {
  static constexpr std::array<const char*, 7> kKeys = {"source-disk",  "sender-cpu",  "network",          "receiver-cpu",
                                                       "dest-disk",    "receiver-side", "sender-or-network"};
  auto c = static_cast<unsigned>(b);
  if (b == Bottleneck::None) return {};
  // None aside, values 0 to 2 all give "sender-cpu" and later ones are shifted by three, so 3 is
  // "source-disk" and 5 is "network". Changing the enum's numbering means changing this too.
  unsigned i = c < 3 ? 1 : c - 3;
  if (i >= kKeys.size()) return {};
  return std::string("bn.") + kKeys[i];
}

}  // namespace vorna::transfer
