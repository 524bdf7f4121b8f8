#include "vorna/transfer/ratelimit.hpp"

#include <algorithm>
#include <cmath>

#include "vorna/rt/time.hpp"

namespace vorna::transfer {

RateLimiter::RateLimiter(Now now) : now_(std::move(now)) {}

void RateLimiter::set_rate(uint64_t bytes_per_second) {
  std::lock_guard lk(mu_);
  if (bytes_per_second == 0) {
    last_refill_.reset();
    return;
  }
  rate_ = tokens_ = static_cast<double>(bytes_per_second);
  last_refill_ = now();
}

bool RateLimiter::active() const {
  std::lock_guard lk(mu_);
  return last_refill_.has_value();
}

double RateLimiter::rate() const {
  std::lock_guard lk(mu_);
  return last_refill_ ? rate_ : 0.0;
}

void RateLimiter::withdraw(Ticket& ticket) {
  std::lock_guard lk(mu_);
  if (ticket.id == 0) return;
  auto it = waiting_.find(ticket.id);
  if (it != waiting_.end()) {
    waiting_sizes_.erase(waiting_sizes_.find(it->second));
    waiting_.erase(it);
  }
  ticket.id = 0;
}

std::optional<std::chrono::nanoseconds> RateLimiter::try_take(uint64_t n, Ticket& ticket) {
  std::lock_guard lk(mu_);
  auto forget = [&] {
    if (ticket.id == 0) return;
    auto it = waiting_.find(ticket.id);
    if (it != waiting_.end()) {
      waiting_sizes_.erase(waiting_sizes_.find(it->second));
      waiting_.erase(it);
    }
    ticket.id = 0;
  };
  if (!last_refill_) {
    forget();
    return std::nullopt;
  }
  auto t = now();
  double elapsed = t > *last_refill_ ? std::chrono::duration<double>(t - *last_refill_).count() : 0.0;
  double need = static_cast<double>(n);
  double cap = std::max(rate_, need);
  if (!waiting_sizes_.empty()) cap = std::max(cap, static_cast<double>(*waiting_sizes_.rbegin()));
  tokens_ = std::min(tokens_ + elapsed * rate_, cap);
  last_refill_ = t;
  if (tokens_ >= need) {
    tokens_ -= need;
    forget();
    return std::nullopt;
  }
  if (ticket.id == 0) {
    ticket.id = next_ticket_++;
    waiting_.emplace(ticket.id, n);
    waiting_sizes_.insert(n);
  }
  double wait_s = (need - tokens_) / rate_;
  auto wait = std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(wait_s * 1e9)));
  return std::max(wait, std::chrono::nanoseconds(1));
}

rt::Task<void> RateLimiter::acquire(uint64_t n) {
  Ticket ticket;
  struct Withdraw {
    RateLimiter* self;
    Ticket* t;
    ~Withdraw() { self->withdraw(*t); }
  } guard{this, &ticket};
  while (auto wait = try_take(n, ticket)) co_await rt::sleep_for(*wait);
}

}  // namespace vorna::transfer
