// The @tag step of the frame: incoming chat messages (duplicates, cleared history, unread
// counts, notifications muted or cut), the chat tasks' results (history paging, sends), the
// contact notifications, the contact file offers (expiry, acceptance checked against the
// offer's own tag, one accepted offer at a time), and the upkeep that follows the account.
#include "vorna/app/screens/tag_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "app_fixture.hpp"
#include "tag_server.hpp"
#include "unanswered_runners.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/chat.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/app/screens/offer.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using account::TagTaskResult;
using testing::AppFixture;

TagEvent msg(std::string id, std::string from, std::string body, int64_t ts = 100, bool replay = false) {
  TagEvent e;
  e.kind = "message";
  e.id = std::move(id);
  e.from = std::move(from);
  e.body = std::move(body);
  e.ts = ts;
  e.replay = replay;
  return e;
}

TagEvent offer_event(std::string kind, std::string id, std::string from = "", std::string room = "") {
  TagEvent e;
  e.kind = std::move(kind);
  e.id = std::move(id);
  e.from = std::move(from);
  e.room = std::move(room);
  return e;
}

class TagFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    core::set_active_account("acct");
    app().settings.signal = "ws://127.0.0.1:9/ws";  // nobody answers there
    app().settings.tag_enabled = false;              // no subscription unless a test wants one
    frame();
  }
  void TearDown() override { core::set_active_account(std::nullopt); }
  AppState& app() { return *f.app; }
  TagUiState& tag() { return app().tags.tag; }
  void send(TagUiMessage::Kind kind) {
    ASSERT_EQ(tag().tag_sender.try_send(TagUiMessage{tag().generation, std::move(kind)}), rt::TrySend::Sent);
  }
  void on(TagEvent e) { send(TagUiMessage::Event{std::move(e)}); }
  void frame() {
    tag_upkeep(app());
    contact_steps(app(), f.host);
  }
  std::vector<std::string> toast_titles() {
    std::vector<std::string> out;
    for (const auto& t : app().toasts) out.push_back(t.title);
    return out;
  }

  AppFixture f;
};

TEST_F(TagFrameTest, IncomingMessages) {
  f.host.focused_ = false;
  app().chat.prefs["carol"].cleared_ts = 50;
  app().chat.prefs["dave"].muted = true;
  app().chat.prefs["bob"].deleted = {"gone"};
  open_overlay(app(), Overlay::Contacts);
  app().chat.selected = "bob";
  on(msg("m1", "bob", "hi \u202Ethere"));
  on(msg("m1", "bob", "hi \u202Ethere", 100, true));  // the same, replayed
  on(msg("gone", "bob", "deleted here"));
  on(msg("c1", "carol", "old", 50, true));
  on(msg("c2", "carol", "new", 51, true));
  on(msg("d1", "dave", std::string(200, 'x')));
  on(msg("e1", "erin", std::string(200, 'y')));
  on(msg("e2", "erin", std::string(80, 'z')));
  on(msg("e3", "", "no sender"));
  frame();
  const auto& bob = app().chat.entries["bob"];
  ASSERT_EQ(bob.messages.size(), 1u);
  EXPECT_EQ(bob.unread, 1u) << "the open chat of a window in the background";
  ASSERT_EQ(app().chat.entries["carol"].messages.size(), 1u);
  EXPECT_EQ(app().chat.entries["carol"].messages[0].id, "c2");
  EXPECT_EQ(app().chat.entries["dave"].unread, 1u);
  EXPECT_EQ(toast_titles(), (std::vector<std::string>{"New message from @bob", "New message from @erin",
                                                      "New message from @erin"}));
  EXPECT_EQ(app().toasts[0].body, "hi there");
  EXPECT_EQ(app().toasts[1].body, std::string(80, 'y') + "…");
  EXPECT_EQ(app().toasts[2].body, std::string(80, 'z'));

  // In view and focused: no unread, no notification, a scroll to the newest.
  f.host.focused_ = true;
  app().toasts.clear();
  app().chat.scroll_to_newest = false;
  on(msg("m2", "bob", "seen"));
  frame();
  EXPECT_EQ(app().chat.entries["bob"].unread, 1u);
  EXPECT_TRUE(app().chat.scroll_to_newest);
  EXPECT_TRUE(app().toasts.empty());

  // The user pins the message and answers it; the peer deletes it: the pin goes on screen and
  // in the file, and the next message quotes nothing.
  ChatActions actions;
  apply_message_action(app().chat, "me", MessageAction{MessageAction::Kind::PinMessage, 1, {}}, 200, actions);
  apply_message_action(app().chat, "me", MessageAction{MessageAction::Kind::Reply, 1, {}}, 200, actions);
  ASSERT_EQ(app().chat.prefs["bob"].pinned_msg_id, "m2");
  ASSERT_TRUE(app().chat.entries["bob"].reply_to);
  TagEvent del = msg("m2", "bob", "");
  del.kind = "messageDeleted";
  on(del);
  frame();
  EXPECT_EQ(app().chat.entries["bob"].messages.size(), 1u);
  EXPECT_FALSE(app().chat.entries["bob"].reply_to);
  EXPECT_TRUE(load_chat_prefs().prefs.at("bob").pinned_msg_id.empty());
  app().chat.entries["bob"].draft = "ok";
  ASSERT_TRUE(send_draft(app().chat, "bob", 201, actions));
  EXPECT_EQ(app().chat.entries["bob"].messages.back().body, "ok") << "no quote of the deleted message";

  // A delete of another message leaves the answer's target alone.
  apply_message_action(app().chat, "me", MessageAction{MessageAction::Kind::Reply, 0, {}}, 202, actions);
  TagEvent other = msg("zz", "bob", "");
  other.kind = "messageDeleted";
  on(other);
  frame();
  ASSERT_TRUE(app().chat.entries["bob"].reply_to);
  EXPECT_EQ(app().chat.entries["bob"].reply_to->first, "m1");
}

// The security-code dialog's answer: an accepted first contact or changed key is pinned before
// the session hears the answer, and the window's pins show it at once; a refusal, a request
// without a key or one without either flag pins nothing.
TEST_F(TagFrameTest, TheSecurityCodeAnswerPinsAndTheWindowsPinsFollow) {
  struct Case {
    const char* what;
    std::optional<std::string> tag, key;
    bool first_time, key_changed, accept;
    std::map<std::string, std::string> pins_after;
  };
  const Case cases[] = {
      {"first contact accepted", "Kite", "KEY1", true, false, true, {{"kite", "KEY1"}}},
      {"changed key refused", "kite", "KEY2", false, true, false, {{"kite", "KEY1"}}},
      {"changed key accepted", "kite", "KEY2", false, true, true, {{"kite", "KEY2"}}},
      {"first contact without a key", "owl", std::nullopt, true, false, true, {{"kite", "KEY2"}}},
      {"a pinned key asked again", "emu", "KEY3", false, false, true, {{"kite", "KEY2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> answer;
    std::optional<TagPin> seen;  // the pin as the session finds it when the answer comes
    SasRequest r{"12345678"};
    r.peer_tag = c.tag;
    r.peer_key = c.key;
    r.first_time = c.first_time;
    r.key_changed = c.key_changed;
    r.responder = [&, tag = *c.tag](bool yes) {
      answer = yes;
      seen = app().tags.pins->find(tag);
    };
    app().incoming->with([&](std::vector<SasRequest>& q) { q.push_back(std::move(r)); });
    answer_sas_request(app(), *waiting_sas_request(app()), c.accept);
    EXPECT_EQ(answer, c.accept);
    EXPECT_TRUE(app().incoming->copy().empty());
    std::map<std::string, std::string> shown;
    for (const auto& [tag, pin] : tag().pin_list) shown[tag] = pin.pubkey;
    EXPECT_EQ(shown, c.pins_after);
    if (c.accept && c.key && (c.first_time || c.key_changed)) {
      ASSERT_TRUE(seen);
      EXPECT_EQ(seen->key, *c.key);
    }
  }
}

TEST_F(TagFrameTest, HistoryPagesAndSends) {
  auto page = [](int64_t from_seq, int n) {
    std::vector<account::ChatMessage> p;
    for (int i = n - 1; i >= 0; --i)  // newest first, as the service sends them
      p.push_back({"h" + std::to_string(from_seq + i), "b", from_seq + i, 1000 + from_seq + i, i % 2 == 0});
    return p;
  };
  send(TagTaskResult::Kind(TagTaskResult::History{"bob", 0, page(100, 50)}));
  frame();
  ChatEntry& bob = app().chat.entries["bob"];
  EXPECT_TRUE(bob.has_more);
  ASSERT_EQ(bob.messages.size(), 50u);
  EXPECT_EQ(bob.oldest_seq, 100);
  EXPECT_EQ(bob.last_activity, 1149);

  // A page overlapping what is there adds only the new rows, before them.
  send(TagTaskResult::Kind(TagTaskResult::History{"bob", 100, page(60, 49)}));
  frame();
  EXPECT_FALSE(bob.has_more);
  ASSERT_EQ(bob.messages.size(), 90u);
  EXPECT_EQ(bob.messages.front().seq, 60);
  EXPECT_EQ(bob.messages[39].seq, 99);
  EXPECT_EQ(bob.messages[40].seq, 100);
  EXPECT_EQ(bob.oldest_seq, 60);

  // Everything at or below the cleared point: no rows, the cursor moves, no more pages.
  app().chat.prefs["carol"].cleared_seq = 50;
  send(TagTaskResult::Kind(TagTaskResult::History{"carol", 0, page(1, 50)}));
  frame();
  EXPECT_TRUE(app().chat.entries["carol"].messages.empty());
  EXPECT_EQ(app().chat.entries["carol"].oldest_seq, 1);
  EXPECT_FALSE(app().chat.entries["carol"].has_more);

  bob.messages.push_back(ChatMessage{"local-1", "out", 0, 0, true, true, false});
  bob.messages.push_back(ChatMessage{"local-2", "out", 0, 0, true, true, false});
  send(TagTaskResult::Kind(TagTaskResult::MessageSent{"bob", "local-1", account::SentMessage{"s1", 5000}}));
  send(TagTaskResult::Kind(
      TagTaskResult::MessageSent{"bob", "local-2", tl::unexpected(account::TagError::of(account::TagError::Kind::RateLimited))}));
  frame();
  EXPECT_EQ(bob.messages[90], (ChatMessage{"s1", "out", 0, 5000, true, false, false}));
  EXPECT_EQ(bob.messages[91], (ChatMessage{"local-2", "out", 0, 0, true, false, true}));
  EXPECT_EQ(bob.last_activity, 5000);
  EXPECT_EQ(app().notices.back(), "Message not sent: rate limited — try again shortly");
}

TEST_F(TagFrameTest, ContactNotificationsFollowMute) {
  app().chat.prefs["bob"].muted = true;
  auto ev = [](std::string kind, std::string from) {
    TagEvent e;
    e.kind = std::move(kind);
    e.id = "o-" + from;
    e.from = std::move(from);
    e.files = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}};
    e.total_bytes = 1'500'000;
    return e;
  };
  on(ev("offer", "bob"));
  on(ev("contactRequest", "bob"));
  on(ev("offer", "carol"));
  on(ev("contactAccepted", "dave"));
  frame();
  EXPECT_EQ(toast_titles(), (std::vector<std::string>{"@bob wants to add you as a contact", "Incoming files from @carol",
                                                      "@dave accepted your contact request"}));
  EXPECT_EQ(app().toasts[1].body, "a, b, c, …  (1.5 MB)");
  EXPECT_EQ(app().offers.incoming.size(), 2u) << "both offers wait for the dialog, muted or not";
}

TEST_F(TagFrameTest, TheOfferDialogShowsCleanedTexts) {
  TagEvent e;
  e.kind = "offer";
  e.id = "o1";
  e.from = "bo\u202Eb";
  e.files = {{"in\u202Evoice\u200B.pdf", 10}};
  e.total_bytes = 10;
  on(e);
  frame();
  auto view = offer_dialog_view(app());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->body.find("\u202E"), std::string::npos);
  EXPECT_EQ(view->body.find("\u200B"), std::string::npos);
  EXPECT_NE(view->body.find("@bob"), std::string::npos);
  EXPECT_NE(view->body.find("invoice.pdf"), std::string::npos);
}

TEST_F(TagFrameTest, OwnOfferExpiresAndItsAcceptanceChecksTheOffersTag) {
  int64_t now = 10'000;
  app().tags.unix_now = [&] { return now; };
  send(TagTaskResult::Kind(TagTaskResult::OfferCreated{account::OutgoingOffer{"o1", "bob", "pending", {}, 10, 9'940}}));
  frame();
  ASSERT_TRUE(app().tags.outgoing_offer);
  now = 10'001;
  frame();
  EXPECT_FALSE(app().tags.outgoing_offer);
  EXPECT_EQ(app().notices.back(), "Your offer to @bob expired without an answer.");

  // A session runs: the accepted offer waits with the notice, under the offer's own tag even
  // when the event names someone else.
  f.set_phase(2);
  send(TagTaskResult::Kind(TagTaskResult::OfferCreated{account::OutgoingOffer{"o2", "bob", "pending", {}, 10, 0}}));
  TagEvent acc = offer_event("offerAccepted", "o2", "mallory", "t#room");
  on(acc);
  TagEvent wrong = acc;
  wrong.id = "o3";
  on(wrong);
  frame();
  ASSERT_TRUE(app().tags.accepted_offer);
  EXPECT_EQ(*app().tags.accepted_offer, (AcceptedOffer{"t#room", "bob", "o2", 0}));
  EXPECT_EQ(ready_own_offer(app().tags), &*app().tags.accepted_offer) << "Send takes it";
  EXPECT_EQ(app().notices.back(), "@bob accepted your offer — press Send to start the transfer.");

  // An incoming acceptance while ours waits is refused with a notice.
  send(TagTaskResult::Kind(TagTaskResult::OfferAccepted{"i1", "carol", account::AcceptResult{true, "t#in"}}));
  frame();
  EXPECT_EQ(app().tags.accepted_offer->offer_id, "o2");
  EXPECT_EQ(app().notices.back(),
            "Your offer to @bob is ready to send — start or cancel it before accepting an incoming offer.");

  // Declined on the service: gone.
  on(offer_event("offerDeclined", "o2"));
  frame();
  EXPECT_FALSE(app().tags.accepted_offer);
}

// An own offer accepted while an incoming offer's receive waits to start is told at once and
// waits beside it, neither requeued frame after frame nor left to expire; once that receive
// has gone it becomes the accepted offer.
TEST_F(TagFrameTest, AnOwnAcceptanceBesideAWaitingReceiveIsToldAndKept) {
  int64_t now = 10'000;
  app().tags.unix_now = [&] { return now; };
  const AcceptedOffer incoming{"t#in", "carol", "i1", 1};
  app().tags.accepted_offer = incoming;  // its start was refused: nothing runs
  send(TagTaskResult::Kind(TagTaskResult::OfferCreated{account::OutgoingOffer{"o2", "bob", "pending", {}, 10, 10'030}}));
  frame();
  on(offer_event("offerAccepted", "o2", "bob", "t#out"));
  frame();
  EXPECT_TRUE(tag().accepted_offers.empty()) << "not put back";
  EXPECT_EQ(app().notices.back(), "@bob accepted your offer \u2014 press Send to start the transfer.");
  EXPECT_EQ(app().tags.parked_offer, (AcceptedOffer{"t#out", "bob", "o2", 0}));
  EXPECT_EQ(app().tags.accepted_offer, incoming);
  EXPECT_EQ(offer_accept_refusal(app()),
            "Your offer to @bob is ready to send \u2014 start or cancel it before accepting an incoming offer.");

  now = 20'000;  // long past the offer's expiry: accepted offers do not expire
  const size_t notices = app().notices.size();
  frame();
  frame();
  EXPECT_EQ(app().notices.size(), notices) << "told once";
  ASSERT_TRUE(app().tags.outgoing_offer);

  on(offer_event("offerCanceled", "i1"));
  frame();  // the receive's offer goes
  frame();
  EXPECT_EQ(app().tags.accepted_offer, (AcceptedOffer{"t#out", "bob", "o2", 0}));
  EXPECT_FALSE(app().tags.parked_offer);
}

// Signing out forgets the @tag peer of the last transfer, unless a session still runs with it.
TEST_F(TagFrameTest, SigningOutForgetsTheTagPeerOfAnIdleWindow) {
  for (const uint8_t phase : {uint8_t{3}, uint8_t{2}}) {
    SCOPED_TRACE(int(phase));
    core::set_active_account("acct");
    frame();
    f.set_phase(phase);
    app().session_pending->with([](SessionPending& p) { p.tag = "bob"; });
    core::set_active_account(std::nullopt);
    frame();
    EXPECT_EQ(app().session_pending->copy().tag, phase == 2 ? std::optional<std::string>("bob") : std::nullopt);
  }
}

TEST_F(TagFrameTest, UpkeepFollowsTheAccountAndTheSwitch) {
  std::atomic<int> connects = 0;  // counted on a runtime thread
  app().tags.events_connect = [&](std::string) -> rt::Task<Result<std::unique_ptr<TagEventLink>>> {
    ++connects;
    co_return fail("down");
  };
  app().tags.events_pause = [](std::chrono::seconds) -> rt::Task<void> { co_await rt::sleep_for(std::chrono::hours(1)); };
  // Asked for at once (its answer may already be back: nothing answers at that address).
  EXPECT_TRUE(tag().profile_requested_at.has_value()) << "the profile is asked for at once";
  send(TagTaskResult::Kind(TagTaskResult::Profile{account::TagProfile{"alice", true, true, true}}));
  frame();
  EXPECT_FALSE(tag().events_task) << "the switch is off";
  app().settings.tag_enabled = true;
  frame();
  ASSERT_TRUE(tag().events_task);
  EXPECT_TRUE(testsupport::eventually([&] {
    frame();
    return connects == 1;
  }));
  app().settings.tag_enabled = false;
  frame();
  EXPECT_FALSE(tag().events_task);

  // Another account: everything of the first dropped, its seed cleared, its profile asked.
  app().settings.tag_enabled = true;
  frame();
  ASSERT_TRUE(tag().events_task);
  tag().contacts = {Contact{"bob", account::ContactState::Trusted, 1, std::nullopt, true}};
  app().chat.entries["bob"].messages.resize(2);
  app().chat.selected = "bob";
  std::array<uint8_t, 32> seed{};
  core::set_identity_seed(std::span<const uint8_t, 32>(seed));
  const uint64_t before = tag().generation;
  f.time->advance(std::chrono::seconds(1));  // this frame's request is told from the first account's
  core::set_active_account("other");
  frame();
  EXPECT_FALSE(tag().events_task);
  EXPECT_TRUE(tag().contacts.empty());
  EXPECT_TRUE(app().chat.entries.empty()) << "the conversations were the first account's";
  EXPECT_FALSE(app().chat.selected);
  EXPECT_FALSE(tag().my_tag);
  EXPECT_EQ(tag().generation, before + 1);
  EXPECT_FALSE(core::IdentityContext::process().seed());
  // Its answer (nothing answers there) may already have been taken in this frame: the request
  // shows by its start, not by the in-flight flag.
  ASSERT_TRUE(tag().profile_requested_at) << "the new account's profile is asked for at once";
  EXPECT_TRUE(*tag().profile_requested_at == app().now());
}

// Another @tag service address for the same account: its conversations go with its contacts.
TEST_F(TagFrameTest, AnotherServiceAddressEmptiesTheConversations) {
  frame();
  ASSERT_FALSE(tag().client_url.empty());
  app().chat.entries["bob"].messages.resize(1);
  app().chat.selected = "bob";
  app().settings.signal = "ws://127.0.0.1:9/other";
  frame();
  EXPECT_TRUE(app().chat.entries.empty());
  EXPECT_FALSE(app().chat.selected);
}

// One account against the test server: its profile, the claim, the subscription, pushed
// messages reaching the timeline, and the reconnect after the server drops the connection.
// Where no tag is claimed, "Choose your @tag…" is offered only once the service can take a
// claim for a signed-in account; the chip's text is cut at 22 characters.
TEST_F(TagFrameTest, TheOwnTagOrTheChoiceInItsPlace) {
  struct Case {
    const char* what;
    std::function<void(TagUiState&)> set;
    OwnTagView want;
  } cases[] = {
      {"profile known, no tag", [](TagUiState&) {}, {std::nullopt, true}},
      {"claimed", [](TagUiState& s) { s.my_tag = "kim_2"; }, {"kim_2", false}},
      {"signed out", [](TagUiState& s) { s.state_account.reset(); }, {std::nullopt, false}},
      {"profile not loaded", [](TagUiState& s) { s.profile_loaded = false; }, {std::nullopt, false}},
      {"no @tag service", [](TagUiState& s) { s.tag_unsupported = true; }, {std::nullopt, false}},
  };
  for (const auto& c : cases) {
    tag().state_account = "acct";
    tag().profile_loaded = true;
    tag().tag_unsupported = false;
    tag().my_tag.reset();
    c.set(tag());
    EXPECT_EQ(own_tag_view(app()), c.want) << c.what;
    EXPECT_EQ(tag_settings_view(app()).choose_button, c.want.choose) << c.what;
  }
  EXPECT_EQ(tag_chip_text("abcdefghijklmnopqrst"), "@abcdefghijklmnopqrst") << "21 characters stay whole";
  EXPECT_EQ(tag_chip_text("abcdefghijklmnopqrstu"), "@abcdefghijklmnopqrstu") << "22 characters stay whole";
  EXPECT_EQ(tag_chip_text("abcdefghijklmnopqrstuvwxyz_123"), "@abcdefghijklmnopqrst\u2026");
}

// The state of a window signed in as "tess" on the test server, whose frames run the @tag step.
struct ServerApp {
  testing::TagServer server{{"tok-t=tess"}};
  testsupport::ScopedEnv store{"VORNA_CREDENTIAL_STORE", "file"};
  std::optional<AppFixture> f;
  ServerApp() {
    set_language("en");
    signal::set_signal_token("tok-t");
    core::set_active_account("tess");
    f.emplace();
    f->app->settings.signal = server.url();
    f->app->tags.client_options.token = []() -> rt::Task<Result<std::string>> { co_return std::string("tok-t"); };
  }
  ~ServerApp() {
    f.reset();
    core::set_active_account(std::nullopt);
    signal::set_signal_token(std::nullopt);
  }
  template <class Done>
  bool until(Done&& done) {
    return testsupport::eventually([&] {
      tag_upkeep(*f->app);
      contact_steps(*f->app, f->host);
      return done();
    });
  }
};

TEST(TagFrameServer, ClaimSubscribeChatAndReconnect) {
  ServerApp sa;
  ASSERT_TRUE(sa.server.up());
  {
    testing::TagServer& server = sa.server;
    AppFixture& f = *sa.f;
    AppState& app = *f.app;
    TagUiState& s = app.tags.tag;
    const auto until = [&](auto&& done) { return sa.until(done); };
    ASSERT_TRUE(until([&] { return s.profile_loaded; }));
    EXPECT_FALSE(s.my_tag);
    EXPECT_FALSE(s.events_task);
    const TagSettingsView unclaimed = tag_settings_view(app);
    EXPECT_EQ(unclaimed.tag_line, "No tag claimed yet.");
    EXPECT_TRUE(unclaimed.choose_button);
    EXPECT_EQ(own_tag_view(app), (OwnTagView{std::nullopt, true})) << "the header offers the choice";
    copy_own_tag(app, f.host);
    EXPECT_EQ(f.host.clipboard, "") << "nothing to copy yet";
    choose_tag(app);
    EXPECT_TRUE(s.claim_requested) << "the claim dialog opens";
    s.claim_requested = false;

    start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app),
                   [](account::TagTaskEnv env) { return account::tag_claim_task(std::move(env), "tess_1"); });
    ASSERT_TRUE(until([&] { return s.events_online; })) << s.claim_state.error;
    EXPECT_EQ(s.my_tag, "tess_1");
    ASSERT_TRUE(app.flash_text);
    EXPECT_EQ(app.flash_text->text, "You are @tess_1 now");
    EXPECT_EQ(own_tag_view(app), (OwnTagView{"tess_1", false}));
    copy_own_tag(app, f.host);
    EXPECT_EQ(f.host.clipboard, "@tess_1");
    EXPECT_EQ(app.flash_text->text, "Tag copied to clipboard");
    EXPECT_TRUE(s.identity_ready);
    ASSERT_TRUE(s.server_caps);
    EXPECT_NE(std::find(s.server_caps->begin(), s.server_caps->end(), "chat"), s.server_caps->end());

    ASSERT_TRUE(testsupport::eventually([&] { return server.subscribed(); }));
    f.host.focused_ = false;
    server.post("/_test/tag-event", R"({"account":"tess","event":{"kind":"message","id":"m1","from":"bob","body":"hello <b>"}})");
    ASSERT_TRUE(until([&] { return app.chat.entries["bob"].messages.size() == 1; }));
    EXPECT_EQ(app.chat.entries["bob"].unread, 1u);
    ASSERT_FALSE(app.toasts.empty());
    EXPECT_EQ(app.toasts.back().title, "New message from @bob");

    // Dropped by the server: offline, then up again after the first pause.
    server.post("/_test/drop", R"({"account":"tess"})");
    ASSERT_TRUE(until([&] { return !s.events_online; }));
    ASSERT_TRUE(until([&] { return s.events_online; }));
    server.post("/_test/tag-event", R"({"account":"tess","event":{"kind":"message","id":"m2","from":"bob","body":"again"}})");
    ASSERT_TRUE(until([&] { return app.chat.entries["bob"].messages.size() == 2; }));

    // Switched off: the subscription stops in the same frame and the service hears of it, so
    // the next profile fetch keeps the switch off; switched on, the subscription comes back.
    EXPECT_EQ(tag_settings_view(app).tag_line, "Your tag: @tess_1");
    EXPECT_FALSE(tag_settings_view(app).inbox_offline);
    set_tag_enabled(app, false);
    EXPECT_FALSE(s.events_task);
    ASSERT_TRUE(until([&] { return server.tag_enabled("tess") == false; }));
    s.profile_loaded = false;
    s.profile_requested_at.reset();
    ASSERT_TRUE(until([&] { return s.profile_loaded; }));
    EXPECT_FALSE(app.settings.tag_enabled) << "the service's profile says off too";
    EXPECT_FALSE(s.events_task);
    set_tag_enabled(app, true);
    EXPECT_TRUE(tag_settings_view(app).inbox_offline) << "on, not yet subscribed";
    ASSERT_TRUE(until([&] { return s.events_online; }));
    EXPECT_EQ(server.tag_enabled("tess"), true);

    // Signing out stops the subscription in the same frame.
    core::set_active_account(std::nullopt);
    tag_upkeep(app);
    contact_steps(app, f.host);
    EXPECT_FALSE(s.events_task);
    EXPECT_FALSE(s.events_online);
  }
}

// A chat toast clicked in a window that holds none of that chat yet: the chat opens and its
// history comes from the service.
TEST(TagFrameServer, AChatToastOpensTheChatWithItsHistory) {
  ServerApp sa;
  ASSERT_TRUE(sa.server.up());
  {
    AppState& app = *sa.f->app;
    TagUiState& s = app.tags.tag;
    const auto until = [&](auto&& done) { return sa.until(done); };
    ASSERT_TRUE(until([&] { return s.profile_loaded; }));
    start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app),
                   [](account::TagTaskEnv env) { return account::tag_claim_task(std::move(env), "tess_2"); });
    ASSERT_TRUE(until([&] { return s.events_online; })) << s.claim_state.error;
    // A note to the own tag is kept by the service; its live copy is forgotten, as a window
    // started later would not have it.
    start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), [](account::TagTaskEnv env) {
      return account::tag_send_message_task(std::move(env), "tess_2", "kept note", "tmp-1");
    });
    ASSERT_TRUE(until([&] { return !chat_entry(app.chat, "tess_2").messages.empty(); }));
    app.chat.entries.clear();
    app.overlay = Overlay::Settings;

    run_toast_action(app, OpenChat{"tess_2"});
    EXPECT_EQ(app.overlay, Overlay::Contacts);
    EXPECT_EQ(app.chat.selected, "tess_2");
    ASSERT_TRUE(until([&] { return chat_entry(app.chat, "tess_2").history_loaded; })) << ::testing::PrintToString(app.notices);
    const auto& rows = chat_entry(app.chat, "tess_2").messages;
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().body, "kept note");
  }
}

// A session of the window's own runners on a signaling server nobody answers: the start and
// its code show, nothing connects.
struct OfferStarts {
  testsupport::ScopedEnv stun{"VORNA_STUN_URL", "stun:127.0.0.1:9"};
  AppFixture f;
  OfferStarts() {
    set_language("en");
    f.app->runners = testing::unanswered_runners(*f.app);
    f.app->settings.out_dir = (f.dir.path() / "in").string();
  }
  ~OfferStarts() { f.app->runners.reset(); }
  std::optional<std::string> peer() { return f.app->session_pending->copy().tag; }
};

// Send "To a @tag" takes the room of the own offer its recipient accepted, also while an
// incoming offer's receive waits; with a code, or without one, a code of its own (the ready
// offer stays for later).
TEST(OfferStart, SendTakesTheAcceptedOwnOffersRoom) {
  struct Case {
    const char* what;
    bool to_tag;
    std::optional<AcceptedOffer> accepted, parked;
    std::optional<std::string> room;  // none: a fresh code
    std::optional<AcceptedOffer> accepted_after;
  } cases[] = {
      {"with a code", false, AcceptedOffer{"t#own", "bob", "o2", 0}, std::nullopt, std::nullopt,
       AcceptedOffer{"t#own", "bob", "o2", 0}},
      {"to a @tag", true, AcceptedOffer{"t#own", "bob", "o2", 0}, std::nullopt, "t#own", std::nullopt},
      {"beside a waiting receive", true, AcceptedOffer{"t#in", "carol", "i1", 1}, AcceptedOffer{"t#own", "bob", "o2", 0},
       "t#own", AcceptedOffer{"t#in", "carol", "i1", 1}},
      {"nothing accepted", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferStarts s;
    AppState& app = *s.f.app;
    const uint64_t i = catalog::catalog_add_pending(*app.catalog, "/src/a.bin", "a.bin", 10);
    catalog::HashedEntry h;
    h.manifest.name = h.manifest.rel_path = "a.bin";
    h.manifest.size = 10;
    h.index = i;
    ASSERT_TRUE(catalog::catalog_replace_pending(*app.catalog, std::move(h)));
    app.tags.tag.my_tag = "me";
    app.settings.tag_enabled = true;
    app.tags.send_to_tag = c.to_tag;
    app.tags.accepted_offer = c.accepted;
    app.tags.parked_offer = c.parked;
    ASSERT_TRUE(can_start_send(app));
    ASSERT_TRUE(start_send(app));
    ASSERT_TRUE(app.runners->send());
    if (c.room) {
      EXPECT_EQ(app.runners->send()->code, *c.room);
      EXPECT_EQ(s.peer(), "bob");
      EXPECT_EQ(app.tags.sending_offer_id, "o2");
    } else {
      EXPECT_FALSE(app.runners->send()->code.starts_with("t#"));
      EXPECT_FALSE(s.peer());
    }
    EXPECT_EQ(app.tags.accepted_offer, c.accepted_after);
    EXPECT_FALSE(app.tags.parked_offer);
  }
}

// Receive takes the room of the accepted incoming offer while the code field is empty or holds
// a room, checking its sender; a typed code is received as typed.
TEST(OfferStart, ReceiveTakesTheAcceptedIncomingOffersRoom) {
  const std::string typed(30, 'A');
  struct Case {
    const char* what;
    std::optional<AcceptedOffer> accepted;
    std::string field;
    std::optional<std::string> code;  // none: nothing starts
    std::optional<ResumeTarget> resume;
  } cases[] = {
      {"empty field", AcceptedOffer{"t#in", "carol", "i1", 1}, "", "t#in", ResumeTarget{"t#in", ResumeOffer{"carol", "i1"}}},
      {"the room in the field", AcceptedOffer{"t#in", "carol", "i1", 1}, "t#in", "t#in",
       ResumeTarget{"t#in", ResumeOffer{"carol", "i1"}}},
      {"a typed code", AcceptedOffer{"t#in", "carol", "i1", 1}, typed, typed, ResumeTarget{typed, std::nullopt}},
      {"an own offer is no receive", AcceptedOffer{"t#own", "bob", "o2", 0}, "", std::nullopt, std::nullopt},
      {"nothing accepted", std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferStarts s;
    AppState& app = *s.f.app;
    app.page = Page::Receive;
    app.tags.accepted_offer = c.accepted;
    app.code = c.field;
    EXPECT_EQ(can_start_receive(app), c.code.has_value());
    start_receive(app);
    EXPECT_EQ(app.runners->active(ActivityKind::Receive), c.code.has_value());
    EXPECT_EQ(app.unfinished.resume_target, c.resume);
    if (!c.code) {
      EXPECT_EQ(app.tags.accepted_offer, c.accepted);
      continue;
    }
    EXPECT_EQ(app.runners->receive()->code, *c.code);
    const bool from_offer = c.code->starts_with("t#");
    EXPECT_EQ(s.peer(), from_offer ? std::optional<std::string>("carol") : std::nullopt);
    EXPECT_EQ(app.tags.receiving_offer_id, from_offer ? std::optional<std::string>("i1") : std::nullopt);
    EXPECT_EQ(app.tags.accepted_offer.has_value(), !from_offer) << "taken by its receive";
  }
}

// "Paste code and receive" starts only with a code long enough and a folder: a short or empty
// field stays to be completed, also while an accepted incoming offer waits (that one starts
// with Receive); an unreadable clipboard keeps the code already typed.
TEST(OfferStart, PasteAndReceiveNeedsAFullCode) {
  const std::string typed(30, 'A');
  struct Case {
    const char* what;
    std::optional<std::string> clipboard;  // none: the clipboard gave no text
    std::string field;
    bool folder;
    std::optional<std::string> code;  // none: nothing starts
  } cases[] = {
      {"unreadable clipboard, empty field, offer waiting", std::nullopt, "", true, std::nullopt},
      {"a short room pasted, offer waiting", " t#in \n", "", true, std::nullopt},
      {"a code pasted with spaces and a line break", " " + typed + "\n", "", true, typed},
      {"unreadable clipboard keeps a full code", std::nullopt, typed, true, typed},
      {"empty clipboard keeps a full code", "", typed, true, typed},
      {"blank clipboard keeps a full code", " \n", typed, true, typed},
      {"no folder", std::nullopt, typed, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OfferStarts s;
    AppState& app = *s.f.app;
    app.page = Page::Receive;
    const AcceptedOffer offer{"t#in", "carol", "i1", 1};
    app.tags.accepted_offer = offer;
    app.code = c.field;
    if (!c.folder) app.settings.out_dir.clear();
    paste_and_receive(app, c.clipboard ? c.clipboard->c_str() : nullptr);
    ASSERT_EQ(app.runners->active(ActivityKind::Receive), c.code.has_value());
    if (c.code) EXPECT_EQ(app.runners->receive()->code, *c.code);
    else EXPECT_EQ(app.tags.accepted_offer, offer) << "the offer waits for Receive";
  }
}

// The acceptance of an incoming offer with nothing running starts its receive at once, in the
// offer's room and for its sender, with the code field emptied first.
TEST(OfferStart, AnAcceptedIncomingOfferReceivesAtOnce) {
  OfferStarts s;
  AppState& app = *s.f.app;
  core::set_active_account("acct");
  app.settings.tag_enabled = false;
  app.page = Page::Send;
  app.code = "SOMECODE";
  tag_upkeep(app);
  contact_steps(app, s.f.host);
  ASSERT_EQ(app.tags.tag.tag_sender.try_send(TagUiMessage{app.tags.tag.generation,
                                                        TagTaskResult::Kind(TagTaskResult::OfferAccepted{
                                                            "i1", "carol", account::AcceptResult{true, "t#in"}})}),
            rt::TrySend::Sent);
  tag_upkeep(app);
  contact_steps(app, s.f.host);
  core::set_active_account(std::nullopt);
  EXPECT_EQ(app.page, Page::Receive);
  ASSERT_TRUE(app.runners->active(ActivityKind::Receive));
  EXPECT_EQ(app.runners->receive()->code, "t#in");
  EXPECT_EQ(s.peer(), "carol");
  EXPECT_EQ(app.tags.receiving_offer_id, "i1");
  EXPECT_FALSE(app.tags.accepted_offer);
}

}  // namespace
}  // namespace vorna::app
