#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt_test_util.hpp"
#include "vorna/rt/blocking.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

TEST(Runtime, WorkerCountsDefaultToTheProcessors) {
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  Runtime def;
  EXPECT_EQ(def.worker_count(), cpus);
  EXPECT_EQ(def.blocking_thread_count(), std::max<std::size_t>(2, cpus));
  Runtime set(3, 5);
  EXPECT_EQ(set.worker_count(), 3u);
  EXPECT_EQ(set.blocking_thread_count(), 5u);
}

TEST(Runtime, EveryWorkerRunsTasksAtTheSameTime) {
  for (std::size_t n : {2u, 3u}) {
    SCOPED_TRACE(n);
    Runtime rt(n);
    std::latch all(static_cast<std::ptrdiff_t>(n));
    std::vector<JoinHandle<bool>> hs;
    for (std::size_t i = 0; i < n; ++i)
      hs.push_back(rt.spawn([](std::latch& l) -> Task<bool> { co_return testing::arrive_and_wait(l); }(all)));
    for (auto& h : hs) EXPECT_TRUE(rt.block_on(h.join()).value());
  }
}

TEST(Runtime, BlockingWorkRunsOffTheWorkers) {
  Runtime rt(1, 2);
  struct Seen {
    bool on_pool = false, on_io = true, back_on_io = false, worker_free = false;
  };
  auto seen = rt.block_on([](Runtime& rt) -> Task<Seen> {
    Seen s;
    auto ex = co_await boost::asio::this_coro::executor;
    // This task can only run while the single worker is free.
    std::atomic<bool> flag{false};
    auto h = spawn(ex, [](std::atomic<bool>& f) -> Task<void> {
      f = true;
      co_return;
    }(flag));
    s.worker_free = co_await spawn_blocking([&] {
      s.on_pool = rt.blocking_pool().get_executor().running_in_this_thread();
      s.on_io = rt.context().get_executor().running_in_this_thread();
      return testing::eventually([&] { return flag.load(); });
    });
    s.back_on_io = rt.context().get_executor().running_in_this_thread();
    co_return s;
  }(rt));
  EXPECT_TRUE(seen.on_pool);
  EXPECT_FALSE(seen.on_io);
  EXPECT_TRUE(seen.back_on_io);
  EXPECT_TRUE(seen.worker_free);
}

TEST(Runtime, BlockingResultsAndExceptions) {
  Runtime rt(2, 2);
  EXPECT_EQ(rt.block_on(rt.spawn_blocking([] { return 6 * 7; })), 42);
  int side = 0;
  rt.block_on(rt.spawn_blocking([&] { side = 1; }));
  EXPECT_EQ(side, 1);
  EXPECT_THROW(rt.block_on(spawn_blocking([]() -> int { throw std::runtime_error("bad"); })),
               std::runtime_error);
}

// A job's exception becomes an error with the label; its own errors pass unchanged; the
// caller's abort still ends the caller while the job runs on.
TEST(Runtime, CaughtBlockingFailuresComeBackAsErrors) {
  Runtime rt(2, 2);
  struct {
    std::function<Result<int>()> job;
    std::optional<int> value;
    std::string error;
  } cases[] = {
      {[] { return Result<int>(7); }, 7, ""},
      {[]() -> Result<int> { return fail("disk full"); }, std::nullopt, "disk full"},
      {[]() -> Result<int> { throw std::runtime_error("bad alloc"); }, std::nullopt, "verify task: bad alloc"},
      {[]() -> Result<int> { throw 3; }, std::nullopt, "verify task: unknown failure"},
  };
  for (const auto& c : cases) {
    auto r = rt.block_on(spawn_blocking_caught("verify task", c.job));
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto h = rt.spawn([](std::atomic<bool>& s, std::atomic<bool>& rel, std::atomic<bool>& f) -> Task<Result<void>> {
    co_return co_await spawn_blocking_caught("publish", [&s, &rel, &f]() -> Result<void> {
      s = true;
      testing::eventually([&] { return rel.load(); });
      f = true;
      return {};
    });
  }(started, release, finished));
  ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  h.abort();
  auto joined = rt.block_on(h.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), kTaskAborted);
  EXPECT_FALSE(finished.load());
  release = true;
  rt.shutdown();
  EXPECT_TRUE(finished.load());
}

// The read pool: every read of a full set of lanes runs at once even when the blocking pool is
// small, none of them on the blocking pool; it goes with the runtime's shutdown.
TEST(Runtime, ReadPoolRunsAFullSetOfReadsAtOnce) {
  Runtime rt(1, 2);
  auto& pool = detail::read_pool_for(rt.executor());
  EXPECT_EQ(&pool, &detail::read_pool_for(rt.executor()));
  constexpr std::size_t n = detail::kReadPoolThreads;
  std::latch all(static_cast<std::ptrdiff_t>(n));
  std::atomic<std::size_t> met{0}, on_blocking{0};
  std::latch done(static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i)
    boost::asio::post(pool, [&] {
      if (rt.blocking_pool().get_executor().running_in_this_thread()) on_blocking += 1;
      if (testing::arrive_and_wait(all)) met += 1;
      done.count_down();
    });
  done.wait();
  EXPECT_EQ(met.load(), n);
  EXPECT_EQ(on_blocking.load(), 0u);
  rt.shutdown();
  // A shut-down runtime has no read pool of its own any more.
  EXPECT_NE(&detail::read_pool_for(rt.executor()), &pool);
}

TEST(Runtime, BlockingWorkOnABareIoContext) {
  boost::asio::io_context io;
  int got = 0;
  boost::asio::co_spawn(
      io, [](int& got) -> Task<void> { got = co_await spawn_blocking([] { return 9; }); }(got),
      boost::asio::detached);
  io.run();
  EXPECT_EQ(got, 9);
}

// The I/O contexts: each runs on one thread of its own beside the workers, the runtime makes
// at most its limit and then hands them out in turn, a task on one waits on the runtime's
// primitives like any other, and one left waiting is destroyed at shutdown.
TEST(Runtime, IoThreadsAreSingleThreadContextsHandedOutInTurn) {
  auto live = testing::counter();
  {
    Runtime rt(8, 1);  // room for four
    std::vector<boost::asio::any_io_executor> got;
    for (int i = 0; i < 6; ++i) got.push_back(io_thread_executor(rt.executor()));
    for (int i = 0; i < 4; ++i) {
      EXPECT_NE(got[i], rt.executor());
      for (int j = 0; j < i; ++j) EXPECT_NE(got[i], got[j]) << i << " " << j;
    }
    EXPECT_EQ(got[4], got[0]);
    EXPECT_EQ(got[5], got[1]);

    struct Seen {
      std::thread::id first, second;
      bool on_worker = true;
    };
    auto notify = std::make_shared<Notify>();
    auto h = spawn(got[0], [](Runtime& rt, std::shared_ptr<Notify> n) -> Task<Seen> {
      Seen s;
      s.first = std::this_thread::get_id();
      s.on_worker = (co_await boost::asio::this_coro::executor) == rt.executor();
      co_await n->notified();
      s.second = std::this_thread::get_id();
      co_return s;
    }(rt, notify));
    rt.block_on([](std::shared_ptr<Notify> n) -> Task<void> {
      co_await sleep_for(5ms);
      n->notify_one();
    }(notify));
    const Seen seen = rt.block_on(h.join()).value();
    EXPECT_FALSE(seen.on_worker);
    EXPECT_EQ(seen.first, seen.second);

    spawn(got[1], [](auto live, std::shared_ptr<Notify> n) -> Task<void> {
      testing::Probe pr(live);
      co_await n->notified();
    }(live, std::make_shared<Notify>())).detach();
    ASSERT_TRUE(testing::eventually([&] { return *live == 1; }));
  }
  EXPECT_EQ(*live, 0);

  Runtime one(1, 1);
  EXPECT_EQ(io_thread_executor(one.executor()), io_thread_executor(one.executor()));
  boost::asio::io_context bare;
  const boost::asio::any_io_executor ex = bare.get_executor();
  EXPECT_EQ(io_thread_executor(ex), ex);
}

TEST(Runtime, BlockOnRethrows) {
  Runtime rt(1);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::logic_error("x");
  }()),
               std::logic_error);
}

// Tasks left suspended at shutdown are destroyed with the runtime, whatever they wait on.
TEST(Runtime, ShutdownDestroysSuspendedTasks) {
  auto live = testing::counter();
  std::atomic<bool> release{false};
  {
    Runtime rt(3, 1);
    auto notify = std::make_shared<Notify>();
    auto [tx, rx] = channel<int>(1);
    auto sem = std::make_shared<Semaphore>(0);
    auto watch = std::make_shared<Watch<int>>(0);
    auto [otx, orx] = oneshot<int>();
    auto [a, b] = duplex_pipe(8);
    auto p = [&] { return live; };
    rt.spawn([](auto live, auto n) -> Task<void> {
      Probe pr(live);
      co_await n->notified();
    }(p(), notify)).detach();
    rt.spawn([](auto live, Receiver<int> rx) -> Task<void> {
      Probe pr(live);
      (void)co_await rx.recv();
    }(p(), rx)).detach();
    rt.spawn([](auto live, auto sem) -> Task<void> {
      Probe pr(live);
      (void)co_await sem->acquire();
    }(p(), sem)).detach();
    rt.spawn([](auto live, auto w) -> Task<void> {
      Probe pr(live);
      (void)co_await w->wait_for([](int v) { return v < 0; });
    }(p(), watch)).detach();
    rt.spawn([](auto live, OneshotReceiver<int> r) -> Task<void> {
      Probe pr(live);
      (void)co_await r.recv();
    }(p(), std::move(orx))).detach();
    rt.spawn([](auto live, PipeStream s) -> Task<void> {
      Probe pr(live);
      uint8_t buf[4];
      (void)co_await s.read_some(buf);
    }(p(), std::move(a))).detach();
    rt.spawn([](auto live) -> Task<void> {
      Probe pr(live);
      co_await sleep_for(1h);
    }(p())).detach();
    // One blocking job runs, the next waits in the queue of the one-thread pool.
    for (int i = 0; i < 2; ++i) {
      rt.spawn([](auto live, std::atomic<bool>& release) -> Task<void> {
        Probe pr(live);
        co_await spawn_blocking([&release] { testing::eventually([&] { return release.load(); }); });
      }(p(), release)).detach();
    }
    ASSERT_TRUE(testing::eventually([&] { return live->load() == 9; }));
    std::this_thread::sleep_for(5ms);
    release = true;
  }
  EXPECT_EQ(live->load(), 0);
}

}  // namespace
}  // namespace vorna::rt
