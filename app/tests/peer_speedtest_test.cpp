// The in-session speed test: the dialog's state from the progress record's test numbers, the
// button, the address and place texts, and the place lookup against the test signaling
// server, which records where the token went.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/peer_speedtest.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/plain_http.hpp"

namespace vorna::app {
namespace {

using testing::AppFixture;

// Runs the speed test dialog with the test playing both sides: the user, who starts and closes it,
// and the engine, which writes numbers and rates into the shared progress record.
// start_peer_speed_test opens a run in the app, and each peer_speedtest_update call then compares
// that run with the record and the fixture's clock. Starts and finishes are matched by a running
// number, so a result can be told from that of an earlier test. The address, place and button
// rules are checked directly, and the place lookup runs against a child server process.
struct SessionFixture : AppFixture {
  explicit SessionFixture(Page page) {
    app->progress = transfer::TransferProgress::create();
    app->last_kind = static_cast<uint8_t>(page);
    app->page = page;
    // Phase 2 is a connected session; the button test goes back to 1 for the time before the
    // connection.
    set_phase(2);
  }
  transfer::TransferProgress& p() { return *app->progress; }
  // One test of the engine: started, then (unless cancelled) its rate in and its number marked.
  uint64_t begin_test() {
    p().batch_hidden = 1;
    // fetch_add returns the count before the increment, so adding one gives this test's own
    // number: the first test is 1.
    return p().speedtest_started.fetch_add(1) + 1;
  }
  void end_test(uint64_t seq, int64_t rate) {
    // The rate is stored before the number, so a reader that sees the test marked finished also
    // finds its rate.
    p().speedtest_rate = rate;
    p().speedtest_finished = seq;
    p().batch_hidden = 0;
  }
};

TEST(PeerSpeedTest, EqualAveragesEndTheDialogAndALateEarlierResultDoesNot) {
  SessionFixture f(Page::Receive);
  // A test that ran before: its rate is 50 MB/s.
  f.end_test(f.begin_test(), 50'000'000);
  const uint64_t earlier = f.begin_test();  // still running when the button is pressed
  start_peer_speed_test(*f.app);
  ASSERT_TRUE(f.app->speedtest_run);
  // This marks number 2 as finished. Two tests had started when the button was pressed, so the
  // dialog waits for number 3.
  f.end_test(earlier, 70'000'000);
  auto v = peer_speedtest_update(*f.app);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->done) << "the late answer of the earlier test is not this test's";
  const uint64_t mine = f.begin_test();
  v = peer_speedtest_update(*f.app);
  EXPECT_TRUE(v->running);
  EXPECT_FALSE(v->done);
  // The rate is already 70,000,000 from test 2, so waiting for the rate to change would never end
  // the dialog; the number moving to 3 does.
  f.end_test(mine, 70'000'000);  // the same average as the earlier one
  v = peer_speedtest_update(*f.app);
  EXPECT_TRUE(v->done);
  EXPECT_EQ(v->rate, 70'000'000);
  f.p().speedtest_rate = 1;  // later figures do not change a finished test
  EXPECT_EQ(peer_speedtest_update(*f.app)->rate, 70'000'000);
  close_peer_speed_test(*f.app);
  EXPECT_FALSE(f.app->speedtest_run);
  EXPECT_EQ(f.p().speedtest_stop.load(), 0) << "closing after the result stops nothing";
}

TEST(PeerSpeedTest, APeerThatNeverStartsShowsTheNoteAfterSixSecondsAndCloseStopsARun) {
  SessionFixture f(Page::Receive);
  start_peer_speed_test(*f.app);
  // Time moves only in the fixture's clock, so the limit can be tested to the millisecond without
  // sleeping: 6000 ms is still in time, 6001 ms is not.
  f.time->advance(std::chrono::milliseconds(6000));
  EXPECT_FALSE(peer_speedtest_update(*f.app)->too_old) << "6 s exactly is not too long";
  f.time->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(peer_speedtest_update(*f.app)->too_old);
  f.begin_test();
  EXPECT_FALSE(peer_speedtest_update(*f.app)->too_old) << "a late start clears the note";
  close_peer_speed_test(*f.app);
  EXPECT_EQ(f.p().speedtest_stop.load(), 1) << "closing during the test asks it to stop";
}

TEST(PeerSpeedTest, HostAndClientRowsFollowThePage) {
  for (Page page : {Page::Send, Page::Receive}) {
    SessionFixture f(page);
    f.p().set_public_ip("203.0.113.7");
    // Capital letters on purpose: the row must show the address in its normal lower-case form.
    f.p().set_peer_ip("2001:DB8::5");
    f.p().invite_accepted = 1;
    start_peer_speed_test(*f.app);
    // Fills the place slot by hand, as a finished lookup would. The peer's slot stays empty, so
    // the peer's row shows the bare address.
    f.app->speedtest_run->my_place->with([](auto& v) { v = "Lisbon, Portugal"; });
    auto v = peer_speedtest_update(*f.app);
    const std::string me = "203.0.113.7  \u00B7 Lisbon, Portugal", peer = "2001:db8::5";
    // The sending page is the host, so the same two endpoints swap rows with the page.
    EXPECT_EQ(v->host, page == Page::Send ? me : peer);
    EXPECT_EQ(v->client, page == Page::Send ? peer : me);
    EXPECT_EQ(f.p().speedtest_request.load(), page == Page::Send ? 1 : 0) << "the host asks through its progress";
  }
}

TEST(PeerSpeedTest, TheLanPeerIsTheConnectionsFarEnd) {
  const auto addr = [](const char* a) { return boost::asio::ip::make_address(a); };
  struct Case {
    bool lan, relayed;
    std::optional<boost::asio::ip::address> far_end;
    std::optional<std::string> reported, want;
  };
  for (const Case& c : {
           Case{false, false, addr("192.168.1.20"), "203.0.113.9", "203.0.113.9"},  // Internet: the report
           Case{false, true, std::nullopt, "203.0.113.9", "203.0.113.9"},
           Case{false, true, std::nullopt, std::nullopt, std::nullopt},
           Case{true, false, addr("192.168.1.20"), "203.0.113.9", "192.168.1.20"},  // LAN: the far end
           Case{true, false, addr("::ffff:10.0.0.7"), std::nullopt, "10.0.0.7"},
           Case{true, false, addr("fe80::1"), std::nullopt, "fe80::1"},
           Case{true, true, addr("192.168.1.20"), "203.0.113.9", std::nullopt},  // a relay stands between
           Case{true, false, std::nullopt, "203.0.113.9", std::nullopt},
       }) {
    EXPECT_EQ(session_peer_address(c.lan, c.relayed, c.far_end, c.reported), c.want)
        << c.lan << c.relayed << (c.far_end ? c.far_end->to_string() : "-");
  }
}

TEST(PeerSpeedTest, TheButtonPerPageAndState) {
  set_language("en");
  SessionFixture recv(Page::Receive);
  EXPECT_FALSE(peer_speedtest_button(*recv.app, false).shown) << "only while a session runs";
  EXPECT_TRUE(peer_speedtest_button(*recv.app, true).enabled);
  // A total with nothing transferred looks like a file in progress, yet it must not block the
  // button.
  recv.p().bytes_total = 10;
  EXPECT_TRUE(peer_speedtest_button(*recv.app, true).enabled) << "a file left unfinished asks for nothing";
  recv.begin_test();
  EXPECT_FALSE(peer_speedtest_button(*recv.app, true).enabled) << "not while a test runs";

  SessionFixture send(Page::Send);
  auto b = peer_speedtest_button(*send.app, true);
  // invite_accepted is not set yet. It matters only on the sending page; the receiving page above
  // was enabled without it.
  EXPECT_FALSE(b.enabled) << "a peer without host-started tests";
  EXPECT_EQ(b.hover, tr("speedtest.peer_old"));
  send.p().invite_accepted = 1;
  EXPECT_TRUE(peer_speedtest_button(*send.app, true).enabled);
  // invite_accepted stays set, so the phase alone disables the button here and the hover text must
  // not blame the peer.
  send.set_phase(1);
  b = peer_speedtest_button(*send.app, true);
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.hover, tr("client.speedtest_tip")) << "before the connection no old-peer note";
}

TEST(PeerSpeedTest, AddressesAndPlaces) {
  // Only a bare IP address passes, rewritten in its normal form: 2001:DB8:0:0::1 becomes
  // 2001:db8::1. A port, a host name, a leading space or a zone suffix gives no address at all.
  struct {
    std::optional<std::string> in, out;
  } addrs[] = {{"203.0.113.7", "203.0.113.7"}, {"2001:DB8:0:0::1", "2001:db8::1"}, {"203.0.113.7:443", std::nullopt},
               {"peer.example", std::nullopt},  {" 203.0.113.7", std::nullopt},   {"fe80::1%eth0", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : addrs) EXPECT_EQ(lookup_address(c.in), c.out) << c.in.value_or("none");
  // The country is required and the city is optional. A city of the wrong type is dropped and the
  // country kept, but a country of the wrong type leaves no place. Text that is not JSON, or not
  // an object, gives none either.
  struct {
    const char* json;
    std::optional<std::string> place;
  } places[] = {{R"({"city":"Graz","country":"Austria"})", "Graz, Austria"},
                {R"({"country":"Norway","zip":1})", "Norway"},
                {R"({"city":"Graz"})", std::nullopt},
                {R"({"city":"Graz","country":5})", std::nullopt},
                {R"({"city":7,"country":"Austria"})", "Austria"},
                {"not json", std::nullopt},
                {R"(["Graz"])", std::nullopt}};
  for (const auto& c : places) EXPECT_EQ(place_text(c.json), c.place) << c.json;
  // Without an address the row is a dash, even when a place is known.
  EXPECT_EQ(endpoint_text(std::nullopt, "Graz"), "\u2014");
  EXPECT_EQ(endpoint_text("10.0.0.1", std::nullopt), "10.0.0.1");
}

// The test signaling server on a free port.
struct SignalProcess {
  // Declared before the process, so it is destroyed after it and outlives the child that writes
  // its output there.
  testsupport::TempDir dir{"geo"};
  std::unique_ptr<testsupport::ChildProcess> proc;
  int port = 0;
  SignalProcess() {
    proc = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs", "0"},
        testsupport::ChildOptions(dir.path() / "out", dir.path() / "err"));
    // Skips the ten characters before the number on the server's first line; stoi stops at the
    // line end. If no line comes, the port stays 0 and the test's first assertion fails with the
    // transcript.
    if (proc->wait_out("\n")) port = std::stoi(proc->out().substr(10));
  }
  nlohmann::json requests() {
    auto r = testsupport::http_get("127.0.0.1", uint16_t(port), "/_test/geo-requests");
    // A failed request falls back to an empty object, whose "requests" is null, so the comparison
    // fails instead of the parse.
    return nlohmann::json::parse(r ? r->body : std::string("{}"), nullptr, false)["requests"];
  }
};

TEST(PeerSpeedTest, PlacesAreAskedOnlyOfATrustedSignalingServerWithTheToken) {
  SignalProcess server;
  ASSERT_GT(server.port, 0) << server.proc->transcript();
  rt::Runtime runtime(1);
  auto token = []() -> rt::Task<Result<std::string>> { co_return std::string("tok-1"); };
  // Makes a fresh shared slot, empty unless given a value. The lookup writes its places there, and
  // the test reads them once block_on has returned.
  auto slot = [](std::optional<std::string> v = std::nullopt) { return make_shared_record(std::move(v)); };
  // A loopback ws:// server is trusted: both places, each with the token.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port) + "/ws";
  auto mine = slot("127.0.0.1"), my_place = slot(), peer_place = slot();
  runtime.block_on(lookup_public_ip_geo(check_signal_url(url), "198.51.100.4", mine, my_place, peer_place,
                                        "http://127.0.0.1:1/", token));
  EXPECT_EQ(my_place->copy(), "Graz, Austria");
  EXPECT_EQ(peer_place->copy(), "Norway");
  // The own address is asked for before the peer's. The text comparison is stable because the JSON
  // library sorts object keys by name.
  EXPECT_EQ(server.requests().dump(),
            R"([{"authorization":"Bearer tok-1","ip":"127.0.0.1"},{"authorization":"Bearer tok-1","ip":"198.51.100.4"}])");
  // Untrusted (plain ws:// off this machine) or no token: nothing more reaches the server.
  mine = slot("127.0.0.1"), my_place = slot(), peer_place = slot();
  runtime.block_on(lookup_public_ip_geo(check_signal_url("ws://203.0.113.9:" + std::to_string(server.port) + "/ws"),
                                        "198.51.100.4", mine, my_place, peer_place, "http://127.0.0.1:1/", token));
  auto no_token = []() -> rt::Task<Result<std::string>> { co_return fail("not signed in"); };
  // The trusted address again, so the missing token is the only thing that can hold the requests
  // back.
  runtime.block_on(lookup_public_ip_geo(check_signal_url(url), "198.51.100.4", mine, my_place, peer_place,
                                        "http://127.0.0.1:1/", no_token));
  EXPECT_FALSE(my_place->copy());
  EXPECT_FALSE(peer_place->copy());
  // The two requests are those of the first lookup, so this one count covers both later runs.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace vorna::app
