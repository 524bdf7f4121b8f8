// The writer and re-authentication tasks: pings, queue order and the close frame against a
// WebSocket server of Beast's own; the re-authentication period rule; re-authentication
// against the Node test server's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include <boost/beast/websocket.hpp>

#include <vorna/signal/dial.hpp>
#include <vorna/signal/message.hpp>
#include <vorna/signal/reauth.hpp>
#include <vorna/signal/session.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

using namespace test;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

TEST(ReauthPeriod, QuarterOrEighthNeverBelowTheMinimum) {
  struct Row {
    uint64_t f;
    bool last_sent;
    uint64_t want;
  };
  const Row rows[] = {
      {3600, true, 900}, {3600, false, 60},  // 450 capped at 60
      {60, true, 30},    {100, true, 30},    {200, true, 50},
      {320, false, 40},  {100, false, 30},   {1, true, 30},
      {1, false, 30},    {UINT64_MAX, true, UINT64_MAX / 4},
  };
  for (const auto& r : rows) EXPECT_EQ(reauth_wait_units(r.f, r.last_sent), r.want) << r.f << " " << r.last_sent;
  // With a smaller minimum the rule shows through.
  EXPECT_EQ(reauth_wait_units(8, true, 1), 2u);
  EXPECT_EQ(reauth_wait_units(3, true, 0), 1u);  // at least 1
  EXPECT_EQ(reauth_wait_units(7, false, 0), 1u);
}

// A WebSocket server on loopback, run by Beast on a thread of its own: accepts one
// connection, records every message and ping with its arrival time, and the close reason.
class BeastServer {
 public:
  BeastServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BeastServer() {
    stop_ = true;
    {
      boost::system::error_code ec;
      acceptor_.close(ec);
    }
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  struct Seen {
    std::vector<std::pair<Clock::time_point, std::string>> messages;
    std::vector<Clock::time_point> pings;
    std::optional<websocket::close_reason> close;
    bool ended = false;
    Clock::time_point accepted;
  };
  Seen seen() const {
    std::lock_guard lk(m_);
    return seen_;
  }
  // Waits until pred(seen()) holds or a limit only a hang reaches has passed.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds limit = 60000ms) const {
    auto end = Clock::now() + limit;
    while (!pred(seen())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  void wait_end() const {
    wait_until([](const Seen& s) { return s.ended; });
  }
  // Closes the server's side abruptly: the client's next writes fail.
  void reset_connection() {
    reset_ = true;
    ::shutdown(fd_.load(), SHUT_RD);  // ends the blocking read
  }

 private:
  void serve() {
    boost::system::error_code ec;
    tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.control_callback([this](websocket::frame_type k, beast::string_view) {
      std::lock_guard lk(m_);
      if (k == websocket::frame_type::ping) seen_.pings.push_back(Clock::now());
    });
    ws.accept(ec);
    {
      std::lock_guard lk(m_);
      seen_.accepted = Clock::now();
    }
    if (ec) return;
    fd_ = ws.next_layer().native_handle();
    for (;;) {
      beast::flat_buffer buf;
      ws.read(buf, ec);
      std::lock_guard lk(m_);
      if (ec) {
        if (ec == websocket::error::closed) seen_.close = ws.reason();
        break;
      }
      seen_.messages.emplace_back(Clock::now(), beast::buffers_to_string(buf.data()));
    }
    if (reset_) {
      // Close with a reset: the client's next writes fail.
      ws.next_layer().set_option(boost::asio::socket_base::linger(true, 0), ec);
      ws.next_layer().close(ec);
    }
    std::lock_guard lk(m_);
    seen_.ended = true;
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, reset_{false};
  std::atomic<int> fd_{-1};
  mutable std::mutex m_;
  Seen seen_;
};

class StreamTaskTest : public ::testing::Test {
 protected:
  std::shared_ptr<WsConn> dial(const BeastServer& srv) {
    auto c = run(rt_, dial_signal(srv.url()));
    if (!c) throw std::runtime_error(c.error().text);
    return c->ws;
  }
  rt::Runtime rt_{2, 2};
};

TEST_F(StreamTaskTest, PingsKeepTheirPeriodWhateverTheTraffic) {
  BeastServer srv;
  auto ws = dial(srv);
  auto [tx, rx] = make_queue<WsMessage>(kOutgoingBounds);
  constexpr auto kPeriod = 200ms;
  auto start = Clock::now();
  auto task = rt::spawn(rt_.executor(), signal_stream_task(ws, std::move(rx), kPeriod));
  // Messages every 20 ms, a tenth of the period, do not push the pings back: they keep coming
  // while the traffic goes on (a ping put off by each message would never come).
  size_t queued = 0;
  const auto until = Clock::now() + 60s;
  while (srv.seen().pings.size() < 4 && Clock::now() < until) {
    ASSERT_EQ(queue_text(tx, "m"), QueuePush::Queued);
    ++queued;
    std::this_thread::sleep_for(20ms);
  }
  tx.reset();
  srv.wait_end();
  auto seen = srv.seen();
  ASSERT_GE(seen.pings.size(), 4u);
  // Ping k is due k + 1 periods after the start, none sooner (a late one may be followed
  // closely by the next, which is due on the same grid).
  for (size_t k = 0; k < seen.pings.size(); ++k)
    EXPECT_GE(seen.pings[k] - start, kPeriod * static_cast<long>(k + 1)) << k;
  EXPECT_EQ(seen.messages.size(), queued);
}

TEST_F(StreamTaskTest, QueuedMessagesGoOutInOrderThenACloseFrameWithoutStatus) {
  BeastServer srv;
  auto ws = dial(srv);
  auto [tx, rx] = make_queue<WsMessage>(kOutgoingBounds);
  OutSender second = tx;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(queue_text(i % 2 ? tx : second, "t" + std::to_string(i)), QueuePush::Queued);
  ASSERT_EQ(queue_datagram(tx, std::string("\0\1\2", 3)), QueuePush::Queued);
  auto task = rt::spawn(rt_.executor(), signal_stream_task(ws, std::move(rx)));
  tx.reset();
  EXPECT_FALSE(srv.seen().ended);  // one sender is left
  second.reset();
  srv.wait_end();
  auto seen = srv.seen();
  ASSERT_EQ(seen.messages.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.messages[i].second, "t" + std::to_string(i));
  EXPECT_EQ(seen.messages[50].second, std::string("\0\1\2", 3));
  ASSERT_TRUE(seen.close);
  EXPECT_EQ(seen.close->code, websocket::close_code::none);
  EXPECT_TRUE(seen.pings.empty());
}

TEST_F(StreamTaskTest, AFailedWriteEndsTheTaskAndLaterSendsReportClosed) {
  BeastServer srv;
  auto ws = dial(srv);
  auto [tx, rx] = make_queue<WsMessage>(kOutgoingBounds);
  auto task = rt::spawn(rt_.executor(), signal_stream_task(ws, std::move(rx)));
  ASSERT_EQ(queue_text(tx, "one"), QueuePush::Queued);
  // Once the server has read it, its socket is the one to reset.
  ASSERT_TRUE(srv.wait_until([](const BeastServer::Seen& s) { return !s.messages.empty(); }));
  srv.reset_connection();
  srv.wait_end();
  QueuePush p = QueuePush::Queued;
  auto end = Clock::now() + 60s;
  while (p != QueuePush::Closed && Clock::now() < end) {
    p = queue_text(tx, std::string(4096, 'x'));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(p, QueuePush::Closed);
  EXPECT_TRUE(run(rt_, task.join()));
}

// The re-authentication task on a real queue, with a shortened unit: the period rule in time.
// A busy machine only makes an attempt later, so each attempt is checked against the earliest
// time it may come, and against a latest time a whole second (or more) after it is due.
class ReauthTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_signal_token("tok");
    set_signal_token_provider(std::nullopt);
  }
  void TearDown() override {
    set_signal_token(std::nullopt);
    set_signal_token_provider(std::nullopt);
  }
  // Times (from start) at which auth messages were queued, until `until`.
  static std::vector<std::pair<std::chrono::milliseconds, std::string>> collect(OutReceiver& rx, Clock::time_point start,
                                                                             Clock::time_point until) {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> got;
    while (Clock::now() < until) {
      while (auto m = rx.try_recv())
        got.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), m->data);
      std::this_thread::sleep_for(5ms);
    }
    return got;
  }
  rt::Runtime rt_{2, 2};
  const ReauthTiming timing_{10ms, 30};
};

TEST_F(ReauthTaskTest, SameValueKeepsTheWaitNewValueRestartsItZeroStops) {
  auto [tx, rx] = make_queue<WsMessage>(kOutgoingBounds);
  auto interval = std::make_unique<ReauthInterval>();
  auto start = Clock::now();
  interval->publish(800);  // a quarter: 200 units = 2 s
  auto task = rt::spawn(rt_.executor(), reauth_task(interval->watch(), tx, timing_));
  std::this_thread::sleep_until(start + 1s);
  interval->publish(800);  // no change: the wait goes on (a restart would send at 3 s)
  const auto republished = Clock::now();
  auto got = collect(rx, start, republished + 2s - 50ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].first, 2000ms);
  EXPECT_EQ(got[0].second, R"({"type":"auth","code":"","payload":{"token":"tok"}})");

  // Stops: the next would have come 2 s after the first.
  interval->publish(0);
  const auto first = start + got[0].first;
  EXPECT_TRUE(collect(rx, start, first + 2500ms).empty());
  auto t1 = Clock::now();
  interval->publish(400);  // 100 units = 1 s from now, then every second
  got = collect(rx, t1, t1 + 1950ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GE(got[0].first, 1000ms);

  interval.reset();  // the reader is gone
  EXPECT_TRUE(run(rt_, task.join()));
}

TEST_F(ReauthTaskTest, NoTokenRetriesSoonerAndAProviderTokenIsStoredFirst) {
  set_signal_token(std::nullopt);
  // The provider's calls are the attempts: the first finds nothing, the second a token, the
  // later ones nothing again.
  struct Calls {
    std::mutex m;
    std::vector<Clock::time_point> at;
  };
  auto calls = std::make_shared<Calls>();
  set_signal_token_provider(SignalTokenProvider([calls]() -> rt::Task<std::optional<std::string>> {
    size_t n;
    {
      std::lock_guard lk(calls->m);
      calls->at.push_back(Clock::now());
      n = calls->at.size();
    }
    co_return n == 2 ? std::optional<std::string>("fresh") : std::nullopt;
  }));
  auto calls_made = [&] {
    std::lock_guard lk(calls->m);
    return calls->at;
  };
  auto wait_calls = [&](size_t n) {
    const auto until = Clock::now() + 60s;
    while (calls_made().size() < n && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return calls_made().size() >= n;
  };
  auto [tx, rx] = make_queue<WsMessage>(kOutgoingBounds);
  ReauthInterval interval;
  interval.publish(480);  // 120 units (2.4 s) after a send, 60 (1.2 s) after an attempt without a token
  const ReauthTiming timing{20ms, 30};
  auto start = Clock::now();
  auto task = rt::spawn(rt_.executor(), reauth_task(interval.watch(), tx, timing));
  ASSERT_TRUE(wait_calls(2));
  auto at = calls_made();
  EXPECT_GE(at[0] - start, 2400ms);  // the start counts as a send
  EXPECT_GE(at[1] - at[0], 1200ms);  // no token: an eighth ...
  EXPECT_LT(at[1] - at[0], 2400ms);  // ... not a quarter
  // The provider's token is stored, then sent.
  std::optional<WsMessage> m;
  for (const auto until = Clock::now() + 60s; !(m = rx.try_recv()) && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data, R"({"type":"auth","code":"","payload":{"token":"fresh"}})");
  EXPECT_EQ(signal_token(), "fresh");
  // A provider that has nothing suppresses the message although a token is stored.
  ASSERT_TRUE(wait_calls(3));
  at = calls_made();
  EXPECT_GE(at[2] - at[1], 2400ms);  // after a send: a quarter
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(signal_token(), "fresh");
  rx.close();  // the writer is gone: the task ends at its next attempt
  EXPECT_TRUE(run(rt_, task.join()));
}

// Against the Node server, which closes a token connection whose re-authentication is
// overdue; "reauthSecs" 200 with a 10 ms unit gives an auth message every 500 ms.
class ReauthServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_signal_token(std::nullopt);
    set_signal_token_provider(std::nullopt);
  }
  rt::Runtime rt_{2, 2};
};

TEST_F(ReauthServerTest, AuthAtTheServersIntervalKeepsTheConnectionOpen) {
  // An auth every 500 ms against a deadline of 1.5 s: each may come a whole second late.
  NodeServer srv({"--token", "tok-a=alice", "--reauth-secs", "200", "--reauth-deadline-ms", "1500"});
  set_signal_token("tok-a");
  SessionTuning tuning;
  tuning.reauth = {10ms, 30};
  auto c = run(rt_, signal_connect(srv.url(), "REAUTHROOM", SignalRole::Sender, false, tuning));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE(c->reauthenticates());
  // Five auths: the connection has outlived its deadline more than once.
  auto opened = srv.wait_log("kind=open", 1);
  ASSERT_EQ(opened.size(), 1u);
  auto auths = srv.wait_log("kind=auth", 5);
  ASSERT_GE(auths.size(), 5u);
  for (auto& a : auths) EXPECT_TRUE(a["ok"].get<bool>());
  EXPECT_GT(auths.back()["t"].get<int64_t>() - opened[0]["t"].get<int64_t>(), 1500);
  EXPECT_TRUE(srv.log("kind=reauth-overdue").empty());
  EXPECT_EQ(srv.connections().size(), 1u);
}

TEST_F(ReauthServerTest, WithoutTokensTheServerClosesAndTheEventsEnd) {
  NodeServer srv({"--token", "tok-a=alice", "--reauth-secs", "200", "--reauth-deadline-ms", "700"});
  set_signal_token("tok-a");  // attached at the dial, since the provider has nothing
  set_signal_token_provider(SignalTokenProvider([]() -> rt::Task<std::optional<std::string>> { co_return std::nullopt; }));
  SessionTuning tuning;
  tuning.reauth = {10ms, 30};
  auto c = run(rt_, signal_connect(srv.url(), "REAUTHROOM", SignalRole::Sender, false, tuning));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_TRUE(c->reauthenticates());
  auto e = run(rt_, c->recv());
  EXPECT_EQ(e, std::nullopt);
  EXPECT_EQ(c->reader_end(), (ReaderEnd{ReaderEnd::Cause::CloseFrame, WsClose{1008, "re-authentication overdue"},
                                        std::nullopt}))
      << "the handle tells why the events ended";
  EXPECT_TRUE(srv.log("kind=auth").empty());
  EXPECT_EQ(srv.log("kind=reauth-overdue").size(), 1u);
}

TEST_F(ReauthServerTest, AnonymousConnectionsDoNotReauthenticate) {
  NodeServer srv({"--reauth-secs", "200"});
  SessionTuning tuning;
  tuning.reauth = {10ms, 30};
  auto c = run(rt_, signal_connect(srv.url(), "ANONROOM", SignalRole::Sender, false, tuning));
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_FALSE(c->reauthenticates());
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(srv.log("kind=auth").empty());
  EXPECT_TRUE(srv.log("kind=in&type=auth").empty());
}

}  // namespace
}  // namespace vorna::signal
