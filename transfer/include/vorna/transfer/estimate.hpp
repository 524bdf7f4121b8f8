#pragma once
// What the transfer panel shows under its bar: a steady rate, the average, active time, a
// stall flag and a remaining time that neither jumps nor freezes; and the stage that most
// likely holds the transfer back. Pure computations over the progress record's figures.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vorna/transfer/progress.hpp"

namespace vorna::transfer {

struct RateEstimate {
  bool eta_shown = false;
  double eta = 0, rate = 0, average = 0, active = 0;
  bool stalled = false;
  bool operator==(const RateEstimate&) const = default;
};

struct RateEstimator {
  bool started = false;
  double started_at = 0;
  bool eta_valid = false;
  double eta = 0;
  RateEstimate output;
  std::optional<std::chrono::steady_clock::time_point> last;
  int64_t last_bytes = 0, first_bytes = 0;
  double fast_num = 0, fast_weight = 0;
  double slow_num = 0, slow_weight = 0, slow_time = 0;
  double quiet_time = 0;
  int64_t quiet_bytes = 0;
  double active = 0;
  int64_t moved = 0;
  double last_move_at = 0;
  double divergence = 0;
  bool no_change = false, fast_follow = false;
  bool resume_mark = false;  // set by the owner to rebase on the next call
};

// moved: bytes moved so far; remaining: bytes left (0 = unknown).
RateEstimate smooth_transfer_rate(RateEstimator& st, std::chrono::steady_clock::time_point now, int64_t moved,
                                  int64_t remaining);

enum class Bottleneck : uint8_t {
  SenderHash = 0,
  SenderCompress = 1,
  SenderCpu = 2,
  SourceDisk = 3,
  Network = 5,
  ReceiverVerify = 6,
  DestDisk = 7,
  ReceiverSide = 8,
  SenderOrNetwork = 9,
  None = 255,
};

Bottleneck classify_bottleneck(const StageValues& s, double rate, bool peer_known, double peer_rate, bool sending);
// "bn.sender-cpu", ...; empty for None.
std::string bottleneck_key(Bottleneck b);

}  // namespace vorna::transfer
