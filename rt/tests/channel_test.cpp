#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "rt_test_util.hpp"
#include "vorna/rt/rt.hpp"

namespace vorna::rt {
namespace {

using namespace std::chrono_literals;

struct Item {
  int producer;
  int seq;
};

Task<void> produce(Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await tx.send(Item{producer, i})) throw std::runtime_error("send refused");
  }
}

Task<std::vector<Item>> consume(Receiver<Item> rx) {
  std::vector<Item> got;
  while (auto it = co_await rx.recv()) got.push_back(*it);
  co_return got;
}

Task<std::vector<int>> consume_ints(Receiver<int> rx) {
  std::vector<int> got;
  while (auto v = co_await rx.recv()) got.push_back(*v);
  co_return got;
}

TEST(Channel, EveryItemArrivesExactlyOnce) {
  struct Case {
    int producers, consumers, per_producer;
    std::size_t capacity;
  };
  const Case cases[] = {
      {6, 3, 500, 4}, {4, 1, 500, 1}, {1, 4, 2000, 1000}, {5, 2, 300, static_cast<std::size_t>(-1)}};
  Runtime rt(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.producers << "x" << c.per_producer << " -> " << c.consumers
                                      << " cap " << c.capacity);
    auto [tx, rx] = c.capacity == static_cast<std::size_t>(-1) ? unbounded_channel<Item>()
                                                                : channel<Item>(c.capacity);
    std::vector<JoinHandle<std::vector<Item>>> consumers;
    for (int i = 0; i < c.consumers; ++i) consumers.push_back(rt.spawn(consume(rx)));
    rx.reset();
    std::vector<JoinHandle<void>> producers;
    for (int p = 0; p < c.producers; ++p) producers.push_back(rt.spawn(produce(tx, p, c.per_producer)));
    tx.reset();  // the channel closes when the last producer is done
    for (auto& p : producers) ASSERT_TRUE(rt.block_on(p.join()));

    std::vector<std::vector<int>> seen(c.producers);
    for (auto& h : consumers) {
      auto got = rt.block_on(h.join()).value();
      if (c.consumers == 1) {
        // One consumer sees each producer's items in the order they were sent.
        std::vector<int> next(c.producers, 0);
        for (auto& it : got) EXPECT_EQ(it.seq, next[it.producer]++);
      }
      for (auto& it : got) seen[it.producer].push_back(it.seq);
    }
    for (int p = 0; p < c.producers; ++p) {
      std::sort(seen[p].begin(), seen[p].end());
      ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(c.per_producer));
      for (int i = 0; i < c.per_producer; ++i) ASSERT_EQ(seen[p][i], i);
    }
  }
}

TEST(Channel, ReceiversDrainWhatIsBufferedAfterTheSendersAreGone) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(8);
  for (int i : {1, 2, 3}) ASSERT_EQ(tx.try_send(int(i)), TrySend::Sent);
  tx.reset();
  EXPECT_TRUE(rx.is_closed());
  auto got = rt.block_on(consume_ints(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  Runtime rt(2);
  auto [tx, rx] = channel<int>(2);
  ASSERT_EQ(tx.try_send(1), TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), TrySend::Sent);
  auto v = std::make_unique<int>(3);
  auto [ptx, prx] = channel<std::unique_ptr<int>>(1);
  ASSERT_EQ(ptx.try_send(std::move(v)), TrySend::Sent);
  auto w = std::make_unique<int>(4);
  EXPECT_EQ(ptx.try_send(std::move(w)), TrySend::Full);
  EXPECT_NE(w, nullptr);  // not taken when not sent

  auto blocked = rt.spawn(tx.send(3));
  EXPECT_EQ(rt.block_on(rx.recv()), 1);
  EXPECT_TRUE(rt.block_on(blocked.join()).value());
  EXPECT_EQ(rt.block_on(rx.recv()), 2);
  EXPECT_EQ(rt.block_on(rx.recv()), 3);
}

TEST(Channel, CloseWakesWaitingSendersAndReceivers) {
  for (bool by_receiver : {false, true}) {
    SCOPED_TRACE(by_receiver ? "closed by receiver" : "closed by sender");
    Runtime rt(3);
    auto [full_tx, full_rx] = channel<int>(1);
    ASSERT_EQ(full_tx.try_send(0), TrySend::Sent);
    auto [empty_tx, empty_rx] = channel<int>(1);
    auto sender = rt.spawn(full_tx.send(1));
    auto receiver = rt.spawn(empty_rx.recv());
    std::this_thread::sleep_for(5ms);
    if (by_receiver) {
      full_rx.close();
      empty_rx.close();
    } else {
      full_tx.close();
      empty_tx.close();
    }
    EXPECT_FALSE(rt.block_on(sender.join()).value());
    EXPECT_EQ(rt.block_on(receiver.join()).value(), std::nullopt);
    EXPECT_EQ(full_tx.try_send(2), TrySend::Closed);
    EXPECT_EQ(full_rx.try_recv(), 0);  // what was queued before the close is still delivered
  }
}

TEST(Channel, LastReceiverGoneRefusesSendsAndDropsTheBuffer) {
  Runtime rt(2);
  auto [tx, rx] = channel<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  ASSERT_EQ(tx.try_send(std::shared_ptr<int>(item)), TrySend::Sent);
  auto rx2 = rx;
  rx.reset();
  EXPECT_EQ(item.use_count(), 2);  // another receiver still holds the channel open
  rx2.reset();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(rt.block_on(tx.send(std::make_shared<int>(2))));
  EXPECT_EQ(tx.try_send(std::make_shared<int>(3)), TrySend::Closed);
}

TEST(Channel, AReceiveThatTimedOutLeavesTheNextItemToOthers) {
  Runtime rt(3);
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 20; ++i) {
    auto r = rt.block_on(select_timeout(1ms, rx.recv()));
    ASSERT_FALSE(r.has_value());
  }
  auto waiting = rt.spawn(rx.recv());
  std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  EXPECT_EQ(rt.block_on(waiting.join()).value(), 7);
}

TEST(Channel, ZeroCapacityIsRefused) { EXPECT_THROW(channel<int>(0), std::invalid_argument); }

}  // namespace
}  // namespace vorna::rt
