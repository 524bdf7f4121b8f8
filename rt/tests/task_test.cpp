#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "rt_test_util.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

// Things a task can wait on forever.
struct Env {
  Notify notify;
  std::pair<Sender<int>, Receiver<int>> ch = channel<int>(1);
  Semaphore sem{0};
  Watch<int> watch{0};
  std::pair<OneshotSender<int>, OneshotReceiver<int>> os = oneshot<int>();
  std::pair<PipeStream, PipeStream> pipe = duplex_pipe(16);
  std::atomic<bool> release{false};
};

struct WaitCase {
  const char* name;
  Task<void> (*wait)(Env&);
};

Task<void> wait_sleep(Env&) { co_await sleep_for(1h); }
Task<void> wait_notify(Env& e) { co_await e.notify.notified(); }
Task<void> wait_recv(Env& e) { (void)co_await e.ch.second.recv(); }
Task<void> wait_acquire(Env& e) { (void)co_await e.sem.acquire(); }
Task<void> wait_watch(Env& e) { (void)co_await e.watch.wait_for([](int v) { return v == 1; }); }
Task<void> wait_oneshot(Env& e) { (void)co_await e.os.second.recv(); }
Task<void> wait_pipe(Env& e) {
  uint8_t b[4];
  (void)co_await e.pipe.first.read_some(b);
}
Task<void> wait_blocking(Env& e) {
  co_await spawn_blocking([&e] { testing::eventually([&] { return e.release.load(); }); });
}
Task<void> wait_timeout(Env& e) { (void)co_await with_timeout(1h, e.notify.notified()); }

const WaitCase kWaits[] = {
    {"sleep", wait_sleep},       {"notify", wait_notify},   {"channel recv", wait_recv},
    {"semaphore", wait_acquire}, {"watch", wait_watch},     {"oneshot", wait_oneshot},
    {"pipe read", wait_pipe},    {"blocking", wait_blocking}, {"with_timeout", wait_timeout},
};

struct Flags {
  std::atomic<bool> started{false};
  std::atomic<bool> after{false};
};

Task<void> guarded(Env& e, WaitCase c, std::shared_ptr<std::atomic<int>> live, Flags& f) {
  Probe p(live);
  f.started = true;
  co_await c.wait(e);
  f.after = true;
}

// Sets the blocking jobs free before the runtime joins its pool.
struct Release {
  Env& e;
  ~Release() { e.release = true; }
};

TEST(Task, DroppingTheHandleStopsATaskMidWait) {
  Env env;
  Runtime rt(4);
  Release rel{env};
  for (const auto& c : kWaits) {
    SCOPED_TRACE(c.name);
    auto live = testing::counter();
    Flags f;
    {
      auto h = rt.spawn(guarded(env, c, live, f));
      ASSERT_TRUE(testing::eventually([&] { return f.started.load(); }));
      std::this_thread::sleep_for(5ms);  // let it reach its wait
    }
    EXPECT_TRUE(testing::eventually([&] { return live->load() == 0; }));
    EXPECT_FALSE(f.after);
  }
}

TEST(Task, AbortFromOtherThreadsEndsJoinWithAborted) {
  Env env;
  Runtime rt(4);
  Release rel{env};
  for (const auto& c : kWaits) {
    SCOPED_TRACE(c.name);
    auto live = testing::counter();
    Flags f;
    auto h = rt.spawn(guarded(env, c, live, f));
    ASSERT_TRUE(testing::eventually([&] { return f.started.load(); }));
    std::this_thread::sleep_for(5ms);
    std::vector<std::thread> aborters;
    for (int i = 0; i < 4; ++i) aborters.emplace_back([a = h.abort_handle()] { a.abort(); });
    for (auto& t : aborters) t.join();
    auto r = rt.block_on(h.join());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(r.error().text, "task aborted");
    EXPECT_EQ(live->load(), 0);
    EXPECT_FALSE(f.after);
  }
}

TEST(Task, AbortBeforeStartSkipsTheBody) {
  Runtime rt(1);
  std::atomic<bool> release{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> ran{false};
  // Occupies the only worker so the second task cannot start yet.
  auto blocker = rt.spawn([](std::atomic<bool>& blocking, std::atomic<bool>& release) -> Task<void> {
    blocking = true;
    testing::eventually([&] { return release.load(); });
    co_return;
  }(blocking, release));
  ASSERT_TRUE(testing::eventually([&] { return blocking.load(); }));
  auto h = rt.spawn([](std::atomic<bool>& ran) -> Task<int> {
    ran = true;
    co_return 1;
  }(ran));
  h.abort();
  release = true;
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "task aborted");
  EXPECT_FALSE(ran);
}

TEST(Task, JoinGivesTheResult) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<std::string> {
    co_await sleep_for(1ms);
    co_return std::string("done");
  }());
  EXPECT_EQ(rt.block_on(h.join()).value(), "done");

  // Aborting a task that already finished changes nothing.
  auto done = rt.spawn([]() -> Task<int> { co_return 7; }());
  ASSERT_TRUE(testing::eventually([&] { return done.is_finished(); }));
  done.abort();
  EXPECT_EQ(rt.block_on(done.join()).value(), 7);

  auto v = rt.spawn([]() -> Task<void> { co_return; }());
  EXPECT_TRUE(rt.block_on(v.join()).has_value());
}

TEST(Task, JoinRethrowsWhatTheTaskThrew) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_THROW(rt.block_on(h.join()), std::runtime_error);
}

TEST(Task, DetachedTaskRunsOnWithoutItsHandle) {
  Runtime rt(2);
  auto notify = std::make_shared<Notify>();
  auto [tx, rx] = oneshot<int>();
  {
    auto h = rt.spawn([](std::shared_ptr<Notify> n, OneshotSender<int> tx) -> Task<void> {
      co_await n->notified();
      tx.send(42);
    }(notify, std::move(tx)));
    h.detach();
  }
  notify->notify_one();
  EXPECT_EQ(rt.block_on(rx.recv()).value(), 42);
}

TEST(Task, TasksSpawnedFromATaskRunInParallel) {
  Runtime rt(3);
  auto ok = rt.block_on([]() -> Task<bool> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::latch both(2);
    auto child = [](std::latch& l) -> Task<bool> { co_return testing::arrive_and_wait(l); };
    auto a = spawn(ex, child(both));
    auto b = spawn(ex, child(both));
    co_return (co_await a.join()).value() && (co_await b.join()).value();
  }());
  EXPECT_TRUE(ok);
}

TEST(Task, HandlesMayOutliveTheirRuntime) {
  auto live = testing::counter();
  std::vector<JoinHandle<void>> handles;
  std::vector<AbortHandle> aborts;
  {
    Runtime rt(2);
    for (int i = 0; i < 4; ++i) {
      handles.push_back(rt.spawn([](std::shared_ptr<std::atomic<int>> live) -> Task<void> {
        Probe p(live);
        co_await sleep_for(1h);
      }(live)));
      aborts.push_back(handles.back().abort_handle());
    }
    ASSERT_TRUE(testing::eventually([&] { return live->load() == 4; }));
  }
  EXPECT_EQ(live->load(), 0);
  for (auto& a : aborts) a.abort();
  handles.clear();
}

}  // namespace
}  // namespace vorna::rt
