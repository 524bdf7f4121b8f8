#pragma once
// Repair requests for one chunk being decoded: how many symbols to ask for at a tick, given
// what its decoder holds. No I/O and no clock of its own: the caller passes the time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vorna::recv {

// The symbol budget of a chunk of k source symbols: the most a receiver takes for it.
constexpr uint64_t fec_symbol_budget(uint32_t k) { return 2 * uint64_t(k) + 64; }

// How long the repairs of one ask take to arrive, learnt from the asks answered so far: at
// least a tick and two round trips, and a tick more than the slowest recent answer (repairs
// can wait in queues that the round trip does not show).
class FecRepairDelay {
 public:
  using Clock = std::chrono::steady_clock;
  void observe(Clock::duration took);
  Clock::duration wait(Clock::duration tick, Clock::duration rtt) const;

 private:
  Clock::duration seen_{0};
};

class FecChunkAsks {
 public:
  using Clock = std::chrono::steady_clock;

  // k: the chunk's source symbols; blocks: its source blocks (Z). The sender gives each block
  // ceil(n / Z) repairs for an ask of n.
  FecChunkAsks(uint32_t k, uint32_t blocks);

  struct Ask {
    uint32_t symbols = 0;  // 0: nothing to ask for now
    // The first symbols after an unanswered ask came this tick: the time since that ask.
    std::optional<Clock::duration> answered_after;
  };
  // At a tick. received: the symbols the chunk has taken; worst_deficit: K_b + 2 minus the
  // symbols of its most starved undecoded block (0 when each holds that many). A chunk that
  // took nothing since the previous tick is asked for again, whatever was asked before:
  // at least K + 2 - received and enough for its most starved block, 4 to 4096 symbols.
  Ask at_tick(Clock::time_point now, uint32_t received, uint32_t worst_deficit);

  // The most symbols the chunk may take.
  uint64_t budget() const { return fec_symbol_budget(k_); }

 private:
  uint32_t k_, z_;
  uint32_t at_last_tick_ = 0;
  bool waiting_ = false;          // asked, and nothing came since
  uint32_t received_at_ask_ = 0;  // the chunk's count at the first ask not yet answered
  Clock::time_point asked_at_{};
};

}  // namespace vorna::recv
