// The relay over real loopback sockets: preambles, joining, forwarding, limits, switches, stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "relay_client.hpp"
#include "relay_fixture.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::relay {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::End;
using testing::end_name;

using testing::random_bytes;
using testing::token_of;
using testsupport::eventually;

// Drives a real relay server over loopback sockets and checks which connections it joins, what it
// forwards and when it closes them. Tests take base_options, change the fields they are about,
// start the server, park listeners and dial. The relay sends no answer to a preamble, so progress
// is seen through the server's counters, polled with eventually, or through bytes that reach the
// other side. Tests that start a new server for each table row call TearDown at the end of the
// row.
class RelayServerTest : public testing::RelayFixture {
 protected:
  // Hold time, preamble limit and idle limit, in that order. A test about one of these limits sets
  // a shorter one itself.
  RelayOptions base_options() { return options_with(10s, 5s, 30s); }

  // Returns once the relay counts the new listener, so successive calls fix the parking order. The
  // count is taken before the preamble goes out and must grow by one, which also works when the
  // token already has listeners. No dialler may be held for the token: the two would be joined and
  // the count would not grow.
  Client park(const Token& t) {
    Client c(ep_);
    EXPECT_TRUE(c.is_open());
    std::size_t before = server_->waiting(t, Role::Listener);
    c.send_preamble(Role::Listener, t);
    EXPECT_TRUE(eventually([&] { return server_->waiting(t, Role::Listener) == before + 1; }));
    return c;
  }

  // Unlike park, returns without waiting for the relay to read the preamble. A test that needs the
  // pair joined first reads the opening bytes at the listener. The preamble and those bytes leave
  // in one send.
  Client dial(const Token& t, std::string_view first = {}) {
    Client c(ep_);
    EXPECT_TRUE(c.is_open());
    c.send_preamble(Role::Dialler, t, first);
    return c;
  }

  // Expects nothing to arrive for a short while (the connection stays quiet and open).
  static void expect_quiet(Client& c, const std::string& what) {
    // Asking for one byte tells the outcomes apart: Timeout means silent and still open, Complete
    // means a byte came, Eof or Reset means the relay closed it.
    std::vector<std::uint8_t> got;
    End e = c.read(got, 1, 150ms);
    EXPECT_EQ(e, End::Timeout) << what << ": " << end_name(e);
    EXPECT_TRUE(got.empty()) << what;
  }
};

// ---- preambles ---------------------------------------------------------------------------

TEST_F(RelayServerTest, RefusesEveryFaultyPreambleByClosingWithoutAByte) {
  auto o = base_options();
  o.preamble_timeout = 1s;  // shortened, and far longer than reading a whole preamble takes
  start(o);
  const Token t = token_of(1);
  Client listener = park(t);  // a faulty preamble carrying its token must not reach it

  auto good = encode_preamble(Preamble{Role::Dialler, t});
  // Changes one byte of a valid preamble, so each row built with it has a single fault and still
  // carries the parked listener's token.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto p = good;
    p[at] = v;
    return std::vector<std::uint8_t>(p.begin(), p.end());
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool end_writing;  // false: the client stays silent afterwards (the time limit ends it)
  };
  // Bytes 0 to 3 are the magic, 4 the version, 5 the role and the rest the token. With a 32-byte
  // token that makes 38 bytes, so the short row stops one byte before the end.
  const std::vector<Case> cases = {
      {"bad magic", with(3, 'X'), false},
      {"lower-case magic", with(0, 'v'), false},
      {"version 0", with(4, 0), false},
      {"version 2", with(4, 2), false},
      {"role 2", with(5, 2), false},
      {"role 255", with(5, 255), false},
      {"short preamble then end", std::vector<std::uint8_t>(good.begin(), good.begin() + 37), true},
      {"nothing then end", {}, true},
      {"slow preamble", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server handles all rows and its count keeps growing, so each row compares with the value
    // from just before it.
    auto refused = server_->stats().refused;
    Client d(ep_);
    ASSERT_TRUE(d.is_open());
    auto t0 = std::chrono::steady_clock::now();
    if (!c.bytes.empty()) d.send(c.bytes);
    if (c.end_writing) d.shut_write();
    expect_closed_silently(d, c.name);
    if (std::string(c.name) == "slow preamble") {
      // Shows that the time limit ended the connection and not the first incomplete read. The
      // bound is a little under 1 s because t0 is taken after the connect, when the relay's own
      // timer may already be running.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 990ms);
    }
    EXPECT_TRUE(eventually([&] { return server_->stats().refused == refused + 1; }));
  }
  // The listener is still waiting and has heard nothing, so none of the faulty preambles was
  // matched by its token.
  EXPECT_EQ(server_->waiting(t, Role::Listener), 1u);
  expect_quiet(listener, "parked listener");
  EXPECT_EQ(server_->stats().pairs_total, 0u);
}

// ---- joining and forwarding --------------------------------------------------------------

TEST_F(RelayServerTest, ForwardsByteExactBothWaysAtOnceAndPassesEachEndOn) {
  start(base_options());
  struct Case {
    const char* name;
    std::size_t up;    // dialler -> listener
    std::size_t down;  // listener -> dialler
  };
  const Case cases[] = {
      {"one byte each way", 1, 1},
      {"1 MiB random each way at once", 1 << 20, 1 << 20},
      {"1 MiB up, nothing down", 1 << 20, 0},
      {"nothing up, 3 bytes down", 0, 3},
  };
  std::uint8_t seed = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share a server, so each gets its own token. The seed has already moved on when the
    // data is made: row one uses token 10 with data seeds 22 and 23, row two token 11 with 24 and
    // 25.
    const Token t = token_of(seed++);
    const auto up = random_bytes(c.up, seed * 2);
    const auto down = random_bytes(c.down, seed * 2 + 1);
    Client l = park(t);
    // As in real use, the dialler speaks first and the listener answers once it has heard it.
    Client d = dial(t, "h");
    // Shows that the pair is joined, and takes the "h" out of the stream so that at_listener can
    // be compared with up alone.
    ASSERT_EQ(l.read_exact(1), byte_vector_of("h"));

    std::vector<std::uint8_t> at_listener, at_dialler;
    End end_l{}, end_d{};
    // The listener runs on its own thread so that both sides send at the same time. at_listener
    // and end_l belong to that thread until the join; the checks read them only afterwards.
    std::thread lt([&] {
      l.send(down);
      l.shut_write();
      end_l = l.until_end(at_listener, 20s);
    });
    d.send(up);
    d.shut_write();
    end_d = d.until_end(at_dialler, 20s);
    lt.join();

    EXPECT_EQ(end_l, End::Eof) << end_name(end_l);
    EXPECT_EQ(end_d, End::Eof) << end_name(end_d);
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not up to a megabyte
    // of bytes.
    EXPECT_TRUE(at_listener == up) << at_listener.size() << " of " << up.size();
    EXPECT_TRUE(at_dialler == down) << at_dialler.size() << " of " << down.size();
  }
  // One log line is expected for each pair, four in all. A line can come after the clients have
  // seen the end, hence the wait.
  EXPECT_TRUE(eventually([&] { return log_lines().size() == std::size(cases); }));
  EXPECT_EQ(server_->stats().pairs_total, std::size(cases));
  EXPECT_TRUE(eventually([&] { return server_->stats().active_pairs == 0; }));
}

TEST_F(RelayServerTest, HalfCloseKeepsTheOtherDirectionRunning) {
  start(base_options());
  const Token t = token_of(2);
  Client l = park(t);
  Client d = dial(t, "hello");
  // Only the dialler's sending side ends here; its socket can still receive, which the rest of the
  // test relies on.
  d.shut_write();

  std::vector<std::uint8_t> got;
  EXPECT_EQ(l.until_end(got), End::Eof);
  EXPECT_EQ(got, byte_vector_of("hello"));

  // The listener still talks after the dialler has finished its side.
  const auto reply = random_bytes(300 * 1024, 7);
  l.send(reply);
  std::vector<std::uint8_t> at_dialler;
  // Asks for exactly the reply's size, so the read completes without an end of stream. The
  // listener has not finished writing yet, and the pair must still count as active below.
  EXPECT_EQ(d.read(at_dialler, reply.size()), End::Complete);
  EXPECT_TRUE(at_dialler == reply);
  EXPECT_EQ(server_->stats().active_pairs, 1u);
  l.shut_write();
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(d.until_end(rest), End::Eof);
  EXPECT_TRUE(rest.empty());
  EXPECT_TRUE(eventually([&] { return server_->stats().active_pairs == 0; }));
}

TEST_F(RelayServerTest, LogsOnePairingLineWithOnlyATokenPrefix) {
  start(base_options());
  const Token t = token_of(3);
  Client l = park(t);
  Client d = dial(t, "abc");
  d.shut_write();
  std::vector<std::uint8_t> got;
  EXPECT_EQ(l.until_end(got), End::Eof);
  l.send(byte_vector_of("xy"));
  l.shut_write();
  std::vector<std::uint8_t> back;
  EXPECT_EQ(d.until_end(back), End::Eof);

  ASSERT_TRUE(eventually([&] { return !log_lines().empty(); }));
  // Gives a wrong second line time to show up before the lines are counted.
  std::this_thread::sleep_for(50ms);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  const std::string hex = to_hex(t);
  EXPECT_EQ(line.rfind("[relay] ", 0), 0u) << line;
  // Eight hex digits are four bytes, for token_of(3) 0x5e, 0x65, 0x6c and 0x73. Those must be in
  // the line, while the first nine digits together must not.
  EXPECT_NE(line.find(hex.substr(0, 8)), std::string::npos) << line;
  EXPECT_EQ(line.find(hex.substr(0, 9)), std::string::npos) << "more of the token than a prefix: " << line;
  EXPECT_NE(line.find("3 bytes dialler->listener"), std::string::npos) << line;
  EXPECT_NE(line.find("2 bytes listener->dialler"), std::string::npos) << line;
}

TEST_F(RelayServerTest, ABrokenSideMakesTheRelayCloseTheOther) {
  start(base_options());
  const Token t = token_of(4);
  Client l = park(t);
  Client d = dial(t, "x");
  // Makes sure the two are joined before the reset; otherwise the relay could meet the broken
  // dialler while it is still unpaired.
  EXPECT_EQ(l.read_exact(1), byte_vector_of("x"));
  // Closing with a zero linger time sends a reset in place of an orderly end, so the relay's read
  // from the dialler fails, and the log line has to name that side.
  d.reset();
  std::vector<std::uint8_t> got;
  End e = l.until_end(got);
  EXPECT_TRUE(e == End::Eof || e == End::Reset) << end_name(e);
  EXPECT_TRUE(eventually([&] { return server_->stats().active_pairs == 0; }));
  ASSERT_TRUE(eventually([&] { return !log_lines().empty(); }));
  EXPECT_NE(log_lines()[0].find("read from dialler"), std::string::npos) << log_lines()[0];
}

// ---- who is joined with whom -------------------------------------------------------------

TEST_F(RelayServerTest, EachParkedConnectionIsUsedOnceInParkingOrder) {
  auto o = base_options();
  // In this mode the third dialler is turned away at once; in hold mode it would wait for a new
  // listener.
  o.unmatched = Unmatched::Close;
  start(o);
  const Token t = token_of(5);
  Client l1 = park(t);
  Client l2 = park(t);

  Client d1 = dial(t, "first");
  // Reading the first dialler's bytes before the second one connects fixes the order in which the
  // relay sees them.
  EXPECT_EQ(l1.read_exact(5), byte_vector_of("first"));
  Client d2 = dial(t, "second");
  EXPECT_EQ(l2.read_exact(6), byte_vector_of("second"));

  // Both parked connections are used up: a third dialler finds nobody.
  Client d3 = dial(t, "third");
  expect_closed_silently(d3, "third dialler");
  // The joined listeners must not receive anything of the third dialler's "third".
  expect_quiet(l1, "first listener");
  expect_quiet(l2, "second listener");

  // The joined pairs stay separate.
  l1.send(byte_vector_of("to-d1"));
  l2.send(byte_vector_of("to-d2"));
  EXPECT_EQ(d1.read_exact(5), byte_vector_of("to-d1"));
  EXPECT_EQ(d2.read_exact(5), byte_vector_of("to-d2"));
  EXPECT_EQ(server_->stats().pairs_total, 2u);
}

TEST_F(RelayServerTest, DifferentTokensAreNotJoined) {
  auto o = base_options();
  o.unmatched = Unmatched::Close;
  start(o);
  Token a = token_of(6);
  Token b = a;
  // A comparison that stopped short of the full token would join these two.
  b[31] ^= 1;  // differs in the last byte only
  Client l = park(a);
  Client d = dial(b, "hi");
  expect_closed_silently(d, "dialler of another token");
  EXPECT_EQ(server_->waiting(a, Role::Listener), 1u);
  expect_quiet(l, "listener");
  // Two listeners never join each other, nor two diallers.
  Client l2 = park(a);
  expect_quiet(l, "listener after a second park");
  EXPECT_EQ(server_->waiting(a, Role::Listener), 2u);
  EXPECT_EQ(server_->stats().pairs_total, 0u);
}

TEST_F(RelayServerTest, HeldDiallerIsJoinedWhenAListenerParksLater) {
  start(base_options());  // hold mode, 10 s
  const Token t = token_of(7);
  Client d = dial(t, "client-hello");
  // Once the dialler is counted as held, the listener below is sure to come later.
  ASSERT_TRUE(eventually([&] { return server_->waiting(t, Role::Dialler) == 1; }));
  EXPECT_EQ(server_->stats().held, 1u);
  expect_quiet(d, "held dialler");

  // Connected by hand because park would wait for a count that does not grow: the held dialler
  // takes this listener at once.
  Client l(ep_);
  l.send_preamble(Role::Listener, t);
  // What the dialler sent while it was held comes first, unchanged.
  EXPECT_EQ(l.read_exact(12), byte_vector_of("client-hello"));
  d.send(byte_vector_of("more"));
  EXPECT_EQ(l.read_exact(4), byte_vector_of("more"));
  l.send(byte_vector_of("server-hello"));
  EXPECT_EQ(d.read_exact(12), byte_vector_of("server-hello"));
  // A joined pair counts neither as held nor as parked.
  EXPECT_EQ(server_->stats().held, 0u);
  EXPECT_EQ(server_->stats().parked, 0u);
}

TEST_F(RelayServerTest, UnmatchedDiallerIsClosedAtOnceOrAfterItsHoldTime) {
  struct Case {
    const char* name;
    Unmatched mode;
    std::chrono::milliseconds hold;
  };
  const Case cases[] = {
      {"close mode", Unmatched::Close, 10s},
      {"hold mode, hold time ends", Unmatched::Hold, 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    o.unmatched = c.mode;
    o.hold_time = c.hold;
    start(o);
    const Token t = token_of(8);
    auto t0 = std::chrono::steady_clock::now();
    Client d = dial(t, "hello");
    expect_closed_silently(d, c.name);
    if (c.mode == Unmatched::Hold) {
      // The bound is 10 ms under the hold time of 150 ms. The close row has no lower bound, as it
      // must not wait at all.
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
    }
    EXPECT_TRUE(eventually([&] { return server_->stats().held == 0; }));
    // Giving up on a held dialler counts as a refusal too. Each row has a new server, so the count
    // starts from zero.
    EXPECT_EQ(server_->stats().refused, 1u);
    // A listener parking afterwards waits on its own; nothing of the dialler reaches it.
    Client l = park(t);
    expect_quiet(l, "later listener");
    // Stops this row's server and clears its log so that start can be called again. The fixture's
    // own TearDown afterwards finds no server and does nothing.
    TearDown();
  }
}

// ---- limits and switches -----------------------------------------------------------------

TEST_F(RelayServerTest, WaitingLimitsPerTokenAndInTotal) {
  struct Case {
    const char* name;
    Role role;
    std::size_t per_token, total;
    std::vector<std::uint8_t> tokens;  // one connection per entry, in order
    std::vector<bool> accepted;
  };
  // In the first row token 1 already has two parked when its third arrives, so that one is refused
  // while token 2 still fits. In the second row three are waiting in total, so token 3 is refused
  // although it has none of its own.
  const std::vector<Case> cases = {
      {"parked per token", Role::Listener, 2, 100, {1, 1, 1, 2}, {true, true, false, true}},
      {"parked in total", Role::Listener, 10, 3, {1, 1, 2, 3}, {true, true, true, false}},
      {"held per token", Role::Dialler, 1, 100, {1, 1, 2}, {true, false, true}},
      {"held in total", Role::Dialler, 10, 2, {1, 2, 3}, {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base_options();
    // Parked and held connections have separate limits. Both get the row's numbers, and the row's
    // role decides which of them is tested.
    o.max_parked_per_token = o.max_held_per_token = c.per_token;
    o.max_parked_total = o.max_held_total = c.total;
    start(o);
    std::vector<Client> clients;
    std::size_t want = 0;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      SCOPED_TRACE(i);
      Client k(ep_);
      k.send_preamble(c.role, token_of(c.tokens[i]));
      if (c.accepted[i]) {
        ++want;
        auto count = [&] {
          auto s = server_->stats();
          return c.role == Role::Listener ? s.parked : s.held;
        };
        // The next connection is made only after this one is counted, so the relay meets them in
        // table order and the expected refusal falls on the right entry.
        EXPECT_TRUE(eventually([&] { return count() == want; }));
        // Keeps the connection open; if k were destroyed here, its place would be free again.
        clients.push_back(std::move(k));
      } else {
        expect_closed_silently(k, "over the limit");
      }
    }
    // The limits count live connections: once the first one leaves, the refused one fits.
    std::size_t refused = server_->stats().refused;
    // Finds the token of the first refused entry: in the first row the index is 2, which gives
    // token 1, and in the second it is 3, which gives token 3.
    const std::uint8_t refused_token =
        c.tokens[std::find(c.accepted.begin(), c.accepted.end(), false) - c.accepted.begin()];
    // The first client holds token 1 in every row, so closing it frees a place in the total and,
    // where the per-token limit refused a connection, one for that same token.
    clients.front().close();
    // The relay has to notice the close before the next attempt, or that attempt would still be
    // over the limit.
    EXPECT_TRUE(eventually([&] {
      auto s = server_->stats();
      return (c.role == Role::Listener ? s.parked : s.held) == want - 1;
    }));
    Client again(ep_);
    again.send_preamble(c.role, token_of(refused_token));
    EXPECT_TRUE(eventually([&] { return server_->waiting(token_of(refused_token), c.role) >= 1; }));
    EXPECT_EQ(server_->stats().refused, refused);
    TearDown();
  }
}

TEST_F(RelayServerTest, EarlyCloseSwitchEndsOnlyUnpairedParkedConnections) {
  auto o = base_options();
  o.park_close_after = 200ms;
  start(o);
  const Token t = token_of(9);
  // Joining takes the oldest parked connection, so lonely is the one that gets the dialler, and
  // paired is the one left over and closed when its park time ends.
  Client lonely = park(t);
  Client paired = park(t);
  // The first parked is joined at once; the second one stays unpaired.
  Client d = dial(t, "x");
  EXPECT_EQ(lonely.read_exact(1), byte_vector_of("x"));

  expect_closed_silently(paired, "unpaired parked listener");
  EXPECT_TRUE(eventually([&] { return server_->stats().parked == 0; }));
  // The joined pair outlives the park time.
  std::this_thread::sleep_for(250ms);
  // The sleep alone is longer than the park time of 200 ms, so a park timer still running on the
  // joined connection would have closed it by now.
  lonely.send(byte_vector_of("still here"));
  EXPECT_EQ(d.read_exact(10), byte_vector_of("still here"));
}

TEST_F(RelayServerTest, IdleLimitClosesAQuietPairButNotABusyOne) {
  // Shortened from 30 s; a byte every 20 ms keeps far inside it however late one is sent.
  auto o = base_options();
  o.idle_timeout = 1500ms;
  start(o);
  const Token busy_t = token_of(11), quiet_t = token_of(12);
  Client bl = park(busy_t), ql = park(quiet_t);
  Client bd = dial(busy_t), qd = dial(quiet_t, "q");
  // Confirms that the quiet pair is joined, so its later close comes from the idle limit and not
  // from the hold time.
  EXPECT_EQ(ql.read_exact(1), byte_vector_of("q"));

  // The busy pair trades a byte every 20 ms for twice the limit.
  auto until = std::chrono::steady_clock::now() + 3000ms;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Bytes go only from dialler to listener in this loop, so traffic in one direction has to be
    // enough to keep the whole pair open.
    bd.send(byte_vector_of("p"));
    ASSERT_EQ(bl.read_exact(1), byte_vector_of("p")) << "round " << rounds;
    std::this_thread::sleep_for(20ms);
    ++rounds;
  }
  bl.send(byte_vector_of("alive"));
  EXPECT_EQ(bd.read_exact(5), byte_vector_of("alive"));

  std::vector<std::uint8_t> got;
  // The quiet pair has usually reached its limit of 1.5 s during the 3 s loop, so these reads find
  // the end at once; 60 s only bounds a hang.
  End e1 = qd.until_end(got, 60s);
  End e2 = ql.until_end(got, 60s);
  EXPECT_TRUE(e1 == End::Eof || e1 == End::Reset) << end_name(e1);
  EXPECT_TRUE(e2 == End::Eof || e2 == End::Reset) << end_name(e2);
  EXPECT_TRUE(got.empty());
  // Only the busy pair is left; it last carried data moments ago, well inside the limit.
  EXPECT_EQ(server_->stats().active_pairs, 1u);
  bool logged = false;
  for (auto& l : log_lines()) logged = logged || l.find("idle limit") != std::string::npos;
  EXPECT_TRUE(logged);
}

// ---- start and stop ----------------------------------------------------------------------

TEST_F(RelayServerTest, StopClosesEveryConnectionAndTheListeningSocket) {
  auto o = base_options();
  start(o);
  const Token t = token_of(13), u = token_of(14);
  Client parked = park(t);
  Client joined_l = park(u);
  Client joined_d = dial(u, "z");
  EXPECT_EQ(joined_l.read_exact(1), byte_vector_of("z"));
  Client held = dial(token_of(15));
  Client half(ep_);
  // Three bytes are less than a whole preamble, so this connection stays pending until the
  // preamble limit of 5 s.
  half.send(byte_vector_of("VRN"));
  // Stop must meet one connection in each state: held, pending, joined and parked. Without the
  // wait some of them might not have been read yet.
  ASSERT_TRUE(eventually([&] {
    auto s = server_->stats();
    return s.held == 1 && s.pending == 1 && s.active_pairs == 1 && s.parked == 1;
  }));

  server_->stop();
  server_->stop();  // idempotent
  // Waits for the server's tasks to end, after which the port must refuse a new connection. The
  // server object is kept, so its counters can still be read below.
  rt_.block_on(server_->wait_stopped());
  for (auto* c : {&parked, &joined_l, &joined_d, &held, &half}) {
    std::vector<std::uint8_t> got;
    End e = c->until_end(got);
    EXPECT_TRUE(e == End::Eof || e == End::Reset) << end_name(e);
    EXPECT_TRUE(got.empty());
  }
  Client late;
  EXPECT_FALSE(late.connect(ep_));
  // A connection's count goes back when its last holder lets go, which may follow its close.
  EXPECT_TRUE(eventually([&] {
    auto s = server_->stats();
    return s.connections == 0 && s.parked + s.held + s.pending + s.active_pairs == 0;
  }));
}

TEST_F(RelayServerTest, ListensDualStackWithoutAnAddress) {
  auto o = base_options();
  o.address.clear();
  o.unmatched = Unmatched::Close;
  start(o);
  const auto port = ep_.port();
  using boost::asio::ip::make_address;
  // Park and dial always use ep_, so this test connects by itself to choose the address family:
  // the listener comes over IPv4, the dialler over IPv6, and the token alone joins them.
  Client l;
  ASSERT_TRUE(l.connect({make_address("127.0.0.1"), port}));
  const Token t = token_of(16);
  l.send_preamble(Role::Listener, t);
  ASSERT_TRUE(eventually([&] { return server_->waiting(t, Role::Listener) == 1; }));
  Client d;
  // On a host without ::1 the connect returns false and the test is skipped, but the IPv4 half has
  // been checked by then.
  if (!d.connect({make_address("::1"), port})) GTEST_SKIP() << "no IPv6 loopback here";
  d.send_preamble(Role::Dialler, t, "v6");
  EXPECT_EQ(l.read_exact(2), byte_vector_of("v6"));
}

TEST_F(RelayServerTest, StartReportsAnAddressInUse) {
  start(base_options());
  auto o = base_options();
  // The first server still listens on this port of the same address, so the second bind has to
  // fail. Start hands the error back as a value, with a kind that callers can test.
  o.port = ep_.port();
  auto again = RelayServer::start(rt_.executor(), o);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::AddrInUse) << again.error().text;
  auto bad = base_options();
  bad.address = "not-an-address";
  auto b = RelayServer::start(rt_.executor(), bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text, "bad listen address 'not-an-address'");
}

}  // namespace
}  // namespace vorna::relay
