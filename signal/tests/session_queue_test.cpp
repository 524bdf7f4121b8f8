// The two-lane queue of a connection: common order, datagram eviction, control refusal,
// sender counting and the receiver's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorna/signal/session_queue.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

struct Op {
  char kind;  // 'c' control, 'd' datagram
  std::string v;
};

TEST(SessionQueue, BoundsAndOrder) {
  struct Case {
    QueueBounds bounds;
    std::vector<Op> pushes;
    std::vector<QueuePush> results;
    std::vector<std::string> drained;
    uint64_t dropped;
  };
  using enum QueuePush;
  const Case cases[] = {
      // Both lanes keep one order.
      {{}, {{'c', "a"}, {'d', "1"}, {'c', "b"}, {'d', "2"}}, {Queued, Queued, Queued, Queued}, {"a", "1", "b", "2"}, 0},
      // A full datagram lane pushes out its oldest; control items stay where they are.
      {{10, 2, 100}, {{'d', "1"}, {'c', "a"}, {'d', "2"}, {'d', "3"}, {'d', "4"}},
       {Queued, Queued, Queued, Queued, Queued}, {"a", "3", "4"}, 2},
      // The byte bound counts too.
      {{10, 10, 5}, {{'d', "aaa"}, {'d', "bb"}, {'d', "cc"}}, {Queued, Queued, Queued}, {"bb", "cc"}, 1},
      // A datagram that can never fit is dropped at once.
      {{10, 10, 2}, {{'d', "aaa"}, {'d', "b"}}, {Queued, Queued}, {"b"}, 1},
      // A full control lane refuses.
      {{2, 10, 100}, {{'c', "a"}, {'c', "b"}, {'c', "c"}, {'d', "1"}}, {Queued, Queued, Full, Queued}, {"a", "b", "1"}, 0},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_queue<std::string>(c.bounds);
    std::vector<QueuePush> got;
    for (const auto& op : c.pushes)
      got.push_back(op.kind == 'c' ? tx.push_control(op.v) : tx.push_datagram(op.v, op.v.size()));
    EXPECT_EQ(got, c.results);
    std::vector<std::string> drained;
    while (auto v = rx.try_recv()) drained.push_back(*v);
    EXPECT_EQ(drained, c.drained);
    EXPECT_EQ(rx.dropped_datagrams(), c.dropped);
  }
}

TEST(SessionQueue, ForcedControlPassesTheBound) {
  auto [tx, rx] = make_queue<std::string>({1, 1, 1});
  EXPECT_EQ(tx.push_control("a"), QueuePush::Queued);
  EXPECT_EQ(tx.push_control("b"), QueuePush::Full);
  EXPECT_EQ(tx.push_control("last", true), QueuePush::Queued);
  EXPECT_EQ(rx.size(), 2u);
}

TEST(SessionQueue, EndsWhenTheLastSenderGoesAndClosesForSenders) {
  rt::Runtime r(1, 1);
  auto [tx, rx] = make_queue<std::string>({});
  QueueSender<std::string> copy = tx;
  tx.push_control("x");
  tx.reset();
  EXPECT_EQ(test::run(r, rx.recv()), "x");
  EXPECT_FALSE(r.block_on(rt::select_timeout(std::chrono::milliseconds(50), rx.recv())));  // a sender is left
  copy.push_control("y");
  copy.reset();
  EXPECT_EQ(test::run(r, rx.recv()), "y");
  EXPECT_EQ(test::run(r, rx.recv()), std::nullopt);
  EXPECT_EQ(test::run(r, rx.recv()), std::nullopt);

  auto [tx2, rx2] = make_queue<std::string>({});
  tx2.push_control("dropped with the receiver");
  EXPECT_FALSE(tx2.is_closed());
  rx2.close();
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_EQ(tx2.push_control("z"), QueuePush::Closed);
  EXPECT_EQ(tx2.push_datagram("z", 1), QueuePush::Closed);
}

}  // namespace
}  // namespace vorna::signal
