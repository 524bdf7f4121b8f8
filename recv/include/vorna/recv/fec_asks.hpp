#pragma once
// Repair requests for one chunk being decoded: how many symbols to ask for at a tick, given
// what its decoder holds, the repairs already asked for and not yet due, and the chunk's
// symbol budget (2K + 64). No I/O and no clock of its own: the caller passes the time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace vorna::recv {

// The symbol budget of a chunk of k source symbols: the most a receiver takes for it.
constexpr uint64_t fec_symbol_budget(uint32_t k) { return 2 * uint64_t(k) + 64; }

// How long the repairs of one ask may take to arrive, learnt from the asks answered so far:
// at least a tick and two round trips, and a tick more than the slowest recent answer (repairs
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
  // ceil(n / Z) repairs for an ask of n. last_chance: how long at least a chunk whose budget is
  // spent waits for a symbol before it ends (repairs can queue behind other chunks' repairs
  // for long on a slow path). extra: symbols allowed past the budget (what this receiver asked
  // for while it took the chunk for lost whole).
  FecChunkAsks(uint32_t k, uint32_t blocks, Clock::duration last_chance = std::chrono::seconds(30), uint32_t extra = 0);

  struct Ask {
    uint32_t symbols = 0;    // 0: nothing to ask for now
    // The budget leaves no room for an ask and no symbol came for 16 waits (and the last
    // chance): the chunk cannot be finished.
    bool exhausted = false;
    uint32_t takes = 0;      // what the sender sends for it: ceil(symbols / Z) per block
    uint64_t total = 0;      // when exhausted: what the chunk would take in all, past the budget
    // The first symbols after an ask came this tick: the time since the ask.
    std::optional<Clock::duration> answered_after;
  };
  // At a tick. received: the symbols the chunk has taken; worst_deficit: K_b + 2 minus the
  // symbols of its most starved undecoded block (0 when each holds that many); wait: how long
  // an ask's repairs may take to arrive (about a round trip, at least a tick). A chunk is asked
  // for only when it took nothing since the previous tick and no ask is in flight; an ask is
  // in flight until its repairs have arrived or its wait (doubled after each ask whose repairs
  // mostly did not come, up to 16 times) has passed. The budget counts what the sender sent:
  // what came before the first ask and every ask since, whether or not its repairs came.
  Ask at_tick(Clock::time_point now, Clock::duration wait, uint32_t received, uint32_t worst_deficit);

  // The most the chunk may take: its budget plus the extra.
  uint64_t budget() const { return fec_symbol_budget(k_) + extra_; }

  // Symbols asked for and not yet arrived or given up on.
  uint32_t in_flight() const { return in_flight_; }

 private:
  uint32_t k_, z_, extra_;
  Clock::duration last_chance_at_least_;
  uint32_t at_last_tick_ = 0;
  uint32_t in_flight_ = 0;        // what the sender sends for the ask in flight (Z × per block)
  uint32_t received_at_ask_ = 0;  // the chunk's count when it was asked for
  Clock::time_point asked_at_{}, due_{};
  bool answered_ = false;  // a symbol came since the ask
  bool asked_yet_ = false;
  uint32_t base_ = 0;         // received at the first ask
  uint64_t asked_total_ = 0;  // what every ask so far makes the sender send
  std::optional<Clock::time_point> last_chance_;  // the budget is spent: the end, unless symbols come
  uint32_t received_at_last_chance_ = 0;
  uint32_t unanswered_ = 0;  // asks in a row whose repairs mostly did not arrive
};

}  // namespace vorna::recv
