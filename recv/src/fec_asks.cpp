#include "vorna/recv/fec_asks.hpp"

#include <algorithm>

namespace vorna::recv {

namespace {
constexpr uint64_t kMaxAsk = 4096;
constexpr uint64_t kMinAsk = 4;
constexpr uint32_t kMaxBackoff = 4;  // the wait doubles at most this many times: 16 x
}  // namespace

void FecRepairDelay::observe(Clock::duration took) {
  // The slowest answer counts at once; quicker ones bring the estimate down slowly.
  seen_ = took > seen_ ? took : (seen_ * 7 + took) / 8;
}

FecRepairDelay::Clock::duration FecRepairDelay::wait(Clock::duration tick, Clock::duration rtt) const {
  return std::max({tick, 2 * rtt, seen_ + tick});
}

FecChunkAsks::FecChunkAsks(uint32_t k, uint32_t blocks) : k_(k), z_(std::max<uint32_t>(1, blocks)) {}

FecChunkAsks::Ask FecChunkAsks::at_tick(Clock::time_point now, Clock::duration wait, uint32_t received,
                                        uint32_t worst_deficit) {
  Ask out;
  bool stalled = received != 0 && received == at_last_tick_;
  at_last_tick_ = received;
  if (in_flight_ != 0) {
    const uint32_t arrived = received - received_at_ask_;
    if (arrived != 0 && !answered_) {
      answered_ = true;
      out.answered_after = now - asked_at_;
    }
    if (arrived >= in_flight_) {
      // Everything asked for came and the chunk is still short: asked again now.
      in_flight_ = 0;
      unanswered_ = 0;
      stalled = true;
    } else if (now >= due_) {
      // The rest was lost; nothing at all came: the answer is slower than thought.
      unanswered_ = arrived == 0 ? std::min(unanswered_ + 1, kMaxBackoff) : 0;
      in_flight_ = 0;
    } else {
      return out;
    }
  }
  if (!stalled) return out;
  const uint64_t short_of = uint64_t(k_) + 2 > received ? uint64_t(k_) + 2 - received : 0;
  // Each block gets a Z-th of an ask: the most starved one needs its deficit Z times over.
  const uint64_t want = std::min(kMaxAsk, std::max({kMinAsk, short_of, uint64_t(worst_deficit) * z_}));
  out.symbols = uint32_t(want);
  in_flight_ = uint32_t((want + z_ - 1) / z_ * z_);
  received_at_ask_ = received;
  answered_ = false;
  asked_at_ = now;
  due_ = now + wait * (uint64_t(1) << unanswered_);
  return out;
}

}  // namespace vorna::recv
