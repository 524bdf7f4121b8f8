/*
 * Checks the BBR3 congestion controller, its factory, and the choice of a controller from a plain
 * value or from the VORNA_CC variable. Most controller cases are text scripts: a table row gives
 * an MTU and a list of steps, and the runner splits each step into tokens, then turns it into one
 * controller call or a set of field checks. The scripts carry their own times and no clock is
 * read, so an expected number follows entirely from the steps before it in the same row. Further
 * tests feed the controller random events and check bounds that must hold after each one. The
 * environment test changes a process-wide variable and puts it back at the end.
 */
#include "vorna/transport/quic/cc.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;

// The path's minimum RTT as the stack's estimator would report it.
struct FixedRtt final : RttEstimator {
  // Zero until set; callers store the RTT here before on_ack, which gets the estimator as an
  // argument.
  Duration value{};
  Duration min_rtt() const override { return value; }
};

// Scripts count time from the clock's zero point, so ns_of can turn a stored Instant straight back
// into the script's number.
Instant at(Duration d) { return Instant(d); }

// Empty tokens are dropped, so repeated or trailing separators do no harm and an empty input gives
// an empty list. The results are views into s, so the text must outlive them; the scripts are
// string literals, which do.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t p = s.find(sep);
    std::string_view tok = s.substr(0, p);
    if (!tok.empty()) out.push_back(tok);
    // The last token has no separator after it. Without this break, p + 1 would wrap round to 0,
    // remove_prefix would take nothing off and the loop would never end.
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return out;
}

// The whole token must be a number: "12x", "-1", an empty token and a value above 64 bits all give
// nullopt. The word "max" spares the scripts the twenty-digit limit that the saturation cases
// need.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s == "max") return kU64Max;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "5100ms+1ns": a sum of integers with the units ns, us, ms or s (a bare 0 is allowed).
std::optional<int64_t> parse_time(std::string_view s) {
  // For "5100ms+1ns" the parts are 5100 x 1000000 and 1, so the total is 5100000001. Such sums let
  // a case step just one nanosecond past a limit.
  int64_t total = 0;
  for (std::string_view part : split(s, '+')) {
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    // Only the counted digits go to from_chars, so a sign is refused here: "-5ms" has no leading
    // digits and fails the test below.
    int64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + digits, n);
    if (ec != std::errc() || digits == 0) return std::nullopt;
    const std::string_view unit = part.substr(digits);
    int64_t scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us") scale = 1000;
    else if (unit == "ms") scale = 1000000;
    else if (unit == "s") scale = 1000000000;
    else if (unit.empty() && n == 0) scale = 1;
    else return std::nullopt;
    // Both the scaling and the sum are checked, because a wrapped time would silently test another
    // moment. 9000000000s still fits, at 9 x 10^18 ns, while 10000000000s does not and is
    // rejected.
    if (__builtin_mul_overflow(n, scale, &n) || __builtin_add_overflow(total, n, &total)) return std::nullopt;
  }
  return total;
}

// Prints values in the script's own notation, so that a failure message can be compared directly
// with the expectation.
template <class T>
std::string show(const std::optional<T>& v) {
  if (!v) return "none";
  // Only unsigned values have the "max" spelling. Times are int64_t and are printed as plain
  // nanoseconds, even at their limit.
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (*v == kU64Max) return "max";
  }
  return std::to_string(*v);
}

// Both overloads reduce to a nanosecond count, so that one comparison in expect serves points in
// time and durations alike. An absent value stays absent and matches "none".
std::optional<int64_t> ns_of(const std::optional<Instant>& t) {
  if (!t) return std::nullopt;
  return t->time_since_epoch().count();
}
std::optional<int64_t> ns_of(const std::optional<Duration>& d) {
  if (!d) return std::nullopt;
  return d->count();
}

// Replays an event script against one controller. Lines:
//   @<time> send <bytes> <last pn>
//   @<time> ack <bytes> <path min rtt> [app]
//   @<time> end <bytes in flight> <largest acked | -> [app]
//   @<time> loss <bytes> [pc]
//   mtu <n>
//   expect <key>=<value> ...
// Bytes are decimal or "max"; absent optional values are "none".
class ScriptRunner {
 public:
  // The controller lives as long as the runner, so each step acts on the state left by the ones
  // before it.
  explicit ScriptRunner(uint16_t mtu) : cc_(mtu) {}

  // The position and text of the step are stored before it runs, so that any failure inside it can
  // name them. A failure does not stop the script; once one step has gone wrong, later mismatches
  // may only be its consequences, so read the first one first.
  void run(const std::vector<std::string_view>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
      where_ = "step " + std::to_string(i + 1) + " `" + std::string(lines[i]) + "`";
      step(split(lines[i], ' '));
    }
  }

  const Bbr3Controller& controller() const { return cc_; }

 private:
  // Non-fatal, and void like its callers, which lets them write "return bad(...)" to report and
  // leave in one statement.
  void bad(std::string_view what) { ADD_FAILURE() << where_ << ": " << what; }

  // Turns one tokenised line into one call on the controller, or into checks for an expect line. A
  // malformed line counts as a test failure and makes no call, so a typing error in the table
  // cannot pass as a step that did nothing.
  void step(const std::vector<std::string_view>& tok) {
    if (tok.empty()) return bad("empty line");
    if (tok[0] == "expect") {
      for (size_t i = 1; i < tok.size(); ++i) expect(tok[i]);
      return;
    }
    if (tok[0] == "mtu") {
      auto v = tok.size() == 2 ? parse_u64(tok[1]) : std::nullopt;
      // The range is checked before the cast, which would otherwise cut 65536 down to 0.
      if (!v || *v > 65535) return bad("mtu needs a 16-bit value");
      cc_.on_mtu_update(static_cast<uint16_t>(*v));
      return;
    }
    // front() is valid here because split never returns an empty token.
    if (tok.size() < 3 || tok[0].front() != '@') return bad("unknown step");
    auto t = parse_time(tok[0].substr(1));
    auto bytes = parse_u64(tok[2]);
    if (!t || !bytes) return bad("bad time or byte count");
    const Instant now = at(Duration(*t));
    const std::string_view verb = tok[1];
    // Only the end verb uses this. The ack and loss branches check their optional word by its
    // exact position instead.
    const bool flag = tok.size() >= 4 && (tok.back() == "app" || tok.back() == "pc");
    if (verb == "send") {
      // The packet number is required, since it decides where a round ends: in
      // RoundEndsAtRoundEndPn a send numbered 3 keeps the second round open until 3 is
      // acknowledged.
      auto pn = tok.size() == 4 ? parse_u64(tok[3]) : std::nullopt;
      if (!pn) return bad("send needs bytes and a packet number");
      cc_.on_sent(now, *bytes, *pn);
    } else if (verb == "ack") {
      auto rtt = tok.size() >= 4 ? parse_time(tok[3]) : std::nullopt;
      if (!rtt || tok.size() > 5 || (tok.size() == 5 && tok[4] != "app")) return bad("ack needs bytes, rtt [app]");
      FixedRtt est;
      est.value = Duration(*rtt);
      // A line carries a single time, so it is passed for both time arguments.
      cc_.on_ack(now, now, *bytes, tok.size() == 5, est);
    } else if (verb == "end") {
      if (tok.size() < 4) return bad("end needs bytes in flight and the largest acked");
      // "-" stands for a report that acknowledged nothing and reaches the controller as nullopt.
      // Such a report still updates the bytes in flight but must not end a round: "end 777 -"
      // expects inflight=777 with full_bw_rounds unchanged.
      std::optional<uint64_t> largest;
      if (tok[3] != "-") {
        largest = parse_u64(tok[3]);
        if (!largest) return bad("bad largest acked");
      }
      cc_.on_end_acks(now, *bytes, flag, largest);
    } else if (verb == "loss") {
      if (tok.size() > 4 || (tok.size() == 4 && tok[3] != "pc")) return bad("loss takes bytes [pc]");
      // The fourth token "pc" marks the loss as persistent congestion, which the table expects to
      // send the controller back to Startup with a window of 4 x mss.
      cc_.on_congestion_event(now, now, tok.size() == 4, *bytes);
    } else {
      bad("unknown verb");
    }
  }

  // Looks the key up among the numbers, then among the times, and compares it with the wanted text
  // parsed the same way. The state is handled first because it is compared by name.
  void expect(std::string_view kv) {
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return bad("expectation without =");
    const std::string_view key = kv.substr(0, eq);
    const std::string_view want = kv.substr(eq + 1);
    const Bbr3Fields& f = cc_.fields();

    if (key == "state") {
      if (state_name(f.state) != want) bad("state is " + std::string(state_name(f.state)) + ", want " + std::string(want));
      return;
    }

    // Two levels of optional: the outer one tells whether the key was recognised, the inner one
    // whether the controller has a value. Assigning an empty inhi or bdp therefore still sets the
    // outer one, and the key can be checked against "none".
    std::optional<std::optional<uint64_t>> num;
    // window and cwnd are separate keys because they can differ. The window is cwnd limited by hi
    // and then raised to at least 4 x mss: with an MTU of 65535 a new controller has cwnd 38400
    // but window 262140.
    if (key == "window") num = cc_.window();
    else if (key == "initial") num = cc_.initial_window();
    else if (key == "cwnd") num = f.cwnd;
    else if (key == "mss") num = f.mss;
    else if (key == "hi") num = f.inflight_hi;
    else if (key == "ssthresh") num = cc_.metrics().ssthresh;
    else if (key == "metrics_cwnd") num = cc_.metrics().congestion_window;
    else if (key == "pacing") num = cc_.metrics().pacing_rate;
    else if (key == "bdp") num = cc_.bdp();
    else if (key == "bw_cur") num = f.bw_cur;
    else if (key == "bw_prev") num = f.bw_prev;
    else if (key == "full_bw") num = f.full_bw;
    else if (key == "full_bw_rounds") num = f.full_bw_rounds;
    else if (key == "up_rounds") num = f.up_rounds;
    else if (key == "inflight") num = f.bytes_in_flight;
    else if (key == "round_end_pn") num = f.round_end_pn;
    else if (key == "round_acked") num = f.round_acked;
    else if (key == "round_lost") num = f.round_lost;
    if (num) {
      std::optional<uint64_t> w;
      if (want != "none") {
        w = parse_u64(want);
        if (!w) return bad("bad number for " + std::string(key));
      }
      // Compares the optionals themselves, so "none" matches only an absent value and never a
      // zero.
      if (*num != w) bad(std::string(key) + " is " + show(*num) + ", want " + std::string(want));
      return;
    }

    // The same two levels as for the numbers. These keys accept sums such as "5300ms+1ns", and the
    // message shows the actual value in nanoseconds.
    std::optional<std::optional<int64_t>> tm;
    if (key == "min_rtt") tm = ns_of(f.min_rtt);
    else if (key == "stamp") tm = ns_of(f.min_rtt_stamp);
    else if (key == "probe_rtt_done") tm = ns_of(f.probe_rtt_done);
    else if (key == "deadline") tm = ns_of(f.cycle_deadline);
    if (tm) {
      std::optional<int64_t> w;
      if (want != "none") {
        w = parse_time(want);
        if (!w) return bad("bad time for " + std::string(key));
      }
      if (*tm != w) bad(std::string(key) + " is " + show(*tm) + "ns, want " + std::string(want));
      return;
    }
    // A misspelt key has to fail, or its expectation would never be checked.
    bad("unknown key " + std::string(key));
  }

  Bbr3Controller cc_;
  std::string where_;
};

// One row of the table. The name also becomes part of the test's name, and the steps are views, so
// they must refer to text that lives for the whole run, such as literals.
struct ScriptCase {
  const char* name;
  uint16_t mtu;
  std::vector<std::string_view> steps;
};

// Two send reports 1 ms apart (send rate 12 MB/s), then two acks 1 ms apart: one bandwidth
// sample of 1.2 MB/s with a 100 ms minimum RTT, so BDP = 120000.
#define WARMUP                                                                          \
  "@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 100ms", "expect bw_cur=0", \
      "@101ms ack 1200 100ms",                                                          \
      "expect bw_cur=1200000 min_rtt=100ms stamp=100ms bdp=120000 cwnd=40800 pacing=9600000 inflight=21600"

// The expected windows follow from BDP times a gain for the state. With WARMUP's 120000 they are
// 332400 in Startup (x 2.77), 120000 in Drain, Cruise and Refill, 108000 in ProbeBwDown (x 0.9)
// and 150000 in ProbeBwUp (x 1.25); ProbeRtt halves it, 60000 giving 30000. The first hi is 1.4 x
// BDP, or 1.4 x 4 x mss = 6720 without one. Loss is excessive above two percent: 100 lost beside
// 4900 acknowledged is exactly 2%, 101 is more. Entering ProbeBwDown sets the deadline 2.5 s
// ahead, so 106ms gives 2606ms.
const std::vector<ScriptCase> kScripts = {
    {"NewController", 1200,
     {"expect window=38400 initial=38400 cwnd=38400 metrics_cwnd=38400 state=Startup hi=none ssthresh=none "
      "pacing=0 bdp=none mss=1200 min_rtt=none"}},
    {"NewControllerJumboMtu", 65535, {"expect window=262140 initial=38400 cwnd=38400 metrics_cwnd=262140"}},

    // Before any sample the Startup target is 38400 x 2.77, reached by the acknowledged bytes.
    {"StartupTargetWithoutSample", 1200,
     {"@0 send 120000 99", "@50ms ack 30000 50ms", "expect cwnd=68400 min_rtt=50ms bw_cur=0 bdp=none",
      "@51ms ack 30000 50ms", "expect cwnd=98400", "@52ms ack 30000 50ms", "expect cwnd=106368 window=106368",
      "@53ms ack 30000 50ms", "expect cwnd=106368 inflight=0 bw_cur=0 state=Startup"}},
    {"StartupTargetBelowFloor", 65535,
     {"@0 send 120000 99", "@50ms ack 30000 50ms", "expect cwnd=68400 window=262140", "@51ms ack 200000 50ms",
      "expect cwnd=262140 window=262140"}},

    // Bandwidth samples.
    {"AppLimitedAckMovesWindowNotBandwidth", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 100ms app", "@101ms ack 1200 90ms app",
      "expect bw_cur=0 pacing=0 cwnd=40800 min_rtt=90ms stamp=101ms", "@102ms ack 1200 90ms",
      "expect bw_cur=1200000 pacing=9600000"}},
    {"SampleNeedsTwoSendReports", 1200,
     {"@0 send 24000 19", "@100ms ack 1200 100ms", "@101ms ack 1200 100ms", "expect bw_cur=0 bdp=none"}},
    {"AcksAtOneInstantGiveOneSample", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 100ms", "@100ms ack 1200 100ms",
      "expect bw_cur=0", "@99ms ack 1200 100ms", "expect bw_cur=0", "@100ms ack 2400 100ms",
      "expect bw_cur=2400000", "@101ms ack 1200 100ms", "expect bw_cur=2400000"}},
    {"SendsAtOneInstantDoNotCap", 1200,
     {"@0 send 12000 9", "@0 send 12000 19", "@100ms ack 1200 100ms", "@101ms ack 1200 100ms",
      "expect bw_cur=1200000"}},
    {"SendRateCapsSample", 1200,
     {"@0 send 1200 0", "@1s send 1200 1", "@2s ack 1200 100ms", "@2001ms ack 1200 100ms", "expect bw_cur=1200"}},
    {"ZeroSampleIgnored", 1200,
     {"@0 send 1200 0", "@1ms send 0 0", "@100ms ack 600 100ms", "@101ms ack 600 100ms", "expect bw_cur=0"}},
    {"SentTotalWrapsAndKeepsTheLastReport", 1200,
     {"@0 send max 0", "@1ms send 12000 1", "@100ms ack 1200 100ms", "@101ms ack 1200 100ms",
      "expect bw_cur=1200000 inflight=18446744073709549215"}},
    {"UnboundedSampleIgnored", 1200,
     {"@0 send 1200 0", "@0 send 1200 1", "@1s ack 1 100ms", "@1s+1ns ack max 100ms",
      "expect bw_cur=0 inflight=0 cwnd=106368"}},

    // Rounds and Startup.
    {"StartupEndsWithoutSamplesDrainWaitsForBdp", 1200,
     {"@0 send 1200 0", "@10ms ack 1200 10ms", "@10ms end 0 0", "expect state=Startup full_bw_rounds=1",
      "@20ms end 0 0", "expect state=Startup full_bw_rounds=2", "@30ms end 0 0", "expect state=Drain",
      "@40ms end 0 0", "@50ms end 0 0", "expect state=Drain bdp=none"}},
    {"RoundEndsAtRoundEndPn", 1200,
     {"@0 send 1200 3", "@10ms ack 1200 10ms", "expect round_acked=1200", "@10ms end 0 0",
      "expect full_bw_rounds=1 round_end_pn=3 round_acked=0", "@11ms end 0 2", "@12ms end 0 -",
      "expect full_bw_rounds=1", "@13ms end 0 3", "expect full_bw_rounds=2", "@14ms end 777 -",
      "expect inflight=777 full_bw_rounds=2"}},
    {"StartupGrowthMustExceedQuarter", 1200,
     {WARMUP, "@101ms end 0 19", "expect full_bw=1200000 full_bw_rounds=0", "@102ms ack 1500 100ms",
      "@102ms end 0 19", "expect bw_cur=1500000 full_bw=1200000 full_bw_rounds=1", "@103ms ack 1501 100ms",
      "@103ms end 0 19", "expect full_bw=1501000 full_bw_rounds=0 state=Startup"}},

    // One whole probe cycle, with each state's window gain on an app-limited ack large enough to
    // reach the target.
    {"ProbeCycle", 1200,
     {WARMUP, "@101ms ack 400000 100ms app", "expect cwnd=332400 inflight=0", "@101ms end 100000 19",
      "expect full_bw=1200000 state=Startup", "@102ms end 100000 19", "@103ms end 100000 19",
      "expect state=Startup full_bw_rounds=2", "@104ms end 100000 19", "expect state=Drain",
      "@104ms ack 200000 100ms app", "expect cwnd=120000", "@105ms end 120001 19", "expect state=Drain",
      "@106ms end 120000 19",
      "expect state=ProbeBwDown deadline=2606ms bw_prev=1200000 bw_cur=0 bdp=120000 pacing=9600000",
      "@106ms ack 200000 100ms app", "expect cwnd=108000", "@107ms end 108001 19", "expect state=ProbeBwDown",
      "@108ms end 108000 19", "expect state=ProbeBwCruise", "@108ms ack 200000 100ms app", "expect cwnd=120000",
      "@2606ms+0ns end 0 19", "expect state=ProbeBwRefill up_rounds=0", "@2606ms ack 200000 100ms app",
      "expect cwnd=120000", "@2607ms end 0 19", "expect state=ProbeBwUp up_rounds=0",
      "@2607ms ack 200000 100ms app", "expect cwnd=150000", "@2608ms end 0 19", "@2609ms end 0 19",
      "@2610ms end 0 19", "expect state=ProbeBwUp up_rounds=3", "@2611ms end 0 19",
      "expect state=ProbeBwDown up_rounds=4 bw_prev=0 bdp=none deadline=5111ms hi=none"}},
    {"CruiseWaitsForDeadline", 1200,
     {WARMUP, "@101ms end 0 19", "@102ms end 0 19", "@103ms end 0 19", "@104ms end 0 19", "expect state=Drain",
      "@105ms end 0 19", "expect state=ProbeBwDown deadline=2605ms", "@106ms end 0 19",
      "expect state=ProbeBwCruise", "@2604ms+999999ns end 0 19", "expect state=ProbeBwCruise",
      "@2605ms end 0 19", "expect state=ProbeBwRefill"}},

    // Losses and inflight_hi.
    {"LossRateAtTwoPercentIsNotExcessive", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 100ms", "@101ms ack 3700 100ms",
      "expect round_acked=4900 bw_cur=3700000", "@101ms loss 100", "@101ms end 0 19",
      "expect state=Startup full_bw=3700000 hi=517999"}},
    {"LossRateAboveTwoPercentDrainsStartup", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 100ms", "@101ms ack 3700 100ms",
      "@101ms loss 101", "expect round_lost=101", "@101ms end 0 19", "expect state=Drain hi=517999 round_lost=0"}},
    {"LossOnlyRoundIsNotExcessive", 1200,
     {WARMUP, "@101ms end 0 19", "expect round_acked=0", "@102ms loss 5000", "@102ms end 0 19",
      "expect state=Startup full_bw_rounds=1 hi=168000 ssthresh=168000 window=40800"}},
    {"ExcessiveLossWithoutSampleStaysInStartup", 1200,
     {"@0 send 12000 9", "@10ms ack 1200 10ms", "@10ms loss 5000", "@10ms end 0 9",
      "expect state=Startup full_bw_rounds=1 hi=6720 ssthresh=6720 window=6720"}},
    {"InflightHiBackoffWithoutBdp", 1200,
     {"@0 send 1200 0", "@1ms loss 1200", "@1ms end 0 -", "expect hi=none ssthresh=none", "@1ms end 0 0",
      "expect hi=6720 window=6720 ssthresh=6720", "@2ms loss 1200", "@2ms end 0 0", "expect hi=4800 window=4800",
      "@3ms end 0 0", "expect hi=4800"}},
    {"InflightHiBackoffWithBdp", 1200,
     {WARMUP, "@102ms loss 1200", "@102ms end 0 19", "expect hi=168000 window=40800", "@103ms loss 1200",
      "@103ms end 0 19", "expect hi=120000 window=40800"}},
    {"ProbeUpRaisesInflightHi", 1200,
     {WARMUP, "@101ms loss 1", "@101ms end 0 19", "expect hi=168000 full_bw=1200000 state=Startup",
      "@102ms loss 1", "@102ms end 0 19", "expect hi=120000 full_bw_rounds=1", "@103ms end 0 19",
      "@104ms end 0 19", "expect state=Drain", "@105ms end 0 19", "@106ms end 0 19",
      "expect state=ProbeBwCruise", "@2605ms end 0 19", "@2606ms end 0 19", "expect state=ProbeBwUp",
      "@2607ms end 0 19", "@2608ms end 0 19", "@2609ms end 0 19", "expect up_rounds=3 hi=120000",
      "@2610ms end 0 19", "expect state=ProbeBwDown hi=150000 ssthresh=150000 window=40800"}},
    {"ProbeUpExcessiveLossEndsEarlyWithoutRaise", 1200,
     {WARMUP, "@101ms loss 1", "@101ms end 0 19", "@102ms loss 1", "@102ms end 0 19", "@103ms end 0 19",
      "@104ms end 0 19", "@105ms end 0 19", "@106ms end 0 19", "@2605ms end 0 19", "@2606ms end 0 19",
      "expect state=ProbeBwUp hi=120000", "@2607ms ack 100 100ms", "expect bw_cur=39", "@2607ms loss 100",
      "@2607ms end 0 19", "expect state=ProbeBwDown up_rounds=1 hi=120000 bw_prev=39"}},

    // ProbeRtt.
    {"ProbeRttOnlyAfterMoreThanFiveSeconds", 1200,
     {"@0 send 1200 0", "@100ms ack 100 50ms", "@5100ms ack 100 50ms", "expect state=Startup",
      "@5100ms+1ns ack 100 50ms", "expect state=ProbeRtt probe_rtt_done=5300ms+1ns stamp=100ms"}},
    {"LowerMinRttRefreshesStamp", 1200,
     {"@0 send 1200 0", "@100ms ack 100 50ms", "@3s ack 100 50ms", "expect stamp=100ms", "@3s ack 100 40ms",
      "expect stamp=3s min_rtt=40ms", "@5100ms+1ns ack 100 50ms", "expect state=Startup min_rtt=40ms",
      "@8s+1ns ack 100 40ms", "expect state=ProbeRtt probe_rtt_done=8200ms+1ns"}},
    {"ProbeRttWith50msLastsAtLeast200ms", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 50ms", "@101ms ack 1200 50ms",
      "expect bdp=60000 cwnd=40800", "@5101ms ack 1200 50ms", "expect state=ProbeRtt probe_rtt_done=5301ms cwnd=42000",
      "@5102ms ack 1200 50ms", "expect cwnd=30000 window=30000", "@5200ms end 0 19",
      "expect state=ProbeRtt round_end_pn=19", "@5300ms end 0 19", "expect state=ProbeRtt", "@5350ms end 0 5",
      "expect state=ProbeRtt", "@5351ms end 0 19",
      "expect state=ProbeBwDown stamp=5351ms probe_rtt_done=none bw_prev=1200000 bw_cur=0 deadline=7851ms"}},
    {"ProbeRttWith300msLastsAtLeast300ms", 1200,
     {"@0 send 12000 9", "@1ms send 12000 19", "@100ms ack 1200 300ms", "@101ms ack 1200 300ms",
      "expect bdp=360000", "@5101ms ack 1200 300ms", "expect state=ProbeRtt probe_rtt_done=5401ms",
      "@5400ms end 0 19", "expect state=ProbeRtt", "@5401ms end 0 19", "expect state=ProbeBwDown stamp=5401ms"}},

    // Persistent congestion from a probe cycle.
    {"PersistentCongestion", 1200,
     {WARMUP, "@102ms loss 1200", "@102ms end 0 19", "expect state=Drain hi=168000", "@103ms end 0 19",
      "expect state=ProbeBwDown", "@104ms loss 1200 pc",
      "expect cwnd=4800 window=4800 hi=none ssthresh=none state=Startup min_rtt=100ms bw_prev=1200000 "
      "full_bw=0 full_bw_rounds=0 deadline=2603ms",
      "@105ms end 0 19", "expect hi=168000 state=Startup full_bw=1200000 cwnd=4800",
      "@106ms ack 1200 100ms app", "expect cwnd=6000 window=6000"}},

    {"MtuChangeMovesFloor", 1200,
     {"mtu 9000", "expect mss=9000 window=38400", "mtu 10000", "expect window=40000 cwnd=38400",
      "mtu 1200", "@0 send 1200 0", "@1ms loss 1200 pc", "expect cwnd=4800 window=4800", "mtu 1500",
      "expect mss=1500 window=6000 cwnd=4800"}},

    // Conversions and additions saturate instead of wrapping.
    {"SaturatingArithmetic", 1200,
     {"@0 send 1 0", "@0 send 1 1", "@0 ack 1 9000000000s", "@1ns ack 10000000000 9000000000s",
      "expect bw_cur=10000000000000000000 bdp=max cwnd=10000038401 pacing=max", "@2ns ack max 9000000000s",
      "expect cwnd=max window=max inflight=0 round_acked=max", "@3ns send max 2", "@3ns send max 3",
      "expect inflight=max", "@3ns loss max", "@3ns loss 5", "expect round_lost=max", "@3ns end max 3",
      "expect hi=max ssthresh=max state=Drain inflight=max"}},
    {"ProbeRttDeadlineSaturates", 1200,
     {"@0 send 1 0", "@0 ack 1 9223372036854775807ns", "@5s+1ns ack 1 9223372036854775807ns",
      "expect state=ProbeRtt probe_rtt_done=9223372036854775807ns"}},
};

// GoogleTest finds this overload by the argument's namespace and uses it to describe the
// parameter. Without it the struct would be shown as raw bytes.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Bbr3Script : public ::testing::TestWithParam<ScriptCase> {};

// A new runner, and so a new controller, for each row: rows do not affect each other and can run
// alone or in any order.
TEST_P(Bbr3Script, Replays) {
  ScriptRunner r(GetParam().mtu);
  r.run(GetParam().steps);
}

// The lambda names each case after its row instead of its index. GoogleTest requires these names
// to be unique and made of letters, digits and underscores, which holds for new rows too.
INSTANTIATE_TEST_SUITE_P(Cases, Bbr3Script, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& i) { return std::string(i.param.name); });

// Converting a double outside the target's range to an integer is undefined in C++, so the helper
// must settle these inputs before any cast: NaN and negatives become 0, fractions are cut off
// (1.99 gives 1), and anything from 2^64 up becomes the maximum. The 2^64 case matters because
// kU64Max itself rounds up to 2^64 as a double, so a plain "greater than" test would let that
// value through.
TEST(Bbr3, SaturatingConversion) {
  const struct {
    double in;
    uint64_t out;
  } cases[] = {
      {std::nan(""), 0},
      {-1.0, 0},
      {-0.0, 0},
      {-INFINITY, 0},
      {0.99, 0},
      {1.99, 1},
      {106368.0, 106368},
      {9223372036854775808.0, 9223372036854775808ull},
      {18446744073709549568.0, 18446744073709549568ull},  // largest double below 2^64
      {18446744073709551616.0, kU64Max},                  // 2^64
      {1e30, kU64Max},
      {INFINITY, kU64Max},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_u64(c.in), c.out) << c.in;
}

// Building twice from one factory must give two separate controllers, each with the MTU of its own
// call.
TEST(Bbr3, FactoryBuildsFreshControllers) {
  Bbr3Factory factory;
  auto a = factory.build(at(7s), 1350);
  auto b = factory.build(at(7s), 1452);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // This form of any_cast throws on a type mismatch, so a controller of another type ends the test
  // here.
  auto* ca = std::any_cast<Bbr3Controller*>(a->as_any());
  ASSERT_EQ(ca, a.get());
  // Compares with default fields in which only mss is set, so the start time of 7 s must not leave
  // a mark in them.
  Bbr3Fields want;
  want.mss = 1350;
  EXPECT_EQ(ca->fields(), want);
  EXPECT_EQ(std::any_cast<Bbr3Controller*>(b->as_any())->fields().mss, 1452u);
  // The MTU does not scale the starting window; 4 x 1350 = 5400 is well below 38400, so the floor
  // has no effect.
  EXPECT_EQ(a->window(), 38400u);
  EXPECT_EQ(a->initial_window(), 38400u);
}

// Clones a controller that already has history, then drives the two apart and together again.
TEST(Bbr3, CloneIsIndependent) {
  Bbr3Factory factory;
  auto orig = factory.build(at(0s), 1200);
  FixedRtt rtt;
  rtt.value = 20ms;
  // The sends and acks give a bandwidth sample of 1200 bytes per ms and a 20 ms minimum RTT, and
  // the loss sets inflight_hi. The copy is thus compared on fields that have left their defaults,
  // where a forgotten one would show.
  orig->on_sent(at(0ms), 12000, 9);
  orig->on_sent(at(1ms), 12000, 19);
  orig->on_ack(at(20ms), at(0ms), 1200, false, rtt);
  orig->on_ack(at(21ms), at(0ms), 1200, false, rtt);
  orig->on_congestion_event(at(21ms), at(0ms), false, 2400);
  orig->on_end_acks(at(21ms), 21600, false, 19);

  auto copy = orig->clone();
  auto* o = std::any_cast<Bbr3Controller*>(orig->as_any());
  auto* c = std::any_cast<Bbr3Controller*>(copy->as_any());
  ASSERT_NE(o, c);
  EXPECT_EQ(c->fields(), o->fields());
  // A snapshot by value, taken before the original moves on, to show that the clone does not
  // follow it.
  const Bbr3Fields before = c->fields();

  // Persistent congestion on the original alone takes its window to 4 x 1200 = 4800. If the two
  // shared state, the clone's fields would change as well.
  orig->on_congestion_event(at(30ms), at(0ms), true, 1200);
  EXPECT_EQ(o->window(), 4800u);
  EXPECT_EQ(c->fields(), before);
  EXPECT_NE(c->window(), 4800u);

  // The same event must now bring the clone to the same fields, which shows that it still works as
  // a controller and not just as a copy of numbers.
  copy->on_congestion_event(at(30ms), at(0ms), true, 1200);
  EXPECT_EQ(c->fields(), o->fields());
}

// Random reports with values from tiny to extreme, in and out of time order: no undefined
// behaviour (the sanitizer build checks) and the window never under 4 x mss.
TEST(Bbr3, RandomEventsKeepTheFloor) {
  // The fixed seed makes a failing run and event number repeatable with the same build. Some calls
  // draw several random values in one argument list, whose evaluation order C++ leaves open, so
  // another compiler may produce another sequence.
  std::mt19937_64 rng(0x5eed'cc03);
  // Mixes zero, sizes below 1500, sizes around a window, the top three values of the type and
  // arbitrary ones. Uniform 64-bit numbers alone would almost never be small.
  auto pick_u64 = [&]() -> uint64_t {
    switch (rng() % 5) {
      case 0: return 0;
      case 1: return rng() % 1500;
      case 2: return rng() % 200000;
      case 3: return kU64Max - rng() % 3;
      default: return rng();
    }
  };
  // Two of the six choices move forward by up to 400 ms; the others repeat the base, step back by
  // up to 10 ms or jump to within 1000 ns of either end of the range.
  auto pick_time = [&](int64_t base) -> int64_t {
    switch (rng() % 6) {
      case 0: return base;
      case 1: return std::numeric_limits<int64_t>::max() - static_cast<int64_t>(rng() % 1000);
      case 2: return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(rng() % 1000);
      case 3: return base - static_cast<int64_t>(rng() % 10'000'000);
      default: return base + static_cast<int64_t>(rng() % 400'000'000);
    }
  };
  for (int run = 0; run < 8; ++run) {
    // The first run uses the largest MTU, where the floor of 262140 lies far above the starting
    // window; the others draw from 1200 to 9199.
    const uint16_t mtu = static_cast<uint16_t>(run == 0 ? 65535 : 1200 + rng() % 8000);
    Bbr3Controller cc(mtu);
    FixedRtt rtt;
    int64_t clock = 0;
    uint64_t pn = 0;
    for (int i = 0; i < 4000; ++i) {
      const int64_t t = pick_time(clock);
      // Only ordinary forward times move the clock. Leaving out those from 2^62 up keeps base +
      // 400 ms in pick_time from overflowing, and stops one extreme value from holding the clock
      // at the end of time for the rest of the run.
      if (t > clock && t < (int64_t{1} << 62)) clock = t;
      const Instant now{Duration(t)};
      switch (rng() % 6) {
        case 0:
          // Usually rises by 1 to 10, but one time in four it jumps anywhere, including backwards.
          pn = rng() % 4 == 0 ? rng() : pn + 1 + rng() % 10;
          cc.on_sent(now, pick_u64(), pn);
          break;
        case 1:
        case 2:
          // One RTT in four comes from pick_time(0) and may be negative or extreme; the rest lie
          // below 500 ms.
          rtt.value = Duration(rng() % 4 == 0 ? pick_time(0) : static_cast<int64_t>(rng() % 500'000'000));
          cc.on_ack(now, now, pick_u64(), rng() % 3 == 0, rtt);
          break;
        case 3: {
          std::optional<uint64_t> largest;
          // One report in five names no packet. The subtraction may wrap while pn is still below
          // 2, which is well defined for unsigned values and simply gives another extreme input.
          if (rng() % 5 != 0) largest = rng() % 3 == 0 ? rng() : pn - rng() % 3;
          cc.on_end_acks(now, pick_u64(), rng() % 2 == 0, largest);
          break;
        }
        case 4: cc.on_congestion_event(now, now, rng() % 20 == 0, pick_u64()); break;
        default:
          if (rng() % 10 == 0) cc.on_mtu_update(static_cast<uint16_t>(1200 + rng() % 8000));
          break;
      }
      // Read again after every event, because an MTU update in the middle of a run moves the
      // floor.
      const uint64_t floor = 4 * cc.fields().mss;
      ASSERT_GE(cc.window(), floor) << "run " << run << " event " << i;
      // The scripts name seven states, numbered 0 to 6; anything larger would be a corrupted
      // value.
      ASSERT_LE(static_cast<unsigned>(cc.fields().state), 6u);
      ASSERT_EQ(cc.metrics().congestion_window, cc.window());
      ASSERT_EQ(cc.metrics().ssthresh, cc.fields().inflight_hi);
      ASSERT_TRUE(cc.metrics().pacing_rate.has_value());
      // The cap binds only above the floor. When inflight_hi is lower than 4 x mss, the floor wins
      // and the window may exceed it, so that case is left out.
      if (cc.fields().inflight_hi && cc.window() > floor) {
        ASSERT_LE(cc.window(), *cc.fields().inflight_hi);
      }
    }
  }
}

// Matching is exact: case, surrounding blanks and extra characters all count, so " bbr\n" and
// "BBR3" fall back to Cubic just like an unset or empty value.
TEST(CcChoice, FromValue) {
  const struct {
    std::optional<std::string_view> value;
    CcKind kind;
    uint64_t initial_window;
  } cases[] = {
      {std::nullopt, CcKind::Cubic, 12000},
      {"", CcKind::Cubic, 12000},
      {"   ", CcKind::Cubic, 12000},
      {"cubic", CcKind::Cubic, 12000},
      {"bbr", CcKind::Bbr, 240000},
      {" bbr\n", CcKind::Cubic, 12000},
      {"BBR", CcKind::Cubic, 12000},
      {"bbr3", CcKind::Bbr3, 38400},
      {" \tbbr3 \r\n", CcKind::Cubic, 12000},
      {"BBR3", CcKind::Cubic, 12000},
      {"bbr2", CcKind::Cubic, 12000},
      {"bbr 3", CcKind::Cubic, 12000},
      {"bbr3x", CcKind::Cubic, 12000},
      {"xbbr", CcKind::Cubic, 12000},
  };
  for (const auto& c : cases) {
    // The quotes make blanks visible in a failure message and tell an empty value from an unset
    // one.
    const std::string label = c.value ? "\"" + std::string(*c.value) + "\"" : "unset";
    const CcChoice got = cc_choice_from_value(c.value);
    EXPECT_EQ(got.kind, c.kind) << label;
    EXPECT_EQ(got.initial_window, c.initial_window) << label;
    // Only bbr3 comes with a factory; for the other two kinds the pointer must be null, so code
    // that uses a choice has to check it first.
    EXPECT_EQ(got.factory != nullptr, c.kind == CcKind::Bbr3) << label;
  }
  // The bbr3 factory makes the program's controller.
  auto cc = cc_choice_from_value("bbr3").factory->build(Instant{}, 1200);
  EXPECT_NE(std::any_cast<Bbr3Controller*>(cc->as_any()), nullptr);
  EXPECT_EQ(cc->initial_window(), 38400u);
}

// Reading the environment: each call sees the current value, and bbr3 is announced once.
TEST(CcChoice, FromEnvNoticeOnce) {
  const char* saved = std::getenv("VORNA_CC");
  // Copied into a string before the first change, because setenv and unsetenv may invalidate the
  // pointer that getenv returned. The optional keeps "unset" apart from "set but empty".
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;

  ::unsetenv("VORNA_CC");
  EXPECT_EQ(cc_choice_from_env().kind, CcKind::Cubic);
  ::setenv("VORNA_CC", "bbr", 1);
  EXPECT_EQ(cc_choice_from_env().kind, CcKind::Bbr);

  // Near misses go through the environment as well, to show that this path does not trim or fold
  // case before choosing.
  for (const char* other : {" bbr3 ", "BBR3", "bbr ", "cubic"}) {
    ::setenv("VORNA_CC", other, 1);
    EXPECT_EQ(cc_choice_from_env().kind, CcKind::Cubic) << other;
  }
  ::setenv("VORNA_CC", "bbr3", 1);
  // Capturing starts after the calls above, so the text holds only what the two bbr3 calls print.
  testsupport::DiagCapture diag;
  const CcChoice first = cc_choice_from_env();
  const CcChoice second = cc_choice_from_env();
  const std::string err = diag.text();
  EXPECT_EQ(first.kind, CcKind::Bbr3);
  EXPECT_EQ(second.kind, CcKind::Bbr3);
  // Compares the whole text instead of searching it, so a second notice or any other output would
  // fail. Both calls still have to return Bbr3; only the message is limited to once.
  EXPECT_EQ(err, std::string(kBbr3FallbackNotice) + "\n");

  // The checks above are EXPECTs, so a failed one still reaches this point and later tests in the
  // process find the variable as it was.
  if (old) ::setenv("VORNA_CC", old->c_str(), 1);
  else ::unsetenv("VORNA_CC");
}

}  // namespace
}  // namespace vorna::transport
