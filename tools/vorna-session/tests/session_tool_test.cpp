// vorna-session: the route label and rungs text, and two processes establishing a session in
// the NAT lab (root only; skipped otherwise).
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "vorna/sessiontool/tool.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/transfer_fixture.hpp"

namespace vorna::sessiontool {
namespace {

using namespace std::chrono_literals;
using testsupport::Nat;
using testsupport::NatLab;
using testsupport::NatLabSpec;
using testsupport::NatSite;
using testsupport::TempDir;

// The path comes from a build-time macro that must expand to something a std::string can be built
// from. It is the program the child command lines below start.
const std::string kTool = VORNA_SESSION_TOOL;

// Reads with getline, which drops the newline, so a closing newline adds no empty entry: "a\nb\n"
// gives two lines and empty text gives none. The lab test counts output lines exactly and relies
// on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The table pins how the four fields combine. Transports 0 and 1 both read as quic when direct,
// and 2 as https. Among the direct rows, v6 value 1 adds "-v6" while 0 and 2 add nothing. Once
// relayed, transport 2 becomes https-relay, and transport 1 is quic-turn with the turn flag or
// ws-relay without it.
TEST(SessionTool, RouteLabels) {
  struct Case {
    uint8_t transport;
    bool relayed;
    bool turn;
    uint8_t v6;
    const char* label;
  };
  for (const Case& c : {Case{1, false, false, 0, "quic-direct"}, Case{0, false, false, 1, "quic-direct-v6"},
                        Case{2, false, false, 1, "https-direct-v6"}, Case{2, false, false, 2, "https-direct"},
                        Case{2, true, false, 2, "https-relay"}, Case{1, true, true, 2, "quic-turn"},
                        Case{1, true, false, 2, "ws-relay"}}) {
    // A new link for each case, so a field set by one row cannot carry over into the next.
    session::SessionLink l;
    l.transport = c.transport;
    l.relayed = c.relayed;
    l.turn = c.turn;
    l.native_ipv6 = c.v6;
    EXPECT_EQ(route_label(l), c.label);
  }
  // No rungs give a dash instead of empty text; the --lan rows further down expect that same dash
  // after "rungs ".
  EXPECT_EQ(rungs_text({}), "-");
  // A rung with an error shows the error's name and one without shows "ok". The middle number (3
  // and 9 here) does not appear in this text; the timing line is where it is printed.
  EXPECT_EQ(rungs_text({{"ice", 3, "Timeout"}, {"https", 9, std::nullopt}}), "ice:Timeout,https:ok");
}

TEST(SessionTool, TimingLineAndItsOption) {
  // Starting from the clock's zero point lets the expected numbers be read directly as
  // microseconds. The end is given in whole seconds to check the conversion: 1797719623 s must
  // print as 1797719623000000.
  const std::chrono::system_clock::time_point epoch{};
  const Span span{epoch + std::chrono::microseconds(1797719621495400), epoch + std::chrono::seconds(1797719623)};
  EXPECT_EQ(timing_text(span, {}), "timing 1797719621495400 1797719623000000");
  // A rung's duration is printed whatever its outcome: ice shows 13012 although it timed out, and
  // its error name stays out of the line.
  EXPECT_EQ(timing_text(span, {{"ice", 13012, "Timeout"}, {"relay", 140, std::nullopt}}),
            "timing 1797719621495400 1797719623000000 ice=13012 relay=140");
  const std::vector<std::string_view> args = {"--signal", "ws://x/ws", "--code", "C", "--role", "recv", "--timing"};
  auto o = parse_command_line(args);
  ASSERT_TRUE(o) << o.error().text;
  EXPECT_TRUE(o->timing);
  // The first six words are three complete option and value pairs, so this is the same valid
  // command line without --timing, and the flag must then default to false.
  auto plain = parse_command_line(std::span(args).first(6));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_FALSE(plain->timing);
}

// Both sides in the lab; each row asserts the route, the rungs tried, one security code on
// both sides and the checked stream.
struct Row {
  // Becomes both part of the pairing code and the name of the generated test, so it has to be
  // unique among the rows and made of plain letters and digits, as gtest requires.
  const char* name;
  // Host names follow from the site: the rows address a site of two hosts as "lan-1" and "lan-2",
  // and a site with a single host by its own name, "a" or "b".
  std::vector<NatSite> sites;
  const char* send_host;
  const char* recv_host;
  std::vector<std::string> args;  // both sides
  std::vector<std::string> env;   // both sides
  const char* route;
  // Matched against the sender's line alone, after the word "rungs ". It goes into a std::string,
  // so it must not be null.
  const char* send_rungs;  // regex
  bool turn = false;
  bool relay = false;
  // With --reconnect: the rungs of the second connection (regex), which starts on the last path.
  const char* reconnect_rungs = nullptr;
};
// gtest finds this by argument-dependent lookup, so it has to stay in Row's namespace. Without it
// a failing test would describe its row as raw bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// Holds no state of its own; it ties Row to TEST_P and gets its rows from the instantiation at the
// end of the file.
class SessionLab : public ::testing::TestWithParam<Row> {};

// Runs one row from start to finish: build the lab, start both tools, wait for both to exit with
// 0, then read their stdout in blocks of four lines, which are route, rungs, security code and
// transfer result. One block belongs to one connection, so a reconnect row prints eight lines.
TEST_P(SessionLab, BothSidesReportRouteRungsOneCodeAndTheCheckedStream) {
  const Row& row = GetParam();
  NatLabSpec spec{.sites = row.sites, .turn = row.turn, .signal = true, .relay = row.relay};
  std::string why;
  // Asked before anything is built, so a machine that cannot host this lab skips the test and
  // gives the reason instead of failing.
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  // A reference into what made owns, so made has to outlive the processes started through it.
  NatLab& lab = **made;
  TempDir dir("vorna-session-lab");
  const std::string code = std::string("SESSIONLAB-") + row.name + "-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
  auto args = [&](const char* role) {
    std::vector<std::string> a = {kTool, "--signal", lab.signal_url(), "--code", code, "--role", role,
                                  "--bytes", "2000000", "--timeout", "240"};
    a.insert(a.end(), row.args.begin(), row.args.end());
    return a;
  };
  auto opts = [&](const char* name) {
    auto o = testsupport::output_files(dir.path(), name);
    // Longer than the 240 s given to the tool itself, so a stuck run normally ends through the
    // tool's own time limit and leaves its message in the transcript.
    o.exit_wait = 300s;
    return o;
  };
  std::vector<std::string> env = lab.client_env();
  // The row's variables go after the lab's, so an entry like "VORNA_TURN_URL=" comes later in the
  // list than one the lab set for the same name.
  env.insert(env.end(), row.env.begin(), row.env.end());
  // Both processes must be running before either is waited for: neither side can complete the
  // exchange alone.
  auto recv = lab.run(row.recv_host, args("recv"), opts("recv"), env);
  auto send = lab.run(row.send_host, args("send"), opts("send"), env);
  ASSERT_EQ(send->wait_exit_code(), 0) << send->transcript();
  ASSERT_EQ(recv->wait_exit_code(), 0) << recv->transcript();
  const auto s = lines_of(send->out());
  const auto r = lines_of(recv->out());
  // The size checks that follow are assertions because the loop indexes up to 4 * blocks - 1; a
  // shorter output has to stop the test there.
  const size_t blocks = row.reconnect_rungs ? 2 : 1;
  ASSERT_EQ(s.size(), 4 * blocks) << send->transcript();
  ASSERT_EQ(r.size(), 4 * blocks) << recv->transcript();
  for (size_t b = 0; b < blocks; ++b) {
    SCOPED_TRACE(b == 0 ? "first connection" : "reconnect");
    // For the reconnect block b is 1 and i is 4: s[4] is the route, s[5] the rungs, s[6] the
    // security code and s[7] the transfer result.
    const size_t i = 4 * b;
    EXPECT_EQ(s[i], std::string("route ") + row.route) << send->transcript();
    EXPECT_EQ(r[i], std::string("route ") + row.route) << recv->transcript();
    const std::string rungs = b == 0 ? row.send_rungs : row.reconnect_rungs;
    // regex_match needs the whole line to fit, so an extra or missing rung fails.
    // "ice:[A-Za-z]+,https:ok" accepts "ice:Timeout,https:ok" but not the same text with another
    // rung behind it.
    EXPECT_TRUE(std::regex_match(s[i + 1], std::regex("rungs " + rungs))) << s[i + 1];
    EXPECT_TRUE(std::regex_match(s[i + 2], std::regex("sas [0-9]{8}"))) << s[i + 2];
    EXPECT_EQ(s[i + 2], r[i + 2]) << "both sides show one security code";
    EXPECT_EQ(s[i + 3], "sent 2000000 bytes blake3 ok");
    EXPECT_EQ(r[i + 3], "received 2000000 bytes blake3 ok");
  }
}

// A receiver that comes back with another certificate is refused on reconnect.
TEST(SessionLabReconnect, PeerWithANewCertificateIsRefused) {
  // One site with two hosts is enough here: the command lines use --lan and name no signaling
  // server.
  NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TempDir dir("vorna-session-pin");
  const std::string code = "SESSIONPIN-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
  // The sender alone is run with --reconnect. Each receiver process serves one connection and
  // ends.
  auto args = [&](const char* role, bool reconnect) {
    std::vector<std::string> a = {kTool, "--lan", "--code", code, "--role", role, "--bytes", "1000", "--timeout", "120"};
    if (reconnect) a.push_back("--reconnect");
    return a;
  };
  auto opts = [&](const char* name) {
    auto o = testsupport::output_files(dir.path(), name);
    o.exit_wait = 300s;
    return o;
  };
  // The first receiver must finish with 0 before the second starts. That proves the first
  // connection worked, and it leaves the new process as the one the waiting sender meets under the
  // same code.
  auto first = lab.run("lan-2", args("recv", false), opts("recv-1"));
  auto send = lab.run("lan-1", args("send", true), opts("send"));
  ASSERT_EQ(first->wait_exit_code(), 0) << first->transcript();
  auto second = lab.run("lan-2", args("recv", false), opts("recv-2"));
  EXPECT_EQ(send->wait_exit_code(), 1) << send->transcript();
  EXPECT_NE(second->wait_exit_code(), 0) << second->transcript();
  // The fingerprints differ from run to run, so the pattern asks for 64 hex digits, 32 bytes, on
  // both sides. A search is used because stderr may hold other lines around this one.
  EXPECT_TRUE(std::regex_search(send->err(), std::regex("vorna-session: peer fingerprint changed on reconnect "
                                                        "\\(expected [0-9a-f]{64}, got [0-9a-f]{64}\\) \u2014 "
                                                        "aborting for safety")))
      << send->transcript();
}

// A signaling server that swaps the SAS keys in the offers: each rung's check of the peer's
// commitment catches it (UDP/ICE, then HTTPS direct), and no data moves.
TEST(SessionLabMitm, SwappedSasKeysAreCaughtOnEveryRung) {
  NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}, .turn = true, .signal = true,
                  .signal_args = {"--mitm", "epk"}};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TempDir dir("vorna-session-mitm");
  auto args = [&](const char* role) {
    return std::vector<std::string>{kTool,    "--signal", lab.signal_url(), "--code", "SESSIONMITM", "--role", role,
                                    "--policy", "direct", "--timeout",      "120"};
  };
  auto opts = [&](const char* name) {
    auto o = testsupport::output_files(dir.path(), name);
    o.exit_wait = 300s;
    return o;
  };
  auto env = lab.client_env();
  env.push_back("VORNA_AUTO_HTTPS_BUDGET_MS=0");
  auto recv = lab.run("lan-2", args("recv"), opts("recv"), env);
  auto send = lab.run("lan-1", args("send"), opts("send"), env);
  EXPECT_EQ(send->wait_exit_code(), 1) << send->transcript();
  EXPECT_EQ(recv->wait_exit_code(), 1) << recv->transcript();
  // The text stops at the opening bracket because the reason that follows may vary.
  EXPECT_NE(send->err().find("[auto] UDP/ICE did not connect ("), std::string::npos) << send->transcript();
  // "bytes blake3 ok" is the part shared by the sender's and the receiver's success lines, so one
  // search covers both roles.
  for (auto* c : {send.get(), recv.get()}) {
    EXPECT_NE(c->err().find("SAS commitment mismatch"), std::string::npos) << c->transcript();
    EXPECT_EQ(c->out().find("bytes blake3 ok"), std::string::npos) << c->transcript();
  }
  // The last rung tried, HTTPS direct, caught it too.
  EXPECT_NE(send->err().find("vorna-session: https: SAS commitment mismatch"), std::string::npos) << send->transcript();
}

// Both sides ask on stdin; one answers "no" and the other, never answered, ends at once
// instead of waiting for its time limit.
TEST(SessionToolSas, APeerThatRefusesEndsTheOpenQuestion) {
  struct Case {
    const char* name;
    const char* refuser;  // the role that answers "no"
  };
  for (const Case& c : {Case{"receiver refuses", "recv"}, Case{"sender refuses", "send"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-session-sas");
    testsupport::SignalServerProcess server(VORNA_SIGNAL_SERVER_SCRIPT, dir.path());
    // The refusing role and the process id give each case, and each test process running at the
    // same time, its own code.
    const std::string code = std::string("SESSIONSAS-") + c.refuser + "-" + std::to_string(::getpid());
    // Starts one side through the env program, which sets the variables and then runs the tool.
    // STUN points at loopback and TURN is empty, so no outside server is needed. stdin is a pipe
    // so that the test can give the answer.
    auto start = [&](const char* role) {
      auto o = testsupport::output_files(dir.path(), role);
      o.piped_stdin();
      o.text_wait = 120s;
      return std::make_unique<testsupport::ChildProcess>(
          std::vector<std::string>{"env", "VORNA_STUN_URL=stun:127.0.0.1:9", "VORNA_TURN_URL=", kTool, "--signal",
                                   server.url(), "--code", code, "--role", role, "--ask-sas", "--timeout", "900"},
          o);
    };
    auto recv = start("recv");
    auto send = start("send");
    // Both questions must be open before one is answered. An earlier refusal could end the other
    // side before it had asked, and the case would no longer test an unanswered question.
    ASSERT_TRUE(send->wait_out("sas-confirm ")) << send->transcript() << recv->transcript();
    ASSERT_TRUE(recv->wait_out("sas-confirm ")) << recv->transcript() << send->transcript();
    const bool send_refuses = std::string(c.refuser) == "send";
    testsupport::ChildProcess& refuser = send_refuses ? *send : *recv;
    testsupport::ChildProcess& waiter = send_refuses ? *recv : *send;
    // The waiter's stdin gets nothing at all, so its exit has to come from the peer's refusal.
    refuser.send("no\n");
    EXPECT_EQ(refuser.wait_exit_code(), 1) << refuser.transcript();
    // Only a hang reaches this bound; the question itself would wait 900 s.
    EXPECT_EQ(waiter.wait_exit_code(240s), 1) << "the unanswered side still waits:\n" << waiter.transcript();
    EXPECT_NE(waiter.err().find("was not confirmed"), std::string::npos) << waiter.transcript();
    for (auto* p : {send.get(), recv.get()})
      EXPECT_EQ(p->out().find("bytes blake3 ok"), std::string::npos) << p->transcript();
  }
}

// Fields are given by position, ending with turn, relay and the reconnect rungs. The expected
// rungs show the order of fallback: ice, https, https-relay, relay. The two UdpBlocked rows differ
// in the lab's relay flag: with it https-relay succeeds, without it that rung fails and the route
// is ws-relay. The reconnect of the first of them expects "https-relay:ok" alone, because it
// begins on the path that worked. The lambda at the end turns the row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Rows, SessionLab,
    ::testing::Values(Row{"LanRoad", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {"--lan"}, {}, "quic-direct",
                          "-"},
                      Row{"LanRoadReconnect", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {"--lan", "--reconnect"},
                          {}, "quic-direct", "-", false, false, "-"},
                      // coturn as the STUN server only: with TURN as well, libnice sometimes
                      // nominates the relayed pair before the server-reflexive one has passed its
                      // checks on a loaded machine.
                      Row{"IceDirect", {{"a", Nat::PortRestricted}, {"b", Nat::PortRestricted}}, "a", "b", {},
                          {"VORNA_TURN_URL="}, "quic-direct", "ice:ok", true},
                      Row{"IceViaTurnBehindSymmetricNat", {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, "a", "b",
                          {}, {}, "quic-turn", "ice:ok", true},
                      Row{"HttpsDirectAfterIceOnAFlatLan", {{"lan", Nat::PortRestricted, 2}}, "lan-1", "lan-2", {},
                          {"VORNA_FORCE_RELAY_FALLBACK=1", "VORNA_AUTO_HTTPS_BUDGET_MS=0"}, "https-direct",
                          "ice:[A-Za-z]+,https:ok"},
                      Row{"HttpsRelayWhenUdpAndDirectTcpFail", {{"a", Nat::UdpBlocked}, {"b", Nat::UdpBlocked}}, "a", "b",
                          {"--reconnect"}, {"VORNA_ICE_FAILED_MS=3000", "VORNA_AUTO_HTTPS_BUDGET_MS=2500"}, "https-relay",
                          "ice:[A-Za-z]+,https:[A-Za-z]+,https-relay:ok", false, true, "https-relay:ok"},
                      Row{"WsRelayAsTheLastResort", {{"a", Nat::UdpBlocked}, {"b", Nat::UdpBlocked}}, "a", "b", {},
                          {"VORNA_ICE_FAILED_MS=3000", "VORNA_AUTO_HTTPS_BUDGET_MS=2500"}, "ws-relay",
                          "ice:[A-Za-z]+,https:[A-Za-z]+,https-relay:[A-Za-z]+,relay:ok"}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vorna::sessiontool
