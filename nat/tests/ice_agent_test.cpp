// The ICE agent on loopback: two agents in this process, with and without a TURN relay; and
// two agents on the loopback of a network namespace made here, whose link loses packets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include <vorna/nat/ice_agent.hpp>
#include <vorna/nat/ice_exchange.hpp>
#include <vorna/nat/ice_url.hpp>
#include <vorna/rt/channel.hpp>
#include <vorna/rt/runtime.hpp>
#include <vorna/rt/time.hpp>
#include <vorna/rt/watch.hpp>

#include "ice/glib_loop.hpp"
#include "ice/local_addresses.hpp"
#include "vorna/testsupport/coturn.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/netns.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::nat {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using testsupport::kHangBound;
using Conn = std::shared_ptr<IceConnection>;
using Clock = std::chrono::steady_clock;

IceAgentConfig loopback(bool controlling, std::vector<const char*> addrs = {"127.0.0.1"}) {
  IceAgentConfig c;
  c.controlling = controlling;
  for (const char* a : addrs) c.local_addresses.push_back(ip::make_address(a));
  return c;
}

// One agent and what its handlers have reported.
struct Side {
  SharedIceAgent agent;
  rt::Receiver<std::optional<Candidate>> candidates;
  rt::Receiver<IceState> states;
};

Side make_side(IceAgentConfig cfg) {
  auto [ctx, crx] = rt::unbounded_channel<std::optional<Candidate>>();
  auto [stx, srx] = rt::unbounded_channel<IceState>();
  auto a = make_ice_agent(std::move(cfg));
  if (!a) throw std::runtime_error("make_ice_agent: " + a.error().text);
  (*a)->on_local_candidate([tx = ctx](std::optional<Candidate> c) { (void)tx.try_send(std::move(c)); });
  (*a)->on_state([tx = stx](IceState s) { (void)tx.try_send(std::move(s)); });
  return {*a, crx, srx};
}

class IceAgentTest : public ::testing::Test {
 protected:
  template <class T>
  auto bounded(rt::Task<T> t) {
    return rt_.block_on(rt::select_timeout(kHangBound, std::move(t)));
  }

  // Gathers and collects every local candidate up to the end of gathering.
  std::vector<Candidate> gather_all(Side& s) {
    EXPECT_TRUE(s.agent->gather());
    std::vector<Candidate> out;
    for (;;) {
      auto c = bounded(s.candidates.recv());
      if (!c || !*c) {
        ADD_FAILURE() << "gathering did not end";
        return out;
      }
      if (!**c) return out;
      out.push_back(***c);
    }
  }

  // Hands candidates to an agent the way the peer's text arrives: formatted, then parsed.
  static void add_all(Side& to, const std::vector<Candidate>& cands) {
    for (const auto& c : cands) {
      auto parsed = parse_candidate(format_candidate(c));
      ASSERT_TRUE(parsed) << format_candidate(c);
      EXPECT_TRUE(to.agent->add_remote_candidate(*parsed));
    }
  }

  // Reads states until want; the states seen before it.
  std::vector<IceState> wait_state(Side& s, IceState want) {
    std::vector<IceState> seen;
    for (;;) {
      auto st = bounded(s.states.recv());
      if (!st || !*st) {
        ADD_FAILURE() << "state " << int(want) << " never came";
        return seen;
      }
      if (**st == want) return seen;
      seen.push_back(**st);
    }
  }

  // Both connects at once (the credentials reach each agent at the call).
  std::pair<Conn, Conn> connect_both(Side& a, Side& b) {
    auto ta = rt_.spawn(a.agent->connect(b.agent->local_credentials()));
    auto tb = rt_.spawn(b.agent->connect(a.agent->local_credentials()));
    return join_both(ta, tb);
  }
  std::pair<Conn, Conn> join_both(rt::JoinHandle<Result<Conn>>& ta, rt::JoinHandle<Result<Conn>>& tb) {
    auto ra = bounded(ta.join());
    auto rb = bounded(tb.join());
    if (!ra || !*ra || !**ra || !rb || !*rb || !**rb) {
      ADD_FAILURE() << "connect failed or hung";
      return {};
    }
    return {***ra, ***rb};
  }

  // A connected pair over host candidates on 127.0.0.1.
  std::pair<Conn, Conn> connected(Side& a, Side& b) {
    auto ca = gather_all(a);
    auto cb = gather_all(b);
    add_all(a, cb);
    add_all(b, ca);
    return connect_both(a, b);
  }

  void close_all(std::initializer_list<Side*> sides) {
    for (Side* s : sides) EXPECT_TRUE(rt_.block_on(rt::select_timeout(kHangBound, s->agent->close())));
  }

  rt::Runtime rt_{4, 2};
};

// Datagram i: its number, then bytes that follow from it; sizes vary up to 1,400.
std::vector<uint8_t> datagram(uint32_t i) {
  std::vector<uint8_t> d(5 + (i * 37) % 1400);
  std::memcpy(d.data(), &i, 4);
  for (size_t k = 4; k < d.size(); ++k) d[k] = uint8_t(i + k);
  return d;
}

bool is_datagram(std::span<const uint8_t> got, uint32_t i) {
  const auto want = datagram(i);
  return got.size() == want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// Sends n datagrams; never more than 64 ahead of what the reader has taken, so no socket
// buffer overflows however slow the reader is.
rt::Task<Result<void>> send_numbered(Conn c, uint32_t n, const rt::Watch<uint32_t>& taken) {
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 64 == 0) {
      auto w = co_await taken.wait_for([i](uint32_t t) { return t >= i; });
      if (!w) co_return fail(w.error());
    }
    const auto d = datagram(i);
    VORNA_CO_TRY_ASSIGN(size_t sent, co_await c->send(d));
    if (sent != d.size()) co_return fail("short send");
  }
  co_return Result<void>{};
}

// Reads n datagrams and checks each arrives whole and in order.
rt::Task<Result<void>> recv_numbered(Conn c, uint32_t n, rt::Watch<uint32_t>& taken) {
  std::vector<uint8_t> buf(2048);
  for (uint32_t i = 0; i < n; ++i) {
    VORNA_CO_TRY_ASSIGN(size_t got, co_await c->recv(buf));
    if (!is_datagram({buf.data(), got}, i)) co_return fail("datagram " + std::to_string(i) + " wrong or missing");
    taken.set(i + 1);
  }
  co_return Result<void>{};
}

// Moves n datagrams each way at once: on each side one task sends while another receives.
void exchange(rt::Runtime& rt, const Conn& a, const Conn& b, uint32_t n) {
  rt::Watch<uint32_t> at_b{0}, at_a{0};
  auto tasks = std::vector<rt::JoinHandle<Result<void>>>();
  tasks.push_back(rt.spawn(send_numbered(a, n, at_b)));
  tasks.push_back(rt.spawn(recv_numbered(b, n, at_b)));
  tasks.push_back(rt.spawn(send_numbered(b, n, at_a)));
  tasks.push_back(rt.spawn(recv_numbered(a, n, at_a)));
  for (auto& t : tasks) {
    auto r = rt.block_on(rt::select_timeout(kHangBound, t.join()));
    ASSERT_TRUE(r) << "exchange hangs";
    ASSERT_TRUE(*r);
    EXPECT_TRUE(**r) << (**r).error().text;
  }
}

// Sends make(i) for i < n, and after every 1,024 waits until the receiving side has
// accounted for each (queued or dropped), so that no socket buffer overflows.
rt::Task<Result<void>> send_accounted(Conn from, Conn to, uint32_t n,
                                      std::function<std::vector<uint8_t>(uint32_t)> make) {
  auto accounted = [&] {
    const auto s = to->stats();
    return s.received + s.dropped_queue_full + s.dropped_too_long;
  };
  const uint64_t base = accounted();
  for (uint32_t i = 0; i < n; ++i) {
    VORNA_CO_CHECK(co_await from->send(make(i)));
    if ((i + 1) % 1024 == 0 || i + 1 == n) {
      while (accounted() < base + i + 1) co_await rt::sleep_for(1ms);
    }
  }
  co_return Result<void>{};
}

// Reads the longest datagram allowed (into a buffer that takes only its first 100 bytes), then
// numbered ones 0 .. n-1, whole and in order.
rt::Task<Result<void>> read_queued(Conn c, uint32_t n) {
  std::vector<uint8_t> buf(4096, 0);
  VORNA_CO_TRY_ASSIGN(size_t first, co_await c->recv(std::span(buf).first(100)));
  if (first != 100 || buf[99] != 0xdd || buf[100] != 0) co_return fail("the first datagram is not the longest one, cut");
  for (uint32_t i = 0; i < n; ++i) {
    VORNA_CO_TRY_ASSIGN(size_t got, co_await c->recv(buf));
    uint32_t seq = 0;
    std::memcpy(&seq, buf.data(), 4);
    if (got != 8 || seq != i) co_return fail("datagram " + std::to_string(i) + " wrong or missing");
  }
  co_return Result<void>{};
}

// Datagram i of a batch: size bytes, its number first, then bytes that follow from it.
std::vector<uint8_t> batch_datagram(uint32_t i, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t k = 0; k < size; ++k) d[k] = k < 4 ? uint8_t(i >> (8 * k)) : uint8_t(i * 7 + k);
  return d;
}

// Batches of the sizes given (segment size; datagrams; size of the last one) handed to
// from->send_now, then read at `to`: every datagram must arrive on its own, whole, in order.
struct BatchCase {
  size_t segment;
  size_t count;
  size_t last;
};

void batches_arrive(rt::Runtime& rt, const Conn& from, const Conn& to, std::span<const BatchCase> cases) {
  uint32_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("segment " + std::to_string(c.segment) + " x" + std::to_string(c.count));
    std::vector<uint8_t> contents;
    for (size_t k = 0; k < c.count; ++k) {
      const auto d = batch_datagram(next + uint32_t(k), k + 1 == c.count ? c.last : c.segment);
      contents.insert(contents.end(), d.begin(), d.end());
    }
    auto sent = from->send_now(contents, c.segment);
    ASSERT_TRUE(sent) << "the agent's connection takes batches";
    ASSERT_TRUE(*sent) << sent->error().text;
    std::vector<uint8_t> buf(4096);
    for (size_t k = 0; k < c.count; ++k, ++next) {
      auto got = rt.block_on(rt::select_timeout(kHangBound, to->recv(buf)));
      ASSERT_TRUE(got) << "datagram " << next << " never came";
      ASSERT_TRUE(*got) << got->error().text;
      const auto want = batch_datagram(next, k + 1 == c.count ? c.last : c.segment);
      ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + std::ptrdiff_t(**got)), want) << "datagram " << next;
    }
  }
}

TEST_F(IceAgentTest, HostPairTakesBatchesPastTheAgent) {
  const BatchCase cases[] = {
      {1200, 64, 1200},  // a full segmented send
      {1000, 10, 7},     // a short last datagram
      {500, 100, 500},   // more than one segmented send takes
      {0, 1, 900},       // one datagram
      {1444, 2, 1},
  };
  for (const char* addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    Side a = make_side(loopback(true, {addr}));
    Side b = make_side(loopback(false, {addr}));
    auto [ca, cb] = connected(a, b);
    ASSERT_TRUE(ca && cb);
    EXPECT_GE(ca->max_batch(), 64u);
    batches_arrive(rt_, ca, cb, cases);
    batches_arrive(rt_, cb, ca, std::span(cases).first(2));
    // Sent on the pair's own socket, none refused.
    EXPECT_EQ(ca->stats().sent, 177u);
    EXPECT_EQ(ca->stats().sent_direct, 177u);
    EXPECT_EQ(ca->stats().send_dropped, 0u);
    EXPECT_EQ(cb->stats().sent_direct, 74u);
    EXPECT_EQ(cb->stats().received, 177u);
    close_all({&a, &b});
    const std::vector<uint8_t> d{1};
    auto closed = ca->send_now(d, 0);
    ASSERT_TRUE(closed);
    ASSERT_FALSE(*closed);
    EXPECT_EQ(closed->error(), Error(ErrorKind::BrokenPipe, "ice agent closed"));
  }
}

TEST_F(IceAgentTest, HostPairMovesDatagramsBothWaysAtOnce) {
  for (const char* addr : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(addr);
    Side a = make_side(loopback(true, {addr}));
    Side b = make_side(loopback(false, {addr}));
    auto [ca, cb] = connected(a, b);
    ASSERT_TRUE(ca && cb);

    exchange(rt_, ca, cb, 3000);

    // Both sides agree on the pair, and its addresses are the sockets the datagrams use.
    auto pa = a.agent->selected_pair();
    auto pb = b.agent->selected_pair();
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(pa->local.type, CandidateType::Host);
    EXPECT_EQ(pa->remote.type, CandidateType::Host);
    EXPECT_EQ(pa->local_address, pb->remote_address);
    EXPECT_EQ(pa->remote_address, pb->local_address);
    EXPECT_EQ(pa->local_address.address(), ip::make_address(addr));
    EXPECT_EQ(pa->local.port, pa->local_address.port());
    EXPECT_EQ(ca->stats().received, 3000u);
    EXPECT_EQ(cb->stats().sent, 3000u);
    EXPECT_EQ(cb->stats().sent_direct, 3000u);
    close_all({&a, &b});
  }
}

TEST_F(IceAgentTest, RemoteCandidatesCountBeforeAndAfterConnectStarts) {
  // Only A learns candidates, so A's checks are what connects; B answers them and learns A
  // from them. B has two host candidates; A gets some before connect and the rest after.
  struct Case {
    size_t before;
  };
  for (const Case c : {Case{2}, Case{0}, Case{1}}) {
    SCOPED_TRACE("candidates before connect: " + std::to_string(c.before));
    Side a = make_side(loopback(true));
    Side b = make_side(loopback(false, {"127.0.0.2", "127.0.0.3"}));
    gather_all(a);
    auto cb = gather_all(b);
    ASSERT_EQ(cb.size(), 2u);
    add_all(a, {cb.begin(), cb.begin() + c.before});
    auto ta = rt_.spawn(a.agent->connect(b.agent->local_credentials()));
    auto tb = rt_.spawn(b.agent->connect(a.agent->local_credentials()));
    add_all(a, {cb.begin() + c.before, cb.end()});
    auto [ca, cbc] = join_both(ta, tb);
    ASSERT_TRUE(ca && cbc);
    exchange(rt_, ca, cbc, 64);
    auto pa = a.agent->selected_pair();
    ASSERT_TRUE(pa);
    const bool known = std::any_of(cb.begin(), cb.end(), [&](const Candidate& k) {
      return pa->remote_address == ip::udp::endpoint(*k.ip(), k.port);
    });
    EXPECT_TRUE(known) << pa->remote_address;
    close_all({&a, &b});
  }
}

TEST_F(IceAgentTest, TrickledCandidatesFromTheHandlersConnect) {
  // Each local candidate goes to the peer from the handler, as the set-up does it.
  Side a = make_side(loopback(true));
  Side b = make_side(loopback(false));
  auto forward = [](Side& from, Side& to) {
    SharedIceAgent peer = to.agent;
    from.agent->on_local_candidate([peer](std::optional<Candidate> c) {
      if (c) (void)peer->add_remote_candidate(*parse_candidate(format_candidate(*c)));
    });
  };
  forward(a, b);
  forward(b, a);
  auto ta = rt_.spawn(a.agent->connect(b.agent->local_credentials()));
  auto tb = rt_.spawn(b.agent->connect(a.agent->local_credentials()));
  ASSERT_TRUE(a.agent->gather());
  ASSERT_TRUE(b.agent->gather());
  auto [ca, cb] = join_both(ta, tb);
  ASSERT_TRUE(ca && cb);
  exchange(rt_, ca, cb, 64);
  // The handlers hold the peer agents; let them go before the agents are dropped.
  a.agent->on_local_candidate(nullptr);
  b.agent->on_local_candidate(nullptr);
  close_all({&a, &b});
}

TEST_F(IceAgentTest, AgentsMeetOverASocketPair) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  Side a = make_side(loopback(true));
  Side b = make_side(loopback(false));
  auto ta = rt_.spawn(exchange_and_connect(a.agent, sp[0]));
  auto tb = rt_.spawn(exchange_and_connect(b.agent, sp[1]));
  auto [ca, cb] = join_both(ta, tb);
  ::close(sp[0]);
  ::close(sp[1]);
  ASSERT_TRUE(ca && cb);
  exchange(rt_, ca, cb, 64);
  close_all({&a, &b});
}

TEST_F(IceAgentTest, ReceiveQueueHoldsAtMost65536AndDropsPayloadsOver2048) {
  Side a = make_side(loopback(true));
  Side b = make_side(loopback(false));
  auto [ca, cb] = connected(a, b);
  ASSERT_TRUE(ca && cb);

  // B sends while A reads nothing: one payload too long, one of the longest allowed, then
  // numbered ones, 100 more than the queue holds.
  const uint32_t numbered = uint32_t(kIceRecvQueueLimit) - 1 + 100;
  auto make = [](uint32_t i) {
    if (i == 0) return std::vector<uint8_t>(kIceMaxDatagram + 1, 0xee);
    if (i == 1) return std::vector<uint8_t>(kIceMaxDatagram, 0xdd);
    std::vector<uint8_t> d(8);
    const uint32_t seq = i - 2;
    std::memcpy(d.data(), &seq, 4);
    return d;
  };
  auto sent = bounded(send_accounted(cb, ca, 2 + numbered, make));
  ASSERT_TRUE(sent) << "sending hangs";
  ASSERT_TRUE(*sent) << sent->error().text;
  EXPECT_EQ(ca->stats().dropped_too_long, 1u);
  EXPECT_EQ(ca->stats().received, kIceRecvQueueLimit);
  EXPECT_EQ(ca->stats().dropped_queue_full, 100u);

  // What waits is the first 65,536 that fit, in order; then the queue takes datagrams again.
  auto queued = bounded(read_queued(ca, uint32_t(kIceRecvQueueLimit) - 1));
  ASSERT_TRUE(queued) << "reading hangs";
  ASSERT_TRUE(*queued) << queued->error().text;
  std::vector<uint8_t> buf(64);
  ASSERT_TRUE(rt_.block_on(cb->send(std::vector<uint8_t>{1, 2, 3})));
  auto last = bounded(ca->recv(buf));
  ASSERT_TRUE(last && *last && **last == 3u);
  close_all({&a, &b});
}

TEST_F(IceAgentTest, CloseEndsPendingReceivesAndConnects) {
  Side a = make_side(loopback(true));
  Side b = make_side(loopback(false));
  auto [ca, cb] = connected(a, b);
  ASSERT_TRUE(ca && cb);
  std::vector<uint8_t> buf(64);
  auto pending = rt_.spawn(ca->recv(buf));
  // An agent whose peer never comes: its connect is pending when it closes.
  Side lonely = make_side(loopback(true));
  gather_all(lonely);
  auto waiting = rt_.spawn(lonely.agent->connect({"nobodyufrag", "nobodypasswordnobodypassword"}));

  close_all({&a, &lonely});
  auto r = bounded(pending.join());
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((**r).error().kind, ErrorKind::BrokenPipe);
  EXPECT_EQ((**r).error().text, "ice agent closed");
  auto w = bounded(waiting.join());
  ASSERT_TRUE(w && *w);
  ASSERT_FALSE(**w);
  EXPECT_EQ((**w).error().kind, ErrorKind::BrokenPipe);

  const uint8_t one[1] = {1};
  auto s = rt_.block_on(ca->send(one));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, ErrorKind::BrokenPipe);
  EXPECT_FALSE(a.agent->selected_pair());
  close_all({&a, &b});  // a second close finishes too
}

TEST_F(IceAgentTest, SilenceFromThePeerGivesFailedAfterTheFailedTimeout) {
  // A peer that still answers the agent's checks but sends nothing is noticed by the
  // failed time-out alone; one that is gone as well.
  for (const bool peer_gone : {false, true}) {
    SCOPED_TRACE(peer_gone ? "peer gone" : "peer silent");
    auto cfg = loopback(true);
    cfg.disconnected_timeout = 0ms;
    cfg.failed_timeout = 1500ms;
    Side a = make_side(cfg);
    Side b = make_side(loopback(false));
    auto [ca, cb] = connected(a, b);
    ASSERT_TRUE(ca && cb);
    std::vector<uint8_t> buf(64);
    const uint8_t last[1] = {7};
    const auto last_sent = Clock::now();
    ASSERT_TRUE(rt_.block_on(cb->send(last)));
    ASSERT_TRUE(bounded(ca->recv(buf)));
    testsupport::DiagCapture diag;
    if (peer_gone) close_all({&b});

    auto before = wait_state(a, IceState::Failed);
    EXPECT_GE(Clock::now() - last_sent, 1500ms);
    // The line says which of the two ended the path.
    EXPECT_NE(diag.text().find("[ice] nothing from the peer for "), std::string::npos) << diag.text();
    EXPECT_EQ(diag.text().find("checks went unanswered"), std::string::npos) << diag.text();
    EXPECT_EQ(std::count(before.begin(), before.end(), IceState::Disconnected), 0) << "no disconnected time-out set";
    close_all({&a, &b});
  }
}

TEST_F(IceAgentTest, DisconnectedFailsNothingAndEndsWithTheNextDatagram) {
  auto cfg = loopback(true);
  cfg.disconnected_timeout = 200ms;
  cfg.failed_timeout = 0ms;  // only the agent's checks, which the live peer answers
  Side a = make_side(cfg);
  Side b = make_side(loopback(false));
  auto [ca, cb] = connected(a, b);
  ASSERT_TRUE(ca && cb);
  auto early = wait_state(a, IceState::Disconnected);
  EXPECT_EQ(std::count(early.begin(), early.end(), IceState::Failed), 0);

  const uint8_t ping[1] = {9};
  ASSERT_TRUE(rt_.block_on(cb->send(ping)));
  std::vector<uint8_t> buf(64);
  auto got = bounded(ca->recv(buf));
  ASSERT_TRUE(got && *got && **got == 1u);
  auto between = wait_state(a, IceState::Ready);
  EXPECT_EQ(std::count(between.begin(), between.end(), IceState::Failed), 0);
  exchange(rt_, ca, cb, 64);  // the connection still carries both ways
  close_all({&a, &b});
}

// The agents' own checks on a connected pair are single binding requests a few seconds apart;
// on a lossy link some of them, or their answers, are lost in a row. The path must outlive a
// link that loses a fifth of its packets and then goes dark for 12 s (the silence watchdog is
// off here, so only the agent's checks could end it), carry datagrams once the link is back,
// and still fail on its own once the link stays dark.
TEST_F(IceAgentTest, ChecksOnALossyLinkKeepThePathUntilThePeerIsReallyGone) {
  std::string why;
  if (!testsupport::NetnsLab::available(&why)) GTEST_SKIP() << "network namespaces are not available here: " << why;
  if (!testsupport::run_command("command -v nft >/dev/null").ok()) GTEST_SKIP() << "nft is not installed";
  testsupport::NetnsLab lab;
  const std::string ns = lab.ns("ice");
  ASSERT_TRUE(lab.sh("ip -n " + ns + " link set lo up")) << lab.errors();
  // The agents' loop thread starts inside the namespace, so every socket of theirs is there.
  testsupport::NetnsLab::in_ns(ns, [] { (void)ice::GlibLoop::instance(); });
  const auto inode = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  const ino_t loop_ns = ice::GlibLoop::instance().call([&] { return inode("/proc/thread-self/ns/net"); });
  if (loop_ns != inode("/run/netns/" + ns)) GTEST_SKIP() << "the agents' loop already runs in another namespace";

  const std::string nft = "ip netns exec " + ns + " nft ";
  auto link = [&](const std::string& verdict) {
    (void)testsupport::run_command(nft + "delete table inet vicelink 2>/dev/null");
    if (verdict.empty()) return true;
    return lab.sh(nft + testsupport::shell_quote("add table inet vicelink")) &&
           lab.sh(nft + testsupport::shell_quote("add chain inet vicelink out { type filter hook output priority 0 ; }")) &&
           lab.sh(nft + testsupport::shell_quote("add rule inet vicelink out oifname \"lo\" meta l4proto udp " + verdict));
  };

  auto cfg_a = loopback(true);
  auto cfg_b = loopback(false);
  for (auto* c : {&cfg_a, &cfg_b}) {
    c->disconnected_timeout = 0ms;
    c->failed_timeout = 0ms;
  }
  Side a = make_side(cfg_a);
  Side b = make_side(cfg_b);
  auto [ca, cb] = connected(a, b);
  ASSERT_TRUE(ca && cb);
  exchange(rt_, ca, cb, 64);
  testsupport::DiagCapture diag;

  ASSERT_TRUE(link("numgen random mod 100 < 20 counter drop")) << lab.errors();
  rt_.block_on(rt::sleep_for(30s));
  ASSERT_TRUE(link("counter drop")) << lab.errors();
  rt_.block_on(rt::sleep_for(12s));
  ASSERT_TRUE(link(""));
  for (Side* s : {&a, &b}) {
    while (auto st = s->states.try_recv()) EXPECT_NE(*st, IceState::Failed) << diag.text();
  }
  exchange(rt_, ca, cb, 64);

  // Gone for good: each agent's checks end the path by themselves.
  ASSERT_TRUE(link("drop")) << lab.errors();
  for (Side* s : {&a, &b}) {
    bool failed = false;
    while (!failed) {
      auto st = rt_.block_on(rt::select_timeout(180s, s->states.recv()));
      ASSERT_TRUE(st && *st) << "no Failed while the link stays dark";
      failed = **st == IceState::Failed;
    }
  }
  EXPECT_NE(diag.text().find("[ice] the agent's checks went unanswered"), std::string::npos) << diag.text();
  close_all({&a, &b});
}

TEST(IceLocalAddresses, GathersOnNeitherLoopbackNorLinkLocal) {
  struct Case {
    const char* addr;
    bool gather;
  };
  const Case cases[] = {
      {"192.168.1.5", true}, {"10.0.0.1", true},     {"2001:db8::5", true},    {"fd00::1", true},
      {"127.0.0.1", false},  {"::1", false},         {"169.254.3.4", false},   {"fe80::1", false},
      {"0.0.0.0", false},    {"::", false},          {"224.0.0.251", false},   {"ff02::1", false},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ice::gatherable_address(ip::make_address(c.addr)), c.gather) << c.addr;
}

// ---- through a TURN relay (coturn on loopback) ----

class IceTurnTest : public IceAgentTest {
 protected:
  void SetUp() override {
    if (!testsupport::Coturn::available()) GTEST_SKIP() << "turnserver is not installed";
    turn_ = std::make_unique<testsupport::Coturn>();
  }
  IceServer server(IceServer::Kind kind) {
    const auto cred = turn_->credentials();
    IceServer s;
    s.kind = kind;
    s.address = ip::udp::endpoint(ip::make_address(turn_->address()), turn_->port());
    s.username = cred.username;
    s.credential = cred.password;
    return s;
  }
  std::unique_ptr<testsupport::Coturn> turn_;
};

TEST_F(IceTurnTest, TheStunServerAsTurnServerGivesEveryCandidateAndEndsGathering) {
  // STUN and TURN over UDP on one server: the allocation waits for the Binding (on loopback
  // its answer is the host address, so no server-reflexive candidate comes), and gathering
  // still ends with the relayed candidate, which the peer reaches.
  auto cfg = loopback(true);
  IceServer stun = server(IceServer::Kind::TurnUdp);
  stun.kind = IceServer::Kind::Stun;
  stun.username.clear();
  stun.credential.clear();
  cfg.servers = {stun, server(IceServer::Kind::TurnUdp)};
  Side a = make_side(cfg);
  Side b = make_side(loopback(false));
  const auto started = Clock::now();
  auto la = gather_all(a);
  const auto took = Clock::now() - started;
  const auto relayed = std::count_if(la.begin(), la.end(), [](const Candidate& c) { return c.type == CandidateType::Relay; });
  EXPECT_EQ(relayed, 1) << "no relayed candidate before the end of gathering";
  RecordProperty("gathering_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto lb = gather_all(b);
  add_all(a, lb);
  add_all(b, la);
  auto [ca, cb] = connect_both(a, b);
  ASSERT_TRUE(ca && cb);
  exchange(rt_, ca, cb, 64);
  close_all({&a, &b});
}

TEST_F(IceTurnTest, RelayOnlyConnectsThroughTheRelayAndReleasesIt) {
  for (auto kind : {IceServer::Kind::TurnUdp, IceServer::Kind::TurnTcp}) {
    SCOPED_TRACE(kind == IceServer::Kind::TurnUdp ? "TURN over UDP" : "TURN over TCP");
    auto cfg = loopback(true);
    cfg.relay_only = true;
    cfg.servers = {server(kind)};
    Side a = make_side(cfg);
    Side b = make_side(loopback(false));
    auto la = gather_all(a);
    ASSERT_FALSE(la.empty());
    for (const auto& c : la) EXPECT_EQ(c.type, CandidateType::Relay) << format_candidate(c);
    auto lb = gather_all(b);
    add_all(a, lb);
    add_all(b, la);
    auto [ca, cb] = connect_both(a, b);
    ASSERT_TRUE(ca && cb);
    exchange(rt_, ca, cb, 640);
    // The relayed side sends through the agent (its TURN client wraps each datagram); the
    // other side's host socket sends straight to the relayed address.
    const BatchCase batch[] = {{1000, 20, 300}};
    batches_arrive(rt_, ca, cb, batch);
    batches_arrive(rt_, cb, ca, batch);
    EXPECT_EQ(ca->stats().sent, 660u);
    EXPECT_EQ(ca->stats().sent_direct, 0u);
    EXPECT_EQ(cb->stats().sent_direct, 660u);

    auto pa = a.agent->selected_pair();
    ASSERT_TRUE(pa);
    EXPECT_EQ(pa->local.type, CandidateType::Relay);
    // The relayed address is one of coturn's, and the peer sends to it.
    EXPECT_GE(pa->local_address.port(), turn_->min_relay_port());
    EXPECT_LE(pa->local_address.port(), turn_->max_relay_port());
    auto pb = b.agent->selected_pair();
    ASSERT_TRUE(pb);
    EXPECT_EQ(pb->remote_address, pa->local_address);

    // Closing refreshes the allocation with lifetime 0, which coturn logs.
    const std::string release = "refreshed, realm=<vorna.test>, username=<" + cfg.servers[0].username + ">, lifetime=0";
    const size_t released = turn_->log_count(release);
    close_all({&a, &b});
    EXPECT_TRUE(turn_->wait_log(release, released + 1)) << turn_->log();
  }
}

}  // namespace
}  // namespace vorna::nat
