// The ICE road with in-memory agents through the real test signaling server: the agent's
// configuration and the environment switches, a path over ICE carrying a pinned QUIC stream,
// the fallback to the signaling relay after failed checks, the failure line, the disabled
// fallback, and the commit and offer steps against a scripted peer.
#include <regex>

#include "connect_fixture.hpp"
#include "connect/exchange.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/pq_mode.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/nat/ice_link.hpp"
#include "vorna/nat/relay_link.hpp"
#include "vorna/signal/exchange.hpp"
#include "vorna/signal/pqmode.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::nat::test {
namespace {

using std::chrono::milliseconds;

// The two readers share one number syntax and differ only in what they fall back to: the timeout
// takes the default passed in, the wait takes 0. A written "0" is a valid value and not a
// fallback, which is why it gives 0 ms where "-5" gives 5000 ms.
TEST(IceEnv, NumberRulesOfTheTimeOuts) {
  struct Row {
    std::optional<const char*> value;
    milliseconds timeout;  // with the 5000 ms default
    milliseconds prflx;
  };
  // Blanks around the number and a single leading plus are accepted, anything else beside digits
  // is not. The last two rows sit on either side of the 64-bit limit: 2^64 does not parse and
  // gives the default, while 2^64 - 1 parses but exceeds the signed millisecond count and is
  // capped at its maximum.
  const Row rows[] = {
      {std::nullopt, 5000ms, 0ms},
      {"", 5000ms, 0ms},
      {"0", 0ms, 0ms},  // the agent's own default
      {"000", 0ms, 0ms},
      {"+250", 250ms, 250ms},
      {" \t42\n", 42ms, 42ms},
      {"-5", 5000ms, 0ms},
      {"5s", 5000ms, 0ms},
      {"+", 5000ms, 0ms},
      {"-", 5000ms, 0ms},
      {"1 2", 5000ms, 0ms},
      {"++1", 5000ms, 0ms},
      {"18446744073709551616", 5000ms, 0ms},  // beyond 64 bits
      {"18446744073709551615", milliseconds::max(), milliseconds::max()},
  };
  for (const Row& r : rows) {
    // Keeps an unset variable (nullopt) apart from an empty one (an empty view), so both paths of
    // the readers are run.
    const std::optional<std::string_view> v = r.value ? std::optional<std::string_view>(*r.value) : std::nullopt;
    SCOPED_TRACE(r.value ? *r.value : "unset");
    EXPECT_EQ(ice_timeout_from_value(v, 5000ms), r.timeout);
    EXPECT_EQ(prflx_wait_from_value(v), r.prflx);
  }
}

TEST(IceEnv, SwitchesAreReadFromTheEnvironment) {
  {
    // The inner block ends before the second set of values is made, so its variables are restored
    // and do not leak into the second reading.
    ScopedEnv d("VORNA_ICE_DISCONNECTED_MS", "0");
    ScopedEnv f("VORNA_ICE_FAILED_MS", "+250");
    ScopedEnv p("VORNA_ICE_PRFLX_WAIT_MS", std::nullopt);
    // The switch is judged by presence alone. An empty value turns it on, and only an unset
    // variable leaves it off.
    ScopedEnv force("VORNA_FORCE_RELAY_FALLBACK", "");
    const IceEnvSettings s = read_ice_env();
    EXPECT_EQ(s.disconnected_timeout, 0ms);
    EXPECT_EQ(s.failed_timeout, 250ms);
    EXPECT_EQ(s.prflx_wait, 0ms);
    EXPECT_TRUE(s.force_relay_fallback) << "present, even empty";
  }
  ScopedEnv d("VORNA_ICE_DISCONNECTED_MS", "-5");
  ScopedEnv f("VORNA_ICE_FAILED_MS", std::nullopt);
  ScopedEnv force("VORNA_FORCE_RELAY_FALLBACK", std::nullopt);
  const IceEnvSettings s = read_ice_env();
  EXPECT_EQ(s.disconnected_timeout, 5000ms);
  // The failed timeout has a default of its own, 13000 ms against 5000 ms for the disconnected
  // one.
  EXPECT_EQ(s.failed_timeout, 13000ms);
  EXPECT_FALSE(s.force_relay_fallback);
}

class IceConnect : public ConnectTest {
 protected:
  // The configuration ice_connect builds, caught by a factory that then refuses.
  std::pair<std::optional<IceAgentConfig>, Result<NatConnection>> config_of(IceConnectRequest req) {
    std::optional<IceAgentConfig> seen;
    // Captures seen by reference, which holds because run() does not return before the set-up has
    // ended.
    req.make_agent = [&](IceAgentConfig cfg) -> Result<SharedIceAgent> {
      seen = std::move(cfg);
      return fail("refused");
    };
    auto r = run(ice_connect(std::move(req)));
    return {std::move(seen), std::move(r)};
  }
};

TEST_F(IceConnect, TheAgentGetsTheServersThatParseAndTheSwitches) {
  ScopedEnv d("VORNA_ICE_DISCONNECTED_MS", "0");
  ScopedEnv f("VORNA_ICE_FAILED_MS", "+250");
  testsupport::DiagCapture diag;
  IceConnectRequest req;
  req.answering = false;
  req.stun_url = "stun:127.0.0.1:3478";
  // Two entries are usable and two are not: the turns: scheme and the malformed one are each
  // skipped with a line, and the set-up goes on with the others. The last contains an escape
  // character, to show that it does not reach the diagnostic output.
  req.turn_servers = {{"turn:127.0.0.1:3479?transport=udp", "u1", "c1"},
                      {"turns:127.0.0.1:5349", "u2", "c2"},
                      {"turn:[::1]:3480?transport=tcp", "u3", "c3"},
                      {"bogus\x1b[2J", "u4", "c4"}};
  req.relay_candidates_only = true;
  auto [cfg, r] = config_of(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ice agent: refused");
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->controlling) << "the offering side dials";
  // Holds only because usable TURN servers are left. The next test covers the case where none is.
  EXPECT_TRUE(cfg->relay_only);
  EXPECT_EQ(cfg->disconnected_timeout, 0ms);
  EXPECT_EQ(cfg->failed_timeout, 250ms);
  // One STUN server and two of the four TURN entries. The STUN server comes first and the TURN
  // servers keep the order of the request.
  ASSERT_EQ(cfg->servers.size(), 3u);
  EXPECT_EQ(cfg->servers[0].kind, IceServer::Kind::Stun);
  EXPECT_EQ(cfg->servers[0].address, ep("127.0.0.1", 3478));
  EXPECT_EQ(cfg->servers[1].kind, IceServer::Kind::TurnUdp);
  EXPECT_EQ(cfg->servers[1].address, ep("127.0.0.1", 3479));
  EXPECT_EQ(cfg->servers[1].username, "u1");
  EXPECT_EQ(cfg->servers[1].credential, "c1");
  EXPECT_EQ(cfg->servers[2].kind, IceServer::Kind::TurnTcp);
  EXPECT_EQ(cfg->servers[2].address, ep("::1", 3480));
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2u) << diag.text();
  // Finding the text at position 0 is a starts-with test. The reason that follows the URL is left
  // open.
  EXPECT_EQ(lines[0].rfind("[turn] ignoring bad TURN url turns:127.0.0.1:5349: ", 0), 0u) << lines[0];
  // The escape character is gone but the harmless "[2J" behind it stays, so the line can no longer
  // drive a terminal.
  EXPECT_EQ(lines[1].rfind("[turn] ignoring bad TURN url bogus[2J: ", 0), 0u) << "cleaned: " << lines[1];
}

TEST_F(IceConnect, RelayCandidatesOnlyNeedsATurnServerAndABadStunUrlStopsAtOnce) {
  {
    // Catches the line about the refused turns: URL, which is not checked here.
    testsupport::DiagCapture diag;
    IceConnectRequest req;
    req.answering = true;
    req.relay_candidates_only = true;
    req.turn_servers = {{"turns:127.0.0.1:5349", "u", "c"}};
    auto [cfg, r] = config_of(req);
    ASSERT_TRUE(cfg);
    // The only TURN entry does not parse, so the wish for relay candidates only is dropped. Kept,
    // it would leave the agent without a single candidate to offer.
    EXPECT_FALSE(cfg->relay_only);
    EXPECT_FALSE(cfg->controlling);
    EXPECT_TRUE(cfg->servers.empty());
    EXPECT_EQ(cfg->disconnected_timeout, 5000ms);
    EXPECT_EQ(cfg->failed_timeout, 13000ms);
  }
  IceConnectRequest req;
  // A bad STUN URL is an error of the whole set-up, unlike a bad TURN URL, which costs just that
  // server.
  req.stun_url = "http://127.0.0.1";
  auto [cfg, r] = config_of(req);
  EXPECT_FALSE(cfg) << "no agent is made";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("ice stun url: ", 0), 0u) << r.error().text;
}

// Host names come from a lookup of the test's own: one unknown to it, one that never answers
// (a slow DNS), one it knows. Only the servers that resolved reach the agent, each of the others
// is named on one line, and the set-up goes on past the slow one.
TEST_F(IceConnect, AServerWhoseHostDoesNotResolveIsLeftOutAndTheRestGoOn) {
  struct Row {
    const char* name;
    std::string stun;
    std::vector<TurnServerEntry> turn;
    bool relay_only;             // what the agent is told: relay candidates only
    std::vector<std::string> servers;  // what it gets: kind and address
    std::vector<std::string> lines;    // the start of each diagnostic line
  };
  const std::vector<Row> rows = {
      {"no STUN host, a TURN literal",
       "stun:stun.nowhere.test:19302",
       {{"turn:127.0.0.1:3479", "u", "c"}},
       true,
       {"turn-udp 127.0.0.1:3479"},
       {"[ice] leaving out STUN server stun:stun.nowhere.test:19302: resolve stun.nowhere.test: Name or service "
        "not known (no server-reflexive candidates)"}},
      {"a slow TURN host beside a known one",
       "stun:stun.known.test",
       {{"turn:turn.slow.test:3478", "u", "c"}, {"turn:turn.known.test:3480?transport=tcp", "u2", "c2"}},
       true,
       {"stun 127.0.0.7:3478", "turn-tcp 127.0.0.8:3480"},
       {"[turn] leaving out TURN server turn:turn.slow.test:3478: resolve turn.slow.test: no answer within 300 ms "
        "(no relay candidates from it)"}},
      {"nothing resolves: host candidates only",
       "stun:stun.nowhere.test",
       {{"turn:turn.nowhere.test", "u", "c"}},
       false,
       {},
       {"[ice] leaving out STUN server stun:stun.nowhere.test: ", "[turn] leaving out TURN server turn:turn.nowhere.test: "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::DiagCapture diag;
    IceConnectRequest req;
    req.stun_url = row.stun;
    req.turn_servers = row.turn;
    req.relay_candidates_only = true;
    // Far below the sleep of the slow name, so that lookup is given up. The 300 ms appear again in
    // the expected line.
    req.timings.resolve_wait = 300ms;
    // The host is taken by value and nothing is captured, so a lookup that the set-up stops
    // waiting for holds no reference into this loop.
    req.lookup_host = [](std::string host) -> rt::Task<Result<std::vector<boost::asio::ip::address>>> {
      if (host == "stun.known.test") co_return std::vector{boost::asio::ip::make_address("127.0.0.7")};
      if (host == "turn.known.test")
        co_return std::vector{boost::asio::ip::make_address("::1"), boost::asio::ip::make_address("127.0.0.8")};
      if (host == "turn.slow.test") co_await rt::sleep_for(kHang);
      // Names not listed above end here. The slow one would too, but only after its sleep, long
      // after the set-up has moved on.
      co_return fail(ErrorKind::NotFound, "Name or service not known");
    };
    auto [cfg, r] = config_of(req);
    ASSERT_TRUE(cfg) << "the agent is made all the same: " << r.error().text;
    EXPECT_EQ(cfg->relay_only, row.relay_only);
    std::vector<std::string> servers;
    for (const IceServer& s : cfg->servers) {
      const char* kind = s.kind == IceServer::Kind::Stun ? "stun" : s.kind == IceServer::Kind::TurnUdp ? "turn-udp" : "turn-tcp";
      servers.push_back(std::string(kind) + " " + s.address.address().to_string() + ":" + std::to_string(s.address.port()));
    }
    EXPECT_EQ(servers, row.servers);
    const auto lines = diag.lines();
    // Has to stop the test on a difference, since the loop below indexes row.lines by the position
    // in lines.
    ASSERT_EQ(lines.size(), row.lines.size()) << diag.text();
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << lines[i];
  }
}

// Two in-memory agents in one room, one per side.
struct AgentPair {
  // Declared before the slots because their initializers copy it, and members are initialized in
  // the order of declaration.
  std::shared_ptr<FakeIceNet> net = std::make_shared<FakeIceNet>();
  AgentSlot dialler{net, 0};
  AgentSlot answerer{net, 1};
  AgentScript& dialler_script() { return net->script[0]; }
  AgentScript& answerer_script() { return net->script[1]; }
};

// The dialler is the room's receiver and side 0, the answerer is the sender and side 1. Each waits
// for one remote candidate, so the path comes up only if candidates crossed through signaling.
TEST_F(IceConnect, APathOverIceCarriesAPinnedQuicStreamAndNamesThePairsRealAddresses) {
  NodeServer srv;
  testsupport::DiagCapture diag;
  auto [s, r] = room(srv, "ICEPATH");
  AgentPair agents;
  Candidate srflx = candidate("203.0.113.7", 40000, CandidateType::ServerReflexive, "2");
  srflx.related_address = "10.0.0.2";
  srflx.related_port = 5000;
  agents.dialler_script() = agent_script({"dial-ufrag", "dial-pwd"}, {candidate("192.168.1.5", 50000, CandidateType::Host)}, 1);
  agents.dialler_script().pair =
      SelectedPair{candidate("192.168.1.5", 50000, CandidateType::Host), srflx, ep("192.168.1.5", 50000), ep("203.0.113.7", 40000)};
  agents.answerer_script() = agent_script({"answer-ufrag", "answer-pwd"}, {srflx}, 1);
  Candidate relay = candidate("198.51.100.9", 3478, CandidateType::Relay, "3");
  // The two scripted pairs do not describe the same path: the dialler's is direct, the answerer's
  // starts at a relay candidate. That shows each side judging by its own pair, so one set-up
  // yields a direct and a relayed result.
  agents.answerer_script().pair = SelectedPair{relay, candidate("192.168.1.5", 50000, CandidateType::Host),
                                               ep("198.51.100.9", 3478), ep("192.168.1.5", 50000)};

  IceConnectRequest rd = request(r, cert_a(), false);
  rd.make_agent = agents.dialler.factory();
  // The two sides use different numbers, so the checks below can tell a value received from the
  // peer (4200 and 5 for the dialler) from the side's own (4100 and 2).
  rd.mc_udp_port = 4100;
  rd.mc_paths = 2;
  IceConnectRequest ra = request(s, cert_b(), true);
  ra.make_agent = agents.answerer.factory();
  ra.mc_udp_port = 4200;
  ra.mc_paths = 5;
  auto [on_d, on_a] = both(ice_connect(std::move(rd)), ice_connect(std::move(ra)));
  ASSERT_TRUE(on_d) << on_d.error().text;
  ASSERT_TRUE(on_a) << on_a.error().text;

  EXPECT_TRUE(agents.dialler.agent->config.controlling);
  EXPECT_FALSE(agents.answerer.agent->config.controlling);
  ASSERT_TRUE(agents.dialler.agent->peer_credentials);
  EXPECT_EQ(agents.dialler.agent->peer_credentials->ufrag, "answer-ufrag");
  // Compares the whole candidate, so the related address and port have to survive the trip through
  // signaling as well.
  EXPECT_EQ(agents.dialler.agent->added().front(), srflx) << "the peer's candidate reached the agent";

  // The dialler's pair is direct: its addresses are the pair's sockets, the related address
  // only a label.
  EXPECT_FALSE(on_d->relayed);
  EXPECT_FALSE(on_d->via_turn);
  EXPECT_EQ(on_d->local_addr, ep("192.168.1.5", 50000));
  EXPECT_EQ(on_d->remote_addr, ep("203.0.113.7", 40000));
  EXPECT_EQ(on_d->remote_related_addr, ep("10.0.0.2", 5000));
  // The answerer's pair uses a TURN candidate.
  EXPECT_TRUE(on_a->relayed);
  EXPECT_TRUE(on_a->via_turn);
  // Over TURN no addresses are reported at all, although the scripted pair has both.
  EXPECT_FALSE(on_a->local_addr || on_a->remote_addr);
  // The link's type tells the ICE path from the signaling relay, which would carry the stream just
  // as well.
  for (const NatConnection* c : {&*on_d, &*on_a}) EXPECT_NE(dynamic_cast<IceLink*>(c->link.get()), nullptr);
  EXPECT_EQ(on_d->peer_mc_udp_port, 4200);
  EXPECT_EQ(on_d->peer_mc_paths, 5);
  EXPECT_EQ(on_a->peer_mc_udp_port, 4100);
  EXPECT_EQ(on_a->peer_mc_paths, 2);
  // Each side computes this value for itself. Equal values mean that both used the same keys,
  // fingerprints and code.
  EXPECT_EQ(on_d->sas, on_a->sas);
  EXPECT_EQ(agents.dialler.agent->closes.load(), 0) << "the agent lives on with its link";

  quic_stream_across(*on_d, cert_a(), *on_a, cert_b(), 512 << 10);
  // A stream that arrived could have used another path; datagrams counted on the dialler's
  // connection show that this one carried it.
  EXPECT_GT(agents.net->conn[0]->sent.load(), 0u) << "QUIC went over the ICE connection";
  EXPECT_EQ(diag.text().find("[ice]"), std::string::npos) << diag.text();
}

// The two sides fail in different ways: the dialler's connect() returns an error, while the
// answerer's agent only reports the Failed state and never returns in time. Both have to end in
// the same relay link.
TEST_F(IceConnect, FailedChecksFallBackToTheRelayAfterOneLineEach) {
  NodeServer srv({"--relay-bytes-per-sec", "0"});
  testsupport::DiagCapture diag;
  auto [s, r] = room(srv, "ICEFALLBACK");
  AgentPair agents;
  Candidate srflx = candidate("203.0.113.7", 40000, CandidateType::ServerReflexive, "2");
  srflx.related_address = "192.168.1.5";
  srflx.related_port = 50000;
  // Waits for two remote candidates although the answerer sends three, because the link-local one
  // is filtered out before it reaches the agent. Waiting for three would hang until the timeout.
  agents.dialler_script() = agent_script({"d", "dp"}, {candidate("192.168.1.5", 50000, CandidateType::Host), srflx}, 2, "checks failed");
  agents.answerer_script() = agent_script({"a", "ap"},
                              {candidate("192.168.1.9", 50000, CandidateType::Host),
                               candidate("169.254.3.4", 50000, CandidateType::Host),
                               candidate("203.0.113.9", 40000, CandidateType::ServerReflexive)},
                              2);
  agents.answerer_script().report_failed = true;  // the agent reports Failed while checking

  IceConnectRequest rd = request(r, cert_a(), false);
  rd.make_agent = agents.dialler.factory();
  rd.relay_fallback = true;
  IceConnectRequest ra = request(s, cert_b(), true);
  ra.make_agent = agents.answerer.factory();
  ra.relay_fallback = true;
  auto [on_d, on_a] = both(ice_connect(std::move(rd)), ice_connect(std::move(ra)));
  ASSERT_TRUE(on_d) << on_d.error().text;
  ASSERT_TRUE(on_a) << on_a.error().text;
  for (const NatConnection* c : {&*on_d, &*on_a}) {
    // Relayed without TURN is how a result names the signaling relay. The path over a TURN
    // candidate in the test above sets both flags.
    EXPECT_TRUE(c->relayed);
    EXPECT_FALSE(c->via_turn);
    EXPECT_FALSE(c->local_addr || c->remote_addr);
    EXPECT_NE(dynamic_cast<RelayLink*>(c->link.get()), nullptr);
  }
  // A failed agent is closed exactly once before the relay takes over. On success it is left open
  // for its link.
  EXPECT_EQ(agents.dialler.agent->closes.load(), 1);
  EXPECT_EQ(agents.answerer.agent->closes.load(), 1);
  EXPECT_EQ(on_d->sas, on_a->sas);

  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2u) << diag.text();
  const std::regex dialler_line(
      R"(\[ice\] no connectivity after [0-9]+\.[0-9]s — local host=1 srflx=1 relay=0 prflx=0 \| peer host=1 srflx=1 relay=0 prflx=0 filtered=1)");
  const std::regex answerer_line(
      R"(\[ice\] no connectivity after [0-9]+\.[0-9]s — local host=2 srflx=1 relay=0 prflx=0 \| peer host=1 srflx=1 relay=0 prflx=0)");
  // The two set-ups run at the same time, so either line may come first. If the first is not the
  // dialler's, the checks swap the two.
  const bool first_is_dialler = std::regex_match(lines[0], dialler_line);
  EXPECT_TRUE(std::regex_match(lines[first_is_dialler ? 0 : 1], dialler_line)) << diag.text();
  EXPECT_TRUE(std::regex_match(lines[first_is_dialler ? 1 : 0], answerer_line)) << diag.text();

  quic_stream_across(*on_d, cert_a(), *on_a, cert_b(), 256 << 10);
}

TEST_F(IceConnect, WithoutFallbackNoPathIsAnErrorAndAForcedFallbackWritesNoLine) {
  NodeServer srv;
  struct Row {
    bool forced;
    bool host_line;  // the failure line ends with the no-host text
  };
  int n = 0;
  // Both rows end in the same error and differ in what ran before it: without the switch the
  // checks run once and fail, with it they are skipped.
  for (const Row row : {Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(row.forced ? "forced" : "checks fail");
    // An empty string is enough, since the switch counts as set when the variable is present.
    ScopedEnv force("VORNA_FORCE_RELAY_FALLBACK", row.forced ? std::optional<std::string>("") : std::nullopt);
    testsupport::DiagCapture diag;
    // The server is shared by the rows, so each row takes a room code of its own and does not meet
    // members left from the last one.
    auto [s, r] = room(srv, "ICENOFALLBACK" + std::to_string(n++));
    AgentPair agents;
    // The scripts have no candidates and wait for none, so connect() fails at once. The missing
    // host candidates are also what puts the no-host text at the end of the line.
    agents.dialler_script().connect_error = "checks failed";
    agents.answerer_script().connect_error = "checks failed";
    IceConnectRequest rd = request(r, cert_a(), false);
    rd.make_agent = agents.dialler.factory();
    IceConnectRequest ra = request(s, cert_b(), true);
    ra.make_agent = agents.answerer.factory();
    auto [on_d, on_a] = both(ice_connect(std::move(rd)), ice_connect(std::move(ra)));
    for (const Result<NatConnection>* res : {&on_d, &on_a}) {
      ASSERT_FALSE(*res);
      EXPECT_EQ(res->error().text, "ICE connectivity failed and relay fallback is disabled");
    }
    for (const AgentSlot* a : {&agents.dialler, &agents.answerer}) {
      EXPECT_EQ(a->agent->gathers.load(), 1);
      // Forcing the fallback skips connect() but not gathering, and the agent is closed in either
      // case.
      EXPECT_EQ(a->agent->connects.load(), row.forced ? 0 : 1);
      EXPECT_EQ(a->agent->closes.load(), 1);
    }
    const auto lines = diag.lines();
    if (row.forced) {
      // Checks that never ran have not failed, so no line about lost connectivity may appear.
      EXPECT_TRUE(lines.empty()) << diag.text();
    } else {
      ASSERT_EQ(lines.size(), 2u) << diag.text();
      for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("[ice] no connectivity after ", 0), 0u) << l;
        EXPECT_TRUE(l.ends_with("local host=0 srflx=0 relay=0 prflx=0 | peer host=0 srflx=0 relay=0 prflx=0" +
                                std::string(kNoHostCandidatesText)))
            << l;
      }
    }
  }
}

// ------------------------------------------------------------------ against a scripted peer

class IceExchange : public IceConnect {
 protected:
  // The scripted peer's keys and the offer of the row.
  struct Peer {
    transport::SasKeyPair keys = std::move(*transport::sas_x25519_keygen());
    std::string fingerprint = cert_b().fingerprint;
    SasCommitBytes commit() const { return core::sas_commit(fingerprint, keys.public_key); }
    signal::Offer offer() const {
      signal::Offer o;
      o.ufrag = "peer-ufrag";
      o.pwd = "peer-pwd";
      o.fingerprint = fingerprint;
      signal::set_offer_epk(o, keys.public_key);
      return o;
    }
  };
};

// The set-up under test answers as the room's sender, and the scripted peer is the receiver. The
// order shown is: send the own commitment, wait for the peer's, send the answer, wait for the
// offer, check it against the commitment. The counts in each row tell how far the set-up got.
TEST_F(IceExchange, TheCommitAndOfferStepsFailWithTheirTexts) {
  NodeServer srv;
  using Act = std::function<void(const NodeServer&, const std::string& code, const signal::SignalSender&, const Peer&)>;
  struct Row {
    const char* name;
    Act act;  // what the scripted peer does while the set-up runs
    std::string text;
    // A lower bound, because the commitment is repeated while the set-up waits. How often depends
    // on timing, whereas the answer is sent at most once.
    size_t min_commits;  // own commitments at least
    size_t answers;      // own answers
  };
  auto error_event = [](const NodeServer& srv, const std::string& code) {
    // Has the server itself send an error event to the room's sender, which is the side under
    // test.
    srv.send({{"code", code}, {"role", "sender"}, {"text", R"({"type":"error","code":"","payload":{"message":"boom"}})"}});
  };
  auto commit = [](const NodeServer&, const std::string&, const signal::SignalSender& b, const Peer& p) {
    ASSERT_TRUE(signal::send_sas_commit(b, p.commit()));
  };
  const std::vector<Row> rows = {
      {"no commitment", [](auto&, auto&, auto&, auto&) {}, "connect: timed out waiting for the peer's SAS commit", 2, 0},
      {"no offer", commit, "connect: timed out waiting for the peer's offer/answer", 1, 1},
      {"signaling error before the commitment",
       [&](const NodeServer& srv, const std::string& code, auto&, auto&) { error_event(srv, code); },
       "connect: signaling closed before SAS commit", 1, 0},
      {"signaling error before the offer",
       [&](const NodeServer& srv, const std::string& code, const signal::SignalSender& b, const Peer& p) {
         commit(srv, code, b, p);
         // Once the set-up has answered, it has taken the commitment.
         srv.wait_log("kind=in&type=answer&conn=" + conn_id(srv, code, "sender"), 1);
         error_event(srv, code);
       },
       "connect: signaling closed before offer/answer", 1, 1},
      {"a key other than the committed one",
       [&](const NodeServer& srv, const std::string& code, const signal::SignalSender& b, const Peer& p) {
         commit(srv, code, b, p);
         signal::Offer o = p.offer();
         // A fresh key in an otherwise unchanged offer. It is a valid key, so only the earlier
         // commitment gives it away.
         signal::set_offer_epk(o, transport::sas_x25519_keygen()->public_key);
         ASSERT_TRUE(signal::send_offer(b, o));
       },
       "connect: SAS commitment mismatch — possible man-in-the-middle; aborting", 1, 1},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string code = "ICEEXCHANGE" + std::to_string(n++);
    auto [s, peer] = room(srv, code);
    AgentPair agents;
    IceConnectRequest req = request(s, cert_a(), true);
    req.make_agent = agents.answerer.factory();
    req.timings.commit_wait = 2000ms;
    // The gap between repeated commitments. With 20 ms inside a wait of 2000 ms, the two that the
    // first row asks for are reached with plenty to spare.
    req.timings.tick = 20ms;
    req.timings.offer_wait = 300ms;
    // Spawned and not run, because the peer has to act while the set-up is waiting.
    auto task = rt_.spawn(ice_connect(std::move(req)));
    Peer p;
    row.act(srv, code, peer->sender(), p);
    auto joined = run(task.join());
    ASSERT_TRUE(joined);
    const Result<NatConnection>& r = *joined;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, row.text);
    // The agent already exists at this point but has not been started. Gathering begins only after
    // the peer's offer has passed its checks, so a refused peer sees no candidates.
    EXPECT_EQ(agents.answerer.agent->gathers.load(), 0) << "no ICE traffic before the checks";
    EXPECT_EQ(agents.answerer.agent->connects.load(), 0);
    const std::string dut = conn_id(srv, code, "sender");
    // Waits for the log instead of reading it once, since the server may record a message slightly
    // after the set-up has returned.
    EXPECT_GE(srv.wait_log("kind=in&type=sasCommit&conn=" + dut, row.min_commits).size(), row.min_commits);
    EXPECT_EQ(srv.wait_log("kind=in&type=answer&conn=" + dut, row.answers).size(), row.answers);
  }
}

TEST_F(IceExchange, AKnownCommitmentIsNotWaitedForAndTheAnswerIsChecked) {
  NodeServer srv;
  auto [s, peer] = room(srv, "ICEKNOWN");
  Peer p;
  (void)signal::send_offer(peer->sender(), p.offer());
  AgentPair agents;
  // Ends the set-up once the agent has recorded the peer's credentials. They are not those of the
  // fake dialler, so without this error the agent would refuse them with a text of its own.
  agents.answerer_script().connect_error = "checks failed";
  IceConnectRequest req = request(s, cert_a(), true);
  req.make_agent = agents.answerer.factory();
  // Hands over the peer's commitment, so the step that would wait for it is passed. Phase and
  // epoch have to appear unchanged in the commitment this side sends.
  req.sas_phase = SasPhase{"ice", 2, p.commit()};
  // Long enough that no repetition falls into the test, which is why exactly one commitment can be
  // expected below.
  req.timings.tick = 10s;
  auto r = run(ice_connect(std::move(req)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ICE connectivity failed and relay fallback is disabled");
  ASSERT_TRUE(agents.answerer.agent->peer_credentials);
  EXPECT_EQ(agents.answerer.agent->peer_credentials->ufrag, "peer-ufrag");
  EXPECT_EQ(agents.answerer.agent->peer_credentials->pwd, "peer-pwd");
  const auto commits = messages_in(srv, conn_id(srv, "ICEKNOWN", "sender"), "sasCommit");
  ASSERT_EQ(commits.size(), 1u);
  // The log entry holds the message as text, so it is parsed a second time to reach the payload.
  const Json payload = Json::parse(commits[0]["text"].get<std::string>())["payload"];
  EXPECT_EQ(payload["phase"], "ice");
  EXPECT_EQ(payload["epoch"], 2);
  const auto answers = messages_in(srv, conn_id(srv, "ICEKNOWN", "sender"), "answer");
  ASSERT_EQ(answers.size(), 1u);
  const Json answer = Json::parse(answers[0]["text"].get<std::string>())["payload"];
  EXPECT_EQ(answer["ufrag"], "ufrag-x");
  EXPECT_EQ(answer["fingerprint"], cert_a().fingerprint);
}

// ------------------------------------------------------------------ the checks of a peer's offer

TEST(PeerOfferChecks, EachCheckInItsOrderWithItsText) {
  const std::string own_fp = std::string(64, 'a');
  const std::string peer_fp = std::string(64, 'b');
  auto base64_of = [](size_t n) { return base64_encode(Bytes(n, 7)); };
  struct Row {
    const char* name;
    // Edits the offer and what was committed to separately, so a row can make the two disagree or
    // change both in step.
    std::function<void(signal::Offer&, core::SasPublicKey& committed_key, std::string& committed_fp, std::string& code)> edit;
    std::string text;  // empty: the checks pass
  };
  // The rows follow the order of the checks, and each breaks one thing while what is checked
  // before it stays valid. Keys of 31 and 33 bytes enclose the one accepted length of 32, and a
  // single flipped bit or another fingerprint is enough to break the commitment.
  const std::vector<Row> rows = {
      {"compatible", [](auto&, auto&, auto&, auto&) {}, ""},
      {"upper-case fingerprint with colons",
       [](signal::Offer& o, auto&, auto&, auto&) {
         std::string t;
         // Builds 32 pairs "BB" joined by colons. The checks must reduce this to 64 lower-case
         // letters, since the result is compared with peer_fp and the commitment was made over
         // that plain form.
         for (size_t i = 0; i < 64; i += 2) t += std::string(i ? ":" : "") + "BB";
         o.fingerprint = t;
       },
       ""},
      {"wire revision", [](signal::Offer& o, auto&, auto&, auto&) { o.wire_rev = o.wire_min = 1; }, "version mismatch"},
      {"fingerprint", [](signal::Offer& o, auto&, auto&, auto&) { o.fingerprint = "xyz"; },
       "relay: peer offer/answer has an invalid fingerprint"},
      {"key of 31 bytes", [&](signal::Offer& o, auto&, auto&, auto&) { o.epk = base64_of(31); },
       "relay: peer offer/answer missing/invalid SAS ephemeral key"},
      {"key of 33 bytes", [&](signal::Offer& o, auto&, auto&, auto&) { o.epk = base64_of(33); },
       "relay: peer offer/answer missing/invalid SAS ephemeral key"},
      {"no key", [](signal::Offer& o, auto&, auto&, auto&) { o.epk.clear(); },
       "relay: peer offer/answer missing/invalid SAS ephemeral key"},
      {"committed to another key", [](auto&, core::SasPublicKey& k, auto&, auto&) { k[0] ^= 1; },
       "relay: SAS commitment mismatch — possible man-in-the-middle; aborting"},
      {"committed to another fingerprint", [](auto&, auto&, std::string& fp, auto&) { fp = std::string(64, 'c'); },
       "relay: SAS commitment mismatch — possible man-in-the-middle; aborting"},
      {"identity binding",
       [](signal::Offer& o, auto&, auto&, std::string& code) {
         code = "t#room";
         o.idk = base64_encode(Bytes(64, 1));
         o.idsig = base64_encode(Bytes(10, 2));
       },
       "relay: peer identity binding invalid — possible impersonation; aborting"},
      {"a key the agreement refuses",
       [](signal::Offer& o, core::SasPublicKey& k, auto&, auto&) {
         // The same key goes into the commitment and the offer, so the commitment check passes and
         // the refusal comes from the key agreement itself.
         k = core::SasPublicKey{};  // low order: the all-zero secret
         signal::set_offer_epk(o, k);
       },
       "sas x25519: agreement failed (bad peer key)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto peer_keys = transport::sas_x25519_keygen();
    auto own_keys = transport::sas_x25519_keygen();
    ASSERT_TRUE(peer_keys && own_keys);
    signal::Offer o;
    o.fingerprint = peer_fp;
    signal::set_offer_epk(o, peer_keys->public_key);
    core::SasPublicKey committed_key = peer_keys->public_key;
    std::string committed_fp = peer_fp;
    std::string code = "ROOM";
    row.edit(o, committed_key, committed_fp, code);
    o = signal::build_local_offer(o);
    // Copied out because the key pair is moved into the call below, while the expected value still
    // needs the public half.
    const core::SasPublicKey own_public = own_keys->public_key;
    auto r = detail::verify_peer_offer("relay", o, core::sas_commit(committed_fp, committed_key), code, own_fp,
                                       std::move(*own_keys));
    if (row.text.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->fingerprint, peer_fp);
      EXPECT_FALSE(r->identity);
      // The same value the peer computes from its side.
      auto peer_shared = transport::sas_x25519_agree(std::move(peer_keys->private_key), own_public);
      ASSERT_TRUE(peer_shared);
      // Built with the peer's private key and this side's public key, the reverse of what the call
      // did. Equality shows that both ends arrive at the same value, with the peer's fingerprint
      // and key placed first.
      EXPECT_EQ(r->sas, core::sas_digest(code, peer_fp, own_fp, peer_keys->public_key, own_public, peer_shared->bytes()));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind(row.text, 0), 0u) << r.error().text;
    }
  }
}

TEST(PeerOfferChecks, PostQuantumPoliciesThatCannotMeetAreRefusedFirst) {
  // The mode is global to the process, so it is saved here and put back before the first
  // assertion. An assertion that failed earlier would return and leave Require in force for later
  // tests.
  const uint8_t before = core::pq_mode();
  signal::set_current_pq_mode(signal::PqMode::Require);
  signal::Offer o;
  // Fingerprint, key and commitment are all unusable, so an error about the post-quantum policy
  // proves that it is compared before them.
  o.fingerprint = "not even a fingerprint";
  o.pq = "off";
  o = signal::build_local_offer(o);
  // Set again after build_local_offer(), so the offer says "off" whatever that call wrote into the
  // field under the Require mode.
  o.pq = "off";
  auto r = detail::verify_peer_offer("connect", o, SasCommitBytes{}, "ROOM", std::string(64, 'a'),
                                     *transport::sas_x25519_keygen());
  core::set_pq_mode(before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("post-quantum mismatch: this side requires post-quantum encryption", 0), 0u)
      << r.error().text;
}

}  // namespace
}  // namespace vorna::nat::test
