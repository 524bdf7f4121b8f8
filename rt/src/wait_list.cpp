#include <vector>

#include "vorna/rt/wait_list.hpp"

namespace vorna::rt::detail {

void WaiterRegistry::add(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lk(m_);
  w->pos_ = live_.insert(live_.end(), w);
  w->registered_ = true;
}

void WaiterRegistry::remove(Waiter* w) {
  std::shared_ptr<Waiter> keep;  // released after the lock
  std::lock_guard lk(m_);
  if (!w->registered_) return;
  w->registered_ = false;
  keep = std::move(*w->pos_);
  live_.erase(w->pos_);
}

void WaiterRegistry::shutdown() {
  // Destroying a handler can destroy coroutine frames whose destructors touch other
  // waiters, so take the list out and work on it without the lock, until nothing is left.
  for (;;) {
    std::list<std::shared_ptr<Waiter>> batch;
    {
      std::lock_guard lk(m_);
      if (live_.empty()) return;
      for (auto& w : live_) w->registered_ = false;
      batch.swap(live_);
    }
    for (auto& w : batch) w->abandon();
  }
}

}  // namespace vorna::rt::detail

namespace vorna::rt {

bool Waiter::wake(boost::system::error_code ec, bool alone) {
  std::unique_ptr<Handler> h;
  detail::WaiterRegistry* reg = nullptr;
  {
    std::lock_guard lk(m_);
    if (done_) return false;
    done_ = true;
    alone_ = alone;
    ec_ = ec;
    h = std::move(handler_);
    reg = registry_;
  }
  if (h) {
    if (reg) reg->remove(this);
    h->complete(ec);
  }
  return true;
}

void Waiter::abandon() {
  std::unique_ptr<Handler> h;
  {
    std::lock_guard lk(m_);
    if (done_) return;
    done_ = true;
    ec_ = boost::asio::error::operation_aborted;
    h = std::move(handler_);
  }
  // h (and the coroutine it owns) is destroyed here, outside every lock.
}

std::shared_ptr<Waiter> WaitList::add() {
  if (q_.size() >= purge_at_) {
    std::erase_if(q_, [](const std::shared_ptr<Waiter>& w) { return w->done(); });
    purge_at_ = std::max<std::size_t>(16, 2 * q_.size());
  }
  q_.push_back(std::make_shared<Waiter>());
  return q_.back();
}

bool WaitList::wake_one() {
  while (!q_.empty()) {
    auto w = std::move(q_.front());
    q_.pop_front();
    if (w->wake({}, true)) return true;
  }
  return false;
}

void WaitList::wake_all(boost::system::error_code ec) {
  if (q_.empty()) return;  // moving a deque away allocates
  auto all = std::move(q_);
  q_.clear();
  for (auto& w : all) w->wake(ec);
}

}  // namespace vorna::rt
