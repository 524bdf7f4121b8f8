// Speed-test runs against the speed-test server on loopback: both planes, the document's
// failures, the endpoint choice and its alternative, pinning, the stream faults and their texts,
// the public-address lookup, Stop in every wait, and the task that keeps the history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "server_fixture.hpp"
#include "vorna/speedtest/run.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::speedtest {
namespace {

using namespace std::chrono_literals;
using testing::request;
using testing::ServerProcess;
using testing::streams_of;

// Each test starts the servers it needs, points a request at one of them and compares two views of
// the run: the report it returned and the streams the server recorded.
class SpeedtestRun : public ::testing::Test {
 protected:
  // The environment belongs to the process, so a variable left set would steer the next test.
  // Clearing it here also covers a test that leaves early through a failed ASSERT.
  void TearDown() override {
    unsetenv("VORNA_SPEEDTEST_FORCE_ALT");
    unsetenv("VORNA_SPEEDTEST_URL");
  }
  // A server with these options; skipped with a failure when it does not start.
  ServerProcess& start(std::vector<std::string> args = {}) {
    // The count of servers so far gives each its own name within the shared directory. They are
    // held by pointer so that a reference returned earlier stays valid when the vector grows; some
    // tests keep two servers at once.
    servers_.push_back(std::make_unique<ServerProcess>(dir_.path(), std::move(args), "server" + std::to_string(servers_.size())));
    // An ASSERT would not compile here, because it returns void and this method returns a
    // reference. The transcript is printed to show why the start failed.
    EXPECT_TRUE(servers_.back()->ready()) << servers_.back()->transcript();
    return *servers_.back();
  }
  // Blocks the test's thread until the run is over. Tests that have to act while a run is going
  // spawn it on runtime_ instead.
  Result<SpeedtestReport> run(SpeedtestRequest r) { return runtime_.block_on(run_speedtest(std::move(r))); }

  // Members are destroyed in reverse order: the runtime first, then the server objects, then the
  // directory they were given. Keep this order when adding members.
  testsupport::TempDir dir_{"speedtest-run"};
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  rt::Runtime runtime_{4};
};

TEST_F(SpeedtestRun, TlsPlaneMeasuresBothDirectionsAndReportsWhatTheServerSaid) {
  auto& s = start({"--client-ip", "peer", "--client-city", "Loop", "--client-country", "Testland", "--server-location",
                   "here", "--name", "loopback"});
  // The two extra slashes must be trimmed before the document's path is added, or the request
  // would go to a different path.
  auto r = run(request(s.base() + "//", true, 2, 1));
  ASSERT_TRUE(r) << r.error().text << s.transcript();
  EXPECT_TRUE(r->tls_plane);
  EXPECT_EQ(r->streams, 2u);
  EXPECT_EQ(r->secs, 1u);
  EXPECT_GT(r->download_bps, 0);
  EXPECT_GT(r->upload_bps, 0);
  ASSERT_TRUE(r->ping_ms);
  EXPECT_GT(*r->ping_ms, 0);
  EXPECT_EQ(r->server, "loopback");
  EXPECT_EQ(r->my_ip, "127.0.0.1");
  EXPECT_EQ(r->client_location, "Loop, Testland");
  EXPECT_EQ(r->server_location, "here");
  EXPECT_FALSE(r->vizezaradare);
  EXPECT_TRUE(r->links.empty());
  // The time is in milliseconds since the epoch, so the tolerance is one minute.
  EXPECT_NEAR(double(r->finished_at), double(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count()),
              60000);

  const auto all = s.streams();
  // One probe, three pings, two streams each way, all with the default server name.
  EXPECT_EQ(streams_of(all, "tcp", "").size(), 1u) << all.dump(1);
  EXPECT_EQ(streams_of(all, "tcp", "ping").size(), 3u) << all.dump(1);
  const auto downs = streams_of(all, "tcp", "down"), ups = streams_of(all, "tcp", "up");
  ASSERT_EQ(downs.size(), 2u) << all.dump(1);
  ASSERT_EQ(ups.size(), 2u) << all.dump(1);
  // This covers the probe and the pings as well as the transfers: every connection has to present
  // the same server name.
  for (const auto& x : all) EXPECT_EQ(x["sni"], "vorna-cloud") << x.dump();
  for (const auto& u : ups) {
    EXPECT_EQ(u["secs"], 1);
    EXPECT_GT(u["bytes_in"].get<uint64_t>(), 0u);
    EXPECT_EQ(u["note"], "upload ended by the client") << "the client ends its sending direction";
  }
  EXPECT_TRUE(streams_of(all, "tcpalt", "down").empty()) << "the primary endpoint worked";
}

TEST_F(SpeedtestRun, QuicPlaneMeasuresBothDirectionsOverOneConnection) {
  auto& s = start();
  // Seven streams are asked for, yet the server must see a single download and a single upload. On
  // this plane the number of links sets the number of connections.
  auto r = run(request(s.base(), false, 7, 1));
  ASSERT_TRUE(r) << r.error().text << s.transcript();
  EXPECT_FALSE(r->tls_plane);
  EXPECT_EQ(r->streams, 1u) << "one link: one connection, whatever was asked";
  EXPECT_GT(r->download_bps, 0);
  EXPECT_GT(r->upload_bps, 0);
  ASSERT_TRUE(r->ping_ms);
  EXPECT_EQ(r->my_ip, "127.0.0.1") << "found by the lookup: the document carries no client address";
  const auto all = s.streams();
  EXPECT_EQ(streams_of(all, "quic", "ping").size(), 3u) << all.dump(1);
  EXPECT_EQ(streams_of(all, "quic", "down").size(), 1u) << all.dump(1);
  const auto ups = streams_of(all, "quic", "up");
  ASSERT_EQ(ups.size(), 1u) << all.dump(1);
  EXPECT_EQ(ups[0]["note"], "upload ended by the client");
}

TEST_F(SpeedtestRun, DocumentFailuresEndTheRunWithTheirTexts) {
  auto& s = start();
  // The variant is passed through the base URL and changes the document for that request only, so
  // one server serves all the rows. Variants can be joined with commas, as where both endpoints of
  // a plane are taken away.
  const struct {
    const char* variant;
    bool tls;
    std::string want;  // the whole text, or its beginning when it ends with "*"
  } rows[] = {
      {"status-404", true, "speedtest-info: HTTP 404"},
      {"status-500", false, "speedtest-info: HTTP 500"},
      {"bad-json", true, "speedtest-info: *"},
      {"no-enabled", true, "speedtest-info: missing field `enabled`*"},
      {"duplicate", true, "speedtest-info: duplicate field `name`*"},
      {"disabled", true, "this server has no speedtest service"},
      {"no-pin", false, "speedtest-info: no certificate pin"},
      {"no-tcp,no-tcp-alt", true, "server does not offer an HTTPS speedtest plane"},
      {"no-quic,no-quic-alt", false, "server does not offer a QUIC speedtest plane"},
      {"tcp-dead,alt-dead", true, "connect: Connection refused — this network may be blocking the speedtest ports"},
  };
  for (const auto& row : rows) {
    auto r = run(request(s.base("127.0.0.1", row.variant), row.tls));
    ASSERT_FALSE(r) << row.variant;
    const std::string& text = r.error().text;
    // back() needs a text that is not empty, so each row must state one. The star itself is cut
    // off before the comparison; it marks texts whose ending is not pinned.
    if (row.want.back() == '*')
      EXPECT_EQ(text.rfind(row.want.substr(0, row.want.size() - 1), 0), 0u) << row.variant << ": " << text;
    else
      EXPECT_EQ(text, row.want) << row.variant;
  }
  // A wrong pin fails the handshake of both endpoints on both planes.
  for (bool tls : {true, false}) {
    // On TLS the pin is checked in a handshake after the TCP connection, so the text starts with
    // "tls: ". In QUIC the handshake is part of connecting, so the same mismatch is reported under
    // "connect: ".
    auto q = run(request(s.base("127.0.0.1", "wrong-pin"), tls));
    ASSERT_FALSE(q);
    const std::string& t = q.error().text;
    EXPECT_EQ(t.rfind(tls ? "tls: " : "connect: ", 0), 0u) << t;
    EXPECT_NE(t.find("vorna: peer certificate fingerprint mismatch (pin failed)"), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with(" — this network may be blocking the speedtest ports")) << t;
  }
  // With the alternative dead as well, the run cannot recover by moving on, and the refused
  // connection has to surface as an error.
  auto refused = run(request(s.base("127.0.0.1", "quic-refused,alt-dead"), false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("connect: ", 0), 0u) << refused.error().text;
}

TEST_F(SpeedtestRun, AFailedPrimaryMovesOnToTheAlternativeSilently) {
  auto& s = start({"--tcp-alt-sni", "alt.test"});
  // The variant disables only the primary, so a successful run proves that the alternative was
  // tried. No error or warning from the first attempt is expected in the result.
  auto tls = run(request(s.base("127.0.0.1", "tcp-dead"), true, 1, 1));
  ASSERT_TRUE(tls) << tls.error().text;
  auto quic = run(request(s.base("127.0.0.1", "quic-refused"), false, 1, 1));
  ASSERT_TRUE(quic) << quic.error().text;
  const auto all = s.streams();
  // The server records the listener each stream came in on. That is the evidence for which
  // endpoint was used, since the report itself is not checked for it.
  const auto alt_downs = streams_of(all, "tcpalt", "down");
  ASSERT_EQ(alt_downs.size(), 1u) << all.dump(1);
  EXPECT_EQ(alt_downs[0]["sni"], "alt.test") << "the alternative's own server name";
  EXPECT_EQ(streams_of(all, "quicalt", "down").size(), 1u) << all.dump(1);
  EXPECT_TRUE(streams_of(all, "quic", "down").empty());
}

TEST_F(SpeedtestRun, ForcingTheAlternativeTakesOnlyTheExactValueOne) {
  auto& s = start();
  // Two values on two planes make four runs. "true" uses the primaries and "1" the alternatives,
  // so each of the four listeners ends up with exactly one download.
  for (const char* value : {"true", "1"}) {
    setenv("VORNA_SPEEDTEST_FORCE_ALT", value, 1);
    auto tls = run(request(s.base(), true, 1, 1));
    ASSERT_TRUE(tls) << value << ": " << tls.error().text;
    auto quic = run(request(s.base(), false, 1, 1));
    ASSERT_TRUE(quic) << value << ": " << quic.error().text;
  }
  const auto all = s.streams();
  EXPECT_EQ(streams_of(all, "tcp", "down").size(), 1u) << "\"true\" changes nothing\n" << all.dump(1);
  EXPECT_EQ(streams_of(all, "tcpalt", "down").size(), 1u) << "\"1\" takes the alternative\n" << all.dump(1);
  EXPECT_EQ(streams_of(all, "tcpalt", "")[0]["sni"], "vorna-cloud") << "no tcpAltSni: the default name";
  EXPECT_EQ(streams_of(all, "quic", "down").size(), 1u) << all.dump(1);
  EXPECT_EQ(streams_of(all, "quicalt", "down").size(), 1u) << all.dump(1);
  // With only the primary listed, forcing leaves it.
  setenv("VORNA_SPEEDTEST_FORCE_ALT", "1", 1);
  // The server's record covers its whole life. The count of 2 checked below is the earlier run
  // with "true" plus this one, which falls back to the primary because no alternative is listed.
  auto only = run(request(s.base("127.0.0.1", "no-tcp-alt"), true, 1, 1));
  ASSERT_TRUE(only) << only.error().text;
  EXPECT_EQ(streams_of(s.streams(), "tcp", "down").size(), 2u);
}

TEST_F(SpeedtestRun, TheBaseUrlFromTheEnvironmentWins) {
  auto& s = start();
  // The blanks and the final slash check that the variable is trimmed here too. The request names
  // port 1, where no speed-test server was started, so the "no speedtest service" text can come
  // only from the URL in the environment.
  setenv("VORNA_SPEEDTEST_URL", (" " + s.base("127.0.0.1", "disabled") + "/ ").c_str(), 1);
  auto r = run(request("http://127.0.0.1:1", true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "this server has no speedtest service");
}

TEST_F(SpeedtestRun, StreamFaultsGiveTheirTextsOnBothPlanes) {
  const struct {
    const char* fault;
    std::string want;  // beginning of the text
  } rows[] = {
      {"refuse-json", "server refused: server busy"},
      {"refuse-garbage", "server refused: refused"},
      {"close-early", "status: "},
  };
  for (const auto& row : rows) {
    // A fault is an option given at start, so each row needs a server of its own; both planes then
    // run against it.
    auto& s = start({"--fault", row.fault});
    for (bool tls : {true, false}) {
      auto r = run(request(s.base(), tls, 2, 1));
      ASSERT_FALSE(r) << row.fault << (tls ? " tls" : " quic");
      // Only the beginning is compared because what follows "status: " depends on how the closed
      // stream is reported, which can differ between the planes.
      EXPECT_EQ(r.error().text.rfind(row.want, 0), 0u) << row.fault << (tls ? " tls: " : " quic: ") << r.error().text;
    }
  }
}

// Silent servers on both planes: the status byte's and the refusal body's limits end the run
// with their texts (limits of the run's own; their defaults are proved in limits_test).
TEST_F(SpeedtestRun, SilentServersRunIntoTheLimitsOfStatusAndRefusal) {
  for (const char* fault : {"no-status", "refuse-silent"}) {
    auto& s = start({"--fault", fault});
    for (bool tls : {true, false}) {
      SpeedtestRequest req = request(s.base(), tls, 1, 1);
      // All three limits are shortened together so that no single wait stretches the test to its
      // default.
      req.limits.status = req.limits.refusal = req.limits.ping = 500ms;
      auto r = run(std::move(req));
      ASSERT_FALSE(r) << fault;
      // The two faults stop at different points. Without a status byte the run reports a timeout;
      // once a refusal has been announced, a missing body gives the same fallback text as an
      // unreadable one.
      EXPECT_EQ(r.error().text, std::string(fault) == "no-status" ? "status: timeout" : "server refused: refused")
          << fault << (tls ? " tls" : " quic");
    }
  }
}

TEST_F(SpeedtestRun, ShortDownloadsAndMissingAcknowledgementsStillGiveAReport) {
  // One fault affects each direction, so a single run covers both. Neither may turn the run into a
  // failure.
  auto& s = start({"--fault", "down-short", "--fault", "up-no-acks"});
  for (bool tls : {true, false}) {
    auto r = run(request(s.base(), tls, 1, 1));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_GT(r->download_bps, 0);
    EXPECT_EQ(r->upload_bps, 0) << "nothing acknowledged, nothing counted";
  }
  const auto all = s.streams();
  // A short download sends 256 KiB, 262144 bytes, and then ends, which is still enough for a rate
  // above zero.
  for (const auto& d : streams_of(all, "tcp", "down")) EXPECT_EQ(d["bytes_out"], 256 * 1024);
  // Data did reach the server. The upload rate of zero therefore comes from the missing
  // acknowledgements, not from an upload that did not start.
  for (const auto& u : streams_of(all, "tcp", "up")) EXPECT_GT(u["bytes_in"].get<uint64_t>(), 0u);
}

TEST_F(SpeedtestRun, OnlyAcknowledgedGrowthCountsForTheUpload) {
  auto& stops = start({"--fault", "up-acks-stop"});
  auto& back = start({"--fault", "up-acks-back"});
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "quic");
    // Acknowledgements end after the first MiB: what was sent beyond it counts for nothing.
    auto r = run(request(stops.base(), tls, 1, 2));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_GT(r->upload_bps, 0);
    // The figure is in bytes per second: 1.25 MiB is 1310720 bytes, and over 1.2 s that is about
    // 1.09 million, which leaves room below 2e6. Counting the bytes sent instead could go far
    // beyond it.
    EXPECT_LT(r->upload_bps, 2e6) << "at most 1.25 MiB acknowledged, over a window of at least 1.2 s";
    // Every other acknowledgement goes back: the run still measures.
    auto b = run(request(back.base(), tls, 1, 1));
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_GT(b->upload_bps, 0);
  }
  // The server's own totals show that there really were unacknowledged bytes for the run to leave
  // out.
  for (const auto& u : streams_of(stops.streams(), "tcp", "up"))
    EXPECT_GT(u["bytes_in"].get<uint64_t>(), u["acked"].get<uint64_t>()) << "the server received more than it acknowledged";
}

// The phase ends at its deadline plus the grace however long the server sends (the grace's
// default is proved in limits_test).
TEST_F(SpeedtestRun, EndlessDownloadsStopAfterTheGrace) {
  auto& s = start({"--fault", "down-endless"});
  for (bool tls : {true, false}) {
    // The steady clock is used because it does not jump when the system time is adjusted during
    // the run.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(request(s.base(), tls, 1, 1));
    ASSERT_TRUE(r) << (tls ? "tls: " : "quic: ") << r.error().text << "\n" << s.transcript() << s.streams().dump();
    EXPECT_GT(r->download_bps, 0);
    EXPECT_GT(r->upload_bps, 0) << "the upload phase after it still runs";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "a bound only a hang reaches";
  }
}

TEST_F(SpeedtestRun, AServerThatNeverAnswersPingsLeavesNoPingOverTlsAndTheRoundTripOverQuic) {
  auto& s = start({"--fault", "no-ping"});
  // Builds a fresh request for each plane, since run() takes its request by value and moves from
  // it.
  auto ask = [&](bool tls) {
    SpeedtestRequest r = request(s.base(), tls, 1, 1);
    r.limits.ping = 500ms;  // pings are never answered
    return r;
  };
  auto tls = run(ask(true));
  ASSERT_TRUE(tls) << tls.error().text;
  // A missing ping is an empty optional, not a zero, and it does not fail the run: the transfers
  // still go ahead.
  EXPECT_FALSE(tls->ping_ms);
  auto quic = run(ask(false));
  ASSERT_TRUE(quic) << quic.error().text;
  // QUIC measures the round trip from its own packet acknowledgements, so it has an estimate even
  // when no ping stream is answered.
  ASSERT_TRUE(quic->ping_ms) << "the connection's round-trip estimate";
  EXPECT_GT(*quic->ping_ms, 0);
}

TEST_F(SpeedtestRun, TheServersViewOfTheAddressCountsOnlyWhenItIsOne) {
  auto& s = start({"--client-ip", "192.0.2.44"});
  auto given = run(request(s.base(), true, 1, 1));
  ASSERT_TRUE(given) << given.error().text;
  EXPECT_EQ(given->my_ip, "192.0.2.44") << "the document's address, not the lookup's";
  auto bad = run(request(s.base("127.0.0.1", "bad-client-ip"), true, 1, 1));
  ASSERT_TRUE(bad) << bad.error().text;
  EXPECT_EQ(bad->my_ip, "127.0.0.1") << "a formula in clientIp is no address: the lookup's answer instead";
}

TEST_F(SpeedtestRun, PublicAddressLookupTakesOnlyAnAddressFromASuccessfulReply) {
  auto& s = start();
  const std::string root = s.base();
  // A lookup that fails for whatever reason gives nullopt and no error, so a caller can go on
  // without an address. The status counts as well as the body: a valid address in an error reply
  // is not taken.
  const struct {
    const char* path;
    std::optional<std::string> want;
  } rows[] = {
      {"/", "127.0.0.1"},
      {"/echo/padded", "127.0.0.1"},
      {"/echo/long", std::nullopt},
      {"/echo/empty", std::nullopt},
      {"/echo/bad-gateway", std::nullopt},
      {"/echo/formula", std::nullopt},
      {"/echo/error-with-address", std::nullopt},  // an address, but not in a successful reply
      {"/no-such-route", std::nullopt},
  };
  // The outer call settles which certificates are trusted and returns a maker of clients; the
  // second call gives the time limit and makes one. That can fail, so it is checked before it is
  // dereferenced.
  auto client = http_client_getters()(120s);
  ASSERT_TRUE(client);
  for (const auto& r : rows)
    EXPECT_EQ(runtime_.block_on(lookup_public_address(*client, root + r.path)), r.want) << r.path;
  EXPECT_EQ(runtime_.block_on(lookup_public_address(*client, "http://127.0.0.1:1/")), std::nullopt);
}

// The document and the public-address lookup through the project's HTTP client over TLS: a
// certificate of the given CA is trusted, the same server under another CA is not.
TEST_F(SpeedtestRun, TheDocumentAndTheLookupGoOverHttps) {
  testing::TestPki pki;
  ASSERT_TRUE(pki.made);
  auto& s = start({"--https-cert", pki.cert, "--https-key", pki.key});
  ASSERT_FALSE(s.field("https").empty()) << s.transcript();
  const std::string base = "https://127.0.0.1:" + s.field("https");
  for (bool tls : {true, false}) {
    // The plane loop varies only the measuring streams. The document and the address lookup go
    // over HTTPS in both rounds.
    SpeedtestRequest req = request(base, tls, 1, 1);
    req.http = http_client_getters(pki.ca);
    // The lookup has its own URL, separate from the base, so it must be pointed at the HTTPS
    // server as well.
    req.echo_url = base + "/";
    auto r = run(std::move(req));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->server, "vorna test server");
    EXPECT_EQ(r->my_ip, "127.0.0.1") << "the echo's answer over https";
  }
  auto client = http_client_getters(pki.ca)(120s);
  ASSERT_TRUE(client);
  EXPECT_EQ(runtime_.block_on(lookup_public_address(*client, base + "/echo/padded")), "127.0.0.1");

  // Only the trusted CA changes; the server and its certificate stay the same. The failure
  // therefore comes from verification.
  testing::TestPki other;
  ASSERT_TRUE(other.made);
  SpeedtestRequest untrusted = request(base, true, 1, 1);
  untrusted.http = http_client_getters(other.ca);
  auto r = run(std::move(untrusted));
  ASSERT_FALSE(r);
  // The document is the first thing fetched, so an untrusted certificate ends the run at that step
  // and under its prefix.
  EXPECT_EQ(r.error().text.rfind("speedtest-info: ", 0), 0u) << r.error().text;
}

// Stop pressed while the run waits at each kind of wait: the run ends with "cancelled" because
// of the flag, and how long that took is reported (a figure for the log, not a verdict).
TEST_F(SpeedtestRun, StopEndsTheRunFromEveryWait) {
  // Each row pairs a fault with the phase in which the run gets stuck on it. Waits for a status
  // byte or a refusal body count as part of the download phase.
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool tls;
    SpeedtestPhase stop_in;
  } rows[] = {
      {"tls download", {}, true, SpeedtestPhase::Download},
      {"quic upload", {}, false, SpeedtestPhase::Upload},
      {"tls upload to a server that stops reading", {"--fault", "no-read"}, true, SpeedtestPhase::Upload},
      {"quic upload to a server that stops reading", {"--fault", "no-read"}, false, SpeedtestPhase::Upload},
      {"tls status byte", {"--fault", "no-status"}, true, SpeedtestPhase::Download},
      {"quic refusal body", {"--fault", "refuse-silent"}, false, SpeedtestPhase::Download},
      {"tls ping", {"--fault", "no-ping"}, true, SpeedtestPhase::Ping},
  };
  for (const auto& row : rows) {
    auto& s = start(row.args);
    // Twenty seconds per direction is much longer than the pause before Stop, so a healthy
    // transfer cannot end by itself first.
    SpeedtestRequest req = request(s.base(), row.tls, 2, 20);
    // Both shared pointers are copied before the request is moved into the task; afterwards req no
    // longer provides them.
    auto live = req.live;
    auto cancel = req.cancel;
    auto task = runtime_.spawn(run_speedtest(std::move(req)));
    ASSERT_TRUE(testsupport::eventually([&] {
      std::lock_guard lk(live->m);
      return live->phase == row.stop_in;
    })) << row.what;
    std::this_thread::sleep_for(300ms);  // well inside the phase
    const auto pressed = std::chrono::steady_clock::now();
    cancel->store(true);
    // Completion is polled before join() so that a hanging run fails the test here instead of
    // blocking it in the join.
    ASSERT_TRUE(testsupport::eventually([&] { return task.is_finished(); })) << row.what << ": the run hangs";
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count();
    auto r = runtime_.block_on(task.join());
    // There are two layers of result. The outer one says whether the task could be joined, the
    // inner one is the run's own outcome, which must be an error here.
    ASSERT_TRUE(r) << row.what;
    ASSERT_FALSE(*r) << row.what << ": the run ended without the flag";
    EXPECT_EQ(r->error().text, "cancelled") << row.what;
    std::printf("[ stop ] %s: ended %.0f ms after Stop\n", row.what, ms);
    // The distance from the start of the array is the row's index, which gives every row its own
    // property name.
    RecordProperty(std::string("stop_ms_") + std::to_string(&row - rows), std::to_string(int(ms)));
  }
}

TEST_F(SpeedtestRun, TheTaskKeepsTheLiveRecordAndTheHistory) {
  auto& s = start({"--name", "task server"});
  auto history = std::make_shared<SpeedtestHistory>();
  int repaints = 0;
  auto live = std::make_shared<SpeedtestLive>();
  // All runs in this test share one live record in place of the request's own. That shows whether
  // each run clears what the last one left, such as the error of the failed run before the stopped
  // one.
  auto with_live = [&](SpeedtestRequest r) {
    r.live = live;
    return r;
  };

  // The callback captures the counter by reference. The counter is compared only after every task
  // has finished, so it must be declared before them and outlive them.
  runtime_.block_on(run_speedtest_task(with_live(request(s.base(), true, 1, 1)), history, [&] { ++repaints; }));
  {
    std::lock_guard lk(live->m);
    EXPECT_EQ(live->phase, SpeedtestPhase::Done);
    EXPECT_TRUE(live->download_bps && live->upload_bps);
    EXPECT_EQ(live->server, "task server");
    EXPECT_EQ(live->live_bps, 0);
    EXPECT_FALSE(live->error);
  }
  runtime_.block_on(run_speedtest_task(with_live(request(s.base(), false, 1, 1)), history, [&] { ++repaints; }));
  {
    std::lock_guard lk(history->m);
    ASSERT_EQ(history->reports.size(), 2u);
    // The TLS run came first and the QUIC run second, so index 0 has to be the QUIC report.
    EXPECT_FALSE(history->reports[0].tls_plane) << "the newer report first";
    EXPECT_TRUE(history->reports[1].tls_plane);
  }

  runtime_.block_on(run_speedtest_task(with_live(request(s.base("127.0.0.1", "disabled"), true)), history, [&] { ++repaints; }));
  {
    std::lock_guard lk(live->m);
    EXPECT_EQ(live->phase, SpeedtestPhase::Failed);
    EXPECT_EQ(live->error, "this server has no speedtest service");
  }
  EXPECT_EQ(history->reports.size(), 2u) << "a failed run adds nothing";

  SpeedtestRequest stopped = with_live(request(s.base(), true, 1, 20));
  stopped.cancel->store(true);  // cleared by the task when it starts
  auto cancel = stopped.cancel;
  auto task = runtime_.spawn(run_speedtest_task(std::move(stopped), history, [&] { ++repaints; }));
  // Reaching the download phase also proves that the flag set above was cleared, since a run that
  // still saw it would have been cancelled.
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lk(live->m);
    return live->phase == SpeedtestPhase::Download;
  }));
  cancel->store(true);
  ASSERT_TRUE(testsupport::eventually([&] { return task.is_finished(); }));
  {
    std::lock_guard lk(live->m);
    // The task turns the run's "cancelled" error into Idle with no error text, unlike the disabled
    // server above, which leaves Failed and a message.
    EXPECT_EQ(live->phase, SpeedtestPhase::Idle) << "Stop is no failure";
    EXPECT_FALSE(live->error);
  }
  EXPECT_EQ(history->reports.size(), 2u);
  // Four tasks ran: two successful, one failed and one stopped. Each calls back exactly once,
  // whatever its outcome.
  EXPECT_EQ(repaints, 4);
}

}  // namespace
}  // namespace vorna::speedtest
