// The @tag claim dialog drawn: shown once the profile says no tag is claimed, Claim enabled only
// for a name the service reported free, suggestions as buttons that check the name at once,
// Later closing it, every text drawable in English and German and inside the dialog.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "vorna/app/screens/claim.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/gui/frame.hpp"

namespace vorna::gui {
namespace {

using testing::Window;

class ClaimDialogDrawn : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    core::set_active_account("acct");
    w.ui.frame();  // the account's settings loaded
    w.app().settings.signal = "ws://127.0.0.1:9/ws";
    w.app().settings.tag_enabled = true;
    app::set_language(GetParam());
    w.ui.frame();
    auto& s = w.app().tags.tag;
    s.profile_loaded = true;
    s.suggestions_requested = true;
    s.claim_suggestions = {"alice_1", "alice_x"};
  }
  void TearDown() override {
    app::set_language("en");
    core::set_active_account(std::nullopt);
  }
  Window w;
};

TEST_P(ClaimDialogDrawn, ClaimOnlyForAFreeNameAndLaterCloses) {
  w.ui.frame();
  ASSERT_TRUE(w.ui.window_shown(kClaimDialog));
  ASSERT_NE(w.ui.widget("tag.claim"), nullptr);
  EXPECT_FALSE(w.ui.widget("tag.claim")->enabled);
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  auto& s = w.app().tags.tag;
  s.claim_name = "alice_1";
  s.claim_state = app::ClaimState{app::ClaimState::Phase::Available, "alice_1", {}, {}};
  w.ui.frame();
  EXPECT_TRUE(w.ui.widget("tag.claim")->enabled);
  const WidgetRecord* field = w.ui.widget("tag.claim_name");
  const WidgetRecord* later = w.ui.widget("tag.later");
  ASSERT_NE(field, nullptr);
  ASSERT_NE(later, nullptr);
  EXPECT_LT(later->max.y, 940.f);
  ASSERT_NE(w.ui.widget("tag.format_hint"), nullptr);
  EXPECT_GE(later->min.x, w.ui.widget("tag.format_hint")->min.x - 0.5f) << "the buttons sit inside the dialog";
  EXPECT_GT(field->min.x, later->min.x) << "\"@\" before the field";

  ASSERT_TRUE(w.ui.click("tag.suggestion.1"));
  EXPECT_EQ(s.claim_name, "alice_x");
  EXPECT_EQ(s.claim_state.phase, app::ClaimState::Phase::Checking);
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("tag.claim")->enabled) << "checking the picked name";

  ASSERT_TRUE(w.ui.click("tag.later"));
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kClaimDialog));
  EXPECT_TRUE(s.claim_later);
}

// The name row, the hint shown in every state, the status line, suggestions wrapping inside
// the 420-point content, and Claim at least 120 by 32.
TEST_P(ClaimDialogDrawn, TheLayoutOfTheFieldHintStatusAndButtons) {
  auto& s = w.app().tags.tag;
  s.claim_suggestions = {"alice_one", "alice_two", "alice_three", "alice_four", "alice_five", "alice_six", "alice_seven"};
  w.ui.frame();
  const WidgetRecord* field = w.ui.widget("tag.claim_name");
  ASSERT_NE(field, nullptr);
  EXPECT_NEAR(field->max.x - field->min.x, 240, 1);
  ASSERT_NE(w.ui.widget("tag.format_hint"), nullptr) << "the hint shows while nothing is wrong too";
  EXPECT_GT(w.ui.widget("tag.format_hint")->min.y, field->max.y);
  EXPECT_EQ(w.ui.widget("tag.claim_status"), nullptr) << "idle: no status line";
  const WidgetRecord* claim = w.ui.widget("tag.claim");
  ASSERT_NE(claim, nullptr);
  EXPECT_GE(claim->max.x - claim->min.x, 120 - 0.5f);
  EXPECT_NEAR(claim->max.y - claim->min.y, 32, 0.5f);

  // Seven names do not fit one row of 420 points: they wrap, each row starting at the left.
  const WidgetRecord* first = w.ui.widget("tag.suggestion.0");
  ASSERT_NE(first, nullptr);
  float rows = 1, right = 0;
  for (int i = 0; i < 7; ++i) {
    const WidgetRecord* b = w.ui.widget("tag.suggestion." + std::to_string(i));
    ASSERT_NE(b, nullptr) << i;
    if (i > 0 && b->min.y > w.ui.widget("tag.suggestion." + std::to_string(i - 1))->min.y + 1) {
      ++rows;
      EXPECT_NEAR(b->min.x, first->min.x, 1) << i;
    }
    right = std::max(right, b->max.x);
  }
  EXPECT_GE(rows, 2);
  EXPECT_LE(right - first->min.x, 420 + 1);

  s.claim_name = "alice_1";
  s.claim_state = app::ClaimState{app::ClaimState::Phase::Taken, "alice_1", {"alice_1x"}, {}};
  w.ui.frame();
  ASSERT_NE(w.ui.widget("tag.claim_status"), nullptr);
  EXPECT_NE(w.ui.widget("tag.claim_status")->label.find("@alice_1"), std::string::npos);
  EXPECT_NE(w.ui.widget("tag.suggestion.0"), nullptr);
  EXPECT_EQ(w.ui.widget("tag.suggestion.1"), nullptr) << "the taken name's suggestions, not the fetched ones";
  EXPECT_EQ(w.ui.missing_glyphs(), 0);

  s.claim_state = app::ClaimState{app::ClaimState::Phase::Claiming, "alice_1", {}, {}};
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("tag.later")->enabled) << "no Later while the claim runs";
  EXPECT_FALSE(w.ui.widget("tag.claim")->enabled);
  EXPECT_NE(w.ui.widget("tag.claim_status"), nullptr);
}

// Escape over an overlay answers the dialog (Later) and leaves the overlay open.
TEST_P(ClaimDialogDrawn, EscapeClosesOnlyTheDialog) {
  app::open_overlay(w.app(), app::Overlay::Settings);
  w.ui.frame();
  ASSERT_TRUE(w.ui.window_shown(kClaimDialog));
  w.ui.press(app::testing::plain(app::Key::Escape));
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kClaimDialog));
  EXPECT_TRUE(w.app().tags.tag.claim_later);
  EXPECT_EQ(w.app().overlay, app::Overlay::Settings);
}

INSTANTIATE_TEST_SUITE_P(Languages, ClaimDialogDrawn, ::testing::Values("en", "de"));

}  // namespace
}  // namespace vorna::gui
