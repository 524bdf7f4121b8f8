#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt_test_util.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;

Task<void> yield() { co_await boost::asio::post(boost::asio::use_awaitable); }

// --- Semaphore and AsyncMutex ---

TEST(Semaphore, NeverHandsOutMoreThanItsPermits) {
  Runtime rt(4);
  Semaphore sem(3);
  std::atomic<int> active{0}, peak{0}, total{0};
  auto worker = [](Semaphore& sem, std::atomic<int>& active, std::atomic<int>& peak,
                   std::atomic<int>& total) -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto p = co_await sem.acquire();
      if (!p) co_return;
      int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      co_await yield();
      --active;
      ++total;
    }
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 12; ++i) hs.push_back(rt.spawn(worker(sem, active, peak, total)));
  for (auto& h : hs) ASSERT_TRUE(rt.block_on(h.join()));
  EXPECT_EQ(total, 240);
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(Semaphore, CloseWakesEveryWaiterWithoutAPermit) {
  Runtime rt(3);
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held);
  EXPECT_FALSE(sem.try_acquire());  // none free
  std::vector<JoinHandle<std::optional<Permit>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(rt.spawn(sem.acquire()));
  std::this_thread::sleep_for(5ms);
  sem.close();
  for (auto& w : waiters) EXPECT_FALSE(rt.block_on(w.join()).value().has_value());
  EXPECT_TRUE(sem.is_closed());
  EXPECT_FALSE(sem.try_acquire());                // closed
  EXPECT_FALSE(rt.block_on(sem.acquire()).has_value());
  held.reset();  // a permit handed out before the close stays valid and returns normally
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Semaphore, PermitsReturnWhenDropped) {
  Runtime rt(2);
  auto sem = std::make_unique<Semaphore>(2);
  {
    auto a = sem->try_acquire();
    auto b = rt.block_on(sem->acquire());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sem->available(), 0u);
    auto waiting = rt.spawn(sem->acquire());
    a.reset();  // wakes the waiter, which takes the permit
    auto got = rt.block_on(waiting.join()).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(sem->available(), 0u);
    got->forget();  // gone for good
  }
  EXPECT_EQ(sem->available(), 1u);
  sem->add_permits(2);
  EXPECT_EQ(sem->available(), 3u);
  auto late = sem->try_acquire();
  sem.reset();  // the permit may outlive its semaphore
  late.reset();
}

TEST(AsyncMutex, SerialisesHoldersAcrossSuspensionPoints) {
  Runtime rt(4);
  AsyncMutex mu;
  int counter = 0;  // guarded by mu only
  auto bump = [](AsyncMutex& mu, int& counter) -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto lock = co_await mu.lock();
      int v = counter;
      co_await yield();
      counter = v + 1;
    }
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(bump(mu, counter)));
  for (auto& h : hs) ASSERT_TRUE(rt.block_on(h.join()));
  EXPECT_EQ(counter, 400);
}

// --- Notify ---

TEST(Notify, NotifyOneBeforeTheWaitIsKeptOnce) {
  Runtime rt(2);
  Notify n;
  n.notify_one();
  n.notify_one();  // still a single stored permit
  EXPECT_TRUE(rt.block_on(with_timeout(5s, n.notified())));
  auto second = rt.block_on(with_timeout(20ms, n.notified()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::TimedOut);
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  // One worker: a task runs from its count to its wait without another task in between, so the
  // task that sees all three counted knows that all three wait.
  Runtime rt(1);
  Notify n;
  std::atomic<int> woken{0}, waiting{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i)
    hs.push_back(rt.spawn([](Notify& n, std::atomic<int>& ready, std::atomic<int>& w) -> Task<void> {
      ++ready;
      co_await n.notified();
      ++w;
    }(n, waiting, woken)));
  rt.block_on([](Notify& n, std::atomic<int>& ready) -> Task<void> {
    while (ready < 3) co_await boost::asio::post(boost::asio::use_awaitable);
    n.notify_waiters();  // one call wakes all three
  }(n, waiting));
  for (auto& h : hs) ASSERT_TRUE(rt.block_on(with_timeout(10s, h.join())));
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(rt.block_on(with_timeout(20ms, n.notified())));
}

// --- Watch ---

TEST(Watch, WaitForSeesTheValueNowOrLater) {
  Runtime rt(3);
  Watch<int> w(5);
  EXPECT_EQ(rt.block_on(w.wait_for([](int v) { return v == 5; })).value(), 5);  // at once
  auto waiting = rt.spawn(w.wait_for([](int v) { return v >= 10; }));
  std::thread setter([&] {
    for (int v : {6, 7, 12}) w.set(v);
  });
  setter.join();
  EXPECT_EQ(rt.block_on(waiting.join()).value().value(), 12);
  EXPECT_EQ(w.version(), 3u);
}

TEST(Watch, CounterChangedByManyTasksWakesItsWaiter) {
  Runtime rt(4);
  Watch<std::uint64_t> count(0);
  auto waiter = rt.spawn(count.wait_for([](std::uint64_t v) { return v == 800; }));
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 8; ++i)
    hs.push_back(rt.spawn([](Watch<std::uint64_t>& c) -> Task<void> {
      for (int k = 0; k < 100; ++k) {
        c.modify([](std::uint64_t& v) { ++v; });
        co_await yield();
      }
    }(count)));
  for (auto& h : hs) ASSERT_TRUE(rt.block_on(h.join()));
  EXPECT_EQ(rt.block_on(waiter.join()).value().value(), 800u);
}

TEST(Watch, ChangedReportsEachNewVersion) {
  Runtime rt(2);
  Watch<bool> flag(false);
  auto rx = flag.subscribe();
  EXPECT_FALSE(rx.has_changed());
  auto waiting = rt.spawn(flag.changed(0));
  flag.set(true);
  EXPECT_EQ(rt.block_on(waiting.join()).value().value(), 1u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx.get());
}

TEST(Watch, ClosingEndsEveryWait) {
  Runtime rt(3);
  auto w = std::make_unique<Watch<int>>(0);
  auto rx = w->subscribe();
  auto by_pred = rt.spawn(w->wait_for([](int v) { return v == 1; }));
  auto by_change = rt.spawn([](WatchReceiver<int> rx) -> Task<Result<void>> {
    co_return co_await rx.changed();
  }(rx));
  std::this_thread::sleep_for(5ms);
  w.reset();  // the owner goes away
  for (auto r : {rt.block_on(by_pred.join()).value().error(), rt.block_on(by_change.join()).value().error()})
    EXPECT_EQ(r.text, "watch closed");
  EXPECT_TRUE(rx.is_closed());
  // A value that satisfies the predicate is still seen after the close.
  EXPECT_EQ(rt.block_on(rx.wait_for([](int v) { return v == 0; })).value(), 0);
}

// --- Oneshot ---

TEST(Oneshot, DeliversOnceAcrossThreads) {
  Runtime rt(3);
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  auto waiting = rt.spawn(rx.recv());
  std::thread t([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.send(std::make_unique<int>(11)));
    EXPECT_FALSE(tx.send(std::make_unique<int>(12)));
  });
  t.join();
  auto got = rt.block_on(waiting.join()).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(**got, 11);
}

TEST(Oneshot, EitherSideGoingAwayIsReported) {
  Runtime rt(2);
  {
    auto [tx, rx] = oneshot<void>();
    auto waiting = rt.spawn(rx.recv());
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(tx); }
    auto r = rt.block_on(waiting.join()).value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "oneshot sender dropped");
  }
  {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    auto v = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(v));
    EXPECT_EQ(v.use_count(), 2);
    { auto gone = std::move(rx); }
    EXPECT_EQ(v.use_count(), 1);  // an unreceived value goes with the receiver
    EXPECT_TRUE(tx.is_closed());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(3));
  }
  {
    auto [tx, rx] = oneshot<void>();
    EXPECT_TRUE(tx.send());
    EXPECT_TRUE(rt.block_on(rx.recv()));
  }
}

}  // namespace
}  // namespace vorna::rt
