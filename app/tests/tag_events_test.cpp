// The @tag event subscription: the reconnect pauses of consecutive failures and their restart
// after a subscription that came up, the end when the generation moves on, and the same loop
// against the test signaling server dropping its connection.
#include "vorna/app/runners/tag_events.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "tag_server.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

// What the loop reported, as letters: + online, e event, - offline.
std::string kinds(rt::Receiver<TagUiMessage>& rx, std::vector<TagEvent>* events = nullptr) {
  std::string out;
  // Takes what is queued now and does not wait, so a caller expecting a later message has to call
  // again. Messages of other kinds are dropped without a letter, and events are appended to what
  // the caller already holds.
  while (auto m = rx.try_recv()) {
    if (std::holds_alternative<TagUiMessage::EventsOnline>(m->kind)) out += '+';
    if (auto* e = std::get_if<TagUiMessage::Event>(&m->kind)) {
      out += 'e';
      if (events) events->push_back(e->event);
    }
    if (std::holds_alternative<TagUiMessage::EventsOffline>(m->kind)) out += '-';
  }
  return out;
}

// A subscription without a network: it hands out the given events in order and then returns
// nullopt, which the loop takes as the connection having closed.
class ScriptLink final : public TagEventLink {
 public:
  explicit ScriptLink(std::deque<TagEvent> events) : events_(std::move(events)) {}
  const std::vector<std::string>& caps() const override { return caps_; }
  rt::Task<std::optional<TagEvent>> next() override {
    if (events_.empty()) co_return std::nullopt;
    TagEvent e = std::move(events_.front());
    events_.pop_front();
    co_return e;
  }

 private:
  std::vector<std::string> caps_{"tag", "chat"};
  std::deque<TagEvent> events_;
};

TEST(TagEvents, ReconnectPausesGrowAndStartOverAfterASubscription) {
  rt::Runtime rt(1, 1);
  auto [tx, rx] = rt::channel<TagUiMessage>(1000);
  // The loop runs as long as this shared number equals the one in its environment, here 7. Storing
  // another value is how a test stops it.
  auto generation = std::make_shared<std::atomic<uint64_t>>(7);
  std::vector<std::chrono::seconds> pauses;
  int attempt = 0;
  // Attempts 1-6 fail, 7 comes up with two events and closes, 8 fails, then the window moves on.
  TagEventsEnv env{tx, "ws://signal.test/ws", generation, 7, nullptr,
                   [&](std::string url) -> rt::Task<Result<std::unique_ptr<TagEventLink>>> {
                     // Inside a coroutine only the EXPECT forms work: the ASSERT forms contain a
                     // plain return, which a coroutine may not have.
                     EXPECT_EQ(url, "ws://signal.test/ws");
                     ++attempt;
                     if (attempt == 7) {
                       TagEvent a, b;
                       a.kind = b.kind = "offer";
                       a.id = b.id = "o1";  // duplicates are forwarded as they come
                       co_return std::unique_ptr<TagEventLink>(std::make_unique<ScriptLink>(std::deque{a, b}));
                     }
                     // The number changes while the ninth attempt is under way. That attempt still
                     // reports its failure and still pauses, and the loop ends before a tenth.
                     if (attempt == 9) generation->store(8);
                     co_return fail("no tag capability");
                   },
                   [&](std::chrono::seconds d) -> rt::Task<void> {
                     // Records the length and returns at once, so the 91 seconds of pauses asked
                     // for in this test take no real time.
                     pauses.push_back(d);
                     co_return;
                   }};
  rt.block_on(tag_events_task(std::move(env)));
  using S = std::chrono::seconds;
  // Failures 1 to 6 climb through 1, 2, 5, 15 and 30 seconds and stay at 30. The seventh attempt
  // came up, so the pause after its close is 1 second again, followed by 2 and 5 for attempts 8
  // and 9.
  EXPECT_EQ(pauses, (std::vector<S>{S(1), S(2), S(5), S(15), S(30), S(30), S(1), S(2), S(5)}));
  EXPECT_EQ(attempt, 9);
  std::vector<TagEvent> events;
  // Six failures, then online, two events and the close of attempt 7, then the failures of
  // attempts 8 and 9.
  EXPECT_EQ(kinds(rx, &events), "------+ee---");
  EXPECT_EQ(events.size(), 2u);
}

TEST(TagEvents, EndsWhenTheGenerationMovesOnOrTheWindowIsGone) {
  rt::Runtime rt(1, 1);
  auto generation = std::make_shared<std::atomic<uint64_t>>(1);
  {
    auto [tx, rx] = rt::channel<TagUiMessage>(1000);
    int connects = 0;
    TagEventsEnv env{tx, "u", generation, 1, nullptr,
                     [&](std::string) -> rt::Task<Result<std::unique_ptr<TagEventLink>>> {
                       ++connects;
                       TagEvent a;
                       a.kind = "message";
                       // The link still comes up and is reported online, but the number no longer
                       // matches when its event is read, so the event is dropped and no second
                       // connection is made.
                       generation->store(2);  // stopped while the event was on its way
                       co_return std::unique_ptr<TagEventLink>(std::make_unique<ScriptLink>(std::deque{a}));
                     },
                     [](std::chrono::seconds) -> rt::Task<void> { co_return; }};
    rt.block_on(tag_events_task(std::move(env)));
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(kinds(rx), "+") << "the event of the old generation is not forwarded";
  }
  {
    generation->store(2);
    auto [tx, rx] = rt::channel<TagUiMessage>(1000);
    // With the receiver closed the loop can tell nobody its result, and that has to end it, since
    // the generation still matches. The single connect shows that it notices when reporting the
    // first failure. The pause returns at once here, so a loop that went on would spin without
    // end.
    rx.close();
    int connects = 0;
    TagEventsEnv env{tx, "u", generation, 2, nullptr,
                     [&](std::string) -> rt::Task<Result<std::unique_ptr<TagEventLink>>> {
                       ++connects;
                       co_return fail("down");
                     },
                     [](std::chrono::seconds) -> rt::Task<void> { co_return; }};
    rt.block_on(tag_events_task(std::move(env)));
    EXPECT_EQ(connects, 1);
  }
}

class TagEventsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.up());
    // The token is process-wide state, so TearDown clears it again for the tests that follow.
    signal::set_signal_token("tok-t");
  }
  void TearDown() override { signal::set_signal_token(std::nullopt); }
  void post(const std::string& path, const std::string& body) { server_.post(path, body); }
  std::string url() const { return server_.url(); }
  testing::TagServer server_{{"tok-t=tess"}};
};

TEST_F(TagEventsServer, ReconnectsAfterTheServerDropsTheSubscription) {
  rt::Runtime rt(2, 1);
  auto [tx, rx] = rt::channel<TagUiMessage>(1000);
  auto generation = std::make_shared<std::atomic<uint64_t>>(1);
  std::mutex mu;
  std::vector<std::chrono::seconds> pauses;
  std::string seen;
  std::vector<TagEvent> events;
  // The connect hook is left empty, so the loop makes its own connection to the test server; only
  // the pause is replaced.
  TagEventsEnv env{tx, url(), generation, 1, nullptr, {}, [&](std::chrono::seconds d) -> rt::Task<void> {
                     {
                       // The hook runs on a runtime thread while the test reads the list, hence
                       // the mutex. The inner block releases it before the co_await, so it is not
                       // held while the coroutine is suspended.
                       std::lock_guard lk(mu);
                       pauses.push_back(d);
                     }
                     co_await rt::sleep_for(10ms);  // the loop's own pause, kept short here
                   }};
  auto task = rt.spawn(tag_events_task(std::move(env)));
  // Reading empties the channel, so the letters are collected in seen over all calls and each
  // expected string is the whole history so far. An unexpected letter makes the comparison fail
  // until the wait runs out.
  const auto seen_now = [&](std::string_view want) {
    return testsupport::eventually([&] {
      seen += kinds(rx, &events);
      return seen == want;
    });
  };
  ASSERT_TRUE(seen_now("+"));
  // The client's "+" does not prove that the server has registered the subscription. Posting
  // before that could lose the event.
  ASSERT_TRUE(testsupport::eventually([&] { return server_.subscribed(); }));
  post("/_test/tag-event", R"({"account":"tess","event":{"kind":"offer","id":"o1","from":"bob"}})");
  ASSERT_TRUE(seen_now("+e"));
  EXPECT_EQ(events.at(0).id, "o1");

  post("/_test/drop", R"({"account":"tess"})");
  ASSERT_TRUE(seen_now("+e-+")) << seen;
  ASSERT_TRUE(testsupport::eventually([&] { return server_.subscribed(); }));
  post("/_test/tag-event", R"({"account":"tess","event":{"kind":"message","id":"m1","from":"bob"}})");
  ASSERT_TRUE(seen_now("+e-+e"));
  EXPECT_EQ(events.at(1).id, "m1");
  {
    std::lock_guard lk(mu);
    // One drop, one pause: the first subscription had come up, so the wait after it is the
    // shortest.
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{1s}));
  }

  // The server gone: every attempt fails, the pauses grow.
  server_.stop();
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard lk(mu);
    // The loop keeps trying and may add more pauses before it is stopped, so the test waits for at
    // least six and compares only the first six.
    return pauses.size() >= 6;
  }));
  generation->store(2);
  task.abort();
  std::lock_guard lk(mu);
  // The first 1s belongs to the earlier drop. The second follows the loss of the subscription that
  // came up after it, and the failed attempts then climb through 2, 5, 15 and 30.
  EXPECT_EQ(std::vector<std::chrono::seconds>(pauses.begin(), pauses.begin() + 6),
            (std::vector<std::chrono::seconds>{1s, 1s, 2s, 5s, 15s, 30s}));
}

}  // namespace
}  // namespace vorna::app
