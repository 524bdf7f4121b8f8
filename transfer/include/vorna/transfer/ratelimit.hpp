#pragma once
// The token bucket every writer of one transfer draws from. The bucket holds one second of
// the rate, or more while a larger request waits: it is never clamped below the largest
// request still outstanding, so small requests cannot keep throwing away the tokens a large
// one has been collecting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>

#include "vorna/rt/task.hpp"

namespace vorna::transfer {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // now: the clock the bucket refills by (tests pass their own).
  explicit RateLimiter(Now now = {});

  // Non-zero: the rate, with a full bucket of one second's worth. 0: no limit.
  void set_rate(uint64_t bytes_per_second);
  bool active() const;
  double rate() const;

  // One attempt for n bytes at the clock's now: nullopt when they were taken (or no limit is
  // set), else how long to wait before the next attempt. A request that must wait stays
  // registered as outstanding under `ticket` until it passes or is withdrawn.
  struct Ticket {
    uint64_t id = 0;
  };
  std::optional<std::chrono::nanoseconds> try_take(uint64_t n, Ticket& ticket);
  void withdraw(Ticket& ticket);

  // Completes when n bytes may be written; a cancelled wait owes the bucket nothing.
  rt::Task<void> acquire(uint64_t n);

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Now now_;
  mutable std::mutex mu_;
  double rate_ = 0;
  double tokens_ = 0;
  std::optional<Clock::time_point> last_refill_;
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, uint64_t> waiting_;  // ticket -> bytes asked
  std::multiset<uint64_t> waiting_sizes_;
};

}  // namespace vorna::transfer
