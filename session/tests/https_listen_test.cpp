// The receiver's listen phase around a real loopback lanes listener, fed scripted signaling
// events: events that do not end it, the peer leaving (with and without a connection on its
// way, also one this side is slow to hand over), and the limit.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "https_support.hpp"
#include "session_fixture.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_path.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::session {
namespace {

using namespace std::chrono_literals;
using signal::SignalEvent;
using signal::test::run;

class HttpsListen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dialler_ = new transport::SessionCert(std::move(*transport::generate_self_signed_cert()));
    listener_ = new transport::SessionCert(std::move(*transport::generate_self_signed_cert()));
  }
  static void TearDownTestSuite() {
    delete dialler_;
    delete listener_;
  }

  struct Phase {
    rt::Sender<SignalEvent> events;
    rt::JoinHandle<Result<transport::SharedLaneConn>> phase;
    uint16_t port = 0;
    std::shared_ptr<std::vector<SignalEvent>> put_back = std::make_shared<std::vector<SignalEvent>>();
    transport::InProgressCounter counter;
  };

  // A listener on 127.0.0.1 and its listen phase, the given events already queued. The listener
  // hands its connection over hand_over after it has it (a receiver slow at that point).
  Phase start(std::vector<SignalEvent> queued, bool close_events, HttpsLimits limits, std::chrono::milliseconds limit,
              std::chrono::milliseconds hand_over = {}) {
    Phase p;
    auto [tx, rx] = rt::unbounded_channel<SignalEvent>();
    for (auto& e : queued) tx.try_send(std::move(e));
    if (close_events) tx.close();
    p.events = tx;
    auto acc = transport::bind_dual_stack(rt_.executor(), 0);
    EXPECT_TRUE(acc);
    p.port = acc->local_endpoint().port();
    auto counter = transport::make_in_progress_counter();
    p.counter = counter;
    auto body = [](boost::asio::ip::tcp::acceptor a, transport::InProgressCounter c, rt::Receiver<SignalEvent> rx,
                   std::shared_ptr<std::vector<SignalEvent>> back, HttpsLimits limits, std::chrono::milliseconds limit,
                   wire::SessionToken token,
                   std::chrono::milliseconds hand_over) -> rt::Task<Result<transport::SharedLaneConn>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto listener = rt::spawn(ex, listen_then_hand_over(std::move(a), c, token, hand_over));
      SignalEventSource source = [rx] { return rx.recv(); };
      EventPutBack put = [back](SignalEvent e) { back->push_back(std::move(e)); };
      co_return co_await run_listen_phase(std::move(source), std::move(put), listener, c, limit, "limit passed", limits);
    };
    p.phase = rt_.spawn(body(std::move(*acc), counter, rx, p.put_back, limits, limit, token_, hand_over));
    return p;
  }

  static rt::Task<Result<transport::SharedLaneConn>> listen_then_hand_over(boost::asio::ip::tcp::acceptor a,
                                                                           transport::InProgressCounter c,
                                                                           wire::SessionToken token,
                                                                           std::chrono::milliseconds delay) {
    auto got = co_await transport::https_listen(std::move(a), *listener_, dialler_->fingerprint, c, token);
    if (delay.count() > 0) co_await rt::sleep_for(delay);
    co_return got;
  }

  Result<transport::SharedLaneConn> dial(uint16_t port) {
    auto d = transport::https_connect({}, {boost::asio::ip::make_address("127.0.0.1"), port}, *dialler_,
                                      listener_->fingerprint, token_, false);
    return run(rt_, std::move(d));
  }
  // A plain TCP connection to the listener: accepted, and in progress until it is closed.
  struct PlainConnection {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
  };
  static std::unique_ptr<PlainConnection> plain_connect(uint16_t port) {
    auto c = std::make_unique<PlainConnection>();
    boost::system::error_code ec;
    c->socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    return c;
  }
  Result<transport::SharedLaneConn> outcome(Phase& p) {
    auto r = run(rt_, p.phase.join());
    if (!r) return fail(r.error());
    return std::move(*r);
  }

  rt::Runtime rt_{4, 2};
  wire::SessionToken token_ = [] {
    wire::SessionToken t{};
    crypto::random_bytes(t);
    return t;
  }();
  static inline transport::SessionCert* dialler_ = nullptr;
  static inline transport::SessionCert* listener_ = nullptr;
};

TEST_F(HttpsListen, OtherEventsLeaveTheListenerRunning) {
  HttpsLimits limits;
  std::vector<SignalEvent> noise = {{SignalEvent::Error{"noise"}}, {SignalEvent::PeerJoined{}},
                                    {SignalEvent::Candidate{"c"}}};
  Phase p = start(std::move(noise), false, limits, 1h);
  auto d = dial(p.port);
  ASSERT_TRUE(d) << d.error().text;
  auto got = outcome(p);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ((*got)->peer_fingerprint(), dialler_->fingerprint);
}

TEST_F(HttpsListen, ThePeerLeavingEndsItAfterTheGrace) {
  HttpsLimits limits;
  limits.peer_left_grace = 300ms;
  struct Case {
    const char* name;
    std::vector<SignalEvent> events;
    bool close;
    bool probe;  // a plain connection, closed at once, after the leaving
  };
  const std::vector<Case> cases = {
      {"bye", {{SignalEvent::Error{"noise"}}, {SignalEvent::Bye{}}}, false, false},
      {"end of the events", {}, true, false},
      {"a probe after the bye", {{SignalEvent::Bye{}}}, false, true},
  };
  for (const auto& c : cases) {
    const auto start_at = std::chrono::steady_clock::now();
    Phase p = start(c.events, c.close, limits, 1h);
    if (c.probe) plain_connect(p.port);
    auto got = outcome(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, kSenderLeftText) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start_at, limits.peer_left_grace) << c.name;
  }
}

// A sender leaves the room as soon as its dial has succeeded, so the leaving can be read before
// this side has handled the connection: it is taken all the same, and both ends hold one
// working connection.
TEST_F(HttpsListen, AConnectionTheSenderHasIsTakenAfterItLeft) {
  struct Case {
    const char* name;
    // A plain connection in progress across the leaving, held this long, closed after the dial.
    std::chrono::milliseconds held;
    std::chrono::milliseconds hand_over;
    std::chrono::milliseconds grace;
  };
  const std::vector<Case> cases = {
      {"dialled after the leaving was read", 0ms, 0ms, 60s},
      {"handed over late", 0ms, 300ms, 60s},
      // Longer than the grace: the connection in progress holds it open, and it runs afresh once
      // none is in progress, so the late hand-over still counts.
      {"handed over late after a long handshake", 3500ms, 300ms, 3s},
  };
  // Each case runs to its own verdict.
  auto check = [this](const Case& c) {
    HttpsLimits limits;
    limits.peer_left_grace = c.grace;
    std::vector<SignalEvent> events;
    if (c.held == 0ms) events.push_back({SignalEvent::Bye{}});
    Phase p = start(std::move(events), false, limits, 1h, c.hand_over);
    std::unique_ptr<PlainConnection> stalled;
    if (c.held > 0ms) {
      stalled = plain_connect(p.port);
      ASSERT_TRUE(testsupport::eventually([&] { return p.counter->get() != 0; })) << c.name;
      p.events.try_send({SignalEvent::Bye{}});
      std::this_thread::sleep_for(c.held);
    }
    auto d = dial(p.port);
    ASSERT_TRUE(d) << c.name << ": " << d.error().text;
    stalled.reset();
    auto got = outcome(p);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ((*got)->peer_fingerprint(), dialler_->fingerprint) << c.name;

    transport::SharedLaneConn taken = *got;
    auto reading = rt_.spawn(test::receive_pattern(*taken));
    auto sent = run(rt_, test::send_pattern(**d, 100'000, 7));
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().text;
    auto read = run(rt_, reading.join());
    ASSERT_TRUE(read && *read) << c.name;
    EXPECT_EQ((*read)->blake3, *sent) << c.name;
    EXPECT_EQ((*read)->size, 100'000u) << c.name;
  };
  for (const auto& c : cases) check(c);
}

TEST_F(HttpsListen, TheLimitHoldsThroughTheGrace) {
  HttpsLimits limits;
  limits.peer_left_grace = 1h;
  for (const bool left : {false, true}) {
    std::vector<SignalEvent> events;
    if (left) events.push_back({SignalEvent::Bye{}});
    Phase p = start(std::move(events), false, limits, 300ms);
    auto got = outcome(p);
    ASSERT_FALSE(got) << left;
    EXPECT_EQ(got.error().text, "limit passed") << left;
    EXPECT_EQ(got.error().kind, ErrorKind::TimedOut);
  }
}

}  // namespace
}  // namespace vorna::session
