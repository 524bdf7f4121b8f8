#include "vorna/recv/fec_asks.hpp"

#include <algorithm>

namespace vorna::recv {

namespace {
constexpr uint64_t kMaxAsk = 4096;
constexpr uint64_t kMinAsk = 4;
}  // namespace

void FecRepairDelay::observe(Clock::duration took) {
  // The slowest answer counts at once; quicker ones bring the estimate down slowly.
  seen_ = took > seen_ ? took : (seen_ * 7 + took) / 8;
}

FecRepairDelay::Clock::duration FecRepairDelay::wait(Clock::duration tick, Clock::duration rtt) const {
  return std::max({tick, 2 * rtt, seen_ + tick});
}

FecChunkAsks::FecChunkAsks(uint32_t k, uint32_t blocks) : k_(k), z_(std::max<uint32_t>(1, blocks)) {}

FecChunkAsks::Ask FecChunkAsks::at_tick(Clock::time_point now, uint32_t received, uint32_t worst_deficit) {
  Ask out;
  if (waiting_ && received != received_at_ask_) {
    waiting_ = false;
    out.answered_after = now - asked_at_;
  }
  const bool stalled = received != 0 && received == at_last_tick_;
  at_last_tick_ = received;
  if (!stalled) return out;
  const uint64_t short_of = uint64_t(k_) + 2 > received ? uint64_t(k_) + 2 - received : 0;
  // Each block gets a Z-th of an ask: the most starved one needs its deficit Z times over.
  const uint64_t for_worst = uint64_t(worst_deficit) * z_;
  out.symbols = uint32_t(std::min(kMaxAsk, std::max({kMinAsk, short_of, for_worst})));
  if (!waiting_) {
    waiting_ = true;
    received_at_ask_ = received;
    asked_at_ = now;
  }
  return out;
}

}  // namespace vorna::recv
