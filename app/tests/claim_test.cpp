// The @tag claim dialog's logic: when it shows, the check 400 ms after the last edit, names
// refused before they reach the service, a picked suggestion checked at once, and Escape.
#include "vorna/app/screens/claim.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::app {
namespace {

using Phase = ClaimState::Phase;
using testing::AppFixture;

// Checks the claim dialog's logic without drawing it: a test sets fields of the tag state, calls
// claim_dialog_prepare as a frame would, and reads the phase or the view that comes out. Time
// comes from the fixture's clock, which moves only when a test advances it, so the wait after an
// edit is exact to the millisecond. SetUp builds a state in which the dialog shows, and each test
// changes what it is about from there. The active account is set outside the fixture's AppState,
// so TearDown has to clear it again.
class ClaimDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status texts compared below are the English ones.
    set_language("en");
    core::set_active_account("acct");
    app().settings.signal = "ws://127.0.0.1:9/ws";
    app().settings.tag_enabled = true;
    // The dialog needs an account in the tag state; the "signed out" row hides it by resetting
    // this field.
    tag().state_account = "acct";
    tag().profile_loaded = true;
  }
  void TearDown() override { core::set_active_account(std::nullopt); }
  AppState& app() { return *f.app; }
  TagUiState& tag() { return app().tags.tag; }
  // An edit is two steps: the new text and the call that reports it. Writing claim_name alone
  // would not start the wait over or take back an earlier answer.
  void type(std::string text) {
    tag().claim_name = std::move(text);
    claim_name_edited(app());
  }
  AppFixture f;
};

TEST_F(ClaimDialog, WhenItShows) {
  struct Case {
    const char* what;
    std::function<void(TagUiState&, AppState&)> set;
    bool shown;
  } cases[] = {
      {"no tag yet", [](TagUiState&, AppState&) {}, true},
      {"claimed", [](TagUiState& s, AppState&) { s.my_tag = "a"; }, false},
      {"profile not known", [](TagUiState& s, AppState&) { s.profile_loaded = false; }, false},
      {"no @tag service", [](TagUiState& s, AppState&) { s.tag_unsupported = true; }, false},
      {"signed out", [](TagUiState& s, AppState&) { s.state_account.reset(); }, false},
      {"postponed", [](TagUiState& s, AppState&) { s.claim_later = true; }, false},
      {"switch off", [](TagUiState&, AppState& a) { a.settings.tag_enabled = false; }, false},
      {"asked for from the menu", [](TagUiState& s, AppState& a) {
         // Both reasons to stay hidden are set, so the row proves that a request from the menu
         // outranks them.
         s.claim_later = true;
         a.settings.tag_enabled = false;
         s.claim_requested = true;
       }, true},
  };
  for (const auto& c : cases) {
    // The rows share one state, so each field a row may change is put back first. Without this the
    // "claimed" row would leave my_tag set and hide the dialog for the rows after it. A row that
    // changes another field needs its reset here.
    tag().my_tag.reset();
    tag().profile_loaded = true;
    tag().tag_unsupported = tag().claim_later = tag().claim_requested = false;
    tag().state_account = "acct";
    app().settings.tag_enabled = true;
    c.set(tag(), app());
    EXPECT_EQ(claim_dialog_shown(app()), c.shown) << c.what;
  }
}

TEST_F(ClaimDialog, TheCheckWaitsForTheTypingToStop) {
  claim_dialog_prepare(app());
  EXPECT_TRUE(tag().suggestions_requested);
  type("@Alice_1");
  // One millisecond short of the delay, so the phase must still be Idle.
  f.time->advance(std::chrono::milliseconds(399));
  claim_dialog_prepare(app());
  EXPECT_EQ(tag().claim_state.phase, Phase::Idle);
  {
    // The delays are shared under the repaint's mutex. The last one asked for is the full delay: a
    // check starts in claim_dialog_prepare, so a frame must come after the typing stops even if
    // there is no other input.
    std::lock_guard lk(f.repaint->mu);
    ASSERT_FALSE(f.repaint->delays.empty());
    EXPECT_EQ(f.repaint->delays.back(), kClaimCheckDelay);
  }
  type("@Alice_12");  // typing again starts the wait over
  // Now 798 ms after the first edit but 399 ms after the second. A wait counted from the first
  // edit would already have started the check.
  f.time->advance(std::chrono::milliseconds(399));
  claim_dialog_prepare(app());
  EXPECT_EQ(tag().claim_state.phase, Phase::Idle);
  f.time->advance(std::chrono::milliseconds(1));
  claim_dialog_prepare(app());
  // The name to check is the normalised one: "@Alice_12" loses its @ and becomes "alice_12".
  EXPECT_EQ(tag().claim_state, (ClaimState{Phase::Checking, "alice_12", {}, {}}));
  EXPECT_EQ(tag().claim_name, "@Alice_12") << "the field keeps what was typed";

  // The answer for that name enables Claim; an edit takes it back. The real check, sent to a
  // server nobody runs, answers under the generation it started in, which is dropped.
  ++tag().generation;
  // Sent with the generation just raised, so the drain accepts it. The name must equal the one
  // being checked.
  ASSERT_EQ(tag().tag_sender.try_send(TagUiMessage{
                tag().generation, account::TagTaskResult::Kind(account::TagTaskResult::Availability{
                                      "alice_12", account::Availability{true, {}}})}),
            rt::TrySend::Sent);
  TagDrainEnv env{f.time.get(), {}, {}};
  drain_tag_messages(tag(), env);
  EXPECT_TRUE(claim_dialog_view(app()).can_claim);
  EXPECT_EQ(claim_dialog_view(app()).status, "\u2713 Available");
  type("@Alice_1");
  EXPECT_FALSE(claim_dialog_view(app()).can_claim);

  struct Case {
    const char* typed;
    Phase want;
  } cases[] = {{"   ", Phase::Idle}, {"1abc", Phase::Invalid}, {"a b", Phase::Invalid}, {"ab", Phase::Invalid}};
  // The rows run in order on one state. The last, "ab", leaves the phase Invalid, which the two
  // checks after the loop rely on. Blanks alone count as an empty field and give Idle, not
  // Invalid.
  for (const auto& c : cases) {
    type(c.typed);
    f.time->advance(kClaimCheckDelay);
    claim_dialog_prepare(app());
    EXPECT_EQ(tag().claim_state.phase, c.want) << c.typed;
  }
  EXPECT_TRUE(claim_dialog_view(app()).hint_warning);
  EXPECT_EQ(claim_dialog_view(app()).status, "") << "the hint itself tells what is wrong";
}

// The field is validated as typed: blanks around a name make it invalid and never reach the
// service, and Claim needs the typed text to give exactly the name found free.
TEST_F(ClaimDialog, TheFieldIsNotTrimmed) {
  for (const char* typed : {" alice_1", "alice_1 ", "\talice_1"}) {
    type(typed);
    f.time->advance(kClaimCheckDelay);
    claim_dialog_prepare(app());
    EXPECT_EQ(tag().claim_state.phase, Phase::Invalid) << "[" << typed << "]";
  }
  struct Case {
    const char* input;
    const char* free_name;
    bool can_claim;
  } cases[] = {
      {"alice_1", "alice_1", true},   {"@Alice_1", "alice_1", true}, {"alice_1 ", "alice_1", false},
      {" alice_1", "alice_1", false}, {"alice_2", "alice_1", false}, {"", "", false},
  };
  // Text and state are set directly, because type() would report an edit and discard the Available
  // state. The last row has equal texts, both empty, and still must not allow a claim.
  for (const auto& c : cases) {
    tag().claim_name = c.input;
    tag().claim_state = ClaimState{Phase::Available, c.free_name, {}, {}};
    EXPECT_EQ(claim_dialog_view(app()).can_claim, c.can_claim) << "[" << c.input << "] " << c.free_name;
  }
}

// What each state shows: the hint's colour, the status line, its colour and spinner, and whose
// suggestions are offered.
TEST_F(ClaimDialog, EachStateHasItsStatusLine) {
  // Offered in every state except Taken, which brings its own list.
  tag().claim_suggestions = {"fetched_1"};
  struct Case {
    ClaimState state;
    bool hint_warning;
    std::string status;
    ClaimTone tone;
    bool spinner, busy;
    std::vector<std::string> suggestions;
  } cases[] = {
      {{}, false, "", ClaimTone::Weak, false, false, {"fetched_1"}},
      {{Phase::Invalid, {}, {}, {}}, true, "", ClaimTone::Weak, false, false, {"fetched_1"}},
      {{Phase::Checking, "ann_1", {}, {}}, false, "Checking…", ClaimTone::Weak, true, false, {"fetched_1"}},
      {{Phase::Available, "ann_1", {}, {}}, false, "\u2713 Available", ClaimTone::Available, false, false, {"fetched_1"}},
      {{Phase::Taken, "ann_1", {"ann_12", "ann_x"}, {}},
       false, "@ann_1 \u2014 Already taken", ClaimTone::Warning, false, false, {"ann_12", "ann_x"}},
      {{Phase::Claiming, "ann_1", {}, {}}, false, "Checking…", ClaimTone::Weak, true, true, {"fetched_1"}},
      {{Phase::Failed, {}, {}, "rate limited"},
       false, "Could not claim the tag: rate limited", ClaimTone::Failed, false, false, {"fetched_1"}},
  };
  for (const auto& c : cases) {
    tag().claim_state = c.state;
    const ClaimView v = claim_dialog_view(app());
    // Idle and Invalid have no status text, so a failure there is labelled with the phase number.
    const std::string what = c.status.empty() ? "phase " + std::to_string(static_cast<int>(c.state.phase)) : c.status;
    EXPECT_EQ(v.hint_warning, c.hint_warning) << what;
    EXPECT_EQ(v.status, c.status) << what;
    EXPECT_EQ(v.tone, c.tone) << what;
    EXPECT_EQ(v.spinner, c.spinner) << what;
    EXPECT_EQ(v.busy, c.busy) << what;
    EXPECT_EQ(v.suggestions, c.suggestions) << what;
  }
}

TEST_F(ClaimDialog, ActionsAfterTheBody) {
  // The clock is not advanced: a picked name goes to Checking without the wait that typing has.
  apply_claim_actions(app(), {{ClaimAction::Kind::PickSuggestion, "bob_2"}}, false);
  EXPECT_EQ(tag().claim_name, "bob_2");
  EXPECT_EQ(tag().claim_state, (ClaimState{Phase::Checking, "bob_2", {}, {}}));

  // With a request pending, claim_later alone would not hide the dialog, so Escape has to clear
  // the request too.
  tag().claim_requested = true;
  // Claim and Escape arrive in the same call. The claim still starts, and the dialog closes while
  // it is under way.
  apply_claim_actions(app(), {{ClaimAction::Kind::Claim, "bob_2"}}, true);
  EXPECT_EQ(tag().claim_state.phase, Phase::Claiming);
  EXPECT_TRUE(claim_dialog_view(app()).busy);
  EXPECT_TRUE(tag().claim_later);
  EXPECT_FALSE(tag().claim_requested);
  EXPECT_FALSE(claim_dialog_shown(app()));
}

}  // namespace
}  // namespace vorna::app
