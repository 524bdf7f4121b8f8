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
  s.claim_input = "alice_1";
  s.claim_state = app::ClaimState{app::ClaimState::Phase::Available, "alice_1", {}, {}};
  w.ui.frame();
  EXPECT_TRUE(w.ui.widget("tag.claim")->enabled);
  const WidgetRecord* field = w.ui.widget("tag.claim_name");
  const WidgetRecord* later = w.ui.widget("tag.later");
  ASSERT_NE(field, nullptr);
  ASSERT_NE(later, nullptr);
  EXPECT_LT(later->max.y, 940.f);
  EXPECT_GE(later->min.x, field->min.x) << "the buttons sit inside the dialog";

  ASSERT_TRUE(w.ui.click("tag.suggestion.1"));
  EXPECT_EQ(s.claim_input, "alice_x");
  EXPECT_EQ(s.claim_state.phase, app::ClaimState::Phase::Checking);
  w.ui.frame();
  EXPECT_FALSE(w.ui.widget("tag.claim")->enabled) << "checking the picked name";

  ASSERT_TRUE(w.ui.click("tag.later"));
  w.ui.frame();
  EXPECT_FALSE(w.ui.window_shown(kClaimDialog));
  EXPECT_TRUE(s.claim_later);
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
