#include <gtest/gtest.h>

#include "vorna/recv/router.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;

StreamTag tag_of(uint32_t n) {
  StreamTag t{};
  t[12] = uint8_t(n >> 24);
  t[13] = uint8_t(n >> 16);
  t[14] = uint8_t(n >> 8);
  t[15] = uint8_t(n);
  return t;
}

// A sender and a receiver over the in-memory connection, the receiver's router running.
struct RouterRig {
  rt::Runtime rt{2, 2};
  std::shared_ptr<testsupport::MemoryConn> sender, receiver;
  RouterHandle handle;
  std::vector<transport::BiStream> opened;  // kept open by the test

  explicit RouterRig(RouterLimits limits = {}) {
    auto [a, b] = testsupport::memory_conn_pair();
    sender = a;
    receiver = b;
    handle = rt.block_on(spawn_stream_router(receiver, limits));
    router_ = handle.router;
  }
  ~RouterRig() {
    receiver->close(0, "done");
    handle = {};
    opened.clear();
  }
  StreamRouter& router() { return *router_; }
  StreamRouterPtr router_ = nullptr;

  // Opens a stream and writes `bytes` on it (a tag, maybe an id byte after it). A stream the
  // router may close at once (refused) may also fail the write.
  void open(std::vector<uint8_t> bytes, bool may_be_refused = false) {
    opened.push_back(rt.block_on([&]() -> rt::Task<transport::BiStream> {
      auto s = co_await sender->open_bi();
      EXPECT_TRUE(s);
      if (!bytes.empty()) {
        const bool written = (co_await rt::write_all(*s->send, bytes)).has_value();
        EXPECT_TRUE(written || may_be_refused);
      }
      co_return std::move(*s);
    }()));
  }
  void open_tagged(const StreamTag& t, uint8_t id) {
    std::vector<uint8_t> b(t.begin(), t.end());
    b.push_back(id);
    open(std::move(b));
  }
  // The id byte of the next stream of the channel; nullopt when it ended.
  std::optional<uint8_t> next_id(rt::Receiver<DataStream>& ch) {
    return rt.block_on([&]() -> rt::Task<std::optional<uint8_t>> {
      auto s = co_await rt::select_timeout(testsupport::kHangBound, ch.recv());  // bounded for a hang only
      EXPECT_TRUE(s.has_value()) << "no stream came";
      if (!s || !*s) co_return std::nullopt;
      auto stream = std::move(*s);
      uint8_t id = 0;
      auto r = co_await rt::read_exact(**stream, std::span<uint8_t>(&id, 1));
      EXPECT_TRUE(r);
      co_return id;
    }());
  }
  template <class P>
  bool until(P pred) {
    return testsupport::eventually([&] { return pred(router().stats()); });
  }
};

TEST(StreamRouter, ParkedStreamsComeFirstInArrivalOrder) {
  RouterRig rig;
  const auto a = tag_of(1);
  // Each tag is read by a task of its own, so the second stream is opened only once the first
  // is parked: that is what arriving first means here.
  rig.open_tagged(a, 1);
  ASSERT_TRUE(rig.until([](auto s) { return s.parked == 1; }));
  rig.open_tagged(a, 2);
  ASSERT_TRUE(rig.until([](auto s) { return s.parked == 2; }));
  auto ch = rig.router().claim(a);
  rig.open_tagged(a, 3);
  EXPECT_EQ(rig.next_id(ch), 1);
  EXPECT_EQ(rig.next_id(ch), 2);
  EXPECT_EQ(rig.next_id(ch), 3);
  EXPECT_EQ(rig.router().stats().parked, 0u);
  rig.router().release(a);
  EXPECT_EQ(rig.next_id(ch), std::nullopt);
}

TEST(StreamRouter, SlowAndShortTagsDoNotHoldUpOthers) {
  RouterRig rig;
  const auto slow = tag_of(7), fast = tag_of(8), after = tag_of(9);
  auto slow_ch = rig.router().claim(slow);
  auto fast_ch = rig.router().claim(fast);
  auto after_ch = rig.router().claim(after);
  rig.open({slow[0]});                                    // one byte of sixteen so far
  ASSERT_TRUE(rig.until([](auto s) { return s.tag_reads == 1; }));
  rig.open_tagged(fast, 42);
  EXPECT_EQ(rig.next_id(fast_ch), 42);                    // delivered while the slow tag is unfinished
  EXPECT_EQ(rig.router().stats().tag_reads, 1u);
  rig.open(std::vector<uint8_t>(after.begin(), after.begin() + 10));
  rig.opened.back() = {};                                 // closed after 10 of its 16 bytes
  ASSERT_TRUE(rig.until([](auto s) { return s.tag_failures == 1; }));
  rig.open_tagged(after, 5);                              // accepting goes on
  EXPECT_EQ(rig.next_id(after_ch), 5);
  // The rest of the slow tag, a byte at a time.
  rig.rt.block_on([&]() -> rt::Task<void> {
    auto& s = *rig.opened[0].send;
    for (size_t i = 1; i < 16; ++i) {
      EXPECT_TRUE(co_await rt::write_all(s, std::span<const uint8_t>(&slow[i], 1)));
      co_await rt::sleep_for(1ms);
    }
    uint8_t id = 77;
    EXPECT_TRUE(co_await rt::write_all(s, std::span<const uint8_t>(&id, 1)));
  }());
  EXPECT_EQ(rig.next_id(slow_ch), 77);
}

TEST(StreamRouter, ReleasedTagsAreRefusedAndForgottenAfter4096) {
  RouterRig rig;
  const auto first = tag_of(100);
  rig.router().release(first);
  rig.open_tagged(first, 1);
  ASSERT_TRUE(rig.until([](auto s) { return s.refused == 1; }));
  EXPECT_EQ(rig.router().stats().parked, 0u);

  // A claim of a tag still remembered as released receives nothing.
  auto ch = rig.router().claim(first);
  rig.open_tagged(first, 2);
  ASSERT_TRUE(rig.until([](auto s) { return s.refused == 2; }));
  EXPECT_EQ(ch.size(), 0u);

  // Releasing again keeps one entry in its old place: 4,095 newer tags keep it, one more drops it.
  rig.router().release(first);
  for (uint32_t i = 1; i < RouterLimits::kReleasedKept; ++i) rig.router().release(tag_of(100 + i));
  rig.router().release(first);
  EXPECT_EQ(rig.router().stats().released, RouterLimits::kReleasedKept);
  rig.open_tagged(first, 3);
  ASSERT_TRUE(rig.until([](auto s) { return s.refused == 3; }));
  rig.router().release(tag_of(100 + RouterLimits::kReleasedKept));
  EXPECT_EQ(rig.router().stats().released, RouterLimits::kReleasedKept);
  rig.open_tagged(first, 4);
  ASSERT_TRUE(rig.until([](auto s) { return s.parked == 1; }));  // unknown again: parked
  EXPECT_EQ(rig.router().stats().refused, 3u);
}

TEST(StreamRouter, SecondClaimTakesOverAfterTheFirstDrains) {
  RouterRig rig;
  const auto t = tag_of(3);
  auto first = rig.router().claim(t);
  rig.open_tagged(t, 1);
  ASSERT_TRUE(rig.until([](auto s) { return s.routed == 1; }));
  auto second = rig.router().claim(t);
  rig.open_tagged(t, 2);
  EXPECT_EQ(rig.next_id(first), 1);
  EXPECT_EQ(rig.next_id(first), std::nullopt);
  EXPECT_EQ(rig.next_id(second), 2);
}

TEST(StreamRouter, ParkedAndTagReadsAreBounded) {
  {
    RouterLimits limits;
    limits.max_parked = 3;
    RouterRig rig(limits);
    for (uint32_t i = 0; i < 5; ++i) rig.open_tagged(tag_of(i), uint8_t(i));
    ASSERT_TRUE(rig.until([](auto s) { return s.parked == 3 && s.refused == 2; }));
  }
  {
    RouterLimits limits;
    limits.park_deadline = 100ms;
    RouterRig rig(limits);
    rig.open_tagged(tag_of(1), 1);
    // Nobody claims it: it expires.
    ASSERT_TRUE(rig.until([](auto s) { return s.routed == 1 && s.parked == 0 && s.refused == 1; }));
    auto late = rig.router().claim(tag_of(1));
    EXPECT_EQ(late.size(), 0u);
  }
  {
    // Streams that never finish their tag: two reads at once, a third stream closed at once.
    RouterLimits limits;
    limits.max_tag_reads = 2;
    RouterRig rig(limits);
    for (int i = 0; i < 3; ++i) rig.open({1, 2, 3}, i == 2);
    ASSERT_TRUE(rig.until([](auto s) { return s.refused == 1 && s.tag_reads == 2; }));
  }
  {
    RouterLimits limits;
    limits.tag_deadline = 100ms;
    RouterRig rig(limits);
    rig.open({1, 2, 3});
    ASSERT_TRUE(rig.until([](auto s) { return s.tag_failures == 1 && s.tag_reads == 0; }));
  }
}

TEST(StreamRouter, DroppedHandleStopsAcceptingButKeepsParked) {
  RouterRig rig;
  const auto t = tag_of(11);
  rig.open_tagged(t, 1);
  ASSERT_TRUE(rig.until([](auto s) { return s.parked == 1; }));
  auto router = rig.handle.router;
  rig.handle.accepting.abort();
  ASSERT_TRUE(testsupport::eventually([&] { return rig.handle.accepting.is_finished(); }));
  rig.handle = {};
  rig.open_tagged(t, 2);
  auto ch = router->claim(t);
  EXPECT_EQ(rig.next_id(ch), 1);
  rig.rt.block_on(rt::sleep_for(50ms));
  EXPECT_EQ(ch.size(), 0u);  // the second stream was never accepted
  EXPECT_EQ(router->stats().routed, 1u);
}

}  // namespace
}  // namespace vorna::recv
