// The incoming offer dialog over offer fixtures: the body for one and for several files, the
// warning and the check box by what the window knows of the sender, the order against a
// security-code prompt, and what each answer does.
#include "vorna/app/screens/offer.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {
namespace {

// Plays an incoming offer through the dialog code without a window or a real service. The tests
// queue offers in the app's OfferDialogState, let offer_dialog_view work out what to show, and
// answer the front offer with apply_offer_action. The recording service holds a reference to that
// same state and pops the offer it is handed, so the tests can read both the recorded answer and
// the next offer in front. The view is more than a read: it also sets the check box for a newly
// shown offer, so it runs before the answer.
class RecordingOffers final : public OfferService {
 public:
  explicit RecordingOffers(OfferDialogState& st) : st_(st) {}
  void refresh_contacts(std::chrono::seconds) override { ++refreshes; }
  void accept(const signal::TagEvent& offer, bool add_trusted) override {
    // Recorded before the pop, because the offer may be a reference to the front element, which
    // pop_front destroys.
    accepted.emplace_back(offer.id, add_trusted);
    st_.incoming.pop_front();
  }
  // Same order as in accept: the id may belong to the front offer, so it is copied out before the
  // pop.
  void decline(const std::string& id) override {
    declined.push_back(id);
    st_.incoming.pop_front();
  }
  int refreshes = 0;
  std::vector<std::pair<std::string, bool>> accepted;
  std::vector<std::string> declined;

 private:
  OfferDialogState& st_;
};

signal::TagEvent offer(std::string id, std::string from, std::vector<signal::TagFile> files) {
  signal::TagEvent e;
  e.kind = "offer";
  e.id = std::move(id);
  e.from = std::move(from);
  // The sizes are summed before the list is moved into the event; after the move there would be
  // nothing left to add. Files of 1, 2 and 3 bytes give a total of 6.
  for (const auto& f : files) e.total_bytes += f.s;
  e.files = std::move(files);
  return e;
}

class OfferDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service gets the app's own offers state, not a copy, so its pops change the queue the
    // dialog reads.
    service = std::make_shared<RecordingOffers>(fx.app->offers);
    fx.app->offers.service = service;
  }
  OfferDialogState& st() { return fx.app->offers; }
  testing::AppFixture fx;
  // A second owner with the concrete type: the app sees an OfferService, while the tests need the
  // recorded lists.
  std::shared_ptr<RecordingOffers> service;
};

TEST_F(OfferDialogTest, TheBodyNamesTheSenderAndTheFiles) {
  st().incoming.push_back(offer("o1", "kite", {{"report.pdf", 1536}}));
  auto v = offer_dialog_view(*fx.app);
  ASSERT_TRUE(v);
  // The size text comes from format_bytes_u itself, so this fixes the sentence and its quotation
  // marks but not how sizes are written.
  EXPECT_EQ(v->body, "@kite wants to send you \u201creport.pdf\u201d (" + format_bytes_u(1536) + ").");
  EXPECT_TRUE(v->files.empty());
  EXPECT_EQ(service->refreshes, 1);

  st().incoming.front() = offer("o2", "kite", {{"a", 1}, {"b", 2}, {"c", 3}});
  v = offer_dialog_view(*fx.app);
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the rest
  // of the body open.
  EXPECT_EQ(v->body.rfind("@kite wants to send you 3 files", 0), 0u) << v->body;
  ASSERT_EQ(v->files.size(), 3u);
  EXPECT_EQ(v->files[1], "\u2022 b  (" + format_bytes_u(2) + ")");
  EXPECT_FALSE(v->collapsed);
  // Three files were still listed openly; the fourth is what collapses the list.
  st().incoming.front() = offer("o3", "kite", {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  v = offer_dialog_view(*fx.app);
  EXPECT_TRUE(v->collapsed);
  EXPECT_EQ(v->section, "4 file(s)");
}

// An offer waits until a security level was chosen, whether or not the profile is locked.
TEST_F(OfferDialogTest, NoOfferIsShownBeforeASecurityLevelWasChosen) {
  st().incoming.push_back(offer("o1", "kite", {{"report.pdf", 1536}}));
  ASSERT_TRUE(fx.app->settings.security_profile);
  fx.app->settings.security_profile.reset();
  for (const bool locked : {false, true}) {
    fx.app->settings.profile_locked = locked;
    EXPECT_FALSE(offer_dialog_view(*fx.app)) << "locked " << locked;
  }
  fx.app->settings.security_profile = settings::SecurityLevel::Standard;
  // profile_locked is still true from the loop's last pass, so setting the level is enough to
  // bring the offer up.
  EXPECT_TRUE(offer_dialog_view(*fx.app));
}

TEST_F(OfferDialogTest, TheWarningAndTheCheckBoxFollowTheContactListAndThePins) {
  // The warning and the tick are separate decisions. A pending request is warned about and ticked,
  // while a pin alone removes the warning but leaves the box unticked.
  struct Case {
    const char* what;
    std::optional<ContactState> contact;
    bool pinned;
    bool warned, ticked;
  } cases[] = {{"stranger", std::nullopt, false, true, false},
               {"trusted contact", ContactState::Trusted, false, false, true},
               {"pending request", ContactState::PendingIn, false, true, true},
               {"pinned only", std::nullopt, true, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    st().contacts.clear();
    st().pinned.clear();
    if (c.contact) st().contacts["kite"] = *c.contact;
    if (c.pinned) st().pinned.insert("kite");
    // Each row gets a new id, id0 to id3, so the view takes it for another offer and sets the
    // check box afresh instead of keeping the last row's choice.
    st().incoming = {offer("id" + std::to_string(n++), "kite", {{"f", 1}})};
    auto v = offer_dialog_view(*fx.app);
    ASSERT_TRUE(v) << c.what;
    EXPECT_EQ(v->unknown_sender, c.warned) << c.what;
    EXPECT_EQ(st().add_trusted, c.ticked) << c.what;
  }
  // The user's change holds while the same offer stays in front.
  st().add_trusted = true;
  // The last row left the box unticked, so a true that survives this call can only be the user's
  // change.
  offer_dialog_view(*fx.app);
  EXPECT_TRUE(st().add_trusted);
}

TEST_F(OfferDialogTest, ASecurityCodePromptComesFirstAndEachAnswerMovesOn) {
  st().incoming = {offer("o1", "kite", {{"f", 1}}), offer("o2", "owl", {{"g", 2}}), offer("o3", "bee", {{"h", 3}}),
                   offer("o4", "ant", {{"i", 4}})};
  fx.app->incoming->with([](std::vector<SasRequest>& q) { q.push_back(SasRequest{"12345678"}); });
  EXPECT_FALSE(offer_dialog_view(*fx.app)) << "the security code first";
  fx.app->incoming->with([](std::vector<SasRequest>& q) { q.clear(); });

  ASSERT_TRUE(offer_dialog_view(*fx.app));
  // Later takes o1 off the queue without the service, which is why both recorded lists stay empty.
  apply_offer_action(*fx.app, OfferAction::Later);
  EXPECT_EQ(st().incoming.front().id, "o2");
  EXPECT_TRUE(service->declined.empty() && service->accepted.empty()) << "Later answers nothing at the service";

  offer_dialog_view(*fx.app);
  apply_offer_action(*fx.app, OfferAction::Decline);
  EXPECT_EQ(service->declined, std::vector<std::string>{"o2"});

  // Accept while a transfer runs: a notice, and the next offer.
  fx.set_phase(1);
  offer_dialog_view(*fx.app);
  apply_offer_action(*fx.app, OfferAction::Accept);
  EXPECT_TRUE(service->accepted.empty());
  ASSERT_FALSE(fx.app->notices.empty());
  EXPECT_EQ(fx.app->notices.back(), "A transfer is already running \u2014 accept the offer once it finishes.");
  // o3 has left the queue although the service never saw an accept for it.
  EXPECT_EQ(st().incoming.front().id, "o4");
  fx.set_phase(0);

  // Nothing in the way: accepted with the check box's choice.
  offer_dialog_view(*fx.app);
  // Ticked after the view, since showing a new offer sets the box and would overwrite an earlier
  // choice.
  st().add_trusted = true;
  apply_offer_action(*fx.app, OfferAction::Accept);
  EXPECT_EQ(service->accepted, (std::vector<std::pair<std::string, bool>>{{"o4", true}}));
  EXPECT_FALSE(offer_dialog_view(*fx.app));
  EXPECT_FALSE(st().shown_id);
}

// Accept goes to the service only while no own accepted offer waits to be sent, whether it
// holds the accepted slot or waits beside an incoming offer's receive.
TEST_F(OfferDialogTest, AnOwnOfferReadyToSendIsStartedFirst) {
  // The third row shows why both slots count: its accepted slot holds an incoming offer, which the
  // fourth row lets pass, so the parked own offer alone holds the accept back.
  struct Case {
    const char* what;
    std::optional<AcceptedOffer> accepted, parked;
    bool goes;
  } cases[] = {
      {"nothing waits", std::nullopt, std::nullopt, true},
      {"own offer accepted", AcceptedOffer{"t#own", "owl", "own", 0}, std::nullopt, false},
      {"own offer beside a receive", AcceptedOffer{"t#in", "nova", "in", 1}, AcceptedOffer{"t#own", "owl", "own", 0}, false},
      {"only an incoming offer waits", AcceptedOffer{"t#in", "nova", "in", 1}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one app and one service, so records and notices left by the row before would
    // spoil the counts.
    service->accepted.clear();
    fx.app->notices.clear();
    fx.app->tags.accepted_offer = c.accepted;
    fx.app->tags.parked_offer = c.parked;
    st().incoming = {offer("o1", "kite", {{"f", 1}})};
    offer_dialog_view(*fx.app);
    apply_offer_action(*fx.app, OfferAction::Accept);
    // The offer leaves the queue in both outcomes, popped by the service when accepted and by the
    // dialog's action when held back.
    EXPECT_TRUE(st().incoming.empty());
    if (c.goes) {
      EXPECT_EQ(service->accepted.size(), 1u);
      EXPECT_TRUE(fx.app->notices.empty());
    } else {
      EXPECT_TRUE(service->accepted.empty());
      // The notice names owl, to whom the own offer goes, not kite, who sent the incoming one.
      // Comparing the whole list also rules out a second notice.
      EXPECT_EQ(fx.app->notices,
                std::vector<std::string>{
                    "Your offer to @owl is ready to send \u2014 start or cancel it before accepting an incoming offer."});
    }
  }
}

}  // namespace
}  // namespace vorna::app
