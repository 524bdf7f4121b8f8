#pragma once
// The one waiting primitive under every rt synchronisation type, and under waiting types built
// the same way outside rt: a single-use wait that another thread completes (`wake`), that
// cancellation completes with operation_aborted, whichever comes first. Primitives keep their
// waiters in a WaitList under their own mutex:
//
//   for (;;) {
//     WaitGuard g;
//     {
//       std::lock_guard lk(m);
//       if (ready()) co_return take();
//       g = WaitGuard(waiters.add());  // the waker calls waiters.wake_one() under m
//     }
//     co_await g.wait();
//   }
//
// A wait never takes anything for a cancelled task: a wake that came just before the
// cancellation, while the task had not yet resumed, still ends the wait with
// operation_aborted, and a wake meant for this one waiter (wake_one) is handed on, so the
// item, permit or notification it stood for stays for others.
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vorna::rt {

class Waiter;

namespace detail {

// Knows every waiter whose handler belongs to one execution context. When the context shuts
// down, it destroys the handlers nobody will wake any more (and with them the suspended
// coroutine frames), so a runtime stopped with tasks still waiting leaks nothing.
class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w);  // caller holds the waiter's mutex
  void remove(Waiter* w);

 private:
  void shutdown() override;

  std::mutex m_;
  std::list<std::shared_ptr<Waiter>> live_;
};

}  // namespace detail

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Completes the wait with ec unless it already completed; true when this call did it.
  // Safe from any thread; the handler runs later on its own executor. alone: this waiter was
  // chosen out of its list to take one thing (wake_one).
  bool wake(boost::system::error_code ec = {}, bool alone = false);
  bool done() const {
    std::lock_guard lk(m_);
    return done_;
  }
  bool woken_alone() const {
    std::lock_guard lk(m_);
    return alone_;
  }

  // Completion signature void(error_code). One wait per Waiter.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) { self->start(std::move(handler)); }, token);
  }

 private:
  friend class detail::WaiterRegistry;

  struct Handler {
    virtual ~Handler() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };

  template <class H>
  struct HandlerImpl final : Handler {
    using Executor = boost::asio::associated_executor_t<H>;
    HandlerImpl(H h, boost::asio::cancellation_slot s)
        : handler(std::move(h)),
          slot(s),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
    void complete(boost::system::error_code ec) override {
      // The work ends in the handler, on its executor: once posted, the handler may run and its
      // context be gone before this thread returns, so nothing here counts work after the post.
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, [h = std::move(handler), s = slot, ec, w = std::move(work)]() mutable {
        if (s.is_connected()) s.clear();
        w.reset();
        std::move(h)(ec);
      });
    }
    H handler;
    boost::asio::cancellation_slot slot;
    boost::asio::executor_work_guard<Executor> work;
  };

  struct CancelOnSignal {
    std::shared_ptr<Waiter> w;
    void operator()(boost::asio::cancellation_type_t t) {
      if (t != boost::asio::cancellation_type::none) w->wake(boost::asio::error::operation_aborted);
    }
  };

  template <class H>
  void start(H handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(m_);
    if (done_) {
      auto ec = ec_;
      lk.unlock();
      boost::asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
      return;
    }
    if (slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{shared_from_this()});
    handler_ = std::make_unique<HandlerImpl<H>>(std::move(handler), slot);
    auto& reg = boost::asio::use_service<detail::WaiterRegistry>(
        boost::asio::query(ex, boost::asio::execution::context));
    registry_ = &reg;
    reg.add(shared_from_this());
  }

  // Registry shutdown: drop the handler without calling it.
  void abandon();

  mutable std::mutex m_;
  bool done_ = false;
  bool alone_ = false;
  boost::system::error_code ec_;
  std::unique_ptr<Handler> handler_;
  detail::WaiterRegistry* registry_ = nullptr;
  // Guarded by the registry's mutex.
  bool registered_ = false;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
};

// Waiters of one primitive, oldest first; guarded by the primitive's mutex.
class WaitList {
 public:
  std::shared_ptr<Waiter> add();
  // Wakes the oldest waiter that is still waiting; false when there is none.
  bool wake_one();
  void wake_all(boost::system::error_code ec = {});
  bool empty() const { return q_.empty(); }

 private:
  std::deque<std::shared_ptr<Waiter>> q_;
  std::size_t purge_at_ = 16;
};

// Holds a waiter taken from a WaitList. If the coroutine leaves before (or instead of)
// waiting, for instance because it was cancelled, the waiter is marked done so that a
// wake_one() passes it over instead of being lost on it.
class WaitGuard {
 public:
  WaitGuard() = default;
  explicit WaitGuard(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
  WaitGuard(WaitGuard&&) noexcept = default;
  WaitGuard& operator=(WaitGuard&& o) noexcept {
    release();
    w_ = std::move(o.w_);
    return *this;
  }
  ~WaitGuard() { release(); }
  // Waits for the wake. Throws boost::system::system_error (operation_aborted) when the task
  // is cancelled, also when the wake came first but the task was cancelled before it resumed;
  // a wake from wake_one is then handed on by hand_on(), which the primitive gives to its next
  // waiter (or keeps) under its own lock.
  template <class HandOn>
  boost::asio::awaitable<void> wait(HandOn hand_on) {
    co_await w_->async_wait(boost::asio::use_awaitable);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() == boost::asio::cancellation_type::none) co_return;
    if (w_->woken_alone()) hand_on();
    throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
  }
  // As wait(), but a cancellation ends it with false instead of an exception, so a task that
  // loses a race unwinds without throwing through each of its frames; the caller must then
  // return without awaiting anything else.
  template <class HandOn>
  boost::asio::awaitable<bool> wait_or_cancelled(HandOn hand_on) {
    auto [ec] = co_await w_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() == boost::asio::cancellation_type::none) {
      if (ec) throw boost::system::system_error(ec, "wait");
      co_return true;
    }
    if (!ec && w_->woken_alone()) hand_on();
    co_return false;
  }
  // Without a hand_on a wake_one meant for a cancelled task goes nowhere: for waiters woken
  // with all the others, or lists with one waiter at a time.
  boost::asio::awaitable<void> wait() {
    return wait([] {});
  }

 private:
  void release() {
    if (w_) w_->wake(boost::asio::error::operation_aborted);
    w_.reset();
  }
  std::shared_ptr<Waiter> w_;
};

}  // namespace vorna::rt
