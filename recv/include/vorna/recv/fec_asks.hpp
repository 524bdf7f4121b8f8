#pragma once
// Repair requests for one chunk being decoded: how many symbols to ask for at a tick, given
// what its decoder holds and the ask whose repairs may still be on their way. No I/O and no
// clock of its own: the caller passes the time.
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
    // The first symbols after an ask came this tick: the time since the ask.
    std::optional<Clock::duration> answered_after;
  };
  // At a tick. received: the symbols the chunk has taken; worst_deficit: K_b + 2 minus the
  // symbols of its most starved undecoded block (0 when each holds that many); wait: how long
  // an ask's repairs take to arrive (FecRepairDelay). A chunk that took nothing since the
  // previous tick is asked for at least K + 2 - received and enough for its most starved
  // block, 4 to 4096 symbols; not again while the repairs of its last ask may still come
  // (until all of them came or `wait` passed, doubled after each ask of which nothing at all
  // came, up to 16 times), so that a slow path is not asked over and over for what is already
  // on its way. What was asked for never limits what the chunk may take.
  Ask at_tick(Clock::time_point now, Clock::duration wait, uint32_t received, uint32_t worst_deficit);

  // The most symbols the chunk may take.
  uint64_t budget() const { return fec_symbol_budget(k_); }

  // Symbols asked for by the ask still awaited (what the sender sends for it), 0 for none.
  uint32_t in_flight() const { return in_flight_; }

 private:
  uint32_t k_, z_;
  uint32_t at_last_tick_ = 0;
  uint32_t in_flight_ = 0;
  uint32_t received_at_ask_ = 0;  // the chunk's count when it was asked for
  bool answered_ = false;         // a symbol came since the ask
  uint32_t unanswered_ = 0;       // asks in a row of which nothing came
  Clock::time_point asked_at_{}, due_{};
};

}  // namespace vorna::recv
