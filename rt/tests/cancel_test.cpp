// A wait whose task is cancelled right after its wake, before it resumed, takes nothing: the
// item, permit, notification or change it was woken for stays for others.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "vorna/rt/race.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

namespace asio = boost::asio;

// How a task run by start() ended.
struct Ended {
  bool done = false;
  std::exception_ptr error;
  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
  }
};

std::shared_ptr<Ended> start(asio::io_context& io, Task<void> t,
                             asio::cancellation_slot slot = {}) {
  auto e = std::make_shared<Ended>();
  asio::co_spawn(io, std::move(t), asio::bind_cancellation_slot(slot, [e](std::exception_ptr ep) {
                   e->done = true;
                   e->error = ep;
                 }));
  return e;
}

// One primitive: first() is the wait that gets cancelled; second(), if set, a later waiter of
// the same primitive that must get the wake instead; wake() wakes first (and only first);
// kept(), if set, tells whether what the wake stood for is still there afterwards. When
// quiet is set, the first wait ends without an exception and sets *quiet to say it was
// cancelled.
struct Scene {
  std::function<Task<void>()> first;
  std::function<Task<void>()> second;
  std::function<void()> wake;
  std::function<bool(asio::io_context&)> kept;
  std::shared_ptr<bool> quiet;
};

Task<void> receive(Receiver<int> r) { (void)co_await r.recv(); }

Task<void> receive_quietly(Receiver<int> r, std::shared_ptr<bool> cancelled) {
  auto t = co_await r.recv_or_cancelled();
  *cancelled = t.cancelled && !t.item;
}

TEST(CancelledWait, TakesNothingAndHandsItsWakeOn) {
  struct Case {
    const char* name;
    std::function<Scene()> make;
  };
  const std::vector<Case> cases = {
      {"channel receive: the item stays in the channel",
       [] {
         auto [tx, rx] = channel<int>(4);
         return Scene{[rx] { return receive(rx); }, nullptr, [tx] { (void)tx.try_send(7); },
                      [rx](asio::io_context&) { return rx.try_recv() == std::optional<int>(7); }};
       }},
      {"channel receive: the item goes to the next receiver",
       [] {
         auto [tx, rx] = channel<int>(4);
         auto got = std::make_shared<int>(0);
         return Scene{[rx] { return receive(rx); },
                      [rx, got]() -> Task<void> {
                        auto v = co_await rx.recv();
                        if (v) *got = *v;
                      },
                      [tx] { (void)tx.try_send(7); }, [got](asio::io_context&) { return *got == 7; }};
       }},
      {"channel receive that ends without an exception: the item stays in the channel",
       [] {
         auto [tx, rx] = channel<int>(4);
         auto quiet = std::make_shared<bool>(false);
         return Scene{[rx, quiet] { return receive_quietly(rx, quiet); }, nullptr, [tx] { (void)tx.try_send(7); },
                      [rx](asio::io_context&) { return rx.try_recv() == std::optional<int>(7); }, quiet};
       }},
      {"channel receive that ends without an exception: the item goes to the next receiver",
       [] {
         auto [tx, rx] = channel<int>(4);
         auto got = std::make_shared<int>(0);
         auto quiet = std::make_shared<bool>(false);
         return Scene{[rx, quiet] { return receive_quietly(rx, quiet); },
                      [rx, got]() -> Task<void> {
                        auto v = co_await rx.recv();
                        if (v) *got = *v;
                      },
                      [tx] { (void)tx.try_send(7); }, [got](asio::io_context&) { return *got == 7; }, quiet};
       }},
      {"channel send: the free place goes to the next sender",
       [] {
         auto [tx, rx] = channel<int>(1);
         (void)tx.try_send(1);  // full
         return Scene{[tx]() -> Task<void> { (void)co_await tx.send(2); },
                      [tx]() -> Task<void> {
                        if (!co_await tx.send(3)) throw std::runtime_error("closed");
                      },
                      [rx] { (void)rx.try_recv(); },
                      [rx](asio::io_context&) { return rx.try_recv() == std::optional<int>(3); }};
       }},
      {"semaphore: the permit goes to the next acquirer",
       [] {
         auto sem = std::make_shared<Semaphore>(0);
         return Scene{[sem]() -> Task<void> { (void)co_await sem->acquire(); },
                      [sem]() -> Task<void> {
                        if (!co_await sem->acquire()) throw std::runtime_error("closed");
                      },
                      [sem] { sem->add_permits(1); }, nullptr};
       }},
      {"notify_one with nobody else waiting: becomes a permit",
       [] {
         auto n = std::make_shared<Notify>();
         return Scene{[n] { return n->notified(); }, nullptr, [n] { n->notify_one(); },
                      [n](asio::io_context& io) {
                        auto e = start(io, n->notified());
                        io.poll();
                        return e->done && !e->error;
                      }};
       }},
      {"notify_one: goes to the next waiter",
       [] {
         auto n = std::make_shared<Notify>();
         return Scene{[n] { return n->notified(); }, [n] { return n->notified(); }, [n] { n->notify_one(); },
                      nullptr};
       }},
      {"oneshot: the value stays",
       [] {
         auto [tx, rx] = oneshot<int>();
         auto txp = std::make_shared<OneshotSender<int>>(std::move(tx));
         auto rxp = std::make_shared<OneshotReceiver<int>>(std::move(rx));
         return Scene{[rxp]() -> Task<void> { (void)co_await rxp->recv(); }, nullptr, [txp] { txp->send(5); },
                      [rxp](asio::io_context&) { return rxp->try_recv() == std::optional<int>(5); }};
       }},
      {"watch: the change stays unseen",
       [] {
         auto w = std::make_shared<Watch<int>>(0);
         auto r = std::make_shared<WatchReceiver<int>>(w->subscribe());
         return Scene{[r]() -> Task<void> { (void)co_await r->changed(); }, nullptr, [w] { w->set(1); },
                      [r, w](asio::io_context&) { return r->has_changed(); }};
       }},
      {"pipe: the bytes stay unread",
       [] {
         auto [a, b] = duplex_pipe(16);
         auto pa = std::make_shared<PipeStream>(std::move(a));
         auto pb = std::make_shared<PipeStream>(std::move(b));
         return Scene{[pb]() -> Task<void> {
                        std::uint8_t buf[4];
                        (void)co_await pb->read_some(buf);
                      },
                      nullptr,
                      [pa] {
                        // Room in the pipe: the write completes at once and wakes the reader.
                        asio::io_context here;
                        start(here, [](std::shared_ptr<PipeStream> p) -> Task<void> {
                          const std::uint8_t two[2] = {'a', 'b'};
                          (void)co_await p->write_some(two);
                        }(pa));
                        here.run();
                      },
                      [pb](asio::io_context& io) {
                        auto n = std::make_shared<std::size_t>(0);
                        start(io, [](std::shared_ptr<PipeStream> p, std::shared_ptr<std::size_t> got) -> Task<void> {
                          std::uint8_t buf[4];
                          auto r = co_await p->read_some(buf);
                          if (r) *got = *r;
                        }(pb, n));
                        io.poll();
                        return *n == 2;
                      }};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Scene s = c.make();
    asio::cancellation_signal sig;
    auto first = start(io, s.first(), sig.slot());
    io.poll();
    ASSERT_FALSE(first->done) << "the first wait should be waiting";
    std::shared_ptr<Ended> second;
    if (s.second) {
      second = start(io, s.second());
      io.poll();
      ASSERT_FALSE(second->done) << "the second wait should be waiting";
    }
    // The wake comes first, then the cancellation, before the woken task has run again (from
    // a handler on the same context, as a deadline's timer does it, so that it is not deferred).
    asio::post(io, [&] {
      s.wake();
      sig.emit(asio::cancellation_type::terminal);
    });
    io.poll();
    ASSERT_TRUE(first->done);
    if (s.quiet) {
      EXPECT_FALSE(first->error) << "the wait unwound by exception";
      EXPECT_TRUE(*s.quiet) << "a cancelled wait ended as if it had taken what woke it";
    } else {
      EXPECT_TRUE(first->aborted()) << "a cancelled wait ended as if it had taken what woke it";
    }
    if (second) {
      EXPECT_TRUE(second->done && !second->error) << "the wake was not handed on";
    }
    if (s.kept) {
      io.restart();  // it ran out of work
      EXPECT_TRUE(s.kept(io)) << "what the wake stood for is gone";
    }
  }
}

TEST(CancelledWait, AQuietReceiveThatLosesARaceTakesNothing) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 3; ++i) {
    auto out = rt.block_on(race(rx.recv_or_cancelled(), sleep_for(std::chrono::milliseconds(1))));
    ASSERT_TRUE(out.second.has_value());
    ASSERT_TRUE(out.first.has_value());
    EXPECT_TRUE(out.first->cancelled);
    EXPECT_FALSE(out.first->item);
  }
  ASSERT_EQ(tx.try_send(4), TrySend::Sent);
  auto won = rt.block_on(rx.recv_or_cancelled());
  EXPECT_FALSE(won.cancelled);
  EXPECT_EQ(won.item, std::optional<int>(4));
  tx = Sender<int>();
  auto closed = rt.block_on(rx.recv_or_cancelled());
  EXPECT_FALSE(closed.cancelled);
  EXPECT_FALSE(closed.item);
}

}  // namespace
}  // namespace vorna::rt
