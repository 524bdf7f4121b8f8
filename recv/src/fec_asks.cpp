#include "vorna/recv/fec_asks.hpp"

#include <algorithm>

namespace vorna::recv {

namespace {
constexpr uint64_t kMaxAsk = 4096;
constexpr uint32_t kMinAsk = 4;
constexpr uint32_t kMaxBackoff = 4;  // the wait doubles at most this many times: 16 ×
}  // namespace

void FecRepairDelay::observe(Clock::duration took) {
  // The slowest answer counts at once; quicker ones bring the estimate down slowly.
  seen_ = took > seen_ ? took : (seen_ * 7 + took) / 8;
}

FecRepairDelay::Clock::duration FecRepairDelay::wait(Clock::duration tick, Clock::duration rtt) const {
  return std::max({tick, 2 * rtt, seen_ + tick});
}

FecChunkAsks::FecChunkAsks(uint32_t k, uint32_t blocks, Clock::duration last_chance, uint32_t extra)
    : k_(k), z_(std::max<uint32_t>(1, blocks)), extra_(extra), last_chance_at_least_(last_chance) {}

FecChunkAsks::Ask FecChunkAsks::at_tick(Clock::time_point now, Clock::duration wait, uint32_t received,
                                        uint32_t worst_deficit) {
  bool stalled = received != 0 && received == at_last_tick_;
  at_last_tick_ = received;
  std::optional<Clock::duration> answered_after;
  if (in_flight_ != 0) {
    const uint32_t arrived = received - received_at_ask_;
    if (arrived != 0 && !answered_) {
      answered_ = true;
      answered_after = now - asked_at_;
    }
    if (arrived >= in_flight_) {
      // Everything asked for came and the chunk is still short: ask again now.
      in_flight_ = 0;
      unanswered_ = 0;
      stalled = true;
    } else if (now >= due_) {
      unanswered_ = uint64_t(arrived) * 2 < in_flight_ ? std::min(unanswered_ + 1, kMaxBackoff) : 0;
      in_flight_ = 0;
    } else {
      return Ask{0, false, 0, 0, answered_after};
    }
  }
  if (!stalled) return Ask{0, false, 0, 0, answered_after};
  const uint64_t want = std::min<uint64_t>(kMaxAsk, std::max<uint64_t>(kMinAsk, uint64_t(worst_deficit) * z_));
  const uint64_t budget = this->budget();
  // What the sender has sent for the chunk is at least what came before the first ask plus
  // everything asked for since, served, lost or still on its way.
  if (!asked_yet_) {
    asked_yet_ = true;
    base_ = received;
  }
  const uint64_t sent = std::max<uint64_t>(received, base_ + asked_total_);
  const uint64_t room = sent < budget ? budget - sent : 0;
  const uint64_t per_block = std::min<uint64_t>((want + z_ - 1) / z_, room / z_);
  if (per_block == 0) {
    // What was asked for may still be on its way: the chunk ends only after the longest wait
    // has passed without a symbol.
    if (!last_chance_ || received != received_at_last_chance_) {
      last_chance_ = now + std::max<Clock::duration>(wait * (uint64_t(1) << kMaxBackoff), last_chance_at_least_);
      received_at_last_chance_ = received;
    }
    const bool exhausted = now >= *last_chance_;
    const uint32_t takes = uint32_t((want + z_ - 1) / z_ * z_);
    return Ask{0, exhausted, takes, sent + takes, answered_after};
  }
  in_flight_ = uint32_t(per_block * z_);
  asked_total_ += in_flight_;
  received_at_ask_ = received;
  answered_ = false;
  asked_at_ = now;
  due_ = now + wait * (uint64_t(1) << unanswered_);
  return Ask{uint32_t(std::min<uint64_t>(want, per_block * z_)), false, in_flight_, 0, answered_after};
}

}  // namespace vorna::recv
