// The receiver's listen phase around a real loopback lanes listener, fed scripted signaling
// events: events that do not end it, the peer leaving (with and without a connection on its
// way), and the limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session_fixture.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_path.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/cert.hpp"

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
  };

  // A listener on 127.0.0.1 and its listen phase, the given events already queued.
  Phase start(std::vector<SignalEvent> queued, bool close_events, HttpsLimits limits, std::chrono::milliseconds limit) {
    Phase p;
    auto [tx, rx] = rt::unbounded_channel<SignalEvent>();
    for (auto& e : queued) tx.try_send(std::move(e));
    if (close_events) tx.close();
    p.events = tx;
    auto acc = transport::bind_dual_stack(rt_.executor(), 0);
    EXPECT_TRUE(acc);
    p.port = acc->local_endpoint().port();
    auto counter = transport::make_in_progress_counter();
    auto body = [](boost::asio::ip::tcp::acceptor a, transport::InProgressCounter c, rt::Receiver<SignalEvent> rx,
                   std::shared_ptr<std::vector<SignalEvent>> back, HttpsLimits limits, std::chrono::milliseconds limit,
                   wire::SessionToken token) -> rt::Task<Result<transport::SharedLaneConn>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto listener = rt::spawn(ex, transport::https_listen(std::move(a), *listener_, dialler_->fingerprint, c, token));
      SignalEventSource source = [rx] { return rx.recv(); };
      EventPutBack put = [back](SignalEvent e) { back->push_back(std::move(e)); };
      co_return co_await run_listen_phase(std::move(source), std::move(put), listener, c, limit, "limit passed", limits);
    };
    p.phase = rt_.spawn(body(std::move(*acc), counter, rx, p.put_back, limits, limit, token_));
    return p;
  }

  Result<transport::SharedLaneConn> dial(uint16_t port) {
    auto d = transport::https_connect({}, {boost::asio::ip::make_address("127.0.0.1"), port}, *dialler_,
                                      listener_->fingerprint, token_, false);
    return run(rt_, std::move(d));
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
  };
  const std::vector<Case> cases = {
      {"bye", {{SignalEvent::Error{"noise"}}, {SignalEvent::Bye{}}}, false},
      {"end of the events", {}, true},
  };
  for (const auto& c : cases) {
    const auto start_at = std::chrono::steady_clock::now();
    Phase p = start(c.events, c.close, limits, 1h);
    auto got = outcome(p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text, kSenderLeftText) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - start_at, limits.peer_left_grace) << c.name;
  }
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
