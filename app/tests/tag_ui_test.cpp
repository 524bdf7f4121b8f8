// The window's @tag record: the drain of every message kind with its edge cases, the
// generation that drops late results, the reset for another account and the stop of the
// subscription, the contacts fetch's guard and the bearer rule, and the cleaning of outsiders'
// texts before they are shown.
#include "vorna/app/screens/tag_ui.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using account::TagError;
using account::TagProfile;
using account::TagTaskResult;
using testing::FakeTime;

// Files and total size stay at their defaults; a test that needs them, such as the preview one,
// sets them on the returned event.
TagEvent event(std::string kind, std::string id, std::string from, bool replay = false) {
  TagEvent e;
  e.kind = std::move(kind);
  e.id = std::move(id);
  e.from = std::move(from);
  e.replay = replay;
  return e;
}

// Messages go into the state's own channel and take effect when drain() runs on the test's thread,
// so these tests need no runtime or network. A test can therefore queue several messages and check
// how one drain treats them together.
class TagDrain : public ::testing::Test {
 protected:
  void SetUp() override { set_language("en"); }
  // The default generation is read at the time of the call, so a message sent after a reset
  // carries the new one; passing an older number plays a late result. A failed assertion here ends
  // this helper, not the test that called it.
  void send(TagUiMessage::Kind kind, std::optional<uint64_t> generation = std::nullopt) {
    ASSERT_EQ(s.tag_sender.try_send(TagUiMessage{generation.value_or(s.generation), std::move(kind)}),
              rt::TrySend::Sent);
  }
  void task(TagTaskResult::Kind kind, std::optional<uint64_t> generation = std::nullopt) {
    send(TagUiMessage::Kind(std::move(kind)), generation);
  }
  void on(TagEvent e) { send(TagUiMessage::Event{std::move(e)}); }
  void drain() { drain_tag_messages(s, env); }
  // The tag is present exactly when claimed is true. Note that enabled defaults to true even for
  // an unclaimed profile.
  static account::TagResult<TagProfile> profile(bool claimed, bool has_key, bool enabled = true) {
    return TagProfile{claimed ? std::optional<std::string>("alice") : std::nullopt, claimed, enabled, has_key};
  }

  TagUiState s;
  FakeTime time;
  int registrations = 0;
  int identity_reads = 0;
  bool identity_ok = true;
  // The first callback counts key registrations. The second counts identity reads and answers with
  // identity_ok, so a test can make the read fail and later succeed.
  TagDrainEnv env{&time, [this] { ++registrations; }, [this] {
                    ++identity_reads;
                    return identity_ok;
                  }};
};

// Nine events leave three inbox entries: offers o1 and o2 and one request from dave. The repeated
// o1 is recognized by its id; dave's requests have an empty id, so the second one must be
// recognized without it.
TEST_F(TagDrain, OffersAndContactRequestsIntoTheInbox) {
  on(event("offer", "o1", "bob"));
  on(event("offer", "o1", "bob", true));  // the same offer replayed
  on(event("offer", "o2", "carol", true));
  on(event("contactRequest", "", "dave"));
  on(event("contactRequest", "", "dave"));
  on(event("offerAccepted", "o9", "erin"));
  on(event("offerAccepted", "o9", "erin"));
  on(event("message", "m1", "bob", true));
  on(event("someday", "x", "bob"));
  drain();
  ASSERT_EQ(s.inbox.size(), 3u);
  EXPECT_EQ(s.inbox[0].id, "o1");
  EXPECT_EQ(s.inbox[1].id, "o2");
  EXPECT_EQ(s.inbox[2].from, "dave");
  // o1 arrived live and o2 as a replay, so o2 is in the inbox but adds no prompt and no unseen
  // count.
  ASSERT_EQ(s.offer_prompts.size(), 1u) << "a replay raises no prompt";
  EXPECT_EQ(s.unseen_offers, 1u);
  // These are the live offer and dave's first request. Repeats, replays, the accepted offer and
  // the unknown kind add nothing here.
  ASSERT_EQ(s.notify_events.size(), 2u);
  EXPECT_EQ(s.notify_events[1].kind, "contactRequest");
  EXPECT_EQ(s.accepted_offers.size(), 1u);
  EXPECT_EQ(s.chat_events.size(), 1u) << "replayed messages reach the chat state";

  // A cancel removes the offer everywhere with one notice; a replayed decline says nothing.
  on(event("offerCanceled", "o1", "bob"));
  // Even without a notice the replayed decline does its bookkeeping: o9 leaves accepted_offers and
  // joins closed_offer_ids.
  on(event("offerDeclined", "o9", "erin", true));
  drain();
  EXPECT_EQ(s.inbox.size(), 2u);
  EXPECT_TRUE(s.offer_prompts.empty());
  EXPECT_EQ(s.unseen_offers, 0u);
  EXPECT_TRUE(s.accepted_offers.empty());
  EXPECT_EQ(s.closed_offer_ids, (std::vector<std::string>{"o1", "o9"}));
  EXPECT_EQ(s.notices, (std::vector<std::string>{"@bob canceled their file offer."}));

  // A contact accepting makes the next contacts refresh fetch at once.
  s.contacts_fetched_at = time.now();
  on(event("contactAccepted", "", "dave"));
  drain();
  EXPECT_FALSE(s.contacts_fetched_at);
  EXPECT_EQ(s.notify_events.back().kind, "contactAccepted");
}

TEST_F(TagDrain, ProfileClaimAndIdentity) {
  // The switch starts off while the profile below says enabled = true, so copying that field
  // without looking at claimed would fail the check.
  s.tag_enabled = false;
  task(TagTaskResult::Profile{profile(false, false)});
  drain();
  EXPECT_TRUE(s.profile_loaded);
  EXPECT_FALSE(s.my_tag);
  EXPECT_FALSE(s.tag_enabled) << "an unclaimed profile leaves the switch alone";
  EXPECT_EQ(registrations, 0);

  // Both profiles are handled in one drain. The first already marks the key as registered, hence
  // one registration, but the failed read leaves identity_ready false, so the second profile reads
  // again.
  identity_ok = false;
  task(TagTaskResult::Profile{profile(true, false)});
  task(TagTaskResult::Profile{profile(true, false)});
  drain();
  EXPECT_EQ(s.my_tag, "alice");
  EXPECT_TRUE(s.tag_enabled);
  EXPECT_EQ(s.settings_enabled_update, true);
  EXPECT_EQ(registrations, 1) << "the key is registered once";
  EXPECT_EQ(identity_reads, 2) << "a failed seed read is tried again";
  EXPECT_FALSE(s.identity_ready);

  // The first profile's read succeeds, which brings the count from 2 to 3; the second finds
  // identity_ready set and reads nothing.
  identity_ok = true;
  task(TagTaskResult::Profile{profile(true, true)});
  task(TagTaskResult::Profile{profile(true, true)});
  drain();
  EXPECT_TRUE(s.identity_ready);
  EXPECT_EQ(identity_reads, 3);

  // The reset forgets that a key was registered. It also changes the generation, so the next task
  // has to be sent after it to count as current.
  reset_tag_state(s);
  task(TagTaskResult::Profile{profile(true, false)});
  drain();
  EXPECT_EQ(registrations, 2) << "another account registers again";

  task(TagTaskResult::Profile{tl::unexpected(TagError::of(TagError::Kind::Unsupported))});
  drain();
  EXPECT_TRUE(s.tag_unsupported);
  EXPECT_FALSE(s.my_tag);
}

TEST_F(TagDrain, ClaimDialogFollowsOnlyTheNameBeingChecked) {
  // The dialog waits for "alicia", while the first answer is about "alice" and says it is free.
  // Taking that answer would offer the wrong name.
  s.claim_state = ClaimState{ClaimState::Phase::Checking, "alicia", {}, {}};
  task(TagTaskResult::Availability{"alice", account::Availability{true, {}}});
  drain();
  EXPECT_EQ(s.claim_state.phase, ClaimState::Phase::Checking) << "an answer for an older name";
  task(TagTaskResult::Availability{"alicia", account::Availability{false, {"alicia1"}}});
  drain();
  EXPECT_EQ(s.claim_state, (ClaimState{ClaimState::Phase::Taken, "alicia", {"alicia1"}, {}}));

  s.claim_name = "alicia2";
  s.claim_requested = true;
  s.suggestions_requested = true;
  s.claim_suggestions = {"alicia3"};
  // The profile in the reply has no tag, so the name shown afterwards comes from the claim message
  // itself. Its has_key is true, which is why key_registered ends up set.
  task(TagTaskResult::Claim{"alicia2", TagProfile{std::nullopt, true, true, true}});
  drain();
  EXPECT_EQ(s.my_tag, "alicia2");
  EXPECT_EQ(s.claimed_toast, "You are @alicia2 now");
  EXPECT_EQ(s.claim_state, ClaimState{});
  EXPECT_TRUE(s.claim_name.empty());
  EXPECT_FALSE(s.claim_requested);
  EXPECT_TRUE(s.claim_suggestions.empty());
  EXPECT_FALSE(s.suggestions_requested) << "a dialog shown again later asks for suggestions again";
  EXPECT_TRUE(s.key_registered);
}

TEST_F(TagDrain, ContactsAndContactOperations) {
  s.contacts = {Contact{"bob", account::ContactState::Trusted, 1, std::nullopt, true}};
  s.contacts_in_flight = true;
  // A failed fetch still ends the in-flight state and stamps the time, so the next try waits for
  // the interval instead of following at once.
  task(TagTaskResult::Contacts{tl::unexpected(TagError::other("network: down"))});
  drain();
  EXPECT_EQ(s.contacts.size(), 1u) << "an error keeps the old list";
  EXPECT_FALSE(s.contacts_in_flight);
  EXPECT_EQ(s.contacts_fetched_at, time.now());

  // dave has both a request and an offer waiting, to show that a finished contact operation
  // removes the request and leaves the offer alone.
  on(event("contactRequest", "", "dave"));
  on(event("offer", "o1", "dave"));
  send(TagUiMessage::ContactOpDone{"dave", {}});
  send(TagUiMessage::ContactOpDone{"erin", tl::unexpected(TagError::of(TagError::Kind::NotFound))});
  drain();
  ASSERT_EQ(s.inbox.size(), 1u);
  EXPECT_EQ(s.inbox[0].kind, "offer");
  // The failed fetch above had set this stamp; a finished operation clears it so that the list is
  // fetched again without waiting.
  EXPECT_FALSE(s.contacts_fetched_at);
  EXPECT_EQ(s.contact_op_errors, (std::vector<std::pair<std::string, std::string>>{{"erin", "not found"}}));
}

// Stop and reset each raise the generation by one: old becomes old + 1 after stop_tag_events and
// old + 2 after reset_tag_state.
TEST_F(TagDrain, LateResultsOfAnotherGenerationAreDropped) {
  const uint64_t old = s.generation;
  s.contacts = {Contact{"bob", account::ContactState::Trusted, 1, std::nullopt, true}};
  s.my_tag = "alice";
  s.claim_name = "x";
  on(event("offer", "o1", "bob"));
  drain();
  stop_tag_events(s);
  // The shared copy must move together with the state's own number, or whoever reads the shared
  // one would go on treating old work as current.
  EXPECT_EQ(s.shared_generation->load(), s.generation);
  EXPECT_TRUE(s.inbox.empty());
  EXPECT_TRUE(s.offer_prompts.empty());
  EXPECT_EQ(s.unseen_offers, 0u);
  EXPECT_EQ(s.contacts.size(), 1u) << "stopping keeps the contacts, the tag and the dialog";
  EXPECT_EQ(s.my_tag, "alice");
  EXPECT_EQ(s.claim_name, "x");

  // Both messages carry old while the state is at old + 1. If the empty contacts list were
  // accepted, it would erase bob.
  send(TagUiMessage::Event{event("offer", "o2", "bob")}, old);
  task(TagTaskResult::Contacts{std::vector<Contact>{}}, old);
  drain();
  EXPECT_TRUE(s.inbox.empty());
  EXPECT_EQ(s.contacts.size(), 1u);

  // Notices outlive the reset, while the accepted offers go with the account they belong to.
  s.notices = {"kept"};
  s.accepted_offers.push_back(event("offerAccepted", "o3", "bob"));
  reset_tag_state(s);
  EXPECT_TRUE(s.contacts.empty());
  EXPECT_FALSE(s.my_tag);
  EXPECT_TRUE(s.claim_name.empty());
  EXPECT_TRUE(s.accepted_offers.empty());
  EXPECT_TRUE(s.offers_reset_pending);
  EXPECT_EQ(s.notices, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(s.generation, old + 2);
}

TEST(OutsideText, CleanedBeforeShown) {
  set_language("en");
  TagUiState s;
  TagDrainEnv env;
  // The sender's name holds a right-to-left override, a zero-width space and a line break; none of
  // them may reach the notice.
  TagEvent e = event("offerDeclined", "o1", "bo\u202Eb\u200B\n");
  // A new state is at generation 0, so this message counts as current.
  ASSERT_EQ(s.tag_sender.try_send(TagUiMessage{0, TagUiMessage::Event{e}}), rt::TrySend::Sent);
  drain_tag_messages(s, env);
  EXPECT_EQ(s.notices, (std::vector<std::string>{"@bob declined your file offer."}));
  EXPECT_EQ(clean_outside_text(std::string(300, 'x')).size(), 256u);

  TagEvent offer = event("offer", "o1", "bob");
  // With four files the preview names three and ends with an ellipsis. The override in the first
  // name would make it display as "aexe.jpg", hiding the real ending, so it has to go.
  offer.files = {{"a\u202Egpj.exe", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  offer.total_bytes = 1'500'000;
  EXPECT_EQ(first_names_preview(offer), "agpj.exe, b, c, …  (1.5 MB)");
  offer.files.resize(1);
  // A total of 0 leaves out the size in brackets, and a single file needs no ellipsis.
  offer.total_bytes = 0;
  EXPECT_EQ(first_names_preview(offer), "agpj.exe");
  // Units step by 1000 and carry one decimal from KB up. TB is the last unit, so
  // 5'000'000'000'000'000 bytes stay 5000.0 TB.
  struct Case {
    uint64_t bytes;
    const char* want;
  } sizes[] = {{0, "0 B"}, {999, "999 B"}, {1000, "1.0 KB"}, {1'234'567'890, "1.2 GB"}, {5'000'000'000'000'000, "5000.0 TB"}};
  for (const auto& c : sizes) EXPECT_EQ(decimal_size_text(c.bytes), c.want) << c.bytes;
}

// A peer for the contacts fetch that refuses every connection.
class ContactsGuard : public ::testing::Test {
 protected:
  // Without an account refresh_contacts starts nothing, so the tests begin signed in.
  void SetUp() override { s.state_account = "acct"; }
  // The answer comes back through the channel, and contacts_in_flight falls when it is drained, so
  // the wait has to drain on each try.
  void wait_answer() {
    ASSERT_TRUE(testsupport::eventually([&] {
      drain_tag_messages(s, env);
      return !s.contacts_in_flight;
    }));
  }
  // Counts how often the client asks for the token. The callback holds this, so a test should wait
  // for its fetch before the fixture goes away.
  account::TagClientOptions counting() {
    account::TagClientOptions o;
    o.token = [this]() -> rt::Task<Result<std::string>> {
      ++tokens;
      co_return std::string("tok");
    };
    return o;
  }
  // Members are built in this order: the directory must exist before the variable names a path in
  // it, and the variable is set before the pin store is built.
  testsupport::TempDir dir{"vorna-tag-guard"};
  testsupport::ScopedEnv pins_path{"VORNA_TAG_PINS_PATH", (dir.path() / "pins.json").string()};
  rt::Runtime rt{1, 1};
  TagUiState s;
  FakeTime time;
  TagDrainEnv env{&time, {}, {}};
  TagPinStore pins;
  std::atomic<int> tokens{0};
};

TEST_F(ContactsGuard, OneFetchAtATimeAndNotBeforeTheInterval) {
  const std::string url = "ws://127.0.0.1:9/ws";
  pins.pin_key("bob", "k");
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(60), pins, counting());
  EXPECT_TRUE(s.contacts_in_flight);
  ASSERT_EQ(s.pin_list.size(), 1u);
  pins.pin_key("carol", "k");
  // An interval of 0 would allow a fetch at once, so the running one is what stops it. pin_list
  // still has one entry although carol is pinned by now, which shows that a refused refresh
  // changes nothing.
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(0), pins, counting());
  EXPECT_EQ(s.pin_list.size(), 1u) << "no second fetch while one runs";
  wait_answer();

  // The stamp dates from the failed answer: 59.9 s later is too early, and exactly 60 s is enough.
  time.advance(std::chrono::milliseconds(59'900));
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(60), pins, counting());
  EXPECT_FALSE(s.contacts_in_flight);
  time.advance(std::chrono::milliseconds(100));
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(60), pins, counting());
  EXPECT_TRUE(s.contacts_in_flight);
  EXPECT_EQ(s.pin_list.size(), 2u);
  wait_answer();

  s.state_account.reset();
  // Emptied so that the last check can show that neither refused refresh filled it again.
  s.pin_list.clear();
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(0), pins, counting());
  EXPECT_FALSE(s.contacts_in_flight) << "signed out";
  s.state_account = "acct";
  s.tag_unsupported = true;
  refresh_contacts(s, rt, nullptr, time, url, std::chrono::seconds(0), pins, counting());
  EXPECT_FALSE(s.contacts_in_flight) << "no @tag service";
  EXPECT_TRUE(s.pin_list.empty());
}

// The fetch has to finish before the count is read; a zero taken earlier would prove nothing.
TEST_F(ContactsGuard, TheTokenGoesOnlyToTrustedHosts) {
  refresh_contacts(s, rt, nullptr, time, "ws://signal.example/ws", std::chrono::seconds(0), pins, counting());
  ASSERT_TRUE(testsupport::eventually([&] {
    drain_tag_messages(s, env);
    return !s.contacts_in_flight;
  }));
  EXPECT_EQ(tokens.load(), 0) << "plain http to another host never asks for the token";
  EXPECT_TRUE(s.contacts.empty());
  // The client is kept per address and rebuilt for another one.
  EXPECT_EQ(s.client_url, "ws://signal.example/ws");
  (void)tag_client(s, "wss://other.example/ws");
  // The service address is derived from the signaling one: wss becomes https and /ws becomes /tag.
  EXPECT_EQ(s.cached_client->base_url(), "https://other.example/tag");
}

}  // namespace
}  // namespace vorna::app
