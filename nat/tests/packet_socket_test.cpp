// The packet socket over a datagram link, and the ICE link with its failure flag: cut
// datagrams, the placeholder peer, draining before "link closed", the end of the writing side,
// and what the agent's states do to the link.
#include "connect_fixture.hpp"
#include "vorna/nat/ice_link.hpp"
#include "vorna/nat/packet_socket.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::nat::test {
namespace {

class PacketSocketTest : public ConnectTest {
 protected:
  // One receive into a buffer of `size` bytes.
  Result<std::pair<Bytes, transport::RecvSlot>> receive(PacketSocket& s, size_t size) {
    Bytes buf(size);
    transport::RecvSlot slot;
    slot.buffer = buf;
    // Both slots share one buffer, which does no harm because recv is expected to fill exactly one
    // of them even when offered two.
    std::array<transport::RecvSlot, 2> slots{slot, slot};
    auto n = run(s.recv(slots));
    if (!n) return fail(n.error());
    EXPECT_EQ(*n, 1u);
    // The bytes are copied out up to the slot's length. The returned slot's buffer still points at
    // the local one, which ends here, so callers may read only its source, len and stride.
    return std::pair<Bytes, transport::RecvSlot>(Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(slots[0].len)), slots[0]);
  }
  std::shared_ptr<PacketSocket> socket_over(SharedDatagramLink link) {
    return PacketSocket::create(rt_.executor(), std::move(link));
  }
};

TEST_F(PacketSocketTest, DatagramsArriveCutFromThePlaceholderAndEmptyOnesNever) {
  auto link = std::make_shared<MemoryLink>();
  auto s = socket_over(link);
  EXPECT_EQ(*s->local_endpoint(), ep("127.0.0.1", 0));
  EXPECT_EQ(s->debug_text(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
  EXPECT_EQ(s->max_transmit_segments(), 1u);
  Bytes long_one = testsupport::pattern_bytes(100, 1);
  // The empty datagram goes in first, yet the first receive below yields the long one, so it was
  // dropped on the way.
  link->push({});
  link->push(long_one);
  link->push({7, 8, 9});
  // The datagram of 100 bytes is cut to 40 and its other 60 are lost: the next receive starts with
  // the following datagram, not with the remainder.
  auto first = receive(*s, 40);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, Bytes(long_one.begin(), long_one.begin() + 40));
  EXPECT_EQ(first->second.source, ice_link_placeholder_addr());
  EXPECT_EQ(first->second.len, 40u);
  EXPECT_EQ(first->second.stride, 40u);
  auto second = receive(*s, 40);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, (Bytes{7, 8, 9}));
  EXPECT_EQ(second->second.source, ep("198.18.0.1", 9));
}

TEST_F(PacketSocketTest, QueuedDatagramsAreDeliveredBeforeLinkClosed) {
  auto link = std::make_shared<MemoryLink>();
  auto s = socket_over(link);
  link->push({1});
  link->push({2, 2});
  link->end();  // the link's receive fails from now on
  // Returns once the reading side has met the link's failure. By then both datagrams have moved
  // from the link into the socket's queue, so the receives below test the queue.
  run(s->wait_closed());
  run(s->wait_closed());  // at once, the reading side has stopped already
  auto a = receive(*s, 100);
  auto b = receive(*s, 100);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, Bytes{1});
  EXPECT_EQ(b->first, (Bytes{2, 2}));
  auto c = receive(*s, 100);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), Error(ErrorKind::BrokenPipe, "link closed"));
}

TEST_F(PacketSocketTest, WhatIsQueuedIsTakenWithoutWaitingOneDatagramASlot) {
  auto link = std::make_shared<MemoryLink>();
  auto s = socket_over(link);
  std::array<Bytes, 3> bufs{Bytes(8), Bytes(8), Bytes(8)};
  std::array<transport::RecvSlot, 3> slots;
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buffer = bufs[i];
  EXPECT_EQ(s->try_recv(slots), 0u);  // nothing yet, and no wait
  link->push({1});
  link->push({2, 2});
  link->push(testsupport::pattern_bytes(20, 3));
  size_t got = 0;
  // Datagrams move into the socket in the background, so one call may find fewer than three.
  // Offering the slots from `got` onward keeps those already filled from being overwritten, and at
  // 3 the span is empty.
  ASSERT_TRUE(testsupport::eventually([&] {
    got += s->try_recv(std::span(slots).subspan(got));
    return got == 3;
  }));
  EXPECT_EQ(Bytes(bufs[0].begin(), bufs[0].begin() + std::ptrdiff_t(slots[0].len)), Bytes{1});
  EXPECT_EQ(Bytes(bufs[1].begin(), bufs[1].begin() + std::ptrdiff_t(slots[1].len)), (Bytes{2, 2}));
  EXPECT_EQ(slots[2].len, 8u);  // cut to its slot
  for (const auto& slot : slots) {
    EXPECT_EQ(slot.source, ice_link_placeholder_addr());
    EXPECT_EQ(slot.stride, slot.len);
  }
}

TEST_F(PacketSocketTest, ALongRunArrivesWholeAndInOrderBeforeLinkClosed) {
  // More datagrams and bytes than one burst holds, of mixed sizes up to the largest the link
  // delivers, all waiting on the link before the reader looks.
  auto link = std::make_shared<MemoryLink>();
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 300; ++i) {
    // Sizes run from 1 to 1500, so none is empty: i = 0 gives 1, i = 1 gives 578, i = 3 gives 232.
    // The indices 5, 102, 199 and 296 take the largest size instead.
    const size_t size = i % 97 == 5 ? kLinkReadBuffer : 1 + (i * 577) % 1500;
    sent.push_back(testsupport::pattern_bytes(size, uint8_t(i)));
    link->push(sent.back());
  }
  link->end();
  auto s = socket_over(link);
  run(s->wait_closed());
  std::vector<Bytes> bufs(4, Bytes(kLinkReadBuffer));
  std::vector<transport::RecvSlot> slots(bufs.size());
  for (size_t i = 0; i < slots.size(); ++i) slots[i].buffer = bufs[i];
  std::vector<Bytes> got;
  for (;;) {
    auto n = run(s->recv(slots));
    if (!n) {
      EXPECT_EQ(n.error(), Error(ErrorKind::BrokenPipe, "link closed"));
      break;
    }
    // recv fills one slot however many are offered; try_recv then fills the other three if data is
    // queued. The copies must be made before the next round, which reuses the same buffers.
    ASSERT_EQ(*n, 1u);
    const size_t more = s->try_recv(std::span(slots).subspan(1));
    for (size_t i = 0; i < 1 + more; ++i) got.emplace_back(bufs[i].begin(), bufs[i].begin() + std::ptrdiff_t(slots[i].len));
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
}

TEST_F(PacketSocketTest, SendsReachTheLinkInOrderUntilItRefusesOne) {
  auto link = std::make_shared<MemoryLink>();
  auto s = socket_over(link);
  const Bytes batch = testsupport::pattern_bytes(25, 2);
  // The destination is not the link's peer, and the datagram arrives all the same: a link has a
  // single far end, so the address is not used for routing.
  ASSERT_TRUE(run(s->send({ep("203.0.113.1", 1), std::span(batch).first(10)})));
  // A batch of 10-byte segments leaves as separate datagrams.
  ASSERT_TRUE(run(s->send({ice_link_placeholder_addr(), batch, 10})));
  // send returns before the link has the data, as a writing task passes it on later. One datagram
  // of 10 bytes plus a batch of 25 cut into 10, 10 and 5 makes 4.
  ASSERT_TRUE(testsupport::eventually([&] { return link->sent().size() == 4; }));
  const auto sent = link->sent();
  EXPECT_EQ(sent[0], Bytes(batch.begin(), batch.begin() + 10));
  EXPECT_EQ(sent[1], Bytes(batch.begin(), batch.begin() + 10));
  EXPECT_EQ(sent[2], Bytes(batch.begin() + 10, batch.begin() + 20));
  EXPECT_EQ(sent[3], Bytes(batch.begin() + 20, batch.end()));

  link->fail_sends = true;
  // This send still succeeds, because it is only queued. The refusal happens afterwards in the
  // writing task, so the loop below repeats until a send reports it.
  ASSERT_TRUE(run(s->send({ice_link_placeholder_addr(), std::span(batch).first(5)})));
  Result<void> later;
  ASSERT_TRUE(testsupport::eventually([&] {
    later = run(s->send({ice_link_placeholder_addr(), std::span(batch).first(5)}));
    return !later;
  }));
  EXPECT_EQ(later.error(), Error(ErrorKind::BrokenPipe, "link closed"));
  // Four delivered datagrams and the one refused. Those queued later were thrown away without a
  // call to the link.
  EXPECT_EQ(link->sends.load(), 5u) << "nothing is sent after the refused datagram";
  // The reading side is untouched.
  link->push({5});
  auto r = receive(*s, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, Bytes{5});
}

TEST_F(PacketSocketTest, ALinkThatTakesBatchesGetsEachTransmitWholeAtOnce) {
  // The argument is the number of segments this link takes in one batch; without it the socket
  // above reported 1 and cut batches itself.
  auto link = std::make_shared<MemoryLink>(16);
  auto s = socket_over(link);
  EXPECT_EQ(s->max_transmit_segments(), 16u);
  const Bytes batch = testsupport::pattern_bytes(25, 4);
  ASSERT_TRUE(run(s->send({ep("203.0.113.1", 1), std::span(batch).first(7)})));
  ASSERT_TRUE(run(s->send({ice_link_placeholder_addr(), batch, 10})));
  // Handed over during the call, not later by the writing task.
  const auto got = link->batches();
  ASSERT_EQ(got.size(), 2u);
  // A segment size of 0 marks a single datagram; the batch below keeps its 25 bytes in one piece
  // together with its segment size of 10.
  EXPECT_EQ(got[0], std::make_pair(Bytes(batch.begin(), batch.begin() + 7), size_t{0}));
  EXPECT_EQ(got[1], std::make_pair(batch, size_t{10}));
  EXPECT_EQ(link->sends.load(), 0u);

  // A refused batch fails its send, and every later one without reaching the link.
  link->fail_sends = true;
  auto refused = run(s->send({ice_link_placeholder_addr(), batch, 10}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error(ErrorKind::BrokenPipe, "link closed"));
  // The link would accept data again, but the socket has already given up on it: the error is
  // remembered, not probed anew.
  link->fail_sends = false;
  auto later = run(s->send({ice_link_placeholder_addr(), std::span(batch).first(3)}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), Error(ErrorKind::BrokenPipe, "link closed"));
  // Two accepted batches and the refused one. The last send added none.
  EXPECT_EQ(link->batch_calls.load(), 3u);
  EXPECT_EQ(link->sends.load(), 0u);
}

class IceLinkTest : public ConnectTest {
 protected:
  IceLinkTest() {
    // The channels are crossed: what ours sends through a_tx, theirs receives from a_rx, and the b
    // pair carries the other direction.
    auto [a_tx, a_rx] = rt::unbounded_channel<Bytes>();
    auto [b_tx, b_rx] = rt::unbounded_channel<Bytes>();
    ours = std::make_shared<MemoryIceConnection>(a_tx, b_rx);
    theirs = std::make_shared<MemoryIceConnection>(b_tx, a_rx);
  }
  void from_peer(Bytes d) { ASSERT_TRUE(run(theirs->send(d))); }
  // The buffer is shortened to the bytes received, so a caller can compare the whole vector with
  // what was sent.
  Result<Bytes> recv(DatagramLink& l, size_t size = 100) {
    Bytes buf(size);
    auto n = run(l.recv(buf));
    if (!n) return fail(n.error());
    buf.resize(*n);
    return buf;
  }
  std::shared_ptr<MemoryIceConnection> ours, theirs;
  const Error aborted{ErrorKind::ConnectionAborted, "ice connectivity failed (no packets from the peer)"};
};

TEST_F(IceLinkTest, ASetFlagFailsReceiveAndSendEvenWithDataWaiting) {
  IceFailureFlag flag = make_ice_failure_flag();
  IceLink link(ours, flag->subscribe());
  auto on_state = ice_failed_handler(flag);
  // Queued before the state changes, so both a datagram and the failure are there when recv is
  // called, and the failure has to win.
  from_peer({1, 2, 3});
  on_state(IceState::Failed);
  auto r = recv(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), aborted);
  const Bytes d{4};
  auto s = run(link.send(d));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), aborted);
  // Two layers: the outer value says that send_now dealt with the call itself, the inner one is
  // the result, here the failure.
  auto b = link.send_now(d, 0);
  ASSERT_TRUE(b);
  ASSERT_FALSE(*b);
  EXPECT_EQ(b->error(), aborted);
  EXPECT_EQ(ours->sent.load(), 0u);
}

// Disconnected may pass and must leave the link usable, so the test goes through the other states
// first, checks traffic both ways and then tries Disconnected once more with a receive pending.
TEST_F(IceLinkTest, OnlyFailedEndsAWaitingReceive) {
  IceFailureFlag flag = make_ice_failure_flag();
  auto link = std::make_shared<IceLink>(ours, flag->subscribe());
  auto on_state = ice_failed_handler(flag);
  for (IceState s : {IceState::Gathering, IceState::Connecting, IceState::Connected, IceState::Ready,
                     IceState::Disconnected}) {
    on_state(s);
    EXPECT_FALSE(flag->get());
  }
  const Bytes d{9, 9};
  ASSERT_TRUE(run(link->send(d)));
  from_peer({1});
  auto got = recv(*link);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes{1});

  std::atomic<bool> done{false};
  // The task outlives the lambda object, which is gone after this statement, so everything it
  // needs comes as a parameter. `done` is a reference and stays valid because the test joins the
  // task before it returns.
  auto waiting = rt_.spawn([](std::shared_ptr<IceLink> l, std::atomic<bool>& done) -> rt::Task<Result<size_t>> {
    Bytes buf(10);
    auto r = co_await l->recv(buf);
    done = true;
    co_return r;
  }(link, done));
  on_state(IceState::Disconnected);
  // The helper checks the flag every 5ms for up to 100ms. An empty result is the wanted one here:
  // time ran out and the receive was still waiting.
  EXPECT_FALSE(run(rt::select_timeout(100ms, [](std::atomic<bool>& d) -> rt::Task<void> {
    while (!d) co_await rt::sleep_for(5ms);
  }(done)))) << "Disconnected ended the receive";
  on_state(IceState::Failed);
  auto r = run(waiting.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error(), aborted);
}

TEST_F(IceLinkTest, ConnectionErrorsAreKindOtherAndAGoneFlagLeavesTheReceiveAlone) {
  auto flag = make_ice_failure_flag();
  auto link = std::make_shared<IceLink>(ours, flag->subscribe());
  auto pending = rt_.spawn([](std::shared_ptr<IceLink> l) -> rt::Task<Result<size_t>> {
    Bytes buf(10);
    co_return co_await l->recv(buf);
  }(link));
  // The link holds just the subscribing end. With nobody left to raise the flag, the end of that
  // subscription must not be taken for a failure, or the receive would stop before the datagram
  // comes.
  flag.reset();  // the setting end is gone: only the receive is waited for
  from_peer({3, 3, 3});
  auto r = run(pending.join());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 3u);

  // Drops the far ends of both channels, so the connection itself reports an error. It reaches the
  // caller as kind Other, distinct from the ConnectionAborted of a raised flag.
  theirs.reset();  // the peer's side is gone: the connection fails
  auto e = recv(*link);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), Error(ErrorKind::Other, "agent closed"));
}

TEST_F(IceLinkTest, AFailedAgentEndsThePacketSocket) {
  IceFailureFlag flag = make_ice_failure_flag();
  auto link = std::make_shared<IceLink>(ours, flag->subscribe());
  auto s = PacketSocket::create(rt_.executor(), link);
  from_peer({1, 1});
  Bytes buf(10);
  transport::RecvSlot slot;
  slot.buffer = buf;
  auto n = run(s->recv(std::span(&slot, 1)));
  ASSERT_TRUE(n);
  // The first datagram was received before this, so the socket's reading task is already waiting
  // on the link, and the flag has to wake it for wait_closed to return.
  ice_failed_handler(flag)(IceState::Failed);
  run(s->wait_closed());
  n = run(s->recv(std::span(&slot, 1)));
  ASSERT_FALSE(n);
  // The link's own error about failed connectivity does not come through: users of the socket see
  // the same "link closed" whatever ended the link.
  EXPECT_EQ(n.error(), Error(ErrorKind::BrokenPipe, "link closed"));
  const Bytes d{1};
  Result<void> sent;
  // The failure may show only on a later send, so the call is repeated. The count checked at the
  // end proves that none of these tries reached the connection.
  ASSERT_TRUE(testsupport::eventually([&] {
    sent = run(s->send({ice_link_placeholder_addr(), d}));
    return !sent;
  }));
  EXPECT_EQ(sent.error().text, "link closed");
  EXPECT_EQ(ours->sent.load(), 0u);
}

}  // namespace
}  // namespace vorna::nat::test
