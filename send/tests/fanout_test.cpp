/*
 * Drives send_to_receiver over an in-memory connection pair, with the test playing the receiver at
 * the far end, and compares the events, their contents and the captured diagnostic text with a
 * table. The first table gives the task a ready-made connect step and confirmation; the second
 * goes through session_connector, with a scripted LAN road and a SasGate. In both,
 * take_page_and_close plays the far side and waits for the session to end, after which the test
 * drops its own channel sender and drains the events.
 */
#include "vorna/send/fanout.hpp"

#include <set>

#include <gtest/gtest.h>

#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/session_connect.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/transfer/abort_text.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::send {
namespace {

using namespace std::chrono_literals;

// The ids include the empty string and the near-alike pair alice and alice2; a collision between
// two of the five would leave fewer than five labels in the set.
TEST(ReceiverLabel, StableWithinTheProcessAndDistinctPerId) {
  std::set<std::string> labels;
  for (const char* id : {"alice", "bob", "carol", "", "alice2"}) {
    auto l = receiver_label(id);
    EXPECT_EQ(l.size(), 8u);
    EXPECT_EQ(l.find_first_not_of("0123456789abcdef"), std::string::npos) << l;
    EXPECT_EQ(receiver_label(id), l);
    labels.insert(l);
  }
  EXPECT_EQ(labels.size(), 5u);
}

rt::Task<Result<void>> confirmed() { co_return Result<void>{}; }
rt::Task<Result<void>> refused() { co_return fail("mismatch"); }

// What the scripted receiver does and what the task must report.
struct Case {
  const char* name;
  // False makes the connect step fail with "no route", which must show up as a single
  // ConnectFailed event.
  bool connects = true;
  // Chooses between confirmed and refused for confirm_sas; a refusal must end the session without
  // a Connected event.
  bool confirm = true;
  // With 0 the progress handle of the Connected event must report no active rate limit.
  uint64_t rate = 0;
  std::vector<int> events;  // variant indices: 0 Connected, 1 ConnectFailed, 2 Ended
  std::string stderr_part;  // empty: no line at all
};

// The scripted receiver on `far` (none: it never answers) takes the first catalog page and
// closes the control stream, keeping the stream until the session is over: dropped at once, it
// could fail the flush that follows the page just read. Then waits for the session's end.
rt::Task<void> take_page_and_close(transport::SharedPeerConn far, rt::JoinHandle<void>& sender) {
  if (far) {
    auto ctl = co_await far->accept_bi();
    if (ctl) {
      (void)co_await wire::read_frame(*ctl->recv);
      (void)co_await ctl->send->finish();
      (void)co_await rt::select_timeout(30s, sender.join());
      // The sender has been joined above, with ctl still in scope; going on would join it a second
      // time.
      co_return;
    }
  }
  (void)co_await rt::select_timeout(30s, sender.join());
}

TEST(SendToReceiver, ReportsEachWayTheSessionGoes) {
  const std::vector<Case> cases = {
      {"receiver closes the control stream", true, true, 0, {0, 2}, ""},
      {"connection fails", false, true, 0, {1}, "failed to connect: no route"},
      {"security code not confirmed", true, false, 0, {2}, "ended: " + transfer::aborted_text(false, false)},
      {"rate limit applied", true, true, 1'000'000, {0, 2}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the runtime, so it is destroyed after it and is still there while the
    // runtime winds down.
    testsupport::DiagCapture diag;
    rt::Runtime rt(2, 1);
    auto [near, far] = testsupport::memory_conn_pair();
    auto [tx, rx] = rt::channel<ReceiverEvent>(16);
    ReceiverTask task;
    task.receiver_id = "peer-1";
    const bool connects = c.connects;
    auto conn = near;
    task.connect = [connects, conn]() -> rt::Task<Result<ReceiverConnection>> {
      // The coroutine is an inner lambda without captures that gets its state as parameters.
      // Parameters are copied into the coroutine frame, whereas captures stay in the closure
      // object and would dangle if that went away before the coroutine finished.
      return [](bool ok, transport::SharedPeerConn conn) -> rt::Task<Result<ReceiverConnection>> {
        if (!ok) co_return fail("no route");
        co_return ReceiverConnection{conn, "direct", false};
      }(connects, conn);
    };
    task.catalog = catalog::catalog_new();
    task.events = tx;
    task.rate_limit = c.rate;
    if (c.confirm)
      task.options.confirm_sas = [] { return confirmed(); };
    else
      task.options.confirm_sas = [] { return refused(); };
    // With this false the refused row expects aborted_text(false, false); the test below, whose
    // gate has a handler, expects aborted_text(false, true).
    task.options.sas_handler_registered = false;
    std::vector<ReceiverEvent> events;
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto sender = rt::spawn(ex, send_to_receiver(std::move(task)));
      transport::SharedPeerConn answering = c.connects && c.confirm ? far : nullptr;  // named: g++ 12 destroys a temporary coroutine argument twice
      co_await take_page_and_close(answering, sender);
      // The test's own sender has to go first: while it lives the channel stays open, and the loop
      // below would wait for ever after the last event.
      tx = {};
      for (;;) {
        auto ev = co_await rx.recv();
        if (!ev) break;
        events.push_back(std::move(*ev));
      }
    }());
    std::vector<int> kinds;
    for (auto& e : events) kinds.push_back(static_cast<int>(e.index()));
    EXPECT_EQ(kinds, c.events);
    // A mismatch in kinds does not stop the test, so the index is checked again here; std::get on
    // the wrong alternative would throw.
    if (!events.empty() && events[0].index() == 0) {
      auto& up = std::get<ReceiverConnected>(events[0]);
      EXPECT_EQ(up.receiver_id, "peer-1");
      EXPECT_EQ(up.link_text, "direct");
      EXPECT_EQ(up.progress->rate_limit_active(), c.rate != 0);
    }
    if (!events.empty() && events[0].index() == 1) {
      EXPECT_EQ(std::get<ReceiverConnectFailed>(events[0]).error, "no route");
    }
    const std::string text = diag.text();
    if (c.stderr_part.empty()) {
      EXPECT_EQ(text.find("[fanout]"), std::string::npos) << text;
    } else {
      // The line must name the receiver by its label, not by the raw id.
      EXPECT_NE(text.find("[fanout] receiver session " + receiver_label("peer-1") + " " + c.stderr_part), std::string::npos)
          << text;
    }
  }
}

// The connect step over session establishment (its LAN road given a connection here): the
// road's failure text, the link's facts in the Connected event, and the security-code gate
// that the link's own facts decide.
TEST(SendToReceiver, ConnectsThroughSessionEstablishment) {
  struct Row {
    const char* name;
    // False makes the LAN road return an error; the gate must then not be asked at all.
    bool road_ok;
    bool peer_asks;  // the peer requested verification
    // Matters only when the peer asks: the second row has it false and must still connect.
    bool user_says;  // the gate handler's answer
    std::vector<int> events;
    std::string stderr_part;
  };
  const std::vector<Row> rows = {
      {"road fails", false, false, true, {1}, "failed to connect: lan: timed out"},
      {"no code to confirm", true, false, false, {0, 2}, ""},
      {"code confirmed", true, true, true, {0, 2}, ""},
      {"code refused", true, true, false, {2}, "ended: " + transfer::aborted_text(false, true)},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    testsupport::DiagCapture diag;
    rt::Runtime rt(2, 1);
    core::PqModeContext published;
    // env and the connector hold plain pointers to policy and gate, so both have to live until
    // block_on has returned.
    session::SecurityPolicy policy(core::pq::kNotSet, published);
    session::SasGate gate(policy);
    std::atomic<int> asked{0};
    const bool says = c.user_says;
    gate.set_handler([&asked, says](session::SasPrompt p) -> rt::Task<bool> {
      return [](std::atomic<int>& asked, bool says, std::string sas) -> rt::Task<bool> {
        // One counter checks both the number of calls and the code: 1 is a single call with the
        // right code, 2 would be two such calls, and 100 a single call with a wrong one.
        asked += sas == "12345678" ? 1 : 100;
        co_return says;
      }(asked, says, p.sas);
    });
    auto [near, far] = testsupport::memory_conn_pair();
    session::EstablishEnv env;
    env.policy = &policy;
    const bool road_ok = c.road_ok, peer_asks = c.peer_asks;
    auto conn = near;
    env.lan = [road_ok, peer_asks, conn](std::chrono::milliseconds, std::string, session::TlsIdentity,
                                         uint8_t) -> rt::Task<Result<session::SessionLink>> {
      return [](bool ok, bool asks, transport::SharedPeerConn conn) -> rt::Task<Result<session::SessionLink>> {
        if (!ok) co_return fail("lan: timed out");
        session::SessionLink l;
        l.conn = conn;
        l.sas = "12345678";
        l.peer_fingerprint = std::string(64, 'a');
        // Together with the single clean rung below, this is what the expected link text "lan
        // (QUIC, relayed)" is built from.
        l.relayed = true;
        l.peer_mobile = true;
        // Decides whether the handler is consulted: unset, the session must go on without a
        // question.
        l.verify_requested = asks;
        l.rungs = {{"lan", 3, std::nullopt}};
        co_return l;
      }(road_ok, peer_asks, conn);
    };
    session::SessionParams params;
    params.room_code = "lan-room";
    params.options.lan_mode = true;
    auto [tx, rx] = rt::channel<ReceiverEvent>(16);
    ReceiverTask task;
    task.receiver_id = "peer-2";
    task.connect = session_connector(env, params, &gate);
    task.catalog = catalog::catalog_new();
    task.events = tx;
    std::vector<ReceiverEvent> events;
    // The far side answers only where the session should get as far as the catalog: the road is up
    // and the code, if asked for, is accepted. In the "code refused" row this is true && (false ||
    // false), so take_page_and_close gets a null connection and just waits for the sender.
    const bool runs = c.road_ok && (!c.peer_asks || c.user_says);
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto sender = rt::spawn(ex, send_to_receiver(std::move(task)));
      transport::SharedPeerConn answering = runs ? far : nullptr;
      co_await take_page_and_close(answering, sender);
      // Dropped for the same reason as in the test above, so that the drain loop can end.
      tx = {};
      for (;;) {
        auto ev = co_await rx.recv();
        if (!ev) break;
        events.push_back(std::move(*ev));
      }
    }());
    std::vector<int> kinds;
    for (auto& e : events) kinds.push_back(static_cast<int>(e.index()));
    EXPECT_EQ(kinds, c.events);
    if (!events.empty() && events[0].index() == 0) {
      auto& up = std::get<ReceiverConnected>(events[0]);
      EXPECT_TRUE(up.relayed);
      EXPECT_EQ(up.link_text, "lan (QUIC, relayed)");
      EXPECT_EQ(up.sas, "12345678") << "the row shows the link's security code";
      // The connection must come through the connector as the same object the road supplied.
      EXPECT_EQ(up.conn, near);
    }
    if (!events.empty() && events[0].index() == 1)
      EXPECT_EQ(std::get<ReceiverConnectFailed>(events[0]).error, "lan: timed out");
    // The road failure row has peer_asks false as well, so only the two code rows expect a call.
    EXPECT_EQ(asked.load(), c.road_ok && c.peer_asks ? 1 : 0) << "the gate asks once, with the link's code";
    const std::string text = diag.text();
    if (c.stderr_part.empty())
      EXPECT_EQ(text.find("[fanout]"), std::string::npos) << text;
    else
      EXPECT_NE(text.find("[fanout] receiver session " + receiver_label("peer-2") + " " + c.stderr_part),
                std::string::npos)
          << text;
  }
}

}  // namespace
}  // namespace vorna::send
