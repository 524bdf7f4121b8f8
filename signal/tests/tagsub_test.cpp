// The @tag event subscription against the Node test server.
#include <gtest/gtest.h>

#include <vorna/signal/dial.hpp>
#include <vorna/signal/limits.hpp>
#include <vorna/signal/tagsub.hpp>

#include "session_fixture.hpp"

namespace vorna::signal {
namespace {

using namespace test;

// Runs the tag event subscription end to end: each test starts its own NodeServer with flags that
// shape the limits record, subscribes, and then steers the server through its /_test/ routes or
// raw sends. What reached the wire is read back from the server's log, what reached the caller
// from next_tag_event. The signaling token is state outside the fixture, set before and removed
// after each test. The blocking calls run on the fixture's runtime, so whatever must happen during
// a subscribe comes from a second thread.
class TagSubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must match the "tok-t=tess" pair in server_args: it makes the subscriber the account "tess",
    // to which the tests post their events.
    set_signal_token("tok-t");
    // The first test expects no upgrade notice and no stored limits, so leftovers of an earlier
    // test must go.
    clear_server_notices();
  }
  void TearDown() override { set_signal_token(std::nullopt); }
  static std::vector<std::string> server_args(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--token", "tok-t=tess"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Blocks until the subscription stands or has failed; `wait` bounds only the wait for the limits
  // record.
  Result<TagSubscription> subscribe(const NodeServer& srv, std::chrono::milliseconds wait = 10000ms) {
    TagSubscriptionTuning t;
    t.limits_wait = wait;
    return run(rt_, subscribe_tag_events(srv.url(), t));
  }
  rt::Runtime rt_{2, 2};
};

TEST_F(TagSubTest, SubscribesAfterTheLimitsAndDeliversEventsInOrder) {
  NodeServer srv(server_args({"--limits-delay-ms", "200"}));
  // An event pushed while nobody listens is replayed.
  srv.post("/_test/tag-event", {{"account", "tess"}, {"event", {{"kind", "offer"}, {"id", "o1"}}}});
  auto sub = subscribe(srv);
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(sub) << sub.error().text;
  EXPECT_EQ(sub->limits().server_caps, (std::vector<std::string>{"tag", "chat"}));
  EXPECT_TRUE(sub->reauthenticates());
  // The id picks this subscriber's lines from the log and addresses the raw sends below.
  int id = srv.connections().back()["id"].get<int>();
  auto in = srv.wait_log("kind=in&conn=" + std::to_string(id), 1);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]["text"].get<std::string>(), R"({"type":"tagSub","code":""})");
  EXPECT_TRUE(srv.log("kind=in&type=join").empty());

  // Things that are not events here change nothing.
  srv.send({{"conn", id}, {"binary", b64("xyz")}});
  srv.send({{"conn", id}, {"text", R"({"type":"error","code":"","payload":{"message":"m","code":"upgradeRequired"}})"}});
  srv.send({{"conn", id}, {"text", R"({"type":"relayData","code":"","payload":{"data":""}})"}});
  // Never comes out as an event: the three reads below yield "offer", "contactRequest" and
  // "someday", with no "message" between them.
  srv.send({{"conn", id}, {"text", R"({"type":"tagEvent","code":"","payload":{"kind":"message","ts":-5,"id":null}})"}});
  srv.send({{"conn", id}, {"text", R"({"type":"limits","code":"","payload":{"plan":"other","serverCaps":[]}})"}});
  srv.post("/_test/tag-event", {{"account", "tess"}, {"event", {{"kind", "contactRequest"}, {"from", "bob"}}}});
  // An unknown kind is still delivered, and the size needs 64 bits: cut to 32, 5000000000 would
  // read back as 705032704.
  srv.post("/_test/tag-event", {{"account", "tess"}, {"event", {{"kind", "someday"}, {"totalBytes", 5000000000ull}}}});

  std::vector<TagEvent> got;
  // One event posted before the subscription and two after it; anything wrongly let through would
  // shift the later entries.
  for (int i = 0; i < 3; ++i) {
    auto e = run(rt_, next_tag_event(*sub));
    ASSERT_TRUE(e);
    got.push_back(*e);
  }
  EXPECT_EQ(got[0].kind, "offer");
  EXPECT_EQ(got[0].id, "o1");
  EXPECT_TRUE(got[0].replay);
  EXPECT_EQ(got[1].kind, "contactRequest");
  EXPECT_EQ(got[1].from, "bob");
  EXPECT_FALSE(got[1].replay);
  EXPECT_EQ(got[2].kind, "someday");
  EXPECT_EQ(got[2].total_bytes, 5000000000u);
  // The "upgradeRequired" error and both limits records stay out of the shared notices; the
  // subscription keeps its limits to itself.
  EXPECT_EQ(upgrade_notice(), std::nullopt);
  EXPECT_EQ(last_server_limits(), std::nullopt);
  EXPECT_EQ(sub->limits().plan, "free");  // the first record stays

  // The server closes: the queued events, then nothing, and nothing again.
  srv.post("/_test/tag-event", {{"account", "tess"}, {"event", {{"kind", "last"}}}});
  ASSERT_EQ(srv.wait_log("kind=out&type=tagEvent", 4).size(), 4u);  // sent before the close
  srv.post("/_test/drop", {{"conn", id}, {"mode", "close"}});
  auto last = run(rt_, next_tag_event(*sub));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "last");
  EXPECT_EQ(run(rt_, next_tag_event(*sub)), std::nullopt);
  EXPECT_EQ(run(rt_, next_tag_event(*sub)), std::nullopt);
}

TEST_F(TagSubTest, CapabilityTable) {
  struct Row {
    std::string caps_json;
    bool ok;
  };
  const Row rows[] = {
      {R"(["x","tag"])", true}, {R"(["Tag"])", false}, {R"([" tag"])", false}, {R"(["tags"])", false}, {"[]", false},
  };
  // The capability must equal "tag" exactly: other case, a leading space or a longer word does not
  // count, while its place in the list does not matter.
  for (const auto& row : rows) {
    NodeServer srv(server_args({"--limits", R"({"serverCaps":)" + row.caps_json + "}"}));
    auto sub = subscribe(srv);
    if (row.ok) {
      EXPECT_TRUE(sub) << row.caps_json << ": " << sub.error().text;
    } else {
      ASSERT_FALSE(sub) << row.caps_json;
      EXPECT_EQ(sub.error().text, "no tag capability: the signaling server does not advertise \"tag\"");
      // The refusal comes before anything is asked of the server.
      EXPECT_TRUE(srv.log("kind=in&type=tagSub").empty());
    }
  }
}

TEST_F(TagSubTest, NoLimitsFailsAfterTheWaitAndLeavesNothingRunning) {
  NodeServer srv(server_args({"--no-limits"}));
  auto start = std::chrono::steady_clock::now();
  auto sub = subscribe(srv, 400ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text, kNoTagLimits);
  // Shows that the wait ran out rather than the call failing early; 10 ms of slack below the 400
  // ms allow for timer inaccuracy.
  EXPECT_GE(took, 390ms);
  // The connection went with the aborted tasks.
  EXPECT_EQ(srv.wait_log("kind=close", 1).size(), 1u);
  EXPECT_TRUE(srv.connections().empty());
}

TEST_F(TagSubTest, InvalidLimitsDoNotCountAndACloseFailsAtOnce) {
  {
    // "plan" missing: no record; a later valid one is taken.
    NodeServer srv(server_args({"--limits-raw", R"({"serverCaps":["tag"]})"}));
    // Needs its own thread because subscribe blocks this one until a valid record arrives.
    std::thread later([&] {
      // Once the first limits went out.
      auto sent = srv.wait_log("kind=out&type=limits", 1);
      if (sent.empty()) return;
      int id = sent[0]["conn"].get<int>();
      srv.send({{"conn", id}, {"text", R"({"type":"limits","code":"","payload":{"plan":"late","serverCaps":["tag"]}})"}});
    });
    auto sub = subscribe(srv, 60000ms);
    // Joined before the assertion, which returns from the test on failure: destroying a joinable
    // std::thread ends the whole process.
    later.join();
    ASSERT_TRUE(sub) << sub.error().text;
    EXPECT_EQ(sub->limits().plan, "late");
  }
  {
    NodeServer srv(server_args({"--no-limits"}));
    std::thread poke([&] {
      // Once the subscriber's connection is open.
      if (srv.wait_log("kind=open", 1).empty()) return;
      srv.post("/_test/drop", {{"mode", "close"}});
    });
    auto start = std::chrono::steady_clock::now();
    auto sub = subscribe(srv, 100000ms);
    poke.join();
    ASSERT_FALSE(sub);
    // A close during the wait gives the same text as a wait that ran out, so only the elapsed time
    // tells the two apart.
    EXPECT_EQ(sub.error().text, kNoTagLimits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "the close, not the 100 s wait, ended it";
  }
}

TEST_F(TagSubTest, ReleasingDiscardsQueuedEventsAndClosesTheConnection) {
  NodeServer srv(server_args());
  {
    // The subscription lives only in this block; its destruction is the release being tested.
    auto sub = subscribe(srv);
    ASSERT_TRUE(sub) << sub.error().text;
    srv.post("/_test/tag-event", {{"account", "tess"}, {"event", {{"kind", "a"}}}});
    // Once the event is sent, the release happens with an event nobody has read.
    srv.wait_log("kind=out&type=tagEvent", 1);
  }
  EXPECT_EQ(srv.wait_log("kind=close", 1).size(), 1u);
  EXPECT_TRUE(srv.connections().empty());
}

TEST_F(TagSubTest, DialFailureIsReturnedUnchanged) {
  NodeServer srv(server_args({"--upgrade-status", "401"}));
  auto sub = subscribe(srv);
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().text, kDialUnauthorized);
}

}  // namespace
}  // namespace vorna::signal
