/*
 * Runs wait_for_peer_join and room_keeper against a test signaling server, with both sides of a
 * room as tasks in one process. A test sets faults on the server, such as refused joins,
 * reassignments or dropped connections, and reads the server's log to see how often a side tried.
 * The log covers a whole test, so counts add up over its steps. Both sides share the process's
 * room registry, and what it remembers of earlier sender rooms decides whether a refused sender
 * tries again.
 */
#include "vorna/session/room.hpp"

#include <gtest/gtest.h>

#include "session_fixture.hpp"
#include "vorna/signal/session.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using signal::test::Json;
using signal::test::NodeServer;
using signal::test::run;

struct RoomFixture {
  // Must come first: url is read from it. Members are destroyed in reverse order, so the runtime
  // also goes before the server it talks to.
  NodeServer server;
  rt::Runtime runtime{2, 1};
  std::string url = server.url();

  // The task starts at once, so a test can start both sides before it waits for either.
  rt::JoinHandle<Result<JoinedRoom>> join(std::string room, uint8_t role, SessionOptions o = {}) {
    return runtime.spawn(wait_for_peer_join(url, std::move(room), std::move(o), role));
  }
  // The server selects by kind and this loop by role. Entries from earlier steps of the same test
  // are included.
  size_t count(const std::string& kind, const std::string& role) const {
    size_t n = 0;
    for (auto& e : server.log("kind=" + kind))
      if (e.value("role", "") == role) ++n;
    return n;
  }
};

// There are two levels of failure. A task that did not complete throws here and fails the test;
// the join's own result is returned, since some tests expect an error in it.
template <class T>
T await_join(RoomFixture& f, rt::JoinHandle<T>& h) {
  auto r = run(f.runtime, std::move(h).join());
  if (!r) throw std::runtime_error("join task failed: " + r.error().text);
  return std::move(*r);
}

TEST(WaitForPeerJoin, BothSidesMeetAndTheRoomIsRegistered) {
  RoomFixture f;
  auto recv = f.join("room-meet", kRoleReceiver);
  auto send = f.join("room-meet", kRoleSender);
  auto s = await_join(f, send);
  auto r = await_join(f, recv);
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(s->room, "room-meet");
  EXPECT_EQ(r->room, "room-meet");
  signal::RoomLease key{f.url, "room-meet", signal::SignalRole::Sender};
  EXPECT_EQ(signal::room_registry().holders(key), 1u);
  // Dropping the session gives up the hold on the room, but the registry still remembers it as
  // recently held. That memory is what lets a sender retry in its own room.
  s->session.reset();
  EXPECT_EQ(signal::room_registry().holders(key), 0u);
  EXPECT_TRUE(signal::room_registry().recently_held(key));
}

TEST(WaitForPeerJoin, AlreadyInUseRetriedForReceiverAndOwnSenderRoomOnly) {
  RoomFixture f;
  // A receiver is refused three times, then meets the sender.
  f.server.settings({{"faults", {{"refuseJoins", 3}, {"refuseRole", "receiver"}}}});
  auto recv = f.join("room-busy", kRoleReceiver);
  auto send = f.join("room-busy", kRoleSender);
  auto r = await_join(f, recv);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(await_join(f, send));
  // Exactly three refusals: each one was retried, and the fourth attempt got in.
  EXPECT_EQ(f.count("join-refused", "receiver"), 3u);

  // A sender refused in a room this process never held: the error at once, one attempt.
  f.server.settings({{"faults", {{"refuseJoins", 1}, {"refuseRole", "sender"}}}});
  auto lone = f.join("room-never-held", kRoleSender);
  auto e = await_join(f, lone);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "signal: code already in use");
  EXPECT_EQ(f.count("join-refused", "sender"), 1u);

  // A sender whose own session in the room ended moments ago: retried.
  signal::RoomLease key{f.url, "room-own", signal::SignalRole::Sender};
  // Holding and releasing at once leaves the same trace as a session that has just ended, without
  // running one.
  signal::room_registry().hold(key);
  signal::room_registry().release(key);
  f.server.settings({{"faults", {{"refuseJoins", 2}, {"refuseRole", "sender"}}}});
  auto recv2 = f.join("room-own", kRoleReceiver);
  auto send2 = f.join("room-own", kRoleSender);
  auto s2 = await_join(f, send2);
  ASSERT_TRUE(s2) << s2.error().text;
  ASSERT_TRUE(await_join(f, recv2));
  // One refusal from the sender in "room-never-held" plus the two of this step.
  EXPECT_EQ(f.count("join-refused", "sender"), 3u);
}

TEST(WaitForPeerJoin, RetriesStopBeforeTheFixedDeadline) {
  RoomFixture f;
  f.server.settings({{"faults", {{"refuseJoins", 1000}, {"refuseRole", "receiver"}}}});
  SessionOptions o;
  // This wait also bounds the retries as a whole; a refusal does not start it afresh.
  o.peer_wait = 1000ms;
  auto recv = f.join("room-deadline", kRoleReceiver, o);
  auto r = await_join(f, recv);
  ASSERT_FALSE(r);
  // When the time is used up, the caller gets the last refusal and not a timeout message.
  EXPECT_EQ(r.error().text, "signal: code already in use");
  // 250 ms pauses that must end before 1 s: at most four retries.
  size_t refused = f.count("join-refused", "receiver");
  // The first attempt and four retries make at most 5. The lower bound is loose because a slow
  // machine may fit in fewer.
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 5u);
}

TEST(WaitForPeerJoin, FollowsTwoAssignmentsAndRefusesTheThird) {
  RoomFixture f;
  // Each assignment adds "~1" to the name, so two of them lead from "room-sub" to "room-sub~1~1",
  // where the sender is already waiting.
  f.server.settings({{"faults", {{"reassign", 2}}}});
  SessionOptions fan;
  fan.allow_fanout = true;
  auto recv = f.join("room-sub", kRoleReceiver, fan);
  auto send = f.join("room-sub~1~1", kRoleSender);
  auto r = await_join(f, recv);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->room, "room-sub~1~1");
  ASSERT_TRUE(await_join(f, send));
  // The sub-room joins carry no fan-out.
  auto joins = f.server.log("kind=in&type=join");
  size_t with_fanout = 0;
  for (auto& j : joins)
    if (j["text"].get<std::string>().find("\"allowFanout\":true") != std::string::npos) ++with_fanout;
  // Of all the joins logged, only the receiver's first one, to "room-sub", asked for fan-out.
  EXPECT_EQ(with_fanout, 1u);

  // One more than the two assignments that the default limits allow.
  f.server.settings({{"faults", {{"reassign", 3}}}});
  auto third = f.join("room-sub3", kRoleReceiver);
  auto e = await_join(f, third);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, kTooManyReassignments);
}

TEST(WaitForPeerJoin, LobbySenderFollowsItsAssignment) {
  RoomFixture f;
  SessionOptions fan;
  fan.allow_fanout = true;
  auto send = f.join("room-lobby", kRoleSender, fan);
  auto recv = f.join("room-lobby", kRoleReceiver);
  auto s = await_join(f, send);
  auto r = await_join(f, recv);
  ASSERT_TRUE(s) << s.error().text;
  ASSERT_TRUE(r) << r.error().text;
  // Both sides asked for "room-lobby" and were sent on. The result carries the name of the room
  // actually joined, not the one asked for.
  EXPECT_EQ(s->room, "room-lobby~1");
  EXPECT_EQ(r->room, "room-lobby~1");
}

TEST(WaitForPeerJoin, NoPeerAndClosedSession) {
  RoomFixture f;
  SessionOptions o;
  o.peer_wait = 300ms;
  auto alone = f.join("room-alone", kRoleReceiver, o);
  auto e = await_join(f, alone);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, kPeerWaitTimedOut);

  auto dropped = f.join("room-dropped", kRoleReceiver);
  // The first "joined" entry belongs to the receiver of "room-alone". Waiting for the second makes
  // sure that the drop finds this receiver in its room.
  f.server.wait_log("kind=joined", 2);
  f.server.post("/_test/drop", Json{{"code", "room-dropped"}, {"role", "receiver"}, {"mode", "close"}});
  auto d = await_join(f, dropped);
  ASSERT_FALSE(d);
  // A connection closed by the server has its own error text, distinct from a peer that never
  // came.
  EXPECT_EQ(d.error().text, kSignalClosedBeforePeer);
}

TEST(WaitForPeerJoin, EachDroppedEventRestartsThePeerWait) {
  RoomFixture f;
  SessionOptions o;
  // Shorter than the 7 seconds of events below. A wait that ran from the join alone would end at 5
  // seconds, before the sender arrives.
  o.peer_wait = 5000ms;
  auto recv = f.join("room-chatty", kRoleReceiver, o);
  f.server.wait_log("kind=joined", 1);
  // Events for 7 s, none more than a quarter second apart, then the peer.
  const auto until = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < until) {
    // A candidate is not what the receiver waits for, so the event is dropped, but it starts the 5
    // seconds again.
    f.server.send(Json{{"code", "room-chatty"},
                       {"role", "receiver"},
                       {"json", {{"type", "candidate"}, {"code", "room-chatty"}, {"payload", {{"candidate", "c"}}}}}});
    std::this_thread::sleep_for(250ms);
  }
  auto send = f.join("room-chatty", kRoleSender);
  auto r = await_join(f, recv);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(await_join(f, send));
}

TEST(RoomKeeper, HoldsTheRoomAndJoinsAgainAfterADrop) {
  RoomFixture f;
  RoomLimits limits;
  // Shorter than the default of 500 ms, to keep the test quick.
  limits.keeper_pause = 50ms;
  auto keeper = f.runtime.spawn(room_keeper(f.url, "room-kept", limits));
  ASSERT_EQ(f.server.wait_log("kind=joined", 1).size(), 1u);
  f.server.post("/_test/drop", Json{{"code", "room-kept"}, {"role", "receiver"}, {"mode", "terminate"}});
  // The second entry is the keeper's new join after its connection was cut.
  ASSERT_EQ(f.server.wait_log("kind=joined", 2).size(), 2u);
  // A sender that meets its peer here shows that the keeper is really present in the room after
  // the drop.
  auto send = f.join("room-kept", kRoleSender);
  auto s = await_join(f, send);
  ASSERT_TRUE(s) << s.error().text;
  // The keeper's result is never awaited; this stops the task before the fixture is torn down.
  keeper.abort();
}

}  // namespace
}  // namespace vorna::session
