#include "vorna/recv/router.hpp"

#include <boost/asio/this_coro.hpp>

#include "vorna/rt/time.hpp"

namespace vorna::recv {

namespace {

// Counts a running tag read; the count falls when the read ends, however it ends.
struct TagReadSlot {
  std::mutex* mu;
  size_t* count;
  // Ends the read; a stream is no longer counted once it is routed.
  void end() {
    if (!count) return;
    std::lock_guard lk(*mu);
    --*count;
    count = nullptr;
  }
  ~TagReadSlot() { end(); }
};

}  // namespace

rt::Receiver<DataStream> StreamRouter::claim(const StreamTag& tag) {
  auto [tx, rx] = rt::unbounded_channel<DataStream>();
  std::deque<DataStream> drop;
  rt::Sender<DataStream> old;
  {
    std::lock_guard lk(mu_);
    expire_locked(std::chrono::steady_clock::now(), drop);
    if (auto it = parked_.find(tag); it != parked_.end()) {
      for (auto& p : it->second) (void)tx.try_send(std::move(p.stream));
      parked_count_ -= it->second.size();
      parked_.erase(it);
    }
    auto& slot = waiting_[tag];
    old = std::move(slot);
    slot = std::move(tx);
  }
  return std::move(rx);
}

void StreamRouter::release(const StreamTag& tag) {
  rt::Sender<DataStream> old;
  std::deque<Parked> drop;
  {
    std::lock_guard lk(mu_);
    if (auto it = waiting_.find(tag); it != waiting_.end()) {
      old = std::move(it->second);
      waiting_.erase(it);
    }
    if (auto it = parked_.find(tag); it != parked_.end()) {
      drop = std::move(it->second);
      parked_count_ -= drop.size();
      parked_.erase(it);
    }
    if (tag != kSpeedTestTag && released_.insert(tag).second) {
      released_order_.push_back(tag);
      if (released_order_.size() > RouterLimits::kReleasedKept) {
        released_.erase(released_order_.front());
        released_order_.pop_front();
      }
    }
  }
  // The channel's sending end and the parked streams go after the lock.
}

void StreamRouter::park(const StreamTag& tag, DataStream stream) {
  std::deque<DataStream> drop;
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  expire_locked(now, drop);
  if (released_.count(tag)) {
    ++refused_;
    drop.push_back(std::move(stream));
    return;
  }
  if (auto it = waiting_.find(tag); it != waiting_.end()) {
    // A claimant that let go of its channel gets nothing; the stream is closed.
    if (it->second.try_send(std::move(stream)) == rt::TrySend::Sent)
      ++routed_;
    else
      drop.push_back(std::move(stream));
    return;
  }
  if (parked_count_ >= limits_.max_parked) {
    ++refused_;
    drop.push_back(std::move(stream));
    return;
  }
  parked_[tag].push_back(Parked{std::move(stream), now});
  ++parked_count_;
  ++routed_;
}

void StreamRouter::expire_locked(std::chrono::steady_clock::time_point now, std::deque<DataStream>& drop) {
  if (parked_count_ == 0) return;
  for (auto it = parked_.begin(); it != parked_.end();) {
    auto& list = it->second;
    while (!list.empty() && now - list.front().since >= limits_.park_deadline) {
      drop.push_back(std::move(list.front().stream));
      list.pop_front();
      --parked_count_;
      ++refused_;
    }
    it = list.empty() ? parked_.erase(it) : std::next(it);
  }
}

void StreamRouter::expire_parked() {
  std::deque<DataStream> drop;
  std::lock_guard lk(mu_);
  expire_locked(std::chrono::steady_clock::now(), drop);
}

StreamRouter::Stats StreamRouter::stats() const {
  std::lock_guard lk(mu_);
  return Stats{parked_count_, tag_reads_, routed_, refused_, tag_failures_, released_.size()};
}

rt::Task<void> StreamRouter::route_one(std::shared_ptr<StreamRouter> self, DataStream stream) {
  {
    std::lock_guard lk(self->mu_);
    if (self->tag_reads_ >= self->limits_.max_tag_reads) {
      ++self->refused_;
      co_return;  // the stream is closed on the way out
    }
    ++self->tag_reads_;
  }
  TagReadSlot slot{&self->mu_, &self->tag_reads_};
  StreamTag tag{};
  auto read_tag = rt::read_exact(*stream, tag);
  auto read = co_await rt::select_timeout(self->limits_.tag_deadline, std::move(read_tag));
  if (read && !*read) read.reset();
  if (!read) {
    std::lock_guard lk(self->mu_);
    ++self->tag_failures_;
    co_return;
  }
  slot.end();
  self->park(tag, std::move(stream));
}

namespace {

rt::Task<void> accept_streams(transport::SharedPeerConn conn, StreamRouterPtr router) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    s->send.reset();
    // Each tag read is a task of its own that outlives this one: a slow tag never holds up
    // the next stream.
    rt::spawn(ex, StreamRouter::route_one(router, std::move(s->recv))).detach();
  }
}

rt::Task<void> expire_loop(std::weak_ptr<StreamRouter> weak, std::chrono::milliseconds every) {
  for (;;) {
    co_await rt::sleep_for(every);
    auto r = weak.lock();
    if (!r) co_return;
    r->expire_parked();
  }
}

}  // namespace

rt::Task<RouterHandle> spawn_stream_router(transport::SharedPeerConn conn, RouterLimits limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  RouterHandle h;
  h.router = std::make_shared<StreamRouter>(limits);
  h.accepting = rt::spawn(ex, accept_streams(std::move(conn), h.router));
  const auto every = std::max(limits.park_deadline / 4, std::chrono::milliseconds(1));
  h.expiry = rt::spawn(ex, expire_loop(h.router, every));
  co_return h;
}

}  // namespace vorna::recv
