#pragma once
// Congestion control for the peer QUIC connections.
//
// `CongestionController` is the per-path interface a QUIC stack drives: it reports packets
// sent, packets acknowledged, the end of each acknowledgement batch, congestion events and MTU
// changes, and asks for the window. `Bbr3Controller` is the program's own BBRv3-style
// controller behind that interface; it never paces and keeps no timers, it only reacts to the
// reports. A `CongestionControllerFactory` makes one controller per path.
//
// `cc_choice_from_env` reads `VORNA_CC` and says which controller the QUIC configuration runs.
#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorna::transport {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;
static_assert(std::is_same_v<Instant::duration, Duration>, "instants must count nanoseconds");

inline constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Double to unsigned 64-bit, saturating: NaN and negatives give 0, anything at or above 2^64
// gives 2^64 - 1, everything else is truncated.
constexpr uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;                     // also NaN
  if (x >= 18446744073709551616.0) return kU64Max;  // 2^64
  return static_cast<uint64_t>(x);
}

// What the stack's RTT estimator tells a controller about the path.
class RttEstimator {
 public:
  virtual ~RttEstimator() = default;
  // The smallest RTT measured on the path so far (not the latest sample).
  virtual Duration min_rtt() const = 0;
};

struct CcMetrics {
  uint64_t congestion_window = 0;
  std::optional<uint64_t> ssthresh;
  std::optional<uint64_t> pacing_rate;  // bits per second
};

// The per-path controller a QUIC stack drives. Every call is made from the connection's
// driver only; implementations hold no locks.
class CongestionController {
 public:
  virtual ~CongestionController() = default;

  // Packets sent: bytes in them and the last packet number among them.
  virtual void on_sent(Instant now, uint64_t bytes, uint64_t last_packet_number) = 0;
  // One packet acknowledged.
  virtual void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
                      const RttEstimator& rtt) = 0;
  // End of one acknowledgement batch.
  virtual void on_end_acks(Instant now, uint64_t in_flight, bool app_limited,
                           std::optional<uint64_t> largest_acked) = 0;
  // Packets declared lost (one congestion event).
  virtual void on_congestion_event(Instant now, Instant sent, bool persistent_congestion,
                                   uint64_t lost_bytes) = 0;
  virtual void on_mtu_update(uint16_t new_mtu) = 0;

  // Bytes the stack may have in flight.
  virtual uint64_t window() const = 0;
  virtual CcMetrics metrics() const = 0;
  virtual std::unique_ptr<CongestionController> clone() const = 0;
  virtual uint64_t initial_window() const = 0;
  // A pointer to the concrete controller, for a stack that needs to downcast.
  virtual std::any as_any() = 0;
};

class CongestionControllerFactory {
 public:
  virtual ~CongestionControllerFactory() = default;
  // A new controller for a path whose current MTU is `mtu`.
  virtual std::unique_ptr<CongestionController> build(Instant now, uint16_t mtu) const = 0;
};

enum class Bbr3State : uint8_t {
  Startup = 0,
  Drain = 1,
  ProbeBwDown = 2,
  ProbeBwCruise = 3,
  ProbeBwRefill = 4,
  ProbeBwUp = 5,
  ProbeRtt = 6,
};

inline constexpr std::array<double, 7> kBbr3WindowGain{2.77, 1.0, 0.9, 1.0, 1.0, 1.25, 0.5};

constexpr double window_gain(Bbr3State s) { return kBbr3WindowGain[static_cast<uint8_t>(s)]; }

std::string_view state_name(Bbr3State s);

// The controller's whole state. Bandwidths are bytes per second.
struct Bbr3Fields {
  Bbr3State state = Bbr3State::Startup;
  uint64_t mss = 0;
  uint64_t cwnd = 38400;
  std::optional<uint64_t> inflight_hi;  // bound on the window after lossy rounds
  std::optional<Duration> min_rtt;
  std::optional<Instant> min_rtt_stamp;   // when min_rtt was taken or last refreshed
  std::optional<Instant> probe_rtt_done;  // earliest end of ProbeRtt
  std::optional<Instant> cycle_deadline;  // end of ProbeBwCruise
  uint64_t bw_prev = 0;                   // best sample of the previous probe cycle
  uint64_t bw_cur = 0;                    // best sample of the current probe cycle
  uint64_t full_bw = 0;                   // bandwidth at the last growth step of Startup
  uint32_t full_bw_rounds = 0;            // Startup rounds without enough growth
  uint32_t up_rounds = 0;                 // rounds spent in ProbeBwUp
  uint64_t round_end_pn = 0;              // an ack at or above this packet number ends the round
  uint64_t last_sent_pn = 0;
  uint64_t sent_total = 0;  // bytes reported sent (wraps; only differences are used)
  uint64_t prev_sent_total = 0;  // sent_total before the last send report
  std::optional<Instant> last_sent;
  std::optional<Instant> prev_last_sent;  // the send report before the last one
  std::optional<Instant> last_ack;
  uint64_t bytes_in_flight = 0;
  uint64_t round_acked = 0;
  uint64_t round_lost = 0;
  bool round_had_loss = false;

  bool operator==(const Bbr3Fields&) const = default;
};

class Bbr3Controller final : public CongestionController {
 public:
  static constexpr uint64_t kInitialWindow = 38400;

  explicit Bbr3Controller(uint16_t mtu);

  void on_sent(Instant now, uint64_t bytes, uint64_t last_packet_number) override;
  void on_ack(Instant now, Instant sent, uint64_t bytes, bool app_limited,
              const RttEstimator& rtt) override;
  void on_end_acks(Instant now, uint64_t in_flight, bool app_limited,
                   std::optional<uint64_t> largest_acked) override;
  void on_congestion_event(Instant now, Instant sent, bool persistent_congestion,
                           uint64_t lost_bytes) override;
  void on_mtu_update(uint16_t new_mtu) override;

  uint64_t window() const override;
  CcMetrics metrics() const override;
  std::unique_ptr<CongestionController> clone() const override;
  uint64_t initial_window() const override { return kInitialWindow; }
  std::any as_any() override { return this; }

  const Bbr3Fields& fields() const { return f_; }
  // The larger of the two bandwidth slots.
  uint64_t max_bw() const;
  // min_rtt x max_bw, when min_rtt is known and max_bw is not zero.
  std::optional<uint64_t> bdp() const;

 private:
  uint64_t floor_window() const;
  void start_probe_cycle(Instant now);

  Bbr3Fields f_;
};

class Bbr3Factory final : public CongestionControllerFactory {
 public:
  std::unique_ptr<CongestionController> build(Instant now, uint16_t mtu) const override;
};

// What `VORNA_CC` selects.
enum class CcKind : uint8_t {
  Cubic,  // the QUIC library's default
  Bbr,    // the QUIC library's own BBR
  Bbr3,   // the program's Bbr3Controller
};

struct CcChoice {
  CcKind kind = CcKind::Cubic;
  uint64_t initial_window = 12000;
  // Set for Bbr3 only: the factory shared by every connection of one configuration.
  std::shared_ptr<const CongestionControllerFactory> factory;
};

// The choice for one value of `VORNA_CC` (nullopt: unset). The value is trimmed of white space
// and compared exactly: "bbr" and "bbr3" select those; anything else gives CUBIC.
CcChoice cc_choice_from_value(std::optional<std::string_view> value);

// Reads `VORNA_CC` now. This QUIC library takes no caller-supplied controller, so for
// "bbr3" the QUIC layer runs the library's built-in BBR2 instead; the first such call in a
// process says so once on standard error.
CcChoice cc_choice_from_env();

// The standard-error line written for "bbr3".
inline constexpr std::string_view kBbr3FallbackNotice =
    "[quic] VORNA_CC=bbr3: this QUIC library takes no caller-supplied congestion controller; "
    "running its built-in BBR2";

}  // namespace vorna::transport
