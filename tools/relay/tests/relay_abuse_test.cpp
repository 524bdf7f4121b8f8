// The relay against clients that try to use it up: waiting connections that send too much or
// vanish, one source taking every slot, stalled pairs, and preambles that never finish.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_client.hpp"
#include "relay_fixture.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::relay {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using testing::Client;
using testing::End;
using testing::end_name;

using testing::random_bytes;
using testing::token_of;
using testsupport::eventually;

class RelayAbuseTest : public testing::RelayFixture {
 protected:
  RelayOptions base_options() {
    RelayOptions o = options_with(30s, 30s, 60s);
    o.log = LogLevel::Verbose;
    return o;
  }

  // A listener parks, a dialler joins it, and bytes pass both ways.
  void expect_good_pair_meets(const Token& t) {
    Client l(ep_);
    ASSERT_TRUE(l.is_open());
    l.send_preamble(Role::Listener, t);
    ASSERT_TRUE(eventually([&] { return server_->waiting(t, Role::Listener) >= 1; }))
        << "the good listener was not parked";
    Client d(ep_);
    ASSERT_TRUE(d.is_open());
    d.send_preamble(Role::Dialler, t, "hello");
    EXPECT_EQ(l.read_exact(5), byte_vector_of("hello"));
    l.send(byte_vector_of("welcome"));
    EXPECT_EQ(d.read_exact(7), byte_vector_of("welcome"));
  }
};

// Parked listeners (or held diallers) that send more than a ClientHello's worth and then close,
// reset or just stay used to be held for good once 64 KiB had come: the relay stopped reading
// and never saw their end, and with parks that never expire they filled every place.
TEST_F(RelayAbuseTest, WaitingConnectionsThatSendTooMuchOrEndLeaveNothingBehind) {
  enum class Then { Close, Reset, Stay };
  struct Case {
    const char* name;
    Role role;
    std::size_t bytes;
    Then then;
  };
  const Case cases[] = {
      {"listeners send 70,000 bytes, then close", Role::Listener, 70'000, Then::Close},
      {"listeners send 70,000 bytes, then reset", Role::Listener, 70'000, Then::Reset},
      {"listeners send 70,000 bytes and stay", Role::Listener, 70'000, Then::Stay},
      {"listeners send 10,000 bytes, then close", Role::Listener, 10'000, Then::Close},
      {"held diallers send 70,000 bytes, then close", Role::Dialler, 70'000, Then::Close},
  };
  constexpr std::uint8_t kCount = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.max_parked_total = kCount;  // all the places there are: the attack fills them
    o.max_held_total = kCount;
    start(o);
    const auto junk = random_bytes(c.bytes, 7);
    std::vector<Client> attackers;
    for (std::uint8_t i = 0; i < kCount; ++i) {
      Client a(ep_);
      ASSERT_TRUE(a.is_open());
      a.send_preamble(c.role, token_of(i));
      try {
        a.send(junk);
      } catch (const std::exception&) {
        // the relay may already have closed it
      }
      if (c.then == Then::Close) a.close();
      if (c.then == Then::Reset) a.reset();
      attackers.push_back(std::move(a));
    }
    // Counted only once the relay has taken every one of them from its listening socket.
    EXPECT_TRUE(eventually([&] {
      auto s = server_->stats();
      return s.accepted_total >= kCount && s.parked == 0 && s.held == 0 && s.connections == 0;
    })) << "left behind: parked " << server_->stats().parked << ", held " << server_->stats().held
        << ", connections " << server_->stats().connections;
    if (c.then == Then::Stay) {
      for (auto& a : attackers) expect_closed_silently(a, "an attacker that stayed");
    }
    // A good pair on one of the attack's tokens meets, and its dialler is not given a dead socket.
    expect_good_pair_meets(token_of(0));
    stop();
  }
}

TEST_F(RelayAbuseTest, BytesAWaitingDiallerSentUpToTheLimitAreForwardedFirst) {
  start(base_options());
  const Token t = token_of(20);
  const auto hello = random_bytes(16 * 1024, 21);  // the most a waiting connection may send
  Client d(ep_);
  d.send_preamble(Role::Dialler, t);
  d.send(hello);
  ASSERT_TRUE(eventually([&] { return server_->waiting(t, Role::Dialler) == 1; }));
  Client l(ep_);
  l.send_preamble(Role::Listener, t);
  // Once joined, the dialler may go on past the limit.
  ASSERT_TRUE(eventually([&] { return server_->stats().active_pairs == 1; }));
  d.send(byte_vector_of("+more"));
  std::vector<std::uint8_t> got;
  EXPECT_EQ(l.read(got, hello.size() + 5), End::Complete);
  std::vector<std::uint8_t> want = hello;
  want.insert(want.end(), {'+', 'm', 'o', 'r', 'e'});
  EXPECT_TRUE(got == want) << got.size() << " bytes";
}

// One source used to be able to take every preamble slot (1,024 sockets that send one byte,
// renewed every 10 s), every park, every held place or every connection; now it gets its
// share and a second source still gets through.
TEST_F(RelayAbuseTest, OneSourceCannotTakeEverySlot) {
  enum class Kind { Pending, Parked, Held, Connections };
  struct Case {
    const char* name;
    Kind kind;
    const char* refusal;  // the verbose line for the source over its share
    const char* listen;   // "": the dual-stack socket, where IPv4 sources arrive v4-mapped
  };
  const Case cases[] = {
      {"connections in their preamble", Kind::Pending, "preamble for its source", "127.0.0.1"},
      {"parked listeners", Kind::Parked, "park limit for its source", "127.0.0.1"},
      {"parked listeners, dual-stack socket", Kind::Parked, "park limit for its source", ""},
      {"held diallers", Kind::Held, "held dialler limit for its source", "127.0.0.1"},
      {"open connections", Kind::Connections, "connection limit for its source", "127.0.0.1"},
  };
  const auto a = make_address("127.0.0.2"), b = make_address("127.0.0.3"), c3 = make_address("127.0.0.4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.address = c.listen;
    // Totals of 4 and shares of 2 for the limit under test; the others out of the way.
    o.max_pending = o.max_parked_total = o.max_held_total = o.max_connections = 100;
    o.max_pending_per_source = o.max_parked_per_source = o.max_held_per_source =
        o.max_connections_per_source = 100;
    switch (c.kind) {
      case Kind::Pending:
        o.max_pending = 4;
        o.max_pending_per_source = 2;
        break;
      case Kind::Parked:
        o.max_parked_total = 4;
        o.max_parked_per_source = 2;
        break;
      case Kind::Held:
        o.max_held_total = 4;
        o.max_held_per_source = 2;
        break;
      case Kind::Connections:
        o.max_connections = 4;
        o.max_connections_per_source = 2;
        break;
    }
    start(o);
    const boost::asio::ip::tcp::endpoint to(make_address("127.0.0.1"), ep_.port());
    auto count = [&] {
      auto s = server_->stats();
      switch (c.kind) {
        case Kind::Pending: return s.pending;
        case Kind::Parked: return s.parked;
        case Kind::Held: return s.held;
        case Kind::Connections: return s.connections;
      }
      return std::size_t{0};
    };
    std::uint8_t next_token = 0;
    auto open = [&](const boost::asio::ip::address& from) {
      Client k(to, from);
      EXPECT_TRUE(k.is_open());
      if (c.kind == Kind::Pending) {
        k.send(byte_vector_of("V"));  // and never the rest
      } else {
        k.send_preamble(c.kind == Kind::Held ? Role::Dialler : Role::Listener, token_of(next_token++));
      }
      return k;
    };
    std::vector<Client> in;
    for (int i = 0; i < 2; ++i) {
      in.push_back(open(a));
      ASSERT_TRUE(eventually([&] { return count() == in.size(); }));
    }
    Client over = open(a);
    expect_closed_silently(over, "the first source over its share");
    EXPECT_TRUE(eventually([&] { return logged(c.refusal); })) << c.refusal;
    for (int i = 0; i < 2; ++i) {
      in.push_back(open(b));
      EXPECT_TRUE(eventually([&] { return count() == in.size(); })) << "the second source was shut out";
    }
    // The totals still hold.
    Client third = open(c3);
    expect_closed_silently(third, "a third source over the total");
    EXPECT_EQ(count(), 4u);
    stop();
  }
}

// A preamble cut off by its time limit used to be logged as "closed inside its preamble
// (Operation canceled)": the cancelled read's result was taken for the end of the connection.
TEST_F(RelayAbuseTest, APreambleTimeOutIsLoggedAsOne) {
  struct Case {
    const char* name;
    std::size_t bytes;  // of a preamble
    bool end_writing;
    const char* line;
  };
  const Case cases[] = {
      {"silent", 0, false, "refused a connection: preamble time limit"},
      {"ten bytes, then silent", 10, false, "refused a connection: preamble time limit"},
      {"ten bytes, then the end", 10, true, "refused a connection: closed inside its preamble (End of file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.preamble_timeout = 200ms;
    start(o);
    Client k(ep_);
    auto p = encode_preamble(Preamble{Role::Listener, token_of(30)});
    if (c.bytes) k.send(std::span<const std::uint8_t>(p.data(), c.bytes));
    if (c.end_writing) k.shut_write();
    expect_closed_silently(k, c.name);
    EXPECT_TRUE(eventually([&] { return logged(c.line); })) << c.line;
    EXPECT_EQ(logged("preamble time limit"), !c.end_writing);
    EXPECT_FALSE(logged("Operation canceled"));
    stop();
  }
}

// Big forwarding buffers are taken only within the budget; a pair that finds it spent (here by
// a pair whose dialler never reads) forwards with small ones, byte for byte.
TEST_F(RelayAbuseTest, StalledPairsKeepToTheBufferBudgetAndOthersStillForward) {
  auto o = base_options();
  o.buffer_size = 64 * 1024;
  o.buffer_budget = 64 * 1024;
  o.socket_buffer = 64 * 1024;
  start(o);
  const Token stalled_t = token_of(40), good_t = token_of(41);
  Client sl(ep_);
  sl.send_preamble(Role::Listener, stalled_t);
  ASSERT_TRUE(eventually([&] { return server_->waiting(stalled_t, Role::Listener) == 1; }));
  Client sd(ep_);
  sd.send_preamble(Role::Dialler, stalled_t);
  ASSERT_TRUE(eventually([&] { return server_->stats().active_pairs == 1; }));
  // The stalled listener writes until the relay takes no more; its dialler never reads.
  const auto chunk = random_bytes(256 * 1024, 42);
  ASSERT_TRUE(eventually([&] {
    sl.offer(chunk);
    return server_->stats().buffer_bytes == o.buffer_budget && sl.offer(chunk) == 0;
  }));

  Client gl(ep_);
  gl.send_preamble(Role::Listener, good_t);
  ASSERT_TRUE(eventually([&] { return server_->waiting(good_t, Role::Listener) == 1; }));
  Client gd(ep_);
  gd.send_preamble(Role::Dialler, good_t, "h");
  ASSERT_EQ(gl.read_exact(1), byte_vector_of("h"));
  const auto up = random_bytes(1 << 20, 43), down = random_bytes(1 << 20, 44);
  std::vector<std::uint8_t> at_listener, at_dialler;
  std::thread lt([&] {
    gl.send(down);
    gl.shut_write();
    gl.until_end(at_listener, 20s);
  });
  gd.send(up);
  gd.shut_write();
  EXPECT_EQ(gd.until_end(at_dialler, 20s), End::Eof);
  lt.join();
  EXPECT_TRUE(at_listener == up) << at_listener.size();
  EXPECT_TRUE(at_dialler == down) << at_dialler.size();
  EXPECT_EQ(server_->stats().buffer_bytes, o.buffer_budget);
}

}  // namespace
}  // namespace vorna::relay
