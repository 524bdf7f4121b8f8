#include "vorna/rt/time.hpp"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vorna::rt {

namespace asio = boost::asio;

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

void Deadline::reset_at(Clock::time_point t) {
  deadline_ = t;
  // Only an earlier deadline needs the timer; a later one is picked up when it wakes.
  if (watching_ && t < armed_) timer_.cancel();
}

Task<void> Deadline::watch() {
  struct Watching {
    bool& flag;
    explicit Watching(bool& f) : flag(f) { flag = true; }
    ~Watching() { flag = false; }
  } watching(watching_);
  for (;;) {
    if (Clock::now() >= deadline_) co_return;
    armed_ = deadline_;
    timer_.expires_at(armed_);
    // An early wake (moved deadline) completes with operation_aborted; a cancellation of the
    // whole run throws at the next co_await.
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted, "deadline");
  }
}

Interval::Interval(const asio::any_io_executor& ex, Clock::duration period, int)
    : timer_(ex), period_(period), next_(Clock::now()) {
  if (period_ <= Clock::duration::zero()) throw std::invalid_argument("rt::Interval: period must be positive");
}

Task<Clock::time_point> Interval::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  auto due = next_;
  auto now = Clock::now();
  next_ += period_;
  if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace vorna::rt
